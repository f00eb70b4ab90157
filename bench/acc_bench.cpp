// Time per Acc::push of the regression accumulator, for 4, 16 and 64
// columns, two targets, under both target-gap rules: ordinary rows (every
// target present), and rows where the second target is missing every third
// row (own_rows then keeps two blocks).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/gaps.hpp"
#include "core/handover.hpp"

namespace {

using namespace tamsel;

double run(std::size_t k, bool pairwise, bool gaps, std::size_t rows) {
    constexpr std::size_t n_targets = 2;
    constexpr std::size_t kPool = 256;  // distinct rows, cycled
    std::vector<std::vector<double>> xs(kPool, std::vector<double>(k));
    std::vector<std::vector<TargetEntry>> ys(kPool);
    for (std::size_t i = 0; i < kPool; ++i) {
        xs[i][0] = 1.0;
        for (std::size_t j = 1; j < k; ++j) xs[i][j] = std::sin(0.37 * double(i * k + j));
        ys[i] = {target_entry(std::cos(0.11 * double(i))),
                 gaps && i % 3 == 0 ? target_entry(NAN) : target_entry(std::sin(0.05 * double(i)))};
    }
    Acc a = acc::make(n_targets, k, 0, false);
    AccScratch work;
    const double b = std::exp2(-1.0 / 500.0);
    // Warm up, so that the split (if any) and first-use sizing are behind us.
    for (std::size_t i = 0; i < 1000; ++i)
        acc::push(a, xs[i % kPool], ys[i % kPool], pairwise, b, 1.0, work);
    // The best of five timed runs: the machine is shared, and the minimum is
    // the figure least disturbed by other work.
    double best = 1e300;
    for (int rep = 0; rep < 5; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < rows; ++i)
            acc::push(a, xs[i % kPool], ys[i % kPool], pairwise, b, 1.0, work);
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() /
                                  double(rows));
    }
    // Keep the result alive.
    volatile double sink = a.cross.c[0][k - 1] + a.grams.grams[0].c[k * k - 1];
    (void)sink;
    return best;
}

}  // namespace

int main() {
    std::printf("%-8s %-10s %-14s %12s\n", "columns", "gaps", "targets", "ns/push");
    for (std::size_t k : {4u, 16u, 64u}) {
        const std::size_t rows = k <= 16 ? 400'000 : 40'000;
        for (bool pairwise : {false, true})
            for (bool gaps : {false, true})
                std::printf("%-8zu %-10s %-14s %12.1f\n", k, pairwise ? "pairwise" : "own_rows",
                            gaps ? "1/3 missing" : "all present", run(k, pairwise, gaps, rows));
    }
    return 0;
}
