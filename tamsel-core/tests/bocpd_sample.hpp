/*
 * Supplies the model tests with data for `Bocpd` through a specialisation of `KindSample`, and
 * lends its generator and training helper to the tests of this model alone. Seeded draws become
 * rows, `trained` feeds them to a fresh model, and `restorable` returns such models under several
 * configurations. The shape cases then name one of those models by index and damage it, so the
 * order of the returned list and that of the `Base` enumerators must stay equal. The configuration
 * edits and their expected texts are written against `base_cfg`, so changing its column count or
 * emission changes what they must say.
 */
#pragma once
// The `bocpd` model's sample for the model tests: three features whose mean
// jumps every twelve rows, its configuration rules and edges, and the saved
// shapes its restore refuses.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/bocpd.hpp"
#include "model_test_support.hpp"

namespace tamsel::testing {
namespace changepoint {

// Three correlated features whose level jumps every twelve rows; the one
// target is a hazard, missing on every fourth row.
inline std::vector<Row> make_rows(std::size_t n, unsigned seed) {
    RowDraws d(seed);
    std::vector<Row> rows;
    for (std::size_t r = 0; r < n; ++r) {
        // Integer division gives the block number and its parity picks the level: rows 0 to 11 lie
        // at 0, rows 12 to 23 at 3, rows 24 to 35 at 0 again. For r = 13 the block is 1, which is
        // odd, hence 3.0.
        const double level = (r / 12) % 2 == 0 ? 0.0 : 3.0;
        // Declarators in one declaration are evaluated left to right, so a, b and c take their
        // draws in a fixed order. Drawn as arguments of one function call, the order would be up
        // to the compiler.
        const double a = d.z(), b = d.z(), c = d.z();
        // The first two features share the draw a and take the level with opposite signs, so a
        // full covariance has an off-diagonal term to learn. The third stays centred on 1 with a
        // draw of its own.
        const std::vector<double> x = {level + a, -level + 0.5 * a + b, 1 + 0.3 * c};
        // The target's value runs from 20 to 26, above the 1 a hazard must exceed, so these rows
        // are usable when the hazard is read from the row. Row 3 gives {false, 23}: the number is
        // there but marked absent, and the model falls back to its configured hazard. The braces
        // also fix the order of the calls, dt before w.
        rows.push_back({x, {TargetEntry{r % 4 != 3, 20.0 + double(r % 7)}}, d.dt(r), d.w()});
    }
    return rows;
}

inline BocpdCfg base_cfg() {
    BocpdCfg c;
    c.n_features = 3;
    // Also the fallback for rows without a target once `hazard_from_row` is set, as in the robust
    // model below.
    c.hazard = 30.0;
    c.emission = BocpdEmission::Gaussian;
    // Outputs are NaN until the weight learned so far reaches 2, although the rows before that are
    // learned.
    c.min_periods = 2.0;
    return c;
}

// The seed is fixed, so models trained here differ by configuration and row count rather than by
// data source. Thirty rows cross the jumps at rows 12 and 24; ten rows stay before the first.
inline Bocpd trained(BocpdCfg cfg, std::size_t n) {
    Bocpd m(std::move(cfg));
    for (const Row& r : make_rows(n, 23)) learn(m, r);
    return m;
}

// The trained models, by their index in KindSample<Bocpd>::restorable().
enum Base : std::size_t { kGaussian, kDiag, kRobust, kFailed };

}  // namespace changepoint

// An explicit specialisation has to be declared before anything instantiates `KindSample<Bocpd>`,
// so include this header ahead of the first such use.
template <>
struct KindSample<Bocpd> {
    static constexpr const char* name = "bocpd";
    // One text serves all the shape cases. Restore also puts "invalid state: " before a broken
    // configuration rule, but the shape is judged first, so a state with both faults gives this
    // message.
    static constexpr const char* wrong_shape = "invalid state: bocpd: the state has the wrong shape";

