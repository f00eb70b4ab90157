/*
 * Supplies the models, configurations and deliberately damaged states that tests run Rcov against.
 * Seeded draws become rows, the rows are learned one by one into a model, and its closed block is
 * flattened into one vector of doubles, so that two models can be compared number by number. A
 * single base configuration underlies it all: the rule and edge tables hold small edits to it, and
 * the trained models use it or altered copies. The damaged shapes refer to trained models by
 * position, so the enum and the list of models must keep the same order.
 */
#pragma once
// The `rcov` model's sample for the model tests: three correlated return
// series with noise, its configuration rules and edges, and the saved shapes
// its restore refuses.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/rcov.hpp"
#include "model_test_support.hpp"

namespace tamsel::testing {
namespace rcov_sample {

// Small correlated returns; every seventh row has weight 0.
inline std::vector<Row> make_rows(std::size_t n, unsigned seed) {
    RowDraws d(seed);
    std::vector<Row> rows;
    for (std::size_t r = 0; r < n; ++r) {
        // Drawn once per row and shared by the three columns, which is what correlates them. It
        // enters with factors 1, 0.5 and -1, so the third column tends to move against the first
        // two and the covariances take both signs.
        const double f = 0.01 * d.z();
        // Items in braces are evaluated left to right, so the three noise draws happen in column
        // order, ahead of dt(r). Ordinary function arguments have no such order, and moving the
        // draws into them could change the sample for a given seed. The weight is 0 at rows 3, 10,
        // 17, 24 and so on, so 30 rows teach a model only 26.
        rows.push_back({{f + 0.004 * d.z(), 0.5 * f + 0.006 * d.z(), -f + 0.003 * d.z()},
                        {},
                        d.dt(r),
                        r % 7 == 3 ? 0.0 : 1.0});
    }
    return rows;
}

// The tables below are written as edits to this configuration, so a change here can alter which
// rule a case breaks and the numbers in its message. For instance, the case that only clears
// block_rows relies on the kind being Kernel with no bandwidth set.
inline RcovCfg base_cfg() {
    RcovCfg c;
    c.n_features = 3;
    c.kind = RcovKind::Kernel;
    // Required because the bandwidth is left automatic and the lag sums are sized before the first
    // row. A length of 40 gives ceil(3.5134 × 40^0.6) = ceil(32.13) = 33 lags.
    c.block_rows = 40;
    // Both strides are short enough for the smallest trained sample, ten learned rows, to complete
    // one at every offset: a stride of 5 starting at offset 4 ends with the ninth row. With no
    // completed stride the variance figures would be NaN and compare nothing useful.
    c.noise_stride = 2;
    c.iv_stride = 5;
    return c;
}

inline Rcov trained(RcovCfg cfg, std::size_t n_rows) {
    Rcov m(std::move(cfg));
    // The seed is fixed, so models trained on the same number of rows see the same data and differ
    // only by configuration. No break follows the last row, so the model is returned in the middle
    // of a run with its rings still holding rows.
    for (const Row& row : make_rows(n_rows, 8)) learn(m, row);
    return m;
}

// The trained models, by their index in KindSample<Rcov>::restorable().
enum Base : std::size_t { kKernel, kPreavg, kPlain, kFixed };

// Every number a closed block gives, NaN for an absent one.
inline std::vector<double> closed_values(const RcovRow& r) {
    // With three columns and everything present the result has 35 entries: two matrices of 9 and
    // three figures of 3, each followed by a marker, then three single values. If both matrices
    // are absent it has 17. The kind string is left out, so equal vectors do not prove equal
    // kinds.
    std::vector<double> out;
    // The marker after the values tells an absent list from a present one whose values are
    // themselves NaN, as the variance figures are when no stride was completed. An absent list
    // leaves only its NaN marker, so a comparison has to treat NaN by its bits, since NaN is
    // unequal to itself under ==.
    const auto add = [&](const std::optional<std::vector<double>>& v) {
        if (v) out.insert(out.end(), v->begin(), v->end());
        out.push_back(v ? 1.0 : kNaN);
    };
    add(r.rcov);
    add(r.rcorr);
    add(r.omega2);
    add(r.iv_sparse);
    add(r.iq);
    out.push_back(static_cast<double>(r.n));
    // A bandwidth of 0 is a valid result, the plain covariance of the jittered sequence, so
    // absence is written as NaN and not as 0.
    out.push_back(r.bandwidth_used ? static_cast<double>(*r.bandwidth_used) : kNaN);
    out.push_back(r.psd_repaired ? 1.0 : 0.0);
    return out;
}

}  // namespace rcov_sample

template <>
struct KindSample<Rcov> {
    static constexpr const char* name = "rcov";
    // The one message for saved lists that do not fit the saved configuration. A count past its
    // bound that the lists still fit gets that bound's own text instead, after the same "invalid
    // state: " prefix.
    static constexpr const char* wrong_shape = "invalid state: rcov: the state has the wrong shape";

