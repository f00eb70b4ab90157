/*
 * Draws a repeatable stream of correlated rows, trains models on it, and tables the edits that a
 * configuration check or a restore must answer. The rows and the base configuration feed the
 * trained models; the tables hold small functions that change one configuration or one trained
 * model in place. Configuration cases carry the full refusal text, while shape cases name the
 * trained model they start from by its place in the restorable list. That list and the enum of its
 * places must therefore keep the same order.
 */
#pragma once
// The `ew_cov` model's sample for the model tests: three correlated
// features, its configuration rules and edges, and the saved shapes its
// restore refuses.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "core/ewcov_model.hpp"
#include "held_rows.hpp"
#include "model_test_support.hpp"

namespace tamsel::testing {
namespace cov {

// Three correlated features, uneven clock steps and weights.
inline std::vector<Row> make_rows(std::size_t n, unsigned seed) {
    // The draws depend on the seed alone and are taken row by row, so a longer run starts with the
    // same rows as a shorter one with the same seed.
    RowDraws d(seed);
    std::vector<Row> rows;
    for (std::size_t r = 0; r < n; ++r) {
        // Per row the order of draws is a, b, c, then the clock step, then the weight; braces
        // evaluate left to right, so swapping any of these changes the whole stream. The third
        // column alone uses c and the second adds b to a, so no column is a combination of the
        // other two and the covariance does not stay singular.
        const double a = d.z(), b = d.z(), c = d.z();
        rows.push_back({{1 + a, 2 * a + 0.5 * b, -a + b + 0.3 * c}, {}, d.dt(r), d.w()});
    }
    return rows;
}

// Sets only what the cases share and leaves the rest at its defaults. Some cases lean on those
// defaults: "quantiles without mahal" needs a default list without Mahal, and "window_every 0
// without window" needs the window unset.
inline EwCovCfg base_cfg(std::size_t n) {
    EwCovCfg c;
    c.n_features = n;
    c.decay = Halflife{7.0};
    c.min_periods = 2;
    return c;
}

// A model over the first n_features columns of the sample rows.
inline EwCovModel trained(EwCovCfg cfg, std::size_t n_rows) {
    // The width is read before cfg is moved into the model. It must be at most 3: the resize below
    // drops trailing columns, but a larger width would pad the rows with columns of zeros.
    const auto n = static_cast<std::size_t>(cfg.n_features);
    EwCovModel m(std::move(cfg));
    // Each row is taken by value, so cutting it to n columns changes only the copy that is
    // learned. The seed is fixed, so two models of the same configuration and row count are equal.
    for (Row row : make_rows(n_rows, 9)) {
        row.x.resize(n);
        learn(m, row);
    }
    return m;
}

// The trained models, by their index in KindSample<EwCovModel>::restorable().
enum Base : std::size_t { kGood, kWindowed, kCorrelated };

}  // namespace cov

// Gives the tests that run over every kind one set of static members to read, so the same test
// bodies can serve this model without knowing its options.
template <>
struct KindSample<EwCovModel> {
    static constexpr const char* name = "ew_cov";
    // A shape case has no text of its own, unlike a configuration case. The "invalid state: " in
    // front is what a restore adds; the refusals in check_cases() lack it.
    static constexpr const char* wrong_shape = "invalid state: ew_cov: the state has the wrong shape";

    // The width of 3 matches the three values that rows() gives per row; change one and the other
    // must follow.
    static EwCovCfg cfg() { return cov::base_cfg(3); }
    static std::vector<Row> rows(std::size_t n, unsigned seed) { return cov::make_rows(n, seed); }

