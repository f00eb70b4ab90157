// The C allocation functions themselves are replaced, forwarding to the C
// library's own: the default operator new calls malloc, and Eigen's storage
// calls malloc directly, so counting operator new alone would miss Eigen's
// allocations.
#include "testing/alloc_counter.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t n) noexcept;
void* __libc_calloc(std::size_t count, std::size_t n) noexcept;
void* __libc_realloc(void* p, std::size_t n) noexcept;
void* __libc_memalign(std::size_t align, std::size_t n) noexcept;
}

namespace tamsel::testing {
std::atomic<long> g_allocs{0};
std::atomic<std::size_t> g_largest_alloc{0};
}

namespace {
// Counts one request of n bytes.
void count(std::size_t n) noexcept {
    ++tamsel::testing::g_allocs;
    std::size_t seen = tamsel::testing::g_largest_alloc.load(std::memory_order_relaxed);
    while (n > seen && !tamsel::testing::g_largest_alloc.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
}
}  // namespace

extern "C" {
void* malloc(std::size_t n) noexcept {
    count(n);
    return __libc_malloc(n);
}
void* calloc(std::size_t items, std::size_t n) noexcept {
    std::size_t bytes = 0;
    count(__builtin_mul_overflow(items, n, &bytes) ? SIZE_MAX : bytes);
    return __libc_calloc(items, n);
}
void* realloc(void* p, std::size_t n) noexcept {
    count(n);
    return __libc_realloc(p, n);
}
void* aligned_alloc(std::size_t align, std::size_t n) noexcept {
    count(n);
    return __libc_memalign(align, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) noexcept {
    count(n);
    if (align % sizeof(void*) != 0 || (align & (align - 1)) != 0) return 22;  // EINVAL
    void* p = __libc_memalign(align, n);
    if (p == nullptr) return 12;  // ENOMEM
    *out = p;
    return 0;
}
}
