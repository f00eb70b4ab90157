#include "grelt/common/aligned.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// Bytes of address space the process has mapped.
std::size_t mapped_bytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (f == nullptr || std::fscanf(f, "%lu", &pages) != 1) std::_Exit(4);
    std::fclose(f);
    return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Fills the cache, caps the address space just above what is mapped, then
// asks for a block of another size that fits only once the cache has let
// go of its own; exits 0 when it did.
[[noreturn]] void allocate_under_a_cap() {
    release_cached();
    { AlignedVector<char> held(std::size_t{48} << 20); }
    if (cached_bytes() != (std::size_t{48} << 20)) std::_Exit(2);
    rlimit r;
    r.rlim_cur = r.rlim_max = mapped_bytes() + (std::size_t{20} << 20);
    if (::setrlimit(RLIMIT_AS, &r) != 0) std::_Exit(5);
    AlignedVector<char> big(std::size_t{40} << 20);
    big.back() = 1;
    std::_Exit(cached_bytes() == 0 ? 0 : 3);
}

// With the address space capped, an allocation that the cached blocks
// would crowd out still succeeds: the cache lets them go first.
TEST(AlignedStorageDeathTest, ShortMemoryEmptiesTheCacheFirst) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer maps its shadow memory and allocates on its own terms; a capped address "
                    "space says nothing about the cache there";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(allocate_under_a_cap(), ::testing::ExitedWithCode(0), "");
}

// A process forked while another thread holds the cache's lock inherits the
// lock held by a thread it does not have. Threads take and let go of cached
// blocks without pause while the test forks; each child lets go of a block
// and exits, and must not hang.
TEST(AlignedStorage, AForkedChildCanLetGoOfBlocks) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's own allocator can hold a child forked while other threads allocate";
#endif
    constexpr std::size_t n = kCachedFrom;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&stop] {
            while (!stop.load(std::memory_order_relaxed)) AlignedVector<char> v(n);
        });
    int hung = 0, failed = 0;
    for (int i = 0; i < 300 && hung == 0; ++i) {
        auto* inherited = new AlignedVector<char>(n);
        const pid_t pid = ::fork();
        if (pid == 0) {
            delete inherited;
            AlignedVector<char> fresh(n);
            std::_Exit(fresh.size() == n ? 0 : 1);
        }
        delete inherited;
        ASSERT_GT(pid, 0);
        int status = 0;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > limit) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ++hung;
                break;
            }
            ::poll(nullptr, 0, 1);
        }
        if (hung == 0) failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    stop = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(failed, 0);
}

TEST(AlignedStorage, RefusesALengthWhoseBytesOverflow) {
    AlignedAllocator<double> a;
    EXPECT_THROW((void)a.allocate(static_cast<std::size_t>(-1) / 4), std::bad_array_new_length);
}

}  // namespace
}  // namespace tamsel::grelt::common
