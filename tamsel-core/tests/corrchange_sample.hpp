/*
 * Generates repeatable weighted rows, trains three small models on them and offers both, with
 * tables of configuration and state edits, through one KindSample specialisation. The tables build
 * on a single baseline configuration: a case changes a few fields, and the expected messages quote
 * the baseline numbers for the rest. The same row generator feeds the models that restore cases
 * start from. Those models are picked by position, so the Base enumerators and the list returned
 * by restorable() must keep the same order.
 */
#pragma once
// The `corrchange` model's sample for the model tests: three series whose
// correlation flips halfway, its configuration rules and edges, and the
// saved shapes its restore refuses.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/corrchange.hpp"
#include "model_test_support.hpp"

namespace tamsel::testing {
namespace corr_sample {

// The first series drives the second, positively for the first `flip` rows
// and negatively after; the third is noise. Every ninth row has weight 0.
inline std::vector<Row> make_rows(std::size_t n, unsigned seed, std::size_t flip = 40) {
    // The seed fixes the whole sequence, and a shorter run is a prefix of a longer one with the
    // same seed and flip. Adding or reordering a draw changes the rows after it.
    RowDraws d(seed);
    std::vector<Row> rows;
    for (std::size_t r = 0; r < n; ++r) {
        const double a = d.z();
        const double sign = r < flip ? 1.0 : -1.0;
        // With unit-variance draws the second series also has variance 0.64 + 0.36 = 1, so its
        // correlation with the first is 0.8 before the flip and -0.8 after. Braces evaluate left
        // to right, which fixes the order of the draws. Rows 5, 14, 23 and so on get weight 0 and
        // skip the weight draw.
        rows.push_back({{a, sign * 0.8 * a + 0.6 * d.z(), d.z()}, {}, d.dt(r), r % 9 == 5 ? 0.0 : d.w()});
    }
    return rows;
}

// The baseline that the tables below vary. Its values appear inside expected messages, such as
// "got 20 × 6 × 34980" and "1..=6", so changing one here means updating those texts and the limits
// worked out from them.
inline CorrChangeCfg window_cfg() {
    CorrChangeCfg c;
    c.n_features = 3;
    c.kind = CorrChangeKind::Window;
    // This is the length of one half: the window holds twice as many rows, here 12, and a
    // permutation block may be at most this long.
    c.span_rows = 6;
    // The smallest number of draws the check accepts, which keeps the trained models cheap; 19 is
    // one of the refused cases.
    c.n_perm = 20;
    c.permute_every = 4;
    c.perm_block = 2;
    c.seed = 17;
    return c;
}

// Learns the first n_rows rows of one fixed sequence, seed 6 with the flip at row 40. A model
// trained on 50 rows has therefore seen ten rows of the reversed correlation, and one trained on
// 35 has seen none.
inline CorrChange trained(CorrChangeCfg cfg, std::size_t n_rows) {
    CorrChange m(std::move(cfg));
    for (const Row& row : make_rows(n_rows, 6)) learn(m, row);
    return m;
}

// The trained models, by their index in KindSample<CorrChange>::restorable().
enum Base : std::size_t { kWindow, kMonitor, kScalar };

}  // namespace corr_sample

template <>
struct KindSample<CorrChange> {
    static constexpr const char* name = "corrchange";
    // One message covers the different shape faults, so a restore test cannot tell from the text
    // which mismatch was noticed.
    static constexpr const char* wrong_shape = "invalid state: corrchange: the state has the wrong shape";

    static CorrChangeCfg cfg() { return corr_sample::window_cfg(); }
    // Uses the default flip at row 40, so a caller asking for 40 rows or fewer gets no change of
    // correlation.
    static std::vector<Row> rows(std::size_t n, unsigned seed) { return corr_sample::make_rows(n, seed); }