    static RcovCfg cfg() { return rcov_sample::base_cfg(); }
    static std::vector<Row> rows(std::size_t n, unsigned seed) { return rcov_sample::make_rows(n, seed); }

    static std::span<const CheckCase<RcovCfg>> check_cases() {
        using K = RcovKind;
        // Static, because the returned span only points at the array and must outlive the call.
        // The limits for many columns are 2^24 divided by the values held per unit, rounded down:
        // 16777216 / 1000 = 16777 for a stride, 16777216 / 25 = 671088 for a lag of five columns.
        // Below that 2^20 binds, so 17 columns (or 5 for lags) is the first count where the
        // quotient is the smaller. An automatic bandwidth is held to the same limit: 2^40 rows
        // give 3.5134 × 2^24, rounded up to 58944317.
        static const CheckCase<RcovCfg> cases[] = {
            {"no columns", [](RcovCfg& c) { c.n_features = 0; }, "rcov: at least one column is required"},
            {"jitter 0", [](RcovCfg& c) { c.jitter = 0; }, "rcov: jitter must be >= 1 (1 is no jitter at all)"},
            {"theta 0", [](RcovCfg& c) { c.theta = 0; }, "rcov: theta must be finite and > 0"},
            {"theta negative", [](RcovCfg& c) { c.theta = -1; }, "rcov: theta must be finite and > 0"},
            {"theta inf", [](RcovCfg& c) { c.theta = kInf; }, "rcov: theta must be finite and > 0"},
            {"theta NaN", [](RcovCfg& c) { c.theta = kNaN; }, "rcov: theta must be finite and > 0"},
            {"noise_stride 0", [](RcovCfg& c) { c.noise_stride = 0; }, "rcov: noise_stride and iv_stride must be >= 1"},
            {"iv_stride 0", [](RcovCfg& c) { c.iv_stride = 0; }, "rcov: noise_stride and iv_stride must be >= 1"},
            {"bandwidth with plain", [](RcovCfg& c) { c.kind = K::Plain; c.bandwidth = 3; },
             "rcov: bandwidth applies to kind = \"kernel\", not \"plain\""},
            {"bandwidth with preavg", [](RcovCfg& c) { c.kind = K::Preavg; c.bandwidth = 3; c.preavg_rows = 4; },
             "rcov: bandwidth applies to kind = \"kernel\", not \"preavg\""},
            {"bandwidth and window", [](RcovCfg& c) { c.bandwidth = 3; c.preavg_rows = 4; },
             "rcov: window applies to kind = \"preavg\", not \"kernel\""},
            {"window with plain", [](RcovCfg& c) { c.kind = K::Plain; c.preavg_rows = 5; },
             "rcov: window applies to kind = \"preavg\", not \"plain\""},
            {"window with kernel", [](RcovCfg& c) { c.preavg_rows = 5; },
             "rcov: window applies to kind = \"preavg\", not \"kernel\""},
            {"window 1", [](RcovCfg& c) { c.kind = K::Preavg; c.preavg_rows = 1; }, "rcov: window must be >= 2 (got 1)"},
            {"window 0", [](RcovCfg& c) { c.kind = K::Preavg; c.preavg_rows = 0; }, "rcov: window must be >= 2 (got 0)"},
            {"automatic bandwidth without a length", [](RcovCfg& c) { c.block_rows.reset(); },
             "rcov: an automatic bandwidth needs `block_rows` (the block's expected length): the ring has to be "
             "sized before the first row, and `n` is known only at the close"},
            {"pre-averaging without a length", [](RcovCfg& c) { c.kind = K::Preavg; c.block_rows.reset(); },
             "rcov: pre-averaging needs `block_rows` or an explicit `window`: the window has to be fixed before "
             "the first row"},
            {"block_rows 0", [](RcovCfg& c) { c.block_rows = 0; },
             "rcov: block_rows is the block's expected length in returns and must be >= 1; the ring and the "
             "window are sized from it"},
            {"block_rows 0 with a fixed bandwidth", [](RcovCfg& c) { c.block_rows = 0; c.bandwidth = 4; },
             "rcov: block_rows is the block's expected length in returns and must be >= 1; the ring and the "
             "window are sized from it"},
            {"a cap below the bandwidth", [](RcovCfg& c) { c.bandwidth = 10; c.max_bandwidth = 5; },
             "rcov: max_bandwidth = 5 caps the ring below bandwidth = 10, so the lags the bandwidth asks for are "
             "not there and it is silently reduced to 5; raise max_bandwidth or lower the bandwidth"},
            // The counts that size the model: one past each bound, for three
            // columns unless more make the values per column what binds.
            {"noise_stride past its bound", [](RcovCfg& c) { c.noise_stride = (1u << 20) + 1; },
             "rcov: noise_stride must be <= 1048576 (got 1048577); a running sum per column and stride cannot "
             "be held in memory past that"},
            {"iv_stride of 2^64 - 1", [](RcovCfg& c) { c.iv_stride = ~std::uint64_t{0}; },
             "rcov: iv_stride must be <= 1048576 (got 18446744073709551615); a running sum per column and "
             "stride cannot be held in memory past that"},
            {"a stride over many columns", [](RcovCfg& c) { c.n_features = 1000; c.noise_stride = 16778; },
             "rcov: noise_stride must be <= 16777 for 1000 columns (got 16778); a running sum per column and "
             "stride cannot be held in memory past that"},
            {"jitter past its bound", [](RcovCfg& c) { c.jitter = (1u << 20) + 1; },
             "rcov: jitter must be <= 1048576 (got 1048577); the run's first returns, jitter rows of every "
             "column, cannot be held in memory past that"},
            {"jitter over many columns", [](RcovCfg& c) { c.n_features = 17; c.jitter = 986896; },
             "rcov: jitter must be <= 986895 for 17 columns (got 986896); the run's first returns, jitter rows of "
             "every column, cannot be held in memory past that"},
            {"bandwidth past its bound for three columns", [](RcovCfg& c) { c.bandwidth = (1u << 20) + 1; },
             "rcov: bandwidth must be <= 1048576 (got 1048577); the lag sums, a columns × columns block per lag, "
             "cannot be held in memory past that"},
            {"bandwidth past its bound for five columns", [](RcovCfg& c) { c.n_features = 5; c.bandwidth = 671089; },
             "rcov: bandwidth must be <= 671088 for 5 columns (got 671089); the lag sums, a columns × columns "
             "block per lag, cannot be held in memory past that"},
            {"max_bandwidth of 2^64 - 1 on plain",
             [](RcovCfg& c) { c.kind = K::Plain; c.n_features = 5; c.max_bandwidth = ~std::uint64_t{0}; },
             "rcov: max_bandwidth must be <= 671088 for 5 columns (got 18446744073709551615); the lag sums, a "
             "columns × columns block per lag, cannot be held in memory past that"},
            {"an automatic bandwidth past its bound", [](RcovCfg& c) { c.block_rows = std::uint64_t{1} << 40; },
             "rcov: the automatic bandwidth of block_rows = 1099511627776 must be <= 1048576 (got 58944317); the "
             "lag sums, a columns × columns block per lag, cannot be held in memory past that"},
            {"a window past its bound", [](RcovCfg& c) { c.kind = K::Preavg; c.preavg_rows = (1u << 20) + 1; c.block_rows.reset(); },
             "rcov: preavg_rows must be <= 1048576 (got 1048577); the window's latest returns cannot be held "
             "in memory past that"},
            {"a window from block_rows and theta", [](RcovCfg& c) { c.kind = K::Preavg; c.block_rows = 100; c.theta = 1e300; },
             "rcov: the pre-averaging window of block_rows = 100 and theta = 1e300 must be <= 1048576 (got "
             "18446744073709551615); the window's latest returns cannot be held in memory past that"},
        };
        return cases;
    }