    // Each case is a name, an edit of a configuration and the exact refusal. An edit should break
    // one rule, or show which rule speaks first: with {Mahal, PartialCorr} and no prior the text
    // is about partial_corr, although Mahal stands first in the list.
    static std::span<const CheckCase<EwCovCfg>> check_cases() {
        using S = EwCovStat;
        // Static, because the returned span only points at the array. The lag limits are met at
        // one past the bound: 2^20 + 1 rows for three columns, 16385 for 1024 columns, and 17 lags
        // for 1024 columns. The last two limits come to the same size, since 16384 × 1024 and 16 ×
        // 1024 × 1024 are both 2^24 values.
        static const CheckCase<EwCovCfg> cases[] = {
            {"no columns", [](EwCovCfg& c) { c.n_features = 0; }, "ew_cov: at least one column is required"},
            {"corr of one column", [](EwCovCfg& c) { c.n_features = 1; c.stats = {S::Mean, S::Corr}; },
             "ew_cov: cov/corr/partial_corr need at least two columns"},
            {"partial_corr before mahal", [](EwCovCfg& c) { c.stats = {S::Mahal, S::PartialCorr}; },
             "ew_cov: partial_corr needs `precision_prior` (it is computed from the regularized precision matrix)"},
            {"mahal", [](EwCovCfg& c) { c.stats = {S::Mahal}; },
             "ew_cov: mahal needs `precision_prior` (the co-moments are singular until k independent rows have been seen)"},
            {"quantiles without mahal", [](EwCovCfg& c) { c.mahal_quantiles = {0.5}; },
             "ew_cov: mahal_quantiles needs \"mahal\" in `stats`"},
            {"window 0", [](EwCovCfg& c) { c.window = 0.0; },
             "ew_cov: window must be finite and > 0 (got 0); it is clock units of history to keep, and `None` is the ordinary accumulator that keeps all of it"},
            {"window -1.5", [](EwCovCfg& c) { c.window = -1.5; },
             "ew_cov: window must be finite and > 0 (got -1.5); it is clock units of history to keep, and `None` is the ordinary accumulator that keeps all of it"},
            {"window inf", [](EwCovCfg& c) { c.window = kInf; },
             "ew_cov: window must be finite and > 0 (got inf); it is clock units of history to keep, and `None` is the ordinary accumulator that keeps all of it"},
            {"window NaN", [](EwCovCfg& c) { c.window = kNaN; },
             "ew_cov: window must be finite and > 0 (got NaN); it is clock units of history to keep, and `None` is the ordinary accumulator that keeps all of it"},
            {"window_every 0", [](EwCovCfg& c) { c.window = 5.0; c.window_every = 0; },
             "ew_cov: window_every must be >= 1"},
            {"window and lags", [](EwCovCfg& c) { c.window = 5.0; c.lags = {1}; },
             "ew_cov: window and lags do not combine yet; the lagged co-moments are a second accumulator with its own ring, and truncating one and not the other would report a windowed corr beside an unwindowed lagcorr"},
            {"window and quantiles", [](EwCovCfg& c) { c.window = 5.0; c.stats = {S::Mahal}; c.precision_prior = 1.0; c.mahal_quantiles = {0.5}; },
             "ew_cov: window and mahal_quantiles do not combine; the P^2 quantiles are accumulated over every score the stream has produced, so thresholding a windowed distance against them compares two different histories"},
            {"window_every 0 without window", [](EwCovCfg& c) { c.window_every = 0; },
             "ew_cov: window_every needs `window`"},
            {"lag_corr without lags", [](EwCovCfg& c) { c.stats = {S::LagCorr}; },
             "ew_cov: lagcorr needs `lags` (which lags to accumulate, e.g. lags = [1, 2, 5])"},
            {"lags out of order", [](EwCovCfg& c) { c.lags = {2, 1}; },
             "ew_cov: lags must be strictly increasing (got [2, 1]); the list order is the output order, so it is not sorted for you"},
            {"lag 0", [](EwCovCfg& c) { c.lags = {0, 1}; },
             "ew_cov: lags must be >= 1; lag 0 is the contemporaneous co-moment matrix, which is already there as `comoments`"},
            {"a lag past its bound", [](EwCovCfg& c) { c.lags = {1, (1u << 20) + 1}; },
             "ew_cov: lags must be <= 1048576 (got 1048577); the ring of the last rows, the largest lag's rows of every column, cannot be held in memory past that"},
            {"a lag over many columns", [](EwCovCfg& c) { c.n_features = 1024; c.stats = {S::Mean}; c.lags = {1, 16385}; },
             "ew_cov: lags must be <= 16384 for 1024 columns (got 16385); the ring of the last rows, the largest lag's rows of every column, cannot be held in memory past that"},
            {"lags over many columns", [](EwCovCfg& c) { c.n_features = 1024; c.stats = {S::Mean}; c.lags = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}; },
             "ew_cov: number of lags must be <= 16 for 1024 columns (got 17); a block of columns × columns co-moments per lag cannot be held in memory past that"},
            {"quantile 1", [](EwCovCfg& c) { c.stats = {S::Mahal}; c.precision_prior = 1.0; c.mahal_quantiles = {0.5, 1.0}; },
             "ew_cov: mahal_quantiles must be strictly between 0 and 1, got 1"},
            {"quantile 0", [](EwCovCfg& c) { c.stats = {S::Mahal}; c.precision_prior = 1.0; c.mahal_quantiles = {0.0}; },
             "ew_cov: mahal_quantiles must be strictly between 0 and 1, got 0"},
            {"too many components", [](EwCovCfg& c) { c.pca = 4; },
             "ew_cov: pca asks for 4 components of 3 columns"},
            {"pca_every 0", [](EwCovCfg& c) { c.pca = 1; c.pca_every = 0; }, "ew_cov: pca_every must be >= 1"},
        };
        return cases;
    }