    static std::span<const CheckCase<CorrChangeCfg>> check_cases() {
        using K = CorrChangeKind;
        // Where a case breaks two rules, the expected text pins the order of the checks: the first
        // entry has crit 0 and one column, and crit must be reported. The size limits come from
        // products. For 1000 columns a window may span 8388, since 2 × 8388 × 1000 = 16776000
        // stays within 2^24, while a monitor, without the doubling, may span 16777. Column pairs
        // are n(n - 1)/2, so 265 columns give 34980.
        static const CheckCase<CorrChangeCfg> cases[] = {
            {"crit 0, one column too", [](CorrChangeCfg& c) { c.crit = 0.0; c.n_features = 1; },
             "corrchange: crit is the critical value the statistic is compared with and must be finite and > 0 "
             "(got 0); leave it out for the tabulated one"},
            {"crit negative", [](CorrChangeCfg& c) { c.crit = -1.5; },
             "corrchange: crit is the critical value the statistic is compared with and must be finite and > 0 "
             "(got -1.5); leave it out for the tabulated one"},
            {"crit inf", [](CorrChangeCfg& c) { c.crit = kInf; },
             "corrchange: crit is the critical value the statistic is compared with and must be finite and > 0 "
             "(got inf); leave it out for the tabulated one"},
            {"crit NaN", [](CorrChangeCfg& c) { c.crit = kNaN; },
             "corrchange: crit is the critical value the statistic is compared with and must be finite and > 0 "
             "(got NaN); leave it out for the tabulated one"},
            {"one column", [](CorrChangeCfg& c) { c.n_features = 1; },
             "corrchange: at least two columns are needed; a correlation is between two things"},
            {"alpha 0", [](CorrChangeCfg& c) { c.alpha = 0; }, "corrchange: alpha must be strictly between 0 and 1"},
            {"alpha 1", [](CorrChangeCfg& c) { c.alpha = 1; }, "corrchange: alpha must be strictly between 0 and 1"},
            {"alpha NaN", [](CorrChangeCfg& c) { c.alpha = kNaN; }, "corrchange: alpha must be strictly between 0 and 1"},
            {"window of 2", [](CorrChangeCfg& c) { c.span_rows = 2; c.perm_block = 1; },
             "corrchange: kind = \"window\" needs span_rows of at least 3"},
            {"too few draws", [](CorrChangeCfg& c) { c.n_perm = 19; },
             "corrchange: a permutation critical value needs n_perm >= 20 draws"},
            {"block 0", [](CorrChangeCfg& c) { c.perm_block = 0; }, "corrchange: perm_block must be 1..=6 (span_rows)"},
            {"block past the half", [](CorrChangeCfg& c) { c.perm_block = 7; }, "corrchange: perm_block must be 1..=6 (span_rows)"},
            {"permute_every 0", [](CorrChangeCfg& c) { c.permute_every = 0; }, "corrchange: permute_every must be >= 1"},
            {"scalar window", [](CorrChangeCfg& c) { c.scalar = true; },
             "corrchange: scalar applies to kind = \"monitor\"; the window statistic is already one number"},
            {"monitor of 7", [](CorrChangeCfg& c) { c.kind = K::Monitor; c.span_rows = 7; },
             "corrchange: kind = \"monitor\" needs span_rows of at least 8; the statistic is a maximum over the span"},
            {"monitor bandwidth 0", [](CorrChangeCfg& c) { c.kind = K::Monitor; c.span_rows = 8; c.bandwidth = 0; },
             "corrchange: bandwidth must be >= 1"},
            // The counts that size the rows held and the work of a refresh.
            {"draws past their bound", [](CorrChangeCfg& c) { c.n_perm = (1u << 20) + 1; },
             "corrchange: n_perm must be <= 1048576 (got 1048577); the draws of one refresh, each a pass over "
             "the window, cannot be made in a row's time past that"},
            {"draws over a long window", [](CorrChangeCfg& c) { c.span_rows = 60000; c.n_perm = 10000; },
             "corrchange: n_perm must be <= 8947 for span_rows = 60000 (got 10000); the draws of one refresh, "
             "each a pass over the window, cannot be made in a row's time past that"},
            {"a window past its bound", [](CorrChangeCfg& c) { c.span_rows = 65537; },
             "corrchange: span_rows must be <= 65536 (got 65537); a window of twice that many rows cannot be "
             "held in memory past that"},
            {"a window over many columns", [](CorrChangeCfg& c) { c.n_features = 1000; c.span_rows = 8389; },
             "corrchange: span_rows must be <= 8388 for 1000 columns (got 8389); a window of twice that many "
             "rows cannot be held in memory past that"},
            {"a span over many columns", [](CorrChangeCfg& c) { c.kind = K::Monitor; c.n_features = 1000; c.span_rows = 16778; },
             "corrchange: span_rows must be <= 16777 for 1000 columns (got 16778); the statistic at a span's end "
             "takes span_rows² steps per pair of columns, which cannot be made in a row's time past that"},
            {"a span of 2^64 - 1", [](CorrChangeCfg& c) { c.kind = K::Monitor; c.span_rows = ~std::uint64_t{0}; },
             "corrchange: span_rows must be <= 65536 (got 18446744073709551615); the statistic at a span's end "
             "takes span_rows² steps per pair of columns, which cannot be made in a row's time past that"},
            // The work of a row, from the counts and the pairs of columns together.
            {"draws over many pairs", [](CorrChangeCfg& c) { c.n_features = 265; },
             "corrchange: n_perm × span_rows × column pairs must be <= 1048576 (got 20 × 6 × 34980); the draws of "
             "one refresh, each a pass over the window for every pair of columns, cannot be made in a row's time "
             "past that"},
            {"every row redrawing over a long window", [](CorrChangeCfg& c) {
                 // 524288 × 1024 is exactly 2^29. The 60000-row case above fits that same bound,
                 // as 8947 × 60000 stays below it and 8948 × 60000 does not, so this case gets
                 // past the limit on draws and is caught by the product with the pairs.
                 c.n_features = 2; c.span_rows = 1024; c.n_perm = 524288; c.permute_every = 1; },
             "corrchange: n_perm × span_rows × column pairs must be <= 1048576 (got 524288 × 1024 × 1); the draws "
             "of one refresh, each a pass over the window for every pair of columns, cannot be made in a row's "
             "time past that"},
            {"a given crit over many pairs", [](CorrChangeCfg& c) { c.crit = 2.0; c.n_features = 100; c.span_rows = 1695; },
             "corrchange: span_rows × column pairs must be <= 8388608 (got 1695 × 4950); every row's statistic, a "
             "pass over the window for each pair of columns, cannot be made in a row's time past that"},
            {"a long span of a pair", [](CorrChangeCfg& c) { c.kind = K::Monitor; c.n_features = 2; c.span_rows = 2897; },
             "corrchange: span_rows × span_rows × column pairs must be <= 8388608 (got 2897 × 2897 × 1); the "
             "statistic at a span's end takes span_rows² steps per pair of columns, which cannot be made in a "
             "row's time past that"},
            {"a scalar span with a wide bandwidth",
             [](CorrChangeCfg& c) { c.kind = K::Monitor; c.scalar = true; c.span_rows = 65536; c.bandwidth = 513; },
             "corrchange: span_rows × bandwidth must be <= 33554432 (got 65536 × 513); the long-run variance at a "
             "span's end takes span_rows steps per lag, which cannot be made in a row's time past that"},
            {"a scalar span with every lag", [](CorrChangeCfg& c) {
                 // Eight is the shortest span a monitor accepts, so the bandwidth alone breaks the
                 // rule; at this span the widest allowed would be 33554432 / 8 = 4194304. The
                 // product of the two does not fit in 64 bits, and the message prints the factors.
                 c.kind = K::Monitor; c.scalar = true; c.span_rows = 8; c.bandwidth = ~std::uint64_t{0}; },
             "corrchange: span_rows × bandwidth must be <= 33554432 (got 8 × 18446744073709551615); the long-run "
             "variance at a span's end takes span_rows steps per lag, which cannot be made in a row's time past "
             "that"},
        };
        // The table is static, so the returned span stays valid after the call; a plain local
        // array would leave it dangling.
        return cases;
    }