    static BocpdCfg cfg() { return changepoint::base_cfg(); }
    static std::vector<Row> rows(std::size_t n, unsigned seed) { return changepoint::make_rows(n, seed); }

    // Pairs an edit with the full refusal it must cause. Two cases break two rules at once and so
    // pin the order of the checks: no columns is reported before the hazard, and max_run before
    // min_periods. The NaN cases matter because NaN fails every ordering comparison, so a rule
    // written as "refuse if hazard <= 1" would let it through. The refused prior_nu of 4 leaves a
    // three-column Gaussian 4 − 3 + 1 = 2 degrees of freedom, where a Student-t has no finite
    // variance.
    static std::span<const CheckCase<BocpdCfg>> check_cases() {
        using E = BocpdEmission;
        // Static storage keeps the array alive after the return; the span only points at it, and a
        // plain local would leave it dangling.
        static const CheckCase<BocpdCfg> cases[] = {
            {"no columns, and a hazard of 1", [](BocpdCfg& c) { c.n_features = 0; c.hazard = 1; },
             "bocpd: at least one column is required"},
            {"hazard 1", [](BocpdCfg& c) { c.hazard = 1; },
             "bocpd: hazard is the expected rows between changepoints and must be finite and > 1"},
            {"hazard inf", [](BocpdCfg& c) { c.hazard = kInf; },
             "bocpd: hazard is the expected rows between changepoints and must be finite and > 1"},
            {"hazard NaN", [](BocpdCfg& c) { c.hazard = kNaN; },
             "bocpd: hazard is the expected rows between changepoints and must be finite and > 1"},
            {"prior_kappa 0", [](BocpdCfg& c) { c.prior_kappa = 0; }, "bocpd: prior_kappa must be finite and > 0"},
            {"prior_kappa inf", [](BocpdCfg& c) { c.prior_kappa = kInf; }, "bocpd: prior_kappa must be finite and > 0"},
            {"prior_kappa NaN", [](BocpdCfg& c) { c.prior_kappa = kNaN; }, "bocpd: prior_kappa must be finite and > 0"},
            {"prior_nu at the gaussian bound", [](BocpdCfg& c) { c.prior_nu = 4; },
             "bocpd: prior_nu must be finite and > 4 for this emission (got 4); below it the predictive has no finite variance"},
            {"prior_nu at the diag bound", [](BocpdCfg& c) { c.emission = E::Diag; c.prior_nu = 1; },
             "bocpd: prior_nu must be finite and > 1 for this emission (got 1); below it the predictive has no finite variance"},
            {"prior_nu inf", [](BocpdCfg& c) { c.prior_nu = kInf; },
             "bocpd: prior_nu must be finite and > 4 for this emission (got inf); below it the predictive has no finite variance"},
            {"prior_nu NaN", [](BocpdCfg& c) { c.emission = E::Robust; c.robust_beta = 0.1; c.prior_nu = kNaN; },
             "bocpd: prior_nu must be finite and > 1 for this emission (got NaN); below it the predictive has no finite variance"},
            {"prior_scale of two values", [](BocpdCfg& c) { c.prior_scale = std::vector<double>{1, 2}; },
             "bocpd: prior_scale is a scalar or a 3x3 matrix, got 2 values"},
            {"prior_scale empty", [](BocpdCfg& c) { c.prior_scale = std::vector<double>{}; },
             "bocpd: prior_scale is a scalar or a 3x3 matrix, got 0 values"},
            {"prior_scale inf", [](BocpdCfg& c) { c.prior_scale = std::vector<double>{kInf}; },
             "bocpd: prior_scale must be finite"},
            {"prior_scale matrix with NaN", [](BocpdCfg& c) { c.prior_scale = std::vector<double>{1, 0, 0, 0, kNaN, 0, 0, 0, 1}; },
             "bocpd: prior_scale must be finite"},
            {"prior_scale scalar 0", [](BocpdCfg& c) { c.prior_scale = std::vector<double>{0}; },
             "bocpd: a scalar prior_scale is the prior scale of the variance and must be > 0 (got 0)"},
            {"prior_scale scalar -2.5", [](BocpdCfg& c) { c.prior_scale = std::vector<double>{-2.5}; },
             "bocpd: a scalar prior_scale is the prior scale of the variance and must be > 0 (got -2.5)"},
            {"prior_scale asymmetric", [](BocpdCfg& c) { c.n_features = 2; c.prior_scale = std::vector<double>{1, 0.5, 0.6, 1}; },
             "bocpd: a matrix prior_scale must be symmetric; [0][1] is 0.5 and [1][0] is 0.6"},
            {"prior_scale asymmetric low in the matrix",
             [](BocpdCfg& c) { c.prior_scale = std::vector<double>{2, 0, 0, 0, 2, 1e-9, 0, 0, 2}; },
             "bocpd: a matrix prior_scale must be symmetric; [1][2] is 0.000000001 and [2][1] is 0"},
            {"prior_scale indefinite", [](BocpdCfg& c) { c.n_features = 2; c.prior_scale = std::vector<double>{1, 2, 2, 1}; },
             "bocpd: a matrix prior_scale must be positive definite -- it is the prior's scale matrix \u03a8\u2080, and the predictive has no density without one"},
            {"prior_scale singular, factored only with a ridge",
             [](BocpdCfg& c) { c.n_features = 2; c.prior_scale = std::vector<double>{1, 1, 1, 1}; },
             "bocpd: a matrix prior_scale must be positive definite -- it is the prior's scale matrix \u03a8\u2080, and the predictive has no density without one"},
            {"prior_mean short", [](BocpdCfg& c) { c.prior_mean = std::vector<double>{0, 1}; },
             "bocpd: prior_mean must be 3 values, got 2"},
            {"prior_mean NaN", [](BocpdCfg& c) { c.prior_mean = std::vector<double>{0, kNaN, 1}; },
             "bocpd: prior_mean must be finite"},
            {"robust_beta negative", [](BocpdCfg& c) { c.robust_beta = -1; }, "bocpd: robust_beta must be finite and >= 0"},
            {"robust_beta NaN", [](BocpdCfg& c) { c.robust_beta = kNaN; }, "bocpd: robust_beta must be finite and >= 0"},
            {"robust_beta inf", [](BocpdCfg& c) { c.robust_beta = kInf; }, "bocpd: robust_beta must be finite and >= 0"},
            {"robust_beta with gaussian", [](BocpdCfg& c) { c.robust_beta = 0.5; },
             "bocpd: robust_beta applies to emission = \"robust\", not Gaussian"},
            {"robust_beta with diag", [](BocpdCfg& c) { c.emission = E::Diag; c.robust_beta = 0.5; },
             "bocpd: robust_beta applies to emission = \"robust\", not Diag"},
            {"robust without beta", [](BocpdCfg& c) { c.emission = E::Robust; },
             "bocpd: emission = \"robust\" needs robust_beta > 0; at 0 it is \"diag\""},
            {"prune_below 1", [](BocpdCfg& c) { c.prune_below = 1; }, "bocpd: prune_below must be in [0, 1)"},
            {"prune_below negative", [](BocpdCfg& c) { c.prune_below = -0.1; }, "bocpd: prune_below must be in [0, 1)"},
            {"prune_below NaN", [](BocpdCfg& c) { c.prune_below = kNaN; }, "bocpd: prune_below must be in [0, 1)"},
            {"max_run 1", [](BocpdCfg& c) { c.max_run = 1; }, "bocpd: max_run must be >= 2"},
            {"max_run 0", [](BocpdCfg& c) { c.max_run = 0; }, "bocpd: max_run must be >= 2"},
            {"max_run of every count", [](BocpdCfg& c) { c.max_run = ~std::uint64_t{0}; c.min_periods = -1; },
             "bocpd: max_run must be <= 1048576 (got 18446744073709551615); the run-length hypotheses cannot be held "
             "in memory"},
            {"max_run past the bound", [](BocpdCfg& c) { c.max_run = 1048577; },
             "bocpd: max_run must be <= 1048576 (got 1048577); the run-length hypotheses cannot be held in memory"},
            {"min_periods negative", [](BocpdCfg& c) { c.min_periods = -1; }, "bocpd: min_periods must be >= 0"},
            {"min_periods NaN", [](BocpdCfg& c) { c.min_periods = kNaN; }, "bocpd: min_periods must be >= 0"},
        };
        // The span takes its length from the array, so a new case needs no count to be updated.
        return cases;
    }

