#include "grelt/common/aligned.hpp"

#include <cstdint>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tamsel::grelt::common {

namespace {

constexpr std::align_val_t kAlign{64};
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Below this a buffer would waste too much of its last huge page.
constexpr std::size_t kLarge = std::size_t{8} << 20;
constexpr std::align_val_t kHugeAlign{kHugePage};

}  // namespace

void* allocate_aligned(std::size_t bytes) {
    if (bytes < kLarge) return ::operator new(bytes, kAlign);
    void* p = ::operator new(bytes, kHugeAlign);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Advice only: where huge pages are off or scarce the buffer simply
    // keeps small pages.
    ::madvise(p, bytes & ~(kHugePage - 1), MADV_HUGEPAGE);
#endif
    return p;
}

void free_aligned(void* p, std::size_t bytes) noexcept {
    if (bytes < kLarge)
        ::operator delete(p, kAlign);
    else
        ::operator delete(p, kHugeAlign);
}

}  // namespace tamsel::grelt::common