    static std::span<const EdgeCase<CorrChangeCfg>> edges() {
        using K = CorrChangeKind;
        // Configurations that must be accepted, many of them the last value before a limit. Draws:
        // 58254 × 6 × 3 = 1048572 fits in 1048576, and one draw more gives 1048590. Monitor span
        // of a pair: 2896² = 8386816 fits in 8388608, and 2897² does not. Window with a given
        // crit: 1694 × 4950 = 8385300 fits, and 1695 does not. The others show that options a kind
        // does not use are not checked, even at 0 or the largest 64-bit value.
        static const EdgeCase<CorrChangeCfg> cases[] = {
            {"a given crit needs no draws", [](CorrChangeCfg& c) { c.crit = 2.0; c.n_perm = 0; }},
            {"blocks as long as the half", [](CorrChangeCfg& c) { c.perm_block = 6; }},
            {"the shortest window", [](CorrChangeCfg& c) { c.span_rows = 3; c.perm_block = 3; }},
            {"two columns", [](CorrChangeCfg& c) { c.n_features = 2; }},
            {"the monitor ignores the window's options",
             [](CorrChangeCfg& c) { c.kind = K::Monitor; c.span_rows = 8; c.n_perm = 0; c.perm_block = 0; c.permute_every = 0; }},
            {"the window ignores the bandwidth", [](CorrChangeCfg& c) { c.bandwidth = 0; }},
            {"a scalar monitor without adjustment",
             [](CorrChangeCfg& c) { c.kind = K::Monitor; c.span_rows = 8; c.scalar = true; c.alpha_adjust = AlphaAdjust::None; }},
            {"the most draws, over the shortest window of a pair",
             [](CorrChangeCfg& c) { c.n_features = 2; c.span_rows = 3; c.perm_block = 1; c.n_perm = 349525; }},
            {"the most draws over its window and pairs", [](CorrChangeCfg& c) { c.n_perm = 58254; }},
            {"the longest window, its crit given", [](CorrChangeCfg& c) { c.crit = 2.0; c.span_rows = 65536; }},
            {"the longest window its fewest draws allow",
             [](CorrChangeCfg& c) { c.n_features = 2; c.span_rows = 52428; c.n_perm = 20; }},
            {"the longest span of a scalar monitor", [](CorrChangeCfg& c) { c.kind = K::Monitor; c.scalar = true; c.span_rows = 65536; }},
            {"the widest bandwidth over the longest scalar span",
             [](CorrChangeCfg& c) { c.kind = K::Monitor; c.scalar = true; c.span_rows = 65536; c.bandwidth = 512; }},
            {"the longest span of a pair", [](CorrChangeCfg& c) { c.kind = K::Monitor; c.n_features = 2; c.span_rows = 2896; }},
            {"the longest window over many pairs, its crit given",
             [](CorrChangeCfg& c) { c.crit = 2.0; c.n_features = 100; c.span_rows = 1694; }},
            {"the most pairs a monitor's shortest span compares",
             [](CorrChangeCfg& c) { c.kind = K::Monitor; c.n_features = 512; c.span_rows = 8; }},
            {"draws the monitor does not make", [](CorrChangeCfg& c) { c.kind = K::Monitor; c.span_rows = 8; c.n_perm = ~std::uint64_t{0}; }},
            {"draws a given crit spares", [](CorrChangeCfg& c) { c.crit = 2.0; c.n_perm = ~std::uint64_t{0}; }},
        };
        return cases;
    }

