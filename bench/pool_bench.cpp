// Overheads of the bank pool: one job handed in from an outside thread, and
// parallel maps of cheap items of several sizes.
#include <chrono>
#include <cstdio>
#include <numeric>

#include "grelt/common/pool.hpp"

namespace common = tamsel::grelt::common;

namespace {

// The mean over all calls, with no warm-up: the first call's start-up costs are spread over the
// count, and a single slow call raises the figure.
template <class F>
double micros_per_call(int calls, F&& f) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) f();
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    return took.count() / calls;
}

}  // namespace

int main() {
    auto& bank = tamsel::grelt::common::bank_pool();
    std::printf("threads: %llu\n", static_cast<unsigned long long>(bank.thread_count()));

    // Volatile, so every result must really be stored and the timed work cannot be dropped as
    // unused.
    volatile std::size_t sink = 0;
    std::printf("install from outside: %.2f us\n", micros_per_call(20000, [&] { sink = bank.install([] { return 1; }); }));
    for (std::size_t n : {1, 16, 256, 4096}) {
        // The time includes handing in the job and building the vector of n results; back() needs
        // n to be at least 1.
        const double us = micros_per_call(2000, [&] {
            const auto v = bank.install([&] { return tamsel::grelt::common::parallel_map(n, [](std::size_t i) { return i; }); });
            sink = v.back();
        });
        std::printf("install + parallel_map of %zu items: %.2f us\n", n, us);
    }
    const double join = micros_per_call(2000, [&] {
        sink = bank.install([] {
            return tamsel::grelt::common::join_or_serial(true, [] { return 1; }, [] { return 2; }).second;
        });
    });
    std::printf("install + join_or_serial: %.2f us\n", join);
    // The last store was the join's second result, 2, so the comparison is false and the exit code
    // 0.
    return static_cast<int>(sink) < 0;
}
