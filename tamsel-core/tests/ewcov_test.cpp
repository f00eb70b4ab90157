// The co-moment accumulator against an exponentially weighted closed form
// computed over the stored rows, the blocked flush against row-by-row pushes,
// the precision matrix against a dense inverse, the scales past the subnormal
// range against plain products, the regularised co-moments and the pending
// block's shape by hand, and the constructors' refusals.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>
#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "core/codec/codec.hpp"
#include "core/base/error.hpp"
#include "core/ewcov.hpp"

namespace tamsel {
namespace {

// Working storage of the updates under test, as the records' owners keep it.
EwCovScratch work;

// One input row. The factor a shrinks the weight already held before w is added, so a row is never
// decayed by its own a, and the a of the very first row has nothing to act on.
struct Row {
    std::vector<double> x;
    double a;  // decay factor applied before the row
    double w;
};

// Brute force: row r carries w_r × the factors of every later row.
struct Reference {
    // w_sum is the sum of the effective weights and q_sum the sum of their squares. Where long
    // double is wider than double, the reference's own rounding stays well below the tolerances
    // used here.
    long double w_sum = 0, q_sum = 0;
    std::vector<long double> mean;
    std::vector<long double> cov;
};

Reference closed_form(const std::vector<Row>& rows, std::size_t k) {
    const std::size_t n = rows.size();
    std::vector<long double> e(n), q(n);
    for (std::size_t r = 0; r < n; ++r) {
        long double later = 1;
        // Starting at r + 1 leaves out the row's own factor. A factor of 0 anywhere later makes
        // the product 0, which removes this row from every sum.
        for (std::size_t s = r + 1; s < n; ++s) later *= rows[s].a;
        e[r] = rows[r].w * later;
        q[r] = static_cast<long double>(rows[r].w) * rows[r].w * later * later;
    }
    Reference ref;
    ref.mean.assign(k, 0);
    ref.cov.assign(k * k, 0);
    for (std::size_t r = 0; r < n; ++r) {
        ref.w_sum += e[r];
        ref.q_sum += q[r];
        for (std::size_t j = 0; j < k; ++j) ref.mean[j] += e[r] * rows[r].x[j];
    }
    // The means must be final before the next loop, since the co-moments are taken about the mean
    // of all rows and not about a running one.
    for (auto& v : ref.mean) v /= ref.w_sum;
    for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t i = 0; i < k; ++i) {
            for (std::size_t j = 0; j < k; ++j) {
                ref.cov[i * k + j] +=
                    e[r] * (rows[r].x[i] - ref.mean[i]) * (rows[r].x[j] - ref.mean[j]);
            }
        }
    }
    for (auto& v : ref.cov) v /= ref.w_sum;
    return ref;
}

// None ignores Case::param, Resets reads it as a half-life just as Halflife does, and Lam raises
// it to the power of the gap.
enum class Decay { None, Halflife, Lam, Resets };

struct Case {
    const char* name;
    Decay decay;
    double param;       // halflife in clock units, or lam per clock unit
    double zero_share;  // share of rows with weight 0
    double offset;      // added to every value: tests the compensated means
    std::size_t k;
    std::size_t n;
};

// The same case and seed give the same rows within one build. The standard distributions may draw
// differently in another library, so expected values have to be computed from the rows, not
// written down as constants.
std::vector<Row> make_rows(const Case& c, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> val(0.0, 1.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::exponential_distribution<double> gap(1.0);
    std::vector<Row> rows;
    for (std::size_t r = 0; r < c.n; ++r) {
        Row row;
        // Column j has a standard deviation of 1 + j here. The step below also passes the offset
        // along: with 1e6 the three columns centre near 1e6, 1.5e6 and 1.75e6.
        for (std::size_t j = 0; j < c.k; ++j) row.x.push_back(c.offset + (1.0 + j) * val(gen));
        // Correlate the columns a little so the off-diagonal terms matter.
        for (std::size_t j = 1; j < c.k; ++j) row.x[j] += 0.5 * row.x[j - 1];
        // The gap averages one clock unit and is drawn even when there is no decay.
        const double dt = gap(gen);
        switch (c.decay) {
            case Decay::None: row.a = 1.0; break;
            // A gap equal to the half-life gives 0.5: dt = 20 with param 20 is 2^-1.
            case Decay::Halflife: row.a = std::exp2(-dt / c.param); break;
            case Decay::Lam: row.a = std::pow(c.param, dt); break;
            // Now and then a factor of 0 forgets everything held.
            case Decay::Resets: row.a = unit(gen) < 0.03 ? 0.0 : std::exp2(-dt / c.param); break;
        }
        // A weight is either exactly 0 or at least 0.25, so no generated row is so light that it
        // would go uncounted. With a zero_share of 0 the comparison can never hold, and every row
        // has weight.
        row.w = unit(gen) < c.zero_share ? 0.0 : 0.25 + 2.0 * unit(gen);
        rows.push_back(row);
    }
    return rows;
}

// Errors are judged against the spread of the columns, not the size of the values. Around 1e6
// neighbouring doubles lie about 1.2e-10 apart, so a tolerance of 1e-11 on a column of spread 1
// needs m + m_lo to round to the same double as the reference mean.
void expect_matches(const EwCov& acc, const Reference& ref, double tol) {
    const std::size_t k = acc.k;
    EXPECT_NEAR(acc.w_sum, static_cast<double>(ref.w_sum), tol * static_cast<double>(ref.w_sum));
    // Fatal, because the next line dereferences the optional. It leaves only this helper; the
    // calling test goes on.
    ASSERT_TRUE(acc.q_sum.has_value());
    EXPECT_NEAR(*acc.q_sum, static_cast<double>(ref.q_sum), tol * static_cast<double>(ref.q_sum));
    for (std::size_t j = 0; j < k; ++j) {
        const double scale = std::sqrt(static_cast<double>(ref.cov[j * k + j]));
        EXPECT_NEAR(acc.m[j] + acc.m_lo[j], static_cast<double>(ref.mean[j]), tol * scale)
            << "mean " << j;
    }
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t j = 0; j < k; ++j) {
            // The product of the two standard deviations is the scale, so an off-diagonal entry
            // near 0 is not held to a tolerance relative to its own tiny size.
            const double scale = std::sqrt(static_cast<double>(ref.cov[i * k + i] * ref.cov[j * k + j]));
            EXPECT_NEAR(acc.c[i * k + j], static_cast<double>(ref.cov[i * k + j]), tol * scale)
                << "co-moment " << i << "," << j;
        }
    }
}