    // The near side of the rules above. Three components of three columns stand beside the refused
    // four, pca_every of 0 goes with no components where it is refused with one, and the smallest
    // positive double is still a window > 0. One column has no pairs, but it does have a lagged
    // correlation with itself.
    static std::span<const EdgeCase<EwCovCfg>> edges() {
        using S = EwCovStat;
        static const EdgeCase<EwCovCfg> cases[] = {
            {"one column with its lagged correlations",
             [](EwCovCfg& c) { c.n_features = 1; c.stats = {S::Mean, S::Var, S::LagCorr}; c.lags = {1}; }},
            {"as many components as columns", [](EwCovCfg& c) { c.pca = 3; }},
            {"no components, none due", [](EwCovCfg& c) { c.pca = 0; c.pca_every = 0; }},
            {"the smallest window",
             [](EwCovCfg& c) { c.n_features = 2; c.window = std::numeric_limits<double>::denorm_min(); }},
        };
        return cases;
    }

    // Quantiles of the distance, lagged correlations and components; a
    // window; correlations beside all of these.
    static std::vector<EwCovModel> restorable() {
        using S = EwCovStat;
        // Carries all the optional records that can go together: a distance quantile, a lag ring
        // and components. Most shape cases start from it because they need one of these to damage.
        // Mahal requires the prior, and LagCorr requires the lags.
        EwCovCfg good = cfg();
        good.stats = {S::Mean, S::Mahal, S::LagCorr};
        good.precision_prior = 0.1;
        good.mahal_quantiles = {0.5};
        good.lags = {1, 2};
        good.pca = 2;
        // The window needs a model of its own, since a configuration with a window refuses both
        // lags and mahal_quantiles.
        EwCovCfg windowed = cfg();
        windowed.window = 4.0;
        EwCovCfg correlated = cfg();
        // Corr moves the distance within the row: it sits at index 3 after the means alone, and at
        // index 6 here, after three means and three pairs.
        correlated.stats = {S::Mean, S::Corr, S::Mahal, S::LagCorr};
        correlated.precision_prior = 0.1;
        correlated.mahal_quantiles = {0.9};
        correlated.lags = {1, 2};
        correlated.pca = 2;
        // The order is that of the enum Base: kGood, kWindowed, kCorrelated. A new model goes at
        // the end of both.
        return {cov::trained(good, 20), cov::trained(windowed, 20), cov::trained(correlated, 30)};
    }

    // The moments the Gram query reads.
    static std::vector<double> readings(const EwCovModel& m, const Row&) {
        // Reads the state itself, so the row is not needed. With three columns and two lags the
        // list has 3 means, 9 co-moments, 18 lagged co-moments and n_eff, 31 values; without lags
        // it has 13.
        const EwCovGram g = m.gram();
        std::vector<double> out = g.means;
        out.insert(out.end(), g.comoments.begin(), g.comoments.end());
        if (g.lag_comoments) out.insert(out.end(), g.lag_comoments->begin(), g.lag_comoments->end());
        out.push_back(g.n_eff);
        return out;
    }

