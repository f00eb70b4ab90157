#pragma once
// Replaces the global allocation functions of the test executable that
// includes this header (exactly one file per executable may) so a test can
// count every heap allocation an update path makes.
#include <atomic>
#include <cstdlib>
#include <new>

namespace tamsel::alloc_count {
inline std::atomic<long> g_allocs{0};
}

void* operator new(std::size_t n) {
    ++tamsel::alloc_count::g_allocs;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