const Case kCases[] = {
    {"no decay", Decay::None, 0.0, 0.0, 0.0, 3, 300},
    {"halflife irregular gaps", Decay::Halflife, 20.0, 0.0, 0.0, 4, 400},
    {"halflife with zero weights", Decay::Halflife, 5.0, 0.3, 0.0, 3, 300},
    {"lam per unit", Decay::Lam, 0.97, 0.1, 0.0, 5, 300},
    {"large offset", Decay::Halflife, 50.0, 0.0, 1e6, 3, 500},
    {"one column", Decay::Halflife, 10.0, 0.2, 3.0, 1, 200},
    {"total decays", Decay::Resets, 30.0, 0.2, 1.0, 3, 400},
};

TEST(EwCovPush, MatchesExponentiallyWeightedClosedForm) {
    std::uint64_t seed = 11;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto rows = make_rows(c, ++seed);
        EwCov acc = ewcov::fresh(c.k);
        // The shared scratch goes from case to case while k changes between 1 and 5, so whatever
        // an earlier size left in it must not affect a later result.
        for (const Row& r : rows) ewcov::push(acc, r.x, r.a, r.w, work);
        expect_matches(acc, closed_form(rows, c.k), 1e-11);
        // Symmetric exactly, as pushed.
        for (std::size_t i = 0; i < c.k; ++i)
            for (std::size_t j = 0; j < c.k; ++j)
                EXPECT_EQ(acc.c[i * c.k + j], acc.c[j * c.k + i]);
    }
}

// Each case is run once row by row and once for each block size, and the blocked result is held to
// both the closed form and the plain accumulator. The moments may differ by rounding, the weights
// and scales may not.
TEST(EwCovPush, BlockedFlushMatchesClosedFormAndRowByRow) {
    const std::uint64_t blocks[] = {2, 3, 7, 64};
    std::uint64_t seed = 100;
    for (const Case& c : kCases) {
        const auto rows = make_rows(c, ++seed);
        EwCov plain = ewcov::fresh(c.k);
        for (const Row& r : rows) ewcov::push(plain, r.x, r.a, r.w, work);
        for (std::uint64_t b : blocks) {
            SCOPED_TRACE(std::string(c.name) + " block " + std::to_string(b));
            EwCov blocked = ewcov::fresh(c.k);
            // The pending block is made on first use. A block_rows of 0, as in a fresh
            // accumulator, means each push updates the moments at once.
            blocked.pending.get_or_make().block_rows = b;
            for (const Row& r : rows) ewcov::push(blocked, r.x, r.a, r.w, work);
            // Needed before m and c are read: 300 rows in blocks of 7 leave 6 rows that count in
            // w_sum but are not yet in the moments.
            ewcov::flush(blocked, work);
            expect_matches(blocked, closed_form(rows, c.k), 1e-11);
            // The bookkeeping is kept row by row, so it is the same bits.
            EXPECT_EQ(blocked.w_sum, plain.w_sum);
            EXPECT_EQ(blocked.q_sum, plain.q_sum);
            EXPECT_EQ(blocked.prior_scale, plain.prior_scale);
            EXPECT_EQ(blocked.precision_scale, plain.precision_scale);
            EXPECT_EQ(blocked.rows_learned, plain.rows_learned);
            for (std::size_t j = 0; j < c.k * c.k; ++j) {
                // j runs over the flat matrix, with row j / k and column j % k, and diagonal entry
                // i sits at i * (k + 1). For k = 3 and j = 5 that is row 1, column 2, scaled by
                // c[4] and c[8].
                const double s = std::sqrt(plain.c[(j / c.k) * (c.k + 1)] * plain.c[(j % c.k) * (c.k + 1)]);
                EXPECT_NEAR(blocked.c[j], plain.c[j], 1e-12 * s);
            }
            for (std::size_t j = 0; j < c.k; ++j) {
                // The first term allows for rounding at the size of the values, about 1e-7 for an
                // offset of 1e6. The second allows for rounding relative to the column's spread.
                EXPECT_NEAR(blocked.m[j] + blocked.m_lo[j], plain.m[j] + plain.m_lo[j],
                            1e-13 * (std::abs(c.offset) + 1.0) + 1e-12 * std::sqrt(plain.c[j * (c.k + 1)]));
            }
        }
    }
}