    // Each edit damages one relation between the parts of a saved model, such as a list's length
    // against the column count, or a record against the option that asks for it. Where an edit
    // touches several fields, the others are brought into line so that the intended fault is the
    // one left.
    static std::span<const ShapeCase<EwCovModel>> shape_cases() {
        using namespace cov;
        // The huge counts test arithmetic and memory as well as equality. 2^33 columns squared is
        // 2^66, which wraps to 0 in 64 bits, and a fresh record for two lags of 2^20 columns would
        // take 2 × 2^40 doubles, 16 TiB.
        static const ShapeCase<EwCovModel> cases[] = {
            {"co-moments short", kGood, [](EwCovModel& m) { m.cov.c.pop_back(); }},
            {"means short", kGood, [](EwCovModel& m) { m.cov.m.pop_back(); }},
            {"k differs", kGood, [](EwCovModel& m) { m.cov.k = 2; }},
            {"features differ", kGood, [](EwCovModel& m) { m.cfg.edit().n_features = 4; }},
            {"features beyond memory", kGood, [](EwCovModel& m) { m.cfg.edit().n_features = std::uint64_t{1} << 33; }},
            {"a fresh lag record beyond the means", kGood, [](EwCovModel& m) { m.lag.reset(); m.cfg.edit().n_features = std::uint64_t{1} << 20; }},
            {"pending rows ragged", kGood,
             [](EwCovModel& m) {
                 // lam and w each speak of one pending row, but x holds 1 value where a row of
                 // three columns needs 3.
                 Pending& p = m.cov.pending.get_or_make();
                 p.lam = {1.0};
                 p.w = {1.0};
                 p.x = {1.0};
             }},
            // The model folds every row in at once; held-back rows would never be learned.
            {"rows held back", kGood,
             [](EwCovModel& m) { m.cov.pending.get_or_make().block_rows = std::uint64_t{1} << 40; }},
            {"a row pending", kGood, [](EwCovModel& m) { hold_back(m.cov, 1, 3); }},
            {"lag ring row short", kGood, [](EwCovModel& m) { m.lag->ring.back().pop_back(); }},
            {"lag ring too long", kGood, [](EwCovModel& m) { m.lag->ring.push_back({1, 2, 3}); }},
            {"lag co-moments short", kGood, [](EwCovModel& m) { m.lag->c.pop_back(); }},
            {"lags differ", kGood, [](EwCovModel& m) { m.lag->lags = {1, 3}; }},
            {"lag without lags", kGood, [](EwCovModel& m) { m.cfg.edit().lags.clear(); m.cfg.edit().stats = {EwCovStat::Mean}; }},
            {"lag record and list both empty", kGood, [](EwCovModel& m) {
                 // LagCorr leaves the list with the lags, as it may not be asked for without them.
                 // The record is emptied but still present, which differs from having no record.
                 m.cfg.edit().lags.clear();
                 m.cfg.edit().stats = {EwCovStat::Mean};
                 m.lag->lags.clear();
                 m.lag->c.clear();
                 m.lag->ring.clear();
             }},
            {"lag 0 in record and list", kGood, [](EwCovModel& m) {
                 // Two lags remain, so the co-moment blocks still fit. The ring goes from 2 rows
                 // to 1, the new largest lag, which leaves the lag of 0 as the fault.
                 m.cfg.edit().lags = m.lag->lags = {0, 1};
                 m.lag->ring.pop_back();
             }},
            {"lags out of order in record and list", kGood, [](EwCovModel& m) {
                 // The ring is cut to 1 row to agree with the last lag in the list. A length check
                 // that takes the last lag for the largest would pass, so the order itself has to
                 // be checked.
                 m.cfg.edit().lags = m.lag->lags = {2, 1};
                 m.lag->ring.pop_back();
             }},
            {"more components than asked", kGood, [](EwCovModel& m) { m.cfg.edit().pca = 1; }},
            {"loadings short", kGood, [](EwCovModel& m) { m.pca->loadings.pop_back(); }},
            {"components beyond the columns", kGood, [](EwCovModel& m) { m.cfg.edit().pca = std::uint64_t{1} << 60; }},
            {"quantiles differ", kGood, [](EwCovModel& m) { m.mahal_q.pop_back(); }},
            {"window without its option", kWindowed, [](EwCovModel& m) { m.cfg.edit().window.reset(); }},
            {"option without its window", kGood, [](EwCovModel& m) { m.cfg.edit().window = 4.0; }},
            {"snapshot short", kWindowed, [](EwCovModel& m) { m.win->snaps.ring.back().second.c.pop_back(); }},
        };
        return cases;
    }
};

}  // namespace tamsel::testing