    // A window past its first draws; a monitor mid-span; a decayed scalar
    // monitor.
    static std::vector<CorrChange> restorable() {
        // Starts from the window baseline and switches the kind. The permutation settings stay in
        // place, which is harmless because a monitor ignores them.
        CorrChangeCfg monitor = cfg();
        monitor.kind = CorrChangeKind::Monitor;
        // The baseline span of 6 would be refused for a monitor, which needs at least 8. With 10,
        // neither the 35 rows learned nor the 31 of them outside the weight 0 pattern is a
        // multiple of the span.
        monitor.span_rows = 10;
        monitor.bandwidth = 2;
        // Copied only after the span and bandwidth are set, so the scalar monitor shares them;
        // copying earlier would leave it with the refused span of 6.
        CorrChangeCfg scalar = monitor;
        scalar.scalar = true;
        scalar.decay = Halflife{8.0};
        // The order is the contract with Base: window at 0, monitor at 1, scalar at 2. The shape
        // cases index this list, so a new model belongs at the end with a new enumerator.
        return {corr_sample::trained(cfg(), 50), corr_sample::trained(monitor, 35),
                corr_sample::trained(scalar, 44)};
    }

    // The weight, the flag count, the drawn value and the generator.
    static std::vector<double> readings(const CorrChange& m, const Row&) {
        // An absent flag count or critical value is given as NaN, which keeps it apart from a real
        // 0. The rows since the last draw and the number of rows held are read too, so a copy that
        // lost its place in either cycle shows a difference.
        return {m.n_eff(), m.since_flag ? static_cast<double>(*m.since_flag) : kNaN,
                m.perm_crit ? *m.perm_crit : kNaN, static_cast<double>(m.since_perm),
                static_cast<double>(m.rng.value), static_cast<double>(m.ring.size())};
    }