TEST(EwCovPush, OneRowBlocksAreBitIdenticalToRowByRow) {
    const auto rows = make_rows({"", Decay::Halflife, 7.0, 0.2, 100.0, 4, 300}, 7);
    EwCov plain = ewcov::fresh(4);
    EwCov blocked = ewcov::fresh(4);
    blocked.pending.get_or_make().block_rows = 1;
    for (const Row& r : rows) {
        ewcov::push(plain, r.x, r.a, r.w, work);
        ewcov::push(blocked, r.x, r.a, r.w, work);
        // Compared after each row and fatally, so the first row that differs is where the test
        // stops. Equality is exact because a block of one must do the same arithmetic in the same
        // order as a plain push.
        ASSERT_EQ(blocked.m, plain.m);
        ASSERT_EQ(blocked.m_lo, plain.m_lo);
        ASSERT_EQ(blocked.c, plain.c);
        ASSERT_EQ(blocked.w_sum, plain.w_sum);
    }
}

TEST(EwCovPush, TwoRowsGiveMeanTwoAndPopulationVariance) {
    EwCov acc = ewcov::fresh(1);
    ewcov::push(acc, std::vector{1.0}, 1.0, 1.0, work);
    // The first row sets the mean to the value exactly and leaves c at 0.
    EXPECT_EQ(acc.m[0] + acc.m_lo[0], 1.0);
    EXPECT_EQ(acc.c[0], 0.0);
    ewcov::push(acc, std::vector{3.0}, 1.0, 1.0, work);
    // Old and new weight are both 1, so the mean moves half of the way from 1 to 3. The co-moment
    // is (1 + 1) / 2 = 1: c is divided by w_sum and not by w_sum − 1.
    EXPECT_EQ(acc.m[0] + acc.m_lo[0], 2.0);
    EXPECT_EQ(acc.c[0], 1.0);
    EXPECT_EQ(acc.w_sum, 2.0);
    EXPECT_EQ(acc.q_sum, 2.0);
    EXPECT_EQ(acc.rows_learned, 2u);
}

TEST(EwCovPush, ZeroWeightRowOnlyDecays) {
    EwCov acc = ewcov::fresh(2);
    ewcov::push(acc, std::vector{1.0, 2.0}, 1.0, 1.0, work);
    ewcov::push(acc, std::vector{3.0, 1.0}, 1.0, 1.0, work);
    const EwCov before = acc;
    ewcov::push(acc, std::vector{50.0, -50.0}, 0.5, 0.0, work);
    // The weight falls from 2 to 2 × 0.5 = 1, while q_sum takes the factor squared: 2 × 0.25 =
    // 0.5. The values 50 and −50 must leave no trace, and precision_scale stays because the old
    // rows still hold the whole weight.
    EXPECT_EQ(acc.w_sum, 1.0);
    EXPECT_EQ(acc.q_sum, 0.5);
    EXPECT_EQ(acc.prior_scale, 0.5);
    EXPECT_EQ(acc.m, before.m);
    EXPECT_EQ(acc.c, before.c);
    EXPECT_EQ(acc.rows_learned, before.rows_learned);
    EXPECT_EQ(acc.precision_scale, before.precision_scale);
}

TEST(EwCovPush, TotalDecayWithoutWeightKeepsMoments) {
    EwCov acc = ewcov::fresh(1);
    acc.pending.get_or_make().block_rows = 4;
    // With a block of four, this row and the next are still pending when the total decay arrives.
    ewcov::push(acc, std::vector{1.0}, 1.0, 1.0, work);
    ewcov::push(acc, std::vector{3.0}, 1.0, 1.0, work);
    // a × w_sum = 0 with no weight: the pending rows are folded in first.
    ewcov::push(acc, std::vector{9.0}, 0.0, 0.0, work);
    // Once the weight is 0 a mean could no longer be formed from the pending rows, as it would be
    // 0 / 0. Folding them in beforehand leaves the mean 2 and variance 1 of the values 1 and 3.
    EXPECT_EQ(acc.w_sum, 0.0);
    EXPECT_EQ(acc.q_sum, 0.0);
    EXPECT_EQ(acc.prior_scale, 0.0);
    EXPECT_TRUE(acc.pending_or_none().lam.empty());
    EXPECT_DOUBLE_EQ(acc.m[0] + acc.m_lo[0], 2.0);
    EXPECT_DOUBLE_EQ(acc.c[0], 1.0);
    // The next row of weight starts afresh: mean = value, co-moment 0.
    ewcov::push(acc, std::vector{5.0}, 1.0, 2.0, work);
    // The row of value 5 is alone in a block of four, so it reaches the moments only through this
    // flush.
    ewcov::flush(acc, work);
    EXPECT_DOUBLE_EQ(acc.m[0] + acc.m_lo[0], 5.0);
    EXPECT_EQ(acc.c[0], 0.0);
    EXPECT_EQ(acc.w_sum, 2.0);
}

TEST(EwCovPush, TinyWeightIsLearnedButNotCounted) {
    EwCov acc = ewcov::fresh(1);
    ewcov::push(acc, std::vector{1.0}, 1.0, 1.0, work);
    const auto runs_before = acc.runs;
    ewcov::push(acc, std::vector{1e6}, 1.0, 1e-13, work);
    // The weight of 1e-13 is too small for the row to raise the count or touch the runs. It still
    // enters the sums: a value of 1e6 pulls the mean up by about 1e6 × 1e-13 = 1e-7.
    EXPECT_EQ(acc.rows_learned, 1u);
    EXPECT_EQ(acc.runs.x(), runs_before.x());
    EXPECT_EQ(acc.runs.start(), runs_before.start());
    EXPECT_GT(acc.m[0], 1.0);  // it did move the mean
    EXPECT_EQ(acc.w_sum, 1.0 + 1e-13);
}