    // Values on the accepted side of the rules above: the closed ends themselves (max_run 2 and
    // 1048576, prune_below 0, min_periods 0) and points just inside the open ones (hazard
    // 1.0000001). Negative zero is neither below nor above 0, so it breaks neither the sign rule
    // nor the robust-only rule. The asymmetry of 1e-13 passes where 1e-9 is refused, which
    // brackets the tolerance. A thousand columns need a default prior_nu that grows with the
    // column count.
    static std::span<const EdgeCase<BocpdCfg>> edges() {
        using E = BocpdEmission;
        static const EdgeCase<BocpdCfg> cases[] = {
            {"prior_nu just above the gaussian bound", [](BocpdCfg& c) { c.prior_nu = 4.5; }},
            {"diag prior_nu 1.5", [](BocpdCfg& c) { c.emission = E::Diag; c.prior_nu = 1.5; }},
            {"symmetric within the tolerance",
             [](BocpdCfg& c) { c.n_features = 2; c.prior_scale = std::vector<double>{1, 0.5, 0.5000000000001, 1}; }},
            {"a scalar prior_scale", [](BocpdCfg& c) { c.prior_scale = std::vector<double>{1e-300}; }},
            {"a scalar prior_scale of one column", [](BocpdCfg& c) { c.n_features = 1; c.prior_scale = std::vector<double>{2}; }},
            {"negative zero robust_beta", [](BocpdCfg& c) { c.emission = E::Diag; c.robust_beta = -0.0; }},
            {"robust", [](BocpdCfg& c) { c.emission = E::Robust; c.robust_beta = 1e-9; }},
            {"no pruning", [](BocpdCfg& c) { c.prune_below = 0; }},
            {"two runs", [](BocpdCfg& c) { c.max_run = 2; }},
            {"the most runs", [](BocpdCfg& c) { c.max_run = 1048576; }},
            {"no warm-up", [](BocpdCfg& c) { c.min_periods = 0; }},
            {"a hazard just above 1", [](BocpdCfg& c) { c.hazard = 1.0000001; }},
            {"a thousand columns at the default prior_nu", [](BocpdCfg& c) { c.n_features = 1000; }},
        };
        return cases;
    }

