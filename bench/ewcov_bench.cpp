// Nanoseconds per co-moment accumulator push for 4, 16 and 64 columns, row by
// row and through a pending block of 32 rows.
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "core/ewcov.hpp"

namespace {

double ns_per_push(std::size_t k, std::uint64_t block_rows) {
    constexpr std::size_t kRows = 1024;
    std::mt19937_64 gen(1);
    std::normal_distribution<double> val(0.0, 1.0);
    std::vector<double> rows(kRows * k);
    for (double& v : rows) v = val(gen);

    tamsel::EwCov acc = tamsel::ewcov::fresh(k);
    tamsel::EwCovScratch work;
    acc.pending.block_rows = block_rows;
    // Enough pushes for about a second's work whatever k is.
    const std::size_t pushes = std::max<std::size_t>(20000, 400'000'000 / (k * k + 64));
    auto row = [&](std::size_t i) {
        return std::span<const double>(rows.data() + (i % kRows) * k, k);
    };
    for (std::size_t i = 0; i < kRows; ++i) tamsel::ewcov::push(acc, row(i), 0.999, 1.0, work);  // warm up
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < pushes; ++i) tamsel::ewcov::push(acc, row(i), 0.999, 1.0, work);
    tamsel::ewcov::flush(acc, work);
    const auto t1 = std::chrono::steady_clock::now();
    // Keep the result observable so the loop is not optimised away.
    if (acc.c[0] == 12345.678) std::puts("");
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(pushes);
}

}  // namespace

int main() {
    std::printf("%8s %18s %22s\n", "columns", "ns/push (rows)", "ns/push (block 32)");
    for (std::size_t k : {4u, 16u, 64u}) {
        std::printf("%8zu %18.1f %22.1f\n", k, ns_per_push(k, 0), ns_per_push(k, 32));
    }
    return 0;
}