    static std::span<const EdgeCase<RcovCfg>> edges() {
        using K = RcovKind;
        // Accepted configurations, several of them exactly one below a refusal in check_cases():
        // 671088 lags pass for five columns where 671089 do not, and a jitter of 986895 passes for
        // seventeen where 986896 does not. A change to a bound has to move both tables. The cap on
        // plain matters although that kind uses no bandwidth, because it still sizes the lag sums.
        static const EdgeCase<RcovCfg> cases[] = {
            {"plain with nothing more", [](RcovCfg& c) { c.kind = K::Plain; c.block_rows.reset(); }},
            {"a cap alone on plain", [](RcovCfg& c) { c.kind = K::Plain; c.max_bandwidth = 5; }},
            {"an automatic bandwidth capped", [](RcovCfg& c) { c.max_bandwidth = 5; }},
            {"a cap equal to the bandwidth", [](RcovCfg& c) { c.bandwidth = 5; c.max_bandwidth = 5; }},
            {"no jitter", [](RcovCfg& c) { c.jitter = 1; }},
            {"the smallest window", [](RcovCfg& c) { c.kind = K::Preavg; c.preavg_rows = 2; c.block_rows.reset(); }},
            {"one column", [](RcovCfg& c) { c.n_features = 1; }},
            {"bandwidth 0", [](RcovCfg& c) { c.bandwidth = 0; c.block_rows.reset(); }},
            {"the largest strides", [](RcovCfg& c) { c.noise_stride = 1u << 20; c.iv_stride = 1u << 20; }},
            {"the largest jitter", [](RcovCfg& c) { c.jitter = 1u << 20; }},
            {"the largest bandwidth for three columns", [](RcovCfg& c) { c.bandwidth = 1u << 20; }},
            {"the largest bandwidth for five columns", [](RcovCfg& c) { c.n_features = 5; c.bandwidth = 671088; }},
            {"the largest jitter for seventeen columns", [](RcovCfg& c) { c.n_features = 17; c.jitter = 986895; }},
            {"the largest window", [](RcovCfg& c) { c.kind = K::Preavg; c.preavg_rows = 1u << 20; c.block_rows.reset(); }},
        };
        return cases;
    }