    // Full covariances; independent features with truncation and no
    // pruning; the tempered emission reading its hazard from the row; a
    // model that failed rows (hazards of 1 from the row).
    static std::vector<Bocpd> restorable() {
        using namespace changepoint;
        BocpdCfg diag = cfg();
        diag.emission = BocpdEmission::Diag;
        // With nothing pruned the list grows by one run a row, so 30 rows are sure to reach the
        // limit of 8 and exercise the merging of the oldest runs.
        diag.prune_below = 0;
        diag.max_run = 8;
        diag.prior_mean = std::vector<double>{0.5, -0.5, 1};
        BocpdCfg robust = cfg();
        robust.emission = BocpdEmission::Robust;
        // Needed together with the emission: robust with a beta of 0 is refused, and so is a
        // positive beta with another emission.
        robust.robust_beta = 0.4;
        // The rows' own targets now act as hazards: row 0 uses 20, while row 3 has none and uses
        // the configured 30.
        robust.hazard_from_row = true;
        robust.prior_scale = std::vector<double>{2.0};
        Bocpd failed = trained(cfg(), 10);
        for (Row r : make_rows(3, 5)) {
            // A hazard of 1 is out of range, so the row fails: the runs stay as the first ten rows
            // left them, while a row with weight still adds to the model's weight and to
            // `solve_failures`.
            r.y = {TargetEntry{true, 1.0}};
            failed.cfg.edit().hazard_from_row = true;
            learn(failed, r);
        }
        // Back to the configured hazard, so the model carries its failures but reads later rows
        // like the plain Gaussian one.
        failed.cfg.edit().hazard_from_row = false;
        // Same order as `Base`: Gaussian, diagonal, robust, failed.
        return {trained(cfg(), 30), trained(diag, 30), trained(robust, 30), failed};
    }

