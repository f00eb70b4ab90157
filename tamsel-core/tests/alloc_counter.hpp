#pragma once
// Counts every global allocation of the test executable that includes this
// header (include it from exactly one file of that executable), so a test can
// assert that a steady update path allocates nothing.
#include <atomic>
#include <cstdlib>
#include <new>

namespace tamsel::testing {
inline std::atomic<long> g_allocs{0};
}

void* operator new(std::size_t n) {
    ++tamsel::testing::g_allocs;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
