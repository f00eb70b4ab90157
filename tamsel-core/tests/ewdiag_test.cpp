// The diagonal scaler against a brute-force weighted closed form, its scales,
// standardisation and shape check.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/base/error.hpp"
#include "core/ewcov.hpp"
#include "core/ewdiag.hpp"
#include "testing/numbers.hpp"

namespace tamsel {
namespace {

// Working storage of the updates under test, as the records' owners keep it.
EwCovScratch work;

using tamsel::testing::kInf;
using tamsel::testing::kNaN;

TEST(EwDiagPush, MatchesWeightedClosedForm) {
    // Rows with lam^dt decay, irregular gaps, some zero weights and a large
    // offset; weights are brute-forced over the stored rows.
    std::mt19937_64 gen(3);
    std::normal_distribution<double> val(0.0, 2.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double offset[3] = {0.0, 1e5, -7.0};
    struct Row {
        double x[3], a, w;
    };
    std::vector<Row> rows;
    EwDiag d = ewdiag::fresh(3);
    for (int r = 0; r < 400; ++r) {
        Row row{};
        for (int j = 0; j < 3; ++j) row.x[j] = offset[j] + val(gen);
        row.a = std::pow(0.95, 3.0 * unit(gen));
        row.w = unit(gen) < 0.2 ? 0.0 : 0.5 + unit(gen);
        rows.push_back(row);
        ewdiag::push(d, row.x, row.a, row.w);
    }
    long double total = 0, mean[3] = {}, var[3] = {};
    std::vector<long double> e(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        long double later = 1;
        for (std::size_t s = r + 1; s < rows.size(); ++s) later *= rows[s].a;
        e[r] = rows[r].w * later;
        total += e[r];
        for (int j = 0; j < 3; ++j) mean[j] += e[r] * rows[r].x[j];
    }
    for (auto& v : mean) v /= total;
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (int j = 0; j < 3; ++j) var[j] += e[r] * (rows[r].x[j] - mean[j]) * (rows[r].x[j] - mean[j]);
    EXPECT_NEAR(d.w_sum, static_cast<double>(total), 1e-12 * static_cast<double>(total));
    for (int j = 0; j < 3; ++j) {
        const double v = static_cast<double>(var[j] / total);
        EXPECT_NEAR(d.c[j], v, 1e-11 * v);
        EXPECT_NEAR(d.m[j] + d.m_lo[j], static_cast<double>(mean[j]), 1e-12 * std::sqrt(v));
    }
}

TEST(EwDiagPush, IsTheCoMomentDiagonalBitForBit) {
    // The scaler is the co-moment accumulator without cross terms: the same
    // rows must leave the same bits in its weight, means and variances as on
    // the accumulator's diagonal (the variance step is ρ·u·δ² + ρ·c, not
    // ρ·(c + u·δ²)).
    std::mt19937_64 gen(17);
    std::normal_distribution<double> val(0.0, 1.5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const std::size_t k = 4;
    EwDiag d = ewdiag::fresh(k);
    EwCov acc = ewcov::fresh(k);
    std::vector<double> x(k);
    for (int r = 0; r < 500; ++r) {
        for (std::size_t j = 0; j < k; ++j) x[j] = 1e3 * double(j) + val(gen);
        const double a = std::exp2(-unit(gen) / 8.0);
        const double w = unit(gen) < 0.15 ? 0.0 : 0.25 + 2.0 * unit(gen);
        ewdiag::push(d, x, a, w);
        ewcov::push(acc, x, a, w, work);
        ASSERT_EQ(d.w_sum, acc.w_sum) << "row " << r;
        ASSERT_EQ(d.m, acc.m) << "row " << r;
        ASSERT_EQ(d.m_lo, acc.m_lo) << "row " << r;
        for (std::size_t j = 0; j < k; ++j) ASSERT_EQ(d.c[j], acc.c[j * k + j]) << "row " << r;
    }
}

TEST(EwDiagPush, SmallCases) {
    EwDiag d = ewdiag::fresh(1);
    ewdiag::push(d, std::vector{0.0}, 1.0, 0.0);  // no weight on no weight
    EXPECT_EQ(d.w_sum, 0.0);
    EXPECT_EQ(d.m[0], 0.0);
    ewdiag::push(d, std::vector{1.0}, 1.0, 1.0);
    EXPECT_EQ(d.m[0] + d.m_lo[0], 1.0);  // the first row sets the mean
    EXPECT_EQ(d.c[0], 0.0);
    ewdiag::push(d, std::vector{3.0}, 1.0, 1.0);
    EXPECT_EQ(d.m[0] + d.m_lo[0], 2.0);
    EXPECT_EQ(d.c[0], 1.0);
    EXPECT_EQ(d.w_sum, 2.0);
    const EwDiag before = d;
    ewdiag::push(d, std::vector{100.0}, 0.5, -1.0);  // negative: nothing
    EXPECT_EQ(d.w_sum, before.w_sum);
    EXPECT_EQ(d.m, before.m);
    ewdiag::push(d, std::vector{100.0}, 0.5, 0.0);  // zero: decays the weight only
    EXPECT_EQ(d.w_sum, 1.0);
    EXPECT_EQ(d.c, before.c);
    EXPECT_EQ(d.m, before.m);
    // A restored low-part list of another length is replaced by zeros.
    d.m_lo.clear();
    ewdiag::push(d, std::vector{2.0}, 1.0, 1.0);
    EXPECT_EQ(d.m_lo.size(), 1u);
}

TEST(EwDiagScales, Table) {
    EwDiag s = ewdiag::fresh(6);
    s.m = {0.0, 0.0, 0.0, 3.0, 1.0, 0.0};
    s.c = {9.0, 4.0, 0.0, 16.0, kNaN, kInf};
    std::vector<double> out;
    ewdiag::scales(&s, 6, 1, out);
    EXPECT_EQ(out, (std::vector<double>{1.0, 2.0, 1.0, 4.0, 1.0, 1.0}));
    ewdiag::scales(&s, 6, 0, out);
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0], 3.0);
    EXPECT_EQ(out[2], 1.0);  // m² + c = 0
    EXPECT_EQ(out[3], 5.0);
    EXPECT_EQ(out[4], 1.0);  // not a number
    EXPECT_EQ(out[5], kInf);
    // A subnormal variance is positive and finite.
    EwDiag tiny = ewdiag::fresh(2);
    tiny.c = {0.0, std::numeric_limits<double>::denorm_min()};
    ewdiag::scales(&tiny, 2, 1, out);
    EXPECT_EQ(out[1], std::sqrt(std::numeric_limits<double>::denorm_min()));
    ewdiag::scales(nullptr, 3, 1, out);
    EXPECT_EQ(out, (std::vector<double>{1.0, 1.0, 1.0}));
    // Columns past the scaler keep scale 1.
    ewdiag::scales(&tiny, 4, 0, out);
    EXPECT_EQ(out[3], 1.0);
}

TEST(EwDiagStandardize, CentresAndScales) {
    EwDiag d = ewdiag::fresh(3);
    d.m = {1.0, 5.0, 2.0};
    d.m_lo = {0.5};  // shorter: missing low parts count as 0
    d.c = {4.0, 0.0, -1.0};
    std::vector<double> out{9.0, 9.0, 9.0, 9.0, 9.0};
    ewdiag::standardize(d, std::vector{3.5, 7.0, 2.0}, out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], 1.0);
    EXPECT_TRUE(std::isnan(out[1]));  // zero variance
    EXPECT_TRUE(std::isnan(out[2]));  // negative variance reads as 0
}

TEST(EwDiagCheckShape, RefusesMismatchedLists) {
    EwDiagWire ok{2, 1.0, {1.0, 2.0}, {1.0, 1.0}, {}};
    EXPECT_EQ(ewdiag::check_shape(ok).m, ok.m);
    try {
        ewdiag::check_shape(EwDiagWire{3, 1.0, {1, 2, 3}, {1, 2}, {0, 0, 0}});
        ADD_FAILURE();
    } catch (const Refusal& e) {
        EXPECT_STREQ(e.what(), "EwDiag: state has the wrong shape (k = 3, 3 means, 2 variances)");
    }
}

}  // namespace
}  // namespace tamsel