    // An automatic kernel mid-run; pre-averaging; plain; a fixed bandwidth
    // under a cap, without the bias-free window.
    static std::vector<Rcov> restorable() {
        // Keeps block_rows at 40 and names no window, so the window is derived: ceil(40^0.6) =
        // ceil(9.15) = 10 rows. The 26 learned rows are enough to complete it many times.
        RcovCfg preavg = cfg();
        preavg.kind = RcovKind::Preavg;
        RcovCfg plain = cfg();
        plain.kind = RcovKind::Plain;
        RcovCfg fixed = cfg();
        fixed.bandwidth = 3;
        // Deliberately above the bandwidth, since the cap is what sizes the lag sums. The shape
        // case that lowers it to 3 would still fit if the bandwidth of 3 did.
        fixed.max_bandwidth = 4;
        fixed.jitter = 3;
        fixed.psd = false;
        // The order must match Base, whose values index this list. None of these models has had a
        // break, which would empty the head, tail, lag and window rings; the shape cases call
        // front(), back() and pop_back() on them, and that is undefined on an empty container.
        return {rcov_sample::trained(cfg(), 30), rcov_sample::trained(preavg, 30), rcov_sample::trained(plain, 12),
                rcov_sample::trained(fixed, 20)};
    }

    // Everything the block would close with now.
    static std::vector<double> readings(const Rcov& m, const Row&) { return rcov_sample::closed_values(m.close_block()); }

    static std::span<const ShapeCase<Rcov>> shape_cases() {
        using namespace rcov_sample;
        // Each entry damages one of the trained models, either by resizing a saved list or by
        // editing the configuration so that the untouched lists no longer fit. The huge counts
        // test the size arithmetic itself: 2^33 columns squared is 2^66, which wraps to 0 in 64
        // bits, and one more than 2^64 - 1 lags wraps to 0 too, so a size computed without an
        // overflow check could look like that of a small or empty list.
        static const ShapeCase<Rcov> cases[] = {
            {"head row short", kKernel, [](Rcov& m) { m.head[0].pop_back(); }},
            {"tail row long", kKernel, [](Rcov& m) { m.tail.back().push_back(1.0); }},
            {"lag row short", kKernel, [](Rcov& m) { m.fin.front().pop_back(); }},
            {"window row short", kPreavg, [](Rcov& m) { m.pre_ring.front().pop_back(); }},
            {"products short", kKernel, [](Rcov& m) { m.raw.pop_back(); }},
            {"pre-averaged products long", kPreavg, [](Rcov& m) { m.pre_sum.push_back(0.0); }},
            {"lag sums short", kKernel, [](Rcov& m) { m.gamma.pop_back(); }},
            {"lag sums of another cap", kFixed, [](Rcov& m) { m.cfg.edit().max_bandwidth = 3; }},
            {"lags beyond memory", kFixed, [](Rcov& m) { m.cfg.edit().max_bandwidth = std::uint64_t{1} << 62; }},
            {"the most lags there are", kFixed, [](Rcov& m) { m.cfg.edit().max_bandwidth = ~std::uint64_t{0}; }},
            {"columns beyond memory", kPlain, [](Rcov& m) { m.cfg.edit().n_features = std::uint64_t{1} << 33; }},
            {"dense accumulator of other columns", kKernel, [](Rcov& m) { m.dense.k = 2; }},
            {"dense stride apart from the configuration", kKernel, [](Rcov& m) { m.cfg.edit().noise_stride = 3; }},
            {"dense sums short", kKernel, [](Rcov& m) { m.dense.rq.pop_back(); }},
            {"sparse counts short", kKernel, [](Rcov& m) { m.sparse.counts.pop_back(); }},
            {"sparse open sums short", kPreavg, [](Rcov& m) { m.sparse.partial.pop_back(); }},
            {"more lag rows than lags", kFixed, [](Rcov& m) { m.fin.push_back({0.0, 0.0, 0.0}); }},
            {"a full pre-averaging window", kPreavg, [](Rcov& m) {
                 while (m.pre_ring.size() < *m.cfg->preavg_window()) m.pre_ring.push_back({0.0, 0.0, 0.0});
             }},
        };
        return cases;
    }
};

}  // namespace tamsel::testing
