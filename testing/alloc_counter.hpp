#pragma once
// Counts every heap allocation of a test executable, so a test can assert
// that a steady update path allocates nothing, and keeps the largest size
// asked for, so a test can bound what a step reserves. The counting allocation
// functions are defined once, in alloc_counter.cpp, which the build links
// into the allocation-test executables only: the count lives there, so a test
// that includes this header without it fails to link instead of counting
// nothing.
#include <atomic>
#include <cstddef>
#include <utility>

namespace tamsel::testing {
extern std::atomic<long> g_allocs;
// The largest single request since a test last set it to 0.
extern std::atomic<std::size_t> g_largest_alloc;

// The allocations `f` makes, counted around the call alone, so that a test's
// own checks and messages after it are not counted.
template <class F>
long allocations_of(F&& f) {
    const long before = g_allocs.load();
    std::forward<F>(f)();
    return g_allocs.load() - before;
}
}