// Unlike a weight of 0, a negative weight drops the whole row, its decay factor included: 0.5 is
// not applied to w_sum or to the scales. In block mode the row must not join the pending lists
// either.
TEST(EwCovPush, NegativeWeightChangesNothing) {
    for (std::uint64_t block : {0u, 3u}) {
        EwCov acc = ewcov::fresh(2);
        acc.pending.get_or_make().block_rows = block;
        ewcov::push(acc, std::vector{1.0, 2.0}, 0.9, 1.0, work);
        const EwCov before = acc;
        ewcov::push(acc, std::vector{5.0, 7.0}, 0.5, -1.0, work);
        EXPECT_EQ(acc.w_sum, before.w_sum);
        EXPECT_EQ(acc.q_sum, before.q_sum);
        EXPECT_EQ(acc.prior_scale, before.prior_scale);
        EXPECT_EQ(acc.precision_scale, before.precision_scale);
        EXPECT_EQ(acc.m, before.m);
        EXPECT_EQ(acc.c, before.c);
        EXPECT_EQ(acc.rows_learned, before.rows_learned);
        EXPECT_EQ(acc.pending_or_none().lam, before.pending_or_none().lam);
    }
}

TEST(EwCovPending, WeightsCountAtOnceMomentsAtTheFlush) {
    EwCov acc = ewcov::fresh(1);
    acc.pending.get_or_make().block_rows = 3;
    ewcov::push(acc, std::vector{1.0}, 1.0, 1.0, work);
    ewcov::push(acc, std::vector{3.0}, 1.0, 1.0, work);
    // While rows are pending, w_sum and rows_learned already include them but m and c still hold
    // the state of the last flush, here the zeros of a fresh accumulator. Code that reads the
    // moments has to flush first.
    EXPECT_EQ(acc.w_sum, 2.0);
    EXPECT_EQ(acc.rows_learned, 2u);
    EXPECT_EQ(acc.m[0], 0.0);
    EXPECT_EQ(acc.c[0], 0.0);
    EXPECT_EQ(acc.pending_or_none().lam.size(), 2u);
    ewcov::push(acc, std::vector{5.0}, 1.0, 1.0, work);  // fills the block
    EXPECT_TRUE(acc.pending_or_none().lam.empty());
    // The values 1, 3 and 5 have mean 3 and co-moment (4 + 0 + 4) / 3. Filling the block empties
    // its lists but keeps its size, so the next block starts without being set up again.
    EXPECT_EQ(acc.m[0] + acc.m_lo[0], 3.0);
    EXPECT_DOUBLE_EQ(acc.c[0], 8.0 / 3.0);
    EXPECT_EQ(acc.pending_or_none().block_rows, 3u);
}

TEST(EwCovPending, ZeroWeightBlockOnlyDecays) {
    EwCov acc = ewcov::fresh(2);
    ewcov::push(acc, std::vector{1.0, 2.0}, 1.0, 2.0, work);
    ewcov::push(acc, std::vector{3.0, -1.0}, 1.0, 2.0, work);
    const EwCov before = acc;
    // Blocking can be switched on after rows have already been pushed one by one.
    acc.pending.get_or_make().block_rows = 3;
    // The third push fills the block and so flushes it. The factors multiply to 0.5 × 0.5 × 0.25 =
    // 0.0625, and with no weight in the block the moments must keep their bits, not merely come
    // close.
    for (double a : {0.5, 0.5, 0.25}) ewcov::push(acc, std::vector{9.0, 9.0}, a, 0.0, work);
    EXPECT_TRUE(acc.pending_or_none().lam.empty());
    EXPECT_EQ(acc.w_sum, 4.0 * 0.0625);
    EXPECT_EQ(acc.m, before.m);
    EXPECT_EQ(acc.m_lo, before.m_lo);
    EXPECT_EQ(acc.c, before.c);
}

TEST(EwCovPending, ZeroWeightLeadRowsAndShortLowParts) {
    // The block's shift is its first row of positive weight; a restored
    // low-part list that is too short counts as zeros.
    const std::vector<Row> rows{{{5.0, 1.0}, 1.0, 1.0},  {{7.0, -2.0}, 0.8, 1.0},
                                {{100.0, 100.0}, 0.9, 0.0}, {{6.0, 0.5}, 0.9, 2.0},
                                {{4.0, 1.5}, 1.0, 1.0}};
    EwCov plain = ewcov::fresh(2);
    EwCov blocked = ewcov::fresh(2);
    for (std::size_t r = 0; r < 2; ++r) {
        ewcov::push(plain, rows[r].x, rows[r].a, rows[r].w, work);
        ewcov::push(blocked, rows[r].x, rows[r].a, rows[r].w, work);
    }
    plain.m_lo.clear();
    blocked.m_lo.clear();
    blocked.pending.get_or_make().block_rows = 3;
    // These three rows fill the block exactly, so no explicit flush is needed. The first has
    // weight 0 and the values 100, so the shift has to come from the row after it.
    for (std::size_t r = 2; r < 5; ++r) {
        ewcov::push(plain, rows[r].x, rows[r].a, rows[r].w, work);
        ewcov::push(blocked, rows[r].x, rows[r].a, rows[r].w, work);
    }
    EXPECT_TRUE(blocked.pending_or_none().lam.empty());
    expect_matches(blocked, closed_form(rows, 2), 1e-14);
    for (std::size_t j = 0; j < 4; ++j) EXPECT_NEAR(blocked.c[j], plain.c[j], 1e-14);
}

