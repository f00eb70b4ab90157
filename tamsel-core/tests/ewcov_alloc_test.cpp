// The per-row paths of the co-moment accumulator (one row at a time and in
// blocks), the diagonal scaler, the lagged co-moments, the error metrics, the
// autocorrelation and the component outputs allocate nothing once their lists
// have their lengths:
// every global allocation in this executable is counted, and a steady run of
// rows must add none.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "testing/alloc_counter.hpp"
#include "core/comp.hpp"
#include "core/ewcov.hpp"
#include "core/ewdiag.hpp"
#include "core/ewlagcov.hpp"
#include "core/slot_metrics.hpp"
#include "core/stats.hpp"

namespace {

using namespace tamsel;

constexpr std::size_t kCols = 5;

// Row i: smooth values, a decay that now and then forgets everything, and a
// weight that is sometimes 0, so every branch of the updates is taken.
struct Feed {
    std::array<double, kCols> x{};
    double a = 1.0;
    double w = 1.0;
    void at(std::size_t i) {
        for (std::size_t j = 0; j < kCols; ++j) x[j] = std::sin(0.37 * double(i) + double(j));
        a = i % 97 == 0 ? 0.0 : 0.98;
        w = i % 7 == 3 ? 0.0 : 1.0 + 0.5 * std::cos(0.11 * double(i));
    }
};

// Runs step over rows 0..warm-1 to size every list, then counts the
// allocations of rows warm..warm+steady-1.
template <class Step>
long steady_allocations(Step step, std::size_t warm = 300, std::size_t steady = 2000) {
    Feed f;
    for (std::size_t i = 0; i < warm; ++i) {
        f.at(i);
        step(f);
    }
    return tamsel::testing::allocations_of([&] {
        for (std::size_t i = warm; i < warm + steady; ++i) {
            f.at(i);
            step(f);
        }
    });
}

TEST(SteadyRowsAllocateNothing, CoMomentAccumulatorRowsAndBlocks) {
    for (std::uint64_t block : {0u, 1u, 4u, 32u}) {
        EwCov acc = ewcov::fresh(kCols);
        EwCovScratch work;
        acc.pending.get_or_make().block_rows = block;
        EXPECT_EQ(steady_allocations([&](const Feed& f) { ewcov::push(acc, f.x, f.a, f.w, work); }), 0)
            << "block " << block;
        EXPECT_GT(acc.rows_learned, 0u);
    }
}

TEST(SteadyRowsAllocateNothing, DiagonalScaler) {
    EwDiag d = ewdiag::fresh(kCols);
    std::vector<double> z, s;
    EXPECT_EQ(steady_allocations([&](const Feed& f) {
                  ewdiag::push(d, f.x, f.a, f.w);
                  ewdiag::standardize(d, f.x, z);
                  ewdiag::scales(&d, kCols, 1, s);
              }),
              0);
    EXPECT_EQ(z.size(), kCols);
}

TEST(SteadyRowsAllocateNothing, LaggedCoMomentsWithAFullRing) {
    EwLagCov lc = ewlagcov::check_lags(kCols, {1, 3, 8});
    EwCov acc = ewcov::fresh(kCols);
    EwLagCovScratch lag_work;
    EwCovScratch work;
    EXPECT_EQ(steady_allocations([&](const Feed& f) {
                  ewlagcov::push(lc, f.x, acc.m, acc.m_lo, acc.w_sum, f.a, f.w, lag_work);
                  ewcov::push(acc, f.x, f.a, f.w, work);
              }),
              0);
    EXPECT_EQ(lc.ring.size(), 8u);
}

TEST(SteadyRowsAllocateNothing, ErrorMetricsAndComponentOutputs) {
    SlotMetrics sm = ewcov::new_pair();
    EwCovScratch work;
    static constexpr std::array<double, kCols * kCols> kCov{
        4, 1, 0, 0, 0, 1, 3, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1};
    comp::Workspace ws;
    Boxed<Pca> pca = Pca{};
    ASSERT_TRUE(comp::compute(kCov, kCols, 2, nullptr, ws, *pca));
    std::vector<double> out(2 * (kCols + 3));
    const std::vector<double> means(kCols, 0.1);
    std::uint64_t since = 0;
    EXPECT_EQ(steady_allocations([&](const Feed& f) {
                  ewcov::pair_push(sm, false, f.x[0], f.x[1], f.a, f.w, 0.0, work);
                  comp::count_row_and_due(since, 5, true, 10.0, 1.0);
                  comp::outputs(pca, 2, kCols, f.x, means, {}, out);
              }),
              0);
    EXPECT_GT(sm.hit_w, 0.0);
}

// The autocorrelation holds its whole history from its construction on: not
// even its first values allocate, and values past the lag reuse the slots.
TEST(SteadyRowsAllocateNothing, AutocorrelationHistoryFromTheStart) {
    for (std::uint64_t lag : {1u, 7u, 300u}) {
        EwAutoCorr e = EwAutoCorr::create(lag);
        EXPECT_EQ(tamsel::testing::allocations_of([&] {
                      for (int i = 0; i < 2000; ++i) e.push(i % 13 == 0 ? NAN : std::sin(0.3 * i), 0.99);
                  }),
                  0)
            << "lag " << lag;
        EXPECT_EQ(e.buf.size(), lag + 1);
    }
}

}  // namespace
