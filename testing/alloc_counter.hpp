#pragma once
// Counts every heap allocation of a test executable, so a test can assert
// that a steady update path allocates nothing. The counting allocation
// functions are defined once, in alloc_counter.cpp, which the build links
// into the allocation-test executables only: the count lives there, so a test
// that includes this header without it fails to link instead of counting
// nothing.
#include <atomic>

namespace tamsel::testing {
extern std::atomic<long> g_allocs;
}