    // Each case names the trained model it starts from and damages it in one respect. The base
    // matters: a scalar ring holds one value per row and a plain ring three, so the same pushed
    // row can fit one model and be wrong for another.
    static std::span<const ShapeCase<CorrChange>> shape_cases() {
        using namespace corr_sample;
        // The scaler cases make its column count k disagree with the model's three columns or with
        // its own list of means. The length cases differ by kind: a full window holds 2 × 6 = 12
        // rows, so one more is too many, whereas a monitor's ring of 10 is already wrong because a
        // span is used up on reaching its length.
        static const ShapeCase<CorrChange> cases[] = {
            {"scaler of other columns", kScalar, [](CorrChange& m) { m.diag = ewdiag::fresh(2); }},
            {"scaler k apart", kWindow, [](CorrChange& m) { m.diag.k = 4; }},
            {"scaler means long", kWindow, [](CorrChange& m) { m.diag.m.push_back(0.0); }},
            {"a row short", kWindow, [](CorrChange& m) { m.ring.back().pop_back(); }},
            {"a full row in a scalar ring", kScalar, [](CorrChange& m) { m.ring.push_back({1.0, 2.0, 3.0}); }},
            {"a one-value row in a plain ring", kMonitor, [](CorrChange& m) { m.ring.push_back({1.0}); }},
            {"a window past its length", kWindow, [](CorrChange& m) { m.ring.push_back({1.0, 2.0, 3.0}); }},
            {"a span past its length", kMonitor, [](CorrChange& m) {
                 while (m.ring.size() < 10) m.ring.push_back({1.0, 2.0, 3.0});
             }},
            {"a span of no rows holding one", kMonitor, [](CorrChange& m) {
                 // The configuration is edited inside a model that is already trained, so the
                 // stored span and the held rows stop agreeing: a span of 0 leaves no room for a
                 // row.
                 m.cfg.edit().span_rows = 0;
                 // Guarantees at least one held row, so the case does not depend on how far into
                 // its span the trained monitor happened to stop.
                 m.ring.push_back({1.0, 2.0, 3.0});
             }},
        };
        return cases;
    }
};

}  // namespace tamsel::testing