    // The run-length posterior and every run's statistics.
    static std::vector<double> readings(const Bocpd& m, const Row&) {
        // Flattens the state itself, which is why the row goes unused. The log joint comes first,
        // then the runs in order. With three features a full run adds 9 co-moments and a diagonal
        // or robust one 3.
        std::vector<double> out = m.logjoint;
        for (const Run& r : m.runs) {
            out.push_back(r.len);
            out.push_back(r.n);
            out.insert(out.end(), r.mean.begin(), r.mean.end());
            out.insert(out.end(), r.m2.begin(), r.m2.end());
            // The low part of the mean is listed apart from the high part, so a model that lost it
            // shows up even where the rounded means agree.
            out.insert(out.end(), r.mean_lo.begin(), r.mean_lo.end());
        }
        out.push_back(double(m.solve_failures));
        return out;
    }

    // The damage is mostly to one length at a time. "No runs" empties both lists so that their
    // counts still agree and emptiness alone must be refused; "a run too many" copies a
    // well-formed run so that only the count is off. With 2^33 features the square, 2^66, wraps to
    // 0 in 64 bits, so a size check that multiplies first would be misled. The case using
    // `runs[1]` needs a trained model that kept at least two runs.
    static std::span<const ShapeCase<Bocpd>> shape_cases() {
        using namespace changepoint;
        static const ShapeCase<Bocpd> cases[] = {
            {"no runs", kGaussian, [](Bocpd& m) { m.runs.clear(); m.logjoint.clear(); }},
            {"a log joint entry too many", kGaussian, [](Bocpd& m) { m.logjoint.push_back(0.0); }},
            {"a run too many", kDiag, [](Bocpd& m) { m.runs.push_back(m.runs.back()); }},
            {"a mean short", kGaussian, [](Bocpd& m) { m.runs.back().mean.pop_back(); }},
            {"a mean long", kDiag, [](Bocpd& m) { m.runs.front().mean.push_back(0.0); }},
            {"co-moments short", kGaussian, [](Bocpd& m) { m.runs[1].m2.pop_back(); }},
            {"diagonal co-moments on a full model", kGaussian, [](Bocpd& m) { m.runs[0].m2.resize(3); }},
            {"full co-moments on a diagonal model", kDiag, [](Bocpd& m) { m.runs[0].m2.resize(9); }},
            {"full co-moments on a tempered model", kRobust, [](Bocpd& m) { m.runs[0].m2.resize(9); }},
            {"features differ", kGaussian, [](Bocpd& m) { m.cfg.edit().n_features = 2; }},
            {"features beyond memory", kGaussian, [](Bocpd& m) { m.cfg.edit().n_features = std::uint64_t{1} << 33; }},
            {"emission differs", kDiag, [](Bocpd& m) { m.cfg.edit().emission = BocpdEmission::Gaussian; }},
        };
        return cases;
    }
};

}  // namespace tamsel::testing
