#include "grelt/common/aligned.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>

namespace tamsel::grelt::common {
namespace {

bool aligned_to(const void* p, std::uintptr_t a) { return reinterpret_cast<std::uintptr_t>(p) % a == 0; }

// Growing from a few bytes to tens of MiB moves the values through both the
// small and the huge-page storage, each released the way it was taken.
TEST(AlignedStorage, KeepsValuesAndAlignmentAcrossEveryBufferSize) {
    AlignedVector<std::uint64_t> v;
    const void* last = nullptr;
    for (std::uint64_t i = 0; i < (std::uint64_t{3} << 20); ++i) {
        v.push_back(i * 2654435761u);
        if (v.data() != last) {
            last = v.data();
            ASSERT_TRUE(aligned_to(last, 64));
            if (v.capacity() * sizeof(std::uint64_t) >= (std::size_t{8} << 20)) {
                ASSERT_TRUE(aligned_to(last, std::uintptr_t{2} << 20));
            }
            for (std::uint64_t j = 0; j <= i; ++j) ASSERT_EQ(v[j], j * 2654435761u);
        }
    }
    UnsetVector<double> u(std::size_t{5} << 20);
    u.back() = 1.5;
    u.resize(16);  // keeps its storage
    u.shrink_to_fit();  // and moves to small storage
    EXPECT_EQ(u.size(), 16u);
}

TEST(AlignedStorage, RefusesALengthWhoseBytesOverflow) {
    AlignedAllocator<double> a;
    EXPECT_THROW((void)a.allocate(static_cast<std::size_t>(-1) / 4), std::bad_array_new_length);
}

}  // namespace
}  // namespace tamsel::grelt::common