TEST(EwCovPrecisionScale, IsTheLatestFreshRowsShareOfTheWeight) {
    // Every row multiplies the scale by its old weight's share, so it ends
    // as (the first row's decayed weight) / w_sum.
    const auto rows = make_rows({"", Decay::Halflife, 3.0, 0.0, 0.0, 2, 50}, 3);
    EwCov acc = ewcov::with_precision_prior(2, 0.5);
    for (const Row& r : rows) ewcov::push(acc, r.x, r.a, r.w, work);
    // The shares telescope. With three rows of weight 1 and no decay the scale is 1, then 1/2,
    // then 1/2 × 2/3 = 1/3, which is the first weight over w_sum.
    long double first = rows[0].w;
    for (std::size_t r = 1; r < rows.size(); ++r) first *= rows[r].a;
    EXPECT_NEAR(acc.precision_scale, static_cast<double>(first / closed_form(rows, 2).w_sum), 1e-13);
}

// The precision matrix in fresh storage; absent when there is none.
std::optional<std::vector<double>> precision(const EwCov& acc) {
    solve::Workspace ws;
    std::vector<double> out(acc.k * acc.k);
    // False covers both an accumulator without a precision prior and co-moments that cannot be
    // inverted, such as ones holding a NaN. The output is not used in either case.
    if (!ewcov::precision(acc, ws, out)) return std::nullopt;
    return out;
}

// An accumulator fed past the point where its scales leave the normal range,
// beside the scales kept as plain products of the factors, as they once were.
struct AgedScales {
    EwCov acc;
    double prior = 1.0;      // a × prior, row after row
    double precision = 1.0;  // ρ × precision; 1 after a total decay
};

// Comparing with == would take 0 and −0 as equal and a NaN as different from itself; the bit
// patterns leave no such room.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Half-life 10 rows; every fifth row without weight, every eleventh only a
// decay. Each row's scales must equal the plain products bit for bit.
void age(AgedScales& s, int rows, std::mt19937_64& gen) {
    const double a = std::exp2(-0.1);
    std::normal_distribution<double> val(0.0, 1.0);
    std::vector<double> x(s.acc.k);
    for (int r = 0; r < rows; ++r) {
        for (double& v : x) v = 5.0 + val(gen);
        if (r % 11 == 10) {
            // A pure decay lowers the prior scale but leaves the precision scale alone, since no
            // new weight dilutes the old.
            ewcov::decay_only(s.acc, a, work);
            s.prior = a * s.prior;
        } else {
            const double w = r % 5 == 3 ? 0.0 : 1.0 + 0.25 * std::abs(val(gen));
            // Must be computed before the push, which changes w_sum. A row without weight gives
            // exactly 1 and keeps the precision scale; the first row, with nothing held, gives 0,
            // which sets the scale to 1 below.
            const double rho = a * s.acc.w_sum / (w + a * s.acc.w_sum);
            ewcov::push(s.acc, x, a, w, work);
            s.prior = a * s.prior;
            s.precision = rho > 0.0 ? rho * s.precision : 1.0;
        }
        // Checked after each row, so a drift is caught where it begins. A fatal failure ends this
        // helper only, not the test that called it.
        ASSERT_EQ(bits(s.acc.prior_scale), bits(s.prior)) << "row " << r;
        ASSERT_EQ(bits(s.acc.precision_scale), bits(s.precision)) << "row " << r;
    }
}

// Three columns with a precision prior after 25,000 rows, 2,500 half-lives:
// both scales are subnormal from about row 10,200 on, and held still by
// rounding at the end.
AgedScales aged(std::uint64_t block_rows) {
    AgedScales s{ewcov::with_precision_prior(3, 0.5)};
    s.acc.pending.get_or_make().block_rows = block_rows;
    std::mt19937_64 gen(5);
    age(s, 25000, gen);
    return s;
}

TEST(EwCovScales, KeepTheirBitsPastTheSubnormalRange) {
    for (std::uint64_t block : {0u, 7u}) {
        SCOPED_TRACE(block);
        const AgedScales s = aged(block);
        for (double v : {s.acc.prior_scale, s.acc.precision_scale}) {
            // The prior scale never reaches 0: once it is 7 of the smallest subnormal steps, 7 ×
            // 0.933 = 6.53 rounds back to 7. A scale that dropped to 0 or stayed in the normal
            // range would fail here.
            EXPECT_GT(v, 0.0);
            EXPECT_LT(v, DBL_MIN);
        }
        EXPECT_TRUE(precision(s.acc).has_value());
    }
}

