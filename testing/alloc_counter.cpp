// The C allocation functions themselves are replaced, forwarding to the C
// library's own: the default operator new calls malloc, and Eigen's storage
// calls malloc directly, so counting operator new alone would miss Eigen's
// allocations.
#include "testing/alloc_counter.hpp"

#include <cstddef>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t n) noexcept;
void* __libc_calloc(std::size_t count, std::size_t n) noexcept;
void* __libc_realloc(void* p, std::size_t n) noexcept;
void* __libc_memalign(std::size_t align, std::size_t n) noexcept;
}

namespace tamsel::testing {
std::atomic<long> g_allocs{0};
}

extern "C" {
void* malloc(std::size_t n) noexcept {
    ++tamsel::testing::g_allocs;
    return __libc_malloc(n);
}
void* calloc(std::size_t count, std::size_t n) noexcept {
    ++tamsel::testing::g_allocs;
    return __libc_calloc(count, n);
}
void* realloc(void* p, std::size_t n) noexcept {
    ++tamsel::testing::g_allocs;
    return __libc_realloc(p, n);
}
void* aligned_alloc(std::size_t align, std::size_t n) noexcept {
    ++tamsel::testing::g_allocs;
    return __libc_memalign(align, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) noexcept {
    ++tamsel::testing::g_allocs;
    if (align % sizeof(void*) != 0 || (align & (align - 1)) != 0) return 22;  // EINVAL
    void* p = __libc_memalign(align, n);
    if (p == nullptr) return 12;  // ENOMEM
    *out = p;
    return 0;
}
}
