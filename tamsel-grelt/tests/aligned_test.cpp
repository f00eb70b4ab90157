#include "grelt/common/aligned.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <thread>
#include <vector>

namespace tamsel::grelt::common {
namespace {

bool aligned_to(const void* p, std::uintptr_t a) { return reinterpret_cast<std::uintptr_t>(p) % a == 0; }

// A large block let go is handed out again to the next request of its size
// only; the cache never holds more than its bound, oldest out first, and a
// block above the bound is not kept at all.
TEST(AlignedStorage, LargeBlocksWaitForARequestOfTheirSize) {
    constexpr std::size_t n = kCachedFrom / sizeof(double) + 8;
    const void* first = nullptr;
    {
        AlignedVector<double> v(n, 1.5);
        first = v.data();
        EXPECT_TRUE(aligned_to(first, 64));
    }
    const std::size_t held = cached_bytes();
    EXPECT_GE(held, n * sizeof(double));
    {
        AlignedVector<double> other(n + 1);  // another size: a new block
        EXPECT_NE(other.data(), first);
        AlignedVector<double> same(n);
        EXPECT_EQ(same.data(), first);
        EXPECT_EQ(same.size(), n);
    }
    // Filling the cache past its bound lets the oldest go.
    std::vector<AlignedVector<char>> many;
    for (std::size_t i = 0; i < kCacheBytes / kCachedFrom + 4; ++i) many.emplace_back(kCachedFrom);
    many.clear();
    EXPECT_LE(cached_bytes(), kCacheBytes);
    EXPECT_GE(cached_bytes(), kCacheBytes - kCachedFrom);
    const std::size_t full = cached_bytes();
    { AlignedVector<char> huge(kCacheBytes + 1); }
    EXPECT_EQ(cached_bytes(), full);
    // Small blocks bypass it.
    { AlignedVector<char> small(kCachedFrom - 1); }
    EXPECT_EQ(cached_bytes(), full);
}

// Threads taking and letting go of blocks of a few sizes at once end with
// every block intact and the cache within its bound.
TEST(AlignedStorage, ThreadsShareTheCache) {
    std::vector<std::thread> threads;
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &bad] {
            for (int i = 0; i < 200; ++i) {
                const std::size_t n = kCachedFrom / sizeof(std::uint64_t) * (1 + (t + i) % 3);
                AlignedVector<std::uint64_t> v(n, static_cast<std::uint64_t>(t * 1000 + i));
                for (std::size_t k = 0; k < n; k += 4096)
                    bad[t] += v[k] != static_cast<std::uint64_t>(t * 1000 + i);
            }
        });
    for (auto& th : threads) th.join();
    for (int b : bad) EXPECT_EQ(b, 0);
    EXPECT_LE(cached_bytes(), kCacheBytes);
}

TEST(AlignedStorage, RefusesALengthWhoseBytesOverflow) {
    AlignedAllocator<double> a;
    EXPECT_THROW((void)a.allocate(static_cast<std::size_t>(-1) / 4), std::bad_array_new_length);
}

}  // namespace
}  // namespace tamsel::grelt::common