#if defined(__SSE2__)
// Pushes, precisions and decays on an aged accumulator must get their results without the
// processor ever handling a subnormal number, although the scales they keep are subnormal.
TEST(EwCovScales, AgedRowsAndPrecisionsDoNoSubnormalArithmetic) {
    // The processor's sticky flags tell of any operation that took a
    // subnormal operand (DE) or gave a subnormal result (UE).
    constexpr unsigned kDenormal = 0x02, kUnderflow = 0x10;
    for (std::uint64_t block : {0u, 7u}) {
        SCOPED_TRACE(block);
        // Ageing has to come before the flags are cleared, because the plain products kept beside
        // the accumulator do subnormal arithmetic themselves.
        AgedScales s = aged(block);
        const std::vector<double> x{4.0, 5.5, 6.0};
        const double a = std::exp2(-0.1);
        solve::Workspace ws;
        std::vector<double> out(9);
        // Clears just the two flags and keeps the rounding mode and exception masks as they were.
        // The flags stay set until cleared, so one read after the loop covers every operation in
        // between.
        _mm_setcsr(_mm_getcsr() & ~(kDenormal | kUnderflow));
        for (int r = 0; r < 100; ++r) {
            ewcov::push(s.acc, x, a, r % 5 == 3 ? 0.0 : 1.0, work);
            ewcov::precision(s.acc, ws, out);
        }
        ewcov::decay_only(s.acc, a, work);
        const unsigned flags = _mm_getcsr() & (kDenormal | kUnderflow);
        EXPECT_EQ(flags, 0u);
        // Compared only after the flags are read, as this comparison itself takes a subnormal
        // operand.
        EXPECT_LT(s.acc.prior_scale, DBL_MIN);
    }
}
#endif

TEST(EwCovScales, SubnormalScalesAreSavedReadBackAndGoOn) {
    const AgedScales s = aged(0);
    const auto bytes = codec::to_msgpack(s.acc);
    // Both the binary and the text form must bring back every bit, subnormal scales included;
    // encoding the copy again and comparing bytes checks all saved fields at once.
    for (EwCov back : {codec::from_msgpack<EwCov>(bytes), codec::from_json<EwCov>(codec::to_json(s.acc))}) {
        EXPECT_EQ(codec::to_msgpack(back), bytes);
        // The plain products are carried over with the restored accumulator, so age can go on
        // checking it from where the saved one stood.
        AgedScales going_on{back, s.prior, s.precision};
        AgedScales original = s;
        // Equal seeds feed both accumulators the same 3000 rows, so any difference in the final
        // bytes comes from the saving and reading back.
        std::mt19937_64 gen_a(10), gen_b(10);
        age(going_on, 3000, gen_a);
        age(original, 3000, gen_b);
        EXPECT_EQ(codec::to_msgpack(going_on.acc), codec::to_msgpack(original.acc));
    }
}

TEST(EwCovPrecision, AgainstDenseInverse) {
    EXPECT_FALSE(precision(ewcov::fresh(2)).has_value());
    {
        // Before any row the co-moments are 0 and the scale is 1, so the inverse is that of the
        // prior alone: 1 / 1.0 on the diagonal.
        const auto p = precision(ewcov::with_precision_prior(2, 1.0));
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(*p, (std::vector<double>{1.0, 0.0, 0.0, 1.0}));
    }
    const auto rows = make_rows({"", Decay::Halflife, 30.0, 0.1, 0.0, 4, 100}, 5);
    EwCov acc = ewcov::with_precision_prior(4, 0.3);
    for (const Row& r : rows) ewcov::push(acc, r.x, r.a, r.w, work);
    const auto p = precision(acc);
    ASSERT_TRUE(p.has_value());
    // Eigen reads the buffer column by column while c is indexed by rows; c is symmetric, so the
    // order makes no difference.
    Eigen::Matrix4d c = Eigen::Map<const Eigen::Matrix4d>(acc.c.data());
    // What is inverted is c plus prior × precision_scale on the diagonal, so the prior's influence
    // fades as the scale shrinks with new weight.
    c.diagonal().array() += 0.3 * acc.precision_scale;
    const Eigen::Matrix4d inv = c.inverse();
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            EXPECT_NEAR((*p)[i * 4 + j], inv(i, j), 1e-10 * std::abs(inv(i, i)));
            EXPECT_EQ((*p)[i * 4 + j], (*p)[j * 4 + i]);
        }
    }
    // A not-a-number in the co-moments gives no matrix.
    acc.c[5] = std::nan("");
    EXPECT_FALSE(precision(acc).has_value());
}

// The ridge lands on the diagonal alone, in the units of c; a pooled share
// adds pi times that to what is there.
TEST(EwCovRegularised, RidgeOnTheDiagonalAndPooledShares) {
    EwCov acc = ewcov::from_moments(2, std::vector{1.0, 2.0}, std::vector{4.0, 1.0, 1.0, 9.0}, 3.0, 0.5);
    acc.precision_scale = 0.25;
    // Filled with −1 to show that the entries are overwritten and not added to.
    std::vector<double> out(4, -1.0);
    ewcov::regularised(acc, 2.0, 2, out);
    // The ridge is 2.0 × 0.25 = 0.5, so 4 and 9 become 4.5 and 9.5 while the off-diagonal ones
    // stay as they are.
    EXPECT_EQ(out, (std::vector{4.5, 1.0, 1.0, 9.5}));
    std::vector<double> pooled(4, 1.0);
    ewcov::add_regularised(acc, 2.0, 0.5, 2, pooled);
    // Each entry adds half of the regularised one to the 1 already there: 1 + 0.5 × 4.5 = 3.25, 1
    // + 0.5 × 1 = 1.5 and 1 + 0.5 × 9.5 = 5.75.
    EXPECT_EQ(pooled, (std::vector{3.25, 1.5, 1.5, 5.75}));
}

