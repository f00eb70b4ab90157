// Lagged co-moments against a brute force that rebuilds every row's
// contribution from weighted sums, and the lag-list refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/ewcov.hpp"
#include "core/ewlagcov.hpp"

namespace tamsel {
namespace {

// Working storage of the updates under test, as the records' owners keep it.
EwCovScratch work;
EwLagCovScratch lag_work;

TEST(EwLagCovCheck, Refusals) {
    const char* order =
        "lags must be strictly increasing (got {}); the list order is the output order, so it is "
        "not sorted for you";
    const char* zero =
        "lags must be >= 1; lag 0 is the contemporaneous co-moment matrix, which is already there "
        "as `comoments`";
    struct Bad {
        std::vector<std::uint64_t> lags;
        std::string message;
    };
    auto with = [&](const char* list) {
        std::string s = order;
        s.replace(s.find("{}"), 2, list);
        return s;
    };
    const Bad bad[] = {
        {{}, "lags must be non-empty"},
        {{3, 1}, with("[3, 1]")},
        {{1, 1}, with("[1, 1]")},
        {{1, 5, 2}, with("[1, 5, 2]")},
        {{0}, zero},
        {{0, 2}, zero},
        {{2, 0}, zero},  // the zero test comes before the order test
    };
    for (const Bad& b : bad) {
        try {
            ewlagcov::check_lags(2, b.lags);
            ADD_FAILURE() << b.message;
        } catch (const Refusal& e) {
            EXPECT_EQ(e.what(), b.message);
        }
    }
    const EwLagCov lc = ewlagcov::check_lags(3, {1, 4});
    EXPECT_EQ(lc.c, std::vector<double>(18, 0.0));
    EXPECT_TRUE(lc.ring.empty());
    // A ring whose rows cannot be addressed is refused rather than wrapped.
    EXPECT_THROW(ewlagcov::check_lags(1u << 20, {std::uint64_t{1} << 50}), Refusal);
}

// The largest lag sizes the ring of rows and the number of lags the blocks
// of co-moments: each is refused past its bound, before anything is held.
TEST(EwLagCovCheck, SizeBounds) {
    const std::string ring =
        "; the ring of the last rows, the largest lag's rows of every column, cannot be held in memory past that";
    const std::string blocks = "; a block of columns × columns co-moments per lag cannot be held in memory past that";
    const auto first_lags = [](std::uint64_t n) {
        std::vector<std::uint64_t> lags(n);
        std::iota(lags.begin(), lags.end(), 1u);
        return lags;
    };
    struct Case {
        std::size_t k;
        std::vector<std::uint64_t> lags;
        std::string message;  // empty: accepted
    };
    const Case cases[] = {
        {2, {1, (1u << 20) + 1}, "lags must be <= 1048576 (got 1048577)" + ring},
        {2, {~std::uint64_t{0}}, "lags must be <= 1048576 (got 18446744073709551615)" + ring},
        {1000, {16778}, "lags must be <= 16777 for 1000 columns (got 16778)" + ring},
        {1024, first_lags(17), "number of lags must be <= 16 for 1024 columns (got 17)" + blocks},
        {std::size_t{1} << 40, {1}, "lags must be <= 0 for 1099511627776 columns (got 1)" + ring},
        {2, {1, 1u << 20}, ""},
        {1000, {16777}, ""},
        {1024, first_lags(16), ""},
    };
    for (const Case& c : cases) {
        const auto msg = ewlagcov::size_rule(c.k, c.lags);
        EXPECT_EQ(msg.value_or(""), c.message) << c.k;
        if (c.message.empty()) continue;
        try {
            ewlagcov::check_lags(c.k, c.lags);
            ADD_FAILURE() << c.message;
        } catch (const Refusal& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
    // An empty list is the list rules' to refuse.
    EXPECT_EQ(ewlagcov::size_rule(2, std::vector<std::uint64_t>{}), std::nullopt);
}

TEST(EwLagCovPush, RefusesARecordWhoseSizeProductWraps) {
    // A restored record with k = 2^21 and 2^22 lags would need 2^64 entries
    // in c: the product wraps to 0, so an empty c must not pass for it.
    const std::size_t k = std::size_t{1} << 21;
    EwLagCov lc;
    lc.k = k;
    lc.lags.resize(std::size_t{1} << 22);
    for (std::size_t j = 0; j < lc.lags.size(); ++j) lc.lags[j] = j + 1;
    const std::vector<double> x(k, 1.0);
    EXPECT_THROW(ewlagcov::push(lc, x, x, {}, 1.0, 1.0, 1.0, lag_work), Internal);
}

struct Row {
    std::vector<double> x;
    double f, w;
};

// Row τ adds E_τ (1 − w_τ / W_τ) δ(τ) e(τ)ᵀ / W_T: its decayed weight, the
// share of the old moments that survives it, its deviation and the lagged
// row's deviation, both from the brute-force mean of the rows before it.
std::vector<long double> brute_force(const std::vector<Row>& rows, std::size_t k,
                                     const std::vector<std::uint64_t>& lags) {
    const std::size_t n = rows.size();
    auto effective = [&](std::size_t r, std::size_t upto) {  // weight of row r after row upto
        long double e = rows[r].w;
        for (std::size_t s = r + 1; s <= upto; ++s) e *= rows[s].f;
        return e;
    };
    std::vector<long double> out(lags.size() * k * k, 0);
    long double w_end = 0;
    for (std::size_t r = 0; r < n; ++r) w_end += effective(r, n - 1);
    std::vector<std::size_t> recorded;  // positive-weight rows before τ
    for (std::size_t t = 0; t < n; ++t) {
        long double w_before = 0;
        std::vector<long double> mean(k, 0);
        for (std::size_t r = 0; r < t; ++r) {
            const long double e = effective(r, t - 1);
            w_before += e;
            for (std::size_t j = 0; j < k; ++j) mean[j] += e * rows[r].x[j];
        }
        if (w_before > 0)
            for (auto& v : mean) v /= w_before;
        const long double w_t = w_before * rows[t].f + rows[t].w;
        if (rows[t].w > 0 && w_t > 0) {
            const long double survive = 1 - rows[t].w / w_t;
            const long double e_t = effective(t, n - 1);
            for (std::size_t j = 0; j < lags.size(); ++j) {
                if (recorded.size() < lags[j]) continue;
                const Row& lagged = rows[recorded[recorded.size() - lags[j]]];
                for (std::size_t i = 0; i < k; ++i)
                    for (std::size_t l = 0; l < k; ++l)
                        out[j * k * k + i * k + l] += e_t * survive * (rows[t].x[i] - mean[i]) *
                                                      (lagged.x[l] - mean[l]) / w_end;
            }
        }
        if (rows[t].w > 0) recorded.push_back(t);
    }
    return out;
}

TEST(EwLagCovPush, MatchesBruteForce) {
    std::mt19937_64 gen(21);
    std::normal_distribution<double> val(0.0, 1.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const std::size_t k = 3;
    const std::vector<std::uint64_t> lags{1, 2, 5};
    std::vector<Row> rows;
    double prev[3] = {0, 0, 0};
    for (int r = 0; r < 120; ++r) {
        Row row;
        // An autoregressive series so the lagged terms are far from zero.
        for (std::size_t j = 0; j < k; ++j) {
            prev[j] = 0.7 * prev[j] + val(gen) + (j > 0 ? 0.3 * prev[j - 1] : 0.0);
            row.x.push_back(10.0 + prev[j]);
        }
        row.f = std::exp2(-unit(gen) / 15.0);
        row.w = unit(gen) < 0.15 ? 0.0 : 0.5 + unit(gen);
        rows.push_back(row);
    }
    EwLagCov lc = ewlagcov::check_lags(k, lags);
    EwCov acc = ewcov::fresh(k);
    for (const Row& r : rows) {
        ewlagcov::push(lc, r.x, acc.m, acc.m_lo, acc.w_sum, r.f, r.w, lag_work);
        ewcov::push(acc, r.x, r.f, r.w, work);
    }
    const auto ref = brute_force(rows, k, lags);
    ASSERT_EQ(lc.c.size(), ref.size());
    for (std::size_t e = 0; e < ref.size(); ++e) {
        EXPECT_NEAR(lc.c[e], static_cast<double>(ref[e]), 1e-11) << "entry " << e;
    }
    EXPECT_GT(std::abs(lc.c[1]), 0.05);  // the check is not against zeros
    EXPECT_EQ(lc.ring.size(), 5u);
    EXPECT_EQ(lc.ring.back(), rows.back().x);
}

TEST(EwLagCovPush, FirstRowsAndLagCounting) {
    EwLagCov lc = ewlagcov::check_lags(1, {1, 3});
    EwCov acc = ewcov::fresh(1);
    auto feed = [&](double x, double w) {
        const std::vector<double> row{x};
        ewlagcov::push(lc, row, acc.m, acc.m_lo, acc.w_sum, 1.0, w, lag_work);
        ewcov::push(acc, row, 1.0, w, work);
    };
    feed(1.0, 1.0);
    EXPECT_EQ(lc.c, (std::vector{0.0, 0.0}));  // W = 0, ring empty
    feed(4.0, 1.0);
    EXPECT_EQ(lc.c, (std::vector{0.0, 0.0}));  // x₁ centred by its own mean
    feed(2.0, 1.0);
    // x₃ − 2.5 = −0.5 against x₂ − 2.5 = 1.5, times (1/3)(2/3).
    EXPECT_DOUBLE_EQ(lc.c[0], -0.5 * (1.0 / 3.0) * (2.0 / 3.0) * 1.5);
    EXPECT_EQ(lc.c[1], 0.0);  // lag 3 needs three recorded rows
    const EwLagCov before = lc;
    feed(100.0, 0.0);  // zero weight: not a lag step, nothing moves
    feed(-100.0, 0.0);
    EXPECT_EQ(lc.c, before.c);
    EXPECT_EQ(lc.ring, before.ring);
    feed(50.0, -1.0);  // negative weight: nothing at all
    EXPECT_EQ(lc.c, before.c);
    EXPECT_EQ(lc.ring, before.ring);
    feed(3.0, 1.0);
    EXPECT_NE(lc.c[1], 0.0);  // now lag 3 reaches x₁
    feed(5.0, 1.0);
    EXPECT_EQ(std::vector<std::vector<double>>(lc.ring.begin(), lc.ring.end()),
              (std::vector<std::vector<double>>{{2.0}, {3.0}, {5.0}}));
}

}  // namespace
}  // namespace tamsel