// A pending block's lists agree when each row of k values has one decay
// factor and one weight.
TEST(EwCovPending, ShapedWhenItsListsAgree) {
    struct Lists {
        const char* name;
        std::size_t x, lam, w, k;
        bool shaped;
    };
    // The number of values must equal rows × k exactly: 7 values for two rows of three are
    // refused, and so are 9. A k of 0 is treated as 1, so two values make two rows.
    const Lists cases[] = {
        {"empty", 0, 0, 0, 3, true},
        {"two rows of three", 6, 2, 2, 3, true},
        {"no columns counts rows of one", 2, 2, 2, 0, true},
        {"a weight short", 6, 2, 1, 3, false},
        {"a factor short", 6, 1, 2, 3, false},
        {"a part row", 7, 2, 2, 3, false},
        {"a row more than the lists", 9, 2, 2, 3, false},
    };
    for (const Lists& c : cases) {
        Pending pd;
        pd.x.assign(c.x, 0.0);
        pd.lam.assign(c.lam, 1.0);
        pd.w.assign(c.w, 1.0);
        EXPECT_EQ(ewcov::pending_shaped(pd, c.k), c.shaped) << c.name;
    }
}

TEST(EwCovBuild, FreshAndPriorAndMoments) {
    const EwCov a = ewcov::fresh(3);
    EXPECT_EQ(a.k, 3u);
    EXPECT_EQ(a.q_sum, 0.0);
    EXPECT_EQ(a.prior_scale, 1.0);
    EXPECT_EQ(a.precision_scale, 1.0);
    EXPECT_EQ(a.c.size(), 9u);
    // The builders differ in run tracking: fresh and from_moments start with it on,
    // with_precision_prior with it off.
    EXPECT_FALSE(a.runs.off);
    EXPECT_EQ(a.runs.start(), std::vector<std::uint64_t>(3, runs::kNoRun));
    EXPECT_EQ(a.pending_or_none().block_rows, 0u);

    const EwCov p = ewcov::with_precision_prior(2, 0.25);
    EXPECT_EQ(p.precision_prior, 0.25);
    EXPECT_TRUE(p.runs.off);
    EXPECT_TRUE(p.runs.x().empty());

    const EwCov m = ewcov::from_moments(2, std::vector{1.0, 2.0},
                                        std::vector{4.0, 1.0, 1.0, 9.0}, 3.0, 0.5);
    EXPECT_EQ(m.m, (std::vector{1.0, 2.0}));
    EXPECT_EQ(m.c, (std::vector{4.0, 1.0, 1.0, 9.0}));
    EXPECT_EQ(m.w_sum, 3.0);
    EXPECT_EQ(m.precision_prior, 0.5);
    EXPECT_FALSE(m.runs.off);
    // −0 is a weight >= 0.
    EXPECT_NO_THROW(ewcov::from_moments(1, std::vector{0.0}, std::vector{1.0}, -0.0, 1.0));
}

TEST(EwCovBuild, Refusals) {
    struct Bad {
        std::size_t k;
        std::vector<double> means, co;
        double w, prior;
        const char* message;
    };
    const double inf = INFINITY, nan = NAN;
    // The checks run in a fixed order: list lengths, then w_sum, then the prior. A case with two
    // faults, such as NaN for w_sum with a prior of 0, must report the earlier one.
    const Bad bad[] = {
        {2, {1, 2}, {1, 0, 1}, 1, 1,
         "EwCov::from_moments: 2 columns need 2 means and 4 co-moments, got 2 and 3"},
        {2, {1}, {1, 0, 0, 1}, -1, 0,  // lengths are checked first
         "EwCov::from_moments: 2 columns need 2 means and 4 co-moments, got 1 and 4"},
        {1, {1}, {1}, -1, 1, "EwCov::from_moments: w_sum must be finite and >= 0"},
        {1, {1}, {1}, inf, 1, "EwCov::from_moments: w_sum must be finite and >= 0"},
        {1, {1}, {1}, nan, 0, "EwCov::from_moments: w_sum must be finite and >= 0"},
        {1, {1}, {1}, 1, 0, "EwCov::with_precision_prior: prior must be finite and > 0"},
        {1, {1}, {1}, 1, inf, "EwCov::with_precision_prior: prior must be finite and > 0"},
    };
    for (const Bad& b : bad) {
        try {
            ewcov::from_moments(b.k, b.means, b.co, b.w, b.prior);
            ADD_FAILURE() << "accepted: " << b.message;
        } catch (const Refusal& e) {
            // The text is compared in full, so rewording a refusal means changing it here as well.
            EXPECT_STREQ(e.what(), b.message);
        }
    }
    for (double prior : {0.0, -1.0, nan, inf}) {
        try {
            ewcov::with_precision_prior(2, prior);
            ADD_FAILURE() << prior;
        } catch (const Refusal& e) {
            EXPECT_STREQ(e.what(), "EwCov::with_precision_prior: prior must be finite and > 0");
        }
    }
    // A column count whose co-moments cannot be addressed is refused, not wrapped.
    EXPECT_THROW(ewcov::fresh(std::size_t{1} << 33), Refusal);
}

TEST(EwCovAssign, OverwritesMomentsAndRestartsRuns) {
    EwCov acc = ewcov::fresh(2);
    acc.pending.get_or_make().block_rows = 5;
    ewcov::push(acc, std::vector{1.0, 2.0}, 1.0, 1.0, work);
    ewcov::push(acc, std::vector{2.0, 2.0}, 1.0, 1.0, work);
    const auto rows = acc.rows_learned;
    // The nullopt says that the sum of squared weights is unknown, and q_sum stays absent instead
    // of becoming 0.
    ewcov::assign(acc, std::vector{0.0, 0.0}, std::vector{0.0, 0.0, 0.0, 0.0}, std::nullopt, 0.0, work);
    EXPECT_TRUE(acc.pending_or_none().lam.empty());  // flushed first
    EXPECT_EQ(acc.w_sum, 0.0);
    EXPECT_FALSE(acc.q_sum.has_value());
    EXPECT_EQ(acc.m_lo, (std::vector{0.0, 0.0}));
    // The run lists are emptied but tracking stays on, unlike after runs_off.
    EXPECT_TRUE(acc.runs.x().empty());
    EXPECT_FALSE(acc.runs.off);
    EXPECT_EQ(acc.rows_learned, rows);
    // The next tracked row starts every column's run at its count.
    acc.pending.get_or_make().block_rows = 0;
    // rows_learned was 2 and survived the assign, so this row is number 3 and both columns begin
    // their runs there.
    ewcov::push(acc, std::vector{2.0, 2.0}, 1.0, 1.0, work);
    EXPECT_EQ(acc.runs.start(), (std::vector<std::uint64_t>{3, 3}));
}

TEST(EwCovSnapshot, ScalesWeightsKeepsMoments) {
    EwCov acc = ewcov::fresh(2);
    ewcov::push(acc, std::vector{1.0, 2.0}, 1.0, 2.0, work);
    ewcov::push(acc, std::vector{3.0, 0.0}, 1.0, 1.0, work);
    const Moments s = ewcov::snapshot(acc, 0.5);
    // The weight scales by the factor and the sum of squares by its square: (2 + 1) × 0.5 = 1.5
    // and (4 + 1) × 0.25 = 1.25. Means and co-moments are already divided by the weight, so they
    // do not change.
    EXPECT_EQ(s.w, 1.5);
    EXPECT_EQ(s.q, 5.0 * 0.25);
    EXPECT_EQ(s.m, acc.m);
    EXPECT_EQ(s.c, acc.c);
    EXPECT_EQ(s.rows, 2u);
    // The accumulator's own lists are handed back to it as the source, so assign must also work
    // when source and target are the same.
    ewcov::assign(acc, acc.m, acc.c, std::nullopt, acc.w_sum, work);
    EXPECT_FALSE(ewcov::snapshot(acc, 0.5).q.has_value());
    // Into a recycled slot: every field is overwritten, q cleared when untracked.
    Moments slot{9.0, {1.0, 1.0, 1.0}, {}, 7u, 3.0};
    ewcov::snapshot_into(acc, 2.0, slot);
    // The slot started with three means, no co-moments and a q of 3, so stale sizes and values
    // would show up here.
    EXPECT_EQ(slot.w, 6.0);
    EXPECT_EQ(slot.m, acc.m);
    EXPECT_EQ(slot.c, acc.c);
    EXPECT_EQ(slot.rows, 2u);
    EXPECT_FALSE(slot.q.has_value());
}

TEST(EwCovRuns, TrackEqualValuesPerColumn) {
    EwCov acc = ewcov::fresh(2);
    ewcov::push(acc, std::vector{0.0, 1.0}, 1.0, 1.0, work);
    ewcov::push(acc, std::vector{0.0, 2.0}, 1.0, 1.0, work);
    ewcov::push(acc, std::vector{0.0, 2.0}, 1.0, 1.0, work);
    // The first row begins a run even for the fresh tracker's value 0.
    EXPECT_EQ(acc.runs.start(), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(acc.runs.x(), (std::vector{0.0, 2.0}));
    ewcov::runs_off(acc);
    ewcov::push(acc, std::vector{5.0, 5.0}, 1.0, 1.0, work);
    EXPECT_TRUE(acc.runs.off);
    // Switching off drops the stored runs, and the push after it must not build them up again.
    EXPECT_TRUE(acc.runs.start().empty());
}

TEST(Runs, ElementPushes) {
    Runs r = runs::fresh(2);
    // The arguments after the tracker are the number of columns, the column, the row's count and
    // the value. The value comes back unchanged, also when tracking is off.
    EXPECT_EQ(runs::push(r, 2, 0, 1, 0.0), 0.0);
    EXPECT_EQ(r.start()[0], 1u);  // a first push starts a run, even at value 0
    runs::push(r, 2, 1, 1, 5.0);
    runs::push(r, 2, 1, 2, 5.0);
    runs::push(r, 2, 1, 3, 5.0);
    EXPECT_EQ(r.start()[1], 1u);
    runs::push(r, 2, 1, 4, 6.0);
    // Equal values keep the start of their run, here row 1; the change to 6 at row 4 moves it.
    EXPECT_EQ(r.start()[1], 4u);
    EXPECT_EQ(r.x()[1], 6.0);
    runs::push(r, 2, 0, 5, NAN);
    runs::push(r, 2, 0, 6, NAN);
    EXPECT_EQ(r.start()[0], 6u);  // NaN never continues a run
    // Another dimension forgets every run first.
    runs::push(r, 3, 2, 7, 1.0);
    EXPECT_EQ(r.start(), (std::vector<std::uint64_t>{runs::kNoRun, runs::kNoRun, 7}));
    // Column 3 does not exist among three columns numbered 0 to 2, and this raises Internal
    // instead of Refusal.
    EXPECT_THROW(runs::push(r, 3, 3, 8, 1.0), Internal);

    Runs off = runs::fresh(1);
    runs::switch_off(off);
    // Once off, the tracker ignores even a changed number of columns and stores nothing.
    EXPECT_EQ(runs::push(off, 4, 0, 1, 2.5), 2.5);
    EXPECT_TRUE(off.x().empty());
    EXPECT_TRUE(off.start().empty());
}

}  // namespace
}  // namespace tamsel
