/*
 * Builds seeded rows and a two-target configuration, trains models on them, and hands everything
 * to the generic model tests through a specialisation of KindSample. Rows go from make_rows
 * through learn into the models that restorable returns, and each shape case picks one of those by
 * its index and damages it. Reordering restorable therefore changes which model a shape case
 * edits.
 */
#pragma once
// The `seqtest` model's sample for the model tests: two targets, one biased
// positive and one balanced, with zeros, gaps and weightless rows; its
// configuration rules and edges, and the saved shapes its restore refuses.
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "core/seqtest.hpp"
#include "model_test_support.hpp"

namespace tamsel::testing {
namespace seq {

inline std::vector<Row> make_rows(std::size_t n, unsigned seed) {
    RowDraws d(seed);
    std::vector<Row> rows;
    for (std::size_t r = 0; r < n; ++r) {
        const double a = 0.6 + d.z(), b = d.z();
        // With n = 10 the second target is zero at rows 1, 5 and 9 and absent at rows 2 and 8. The
        // two never meet, since gaps fall on even rows and zeros on odd ones.
        const TargetEntry second = r % 6 == 2 ? TargetEntry{} : target_entry(r % 4 == 1 ? 0.0 : b);
        // Braces evaluate left to right, so dt is drawn before w. A weightless row (8, 17, 26,
        // ...) skips the w draw, so moving those rows can change the values of later ones.
        rows.push_back({{}, {target_entry(a), second}, d.dt(r), r % 9 == 8 ? 0.0 : d.w()});
    }
    return rows;
}

inline SeqTestCfg base_cfg() {
    SeqTestCfg c;
    c.n_targets = 2;
    c.min_periods = 3.0;
    return c;
}

inline SeqTest trained(SeqTestCfg cfg, std::size_t n_rows) {
    SeqTest m(std::move(cfg));
    for (const Row& row : make_rows(n_rows, 8)) learn(m, row);
    return m;
}

}  // namespace seq

template <>
struct KindSample<SeqTest> {
    static constexpr const char* name = "seqtest";
    static constexpr const char* wrong_shape = "invalid state: seqtest: the state has the wrong shape";

    static SeqTestCfg cfg() { return seq::base_cfg(); }
    static std::vector<Row> rows(std::size_t n, unsigned seed) { return seq::make_rows(n, seed); }

    static std::span<const CheckCase<SeqTestCfg>> check_cases() {
        // The first case breaks both rules, so its message fixes that n_targets is checked first.
        // NaN has its own case because `min_periods < 0` is false for it. The array is static
        // because the returned span only points at it.
        static const CheckCase<SeqTestCfg> cases[] = {
            {"no targets, before a bad min_periods", [](SeqTestCfg& c) { c.n_targets = 0; c.min_periods = -1; },
             "seqtest: n_targets must be >= 1"},
            {"min_periods negative", [](SeqTestCfg& c) { c.min_periods = -1e-300; }, "seqtest: min_periods must be >= 0"},
            {"min_periods NaN", [](SeqTestCfg& c) { c.min_periods = kNaN; }, "seqtest: min_periods must be >= 0"},
        };
        return cases;
    }

    static std::span<const EdgeCase<SeqTestCfg>> edges() {
        static const EdgeCase<SeqTestCfg> cases[] = {
            {"min_periods 0", [](SeqTestCfg& c) { c.min_periods = 0; }},
            {"min_periods inf (outputs withheld for ever)", [](SeqTestCfg& c) { c.min_periods = kInf; }},
        };
        return cases;
    }

    static std::vector<SeqTest> restorable() {
        SeqTestCfg early = cfg();
        early.min_periods = 0;
        // Five rows reach the zero at row 1 and the gap at row 2 but no weightless row; 40 rows
        // include four of those.
        return {seq::trained(cfg(), 40), seq::trained(early, 5)};
    }

    static std::vector<double> readings(const SeqTest& m, const Row&) {
        std::vector<double> out(m.n_pos.begin(), m.n_pos.end());
        // The lists are appended whole, one after another, so two targets give eight values.
        for (const auto* list : {&m.n_neg, &m.log_e_pos, &m.log_e_neg}) out.insert(out.end(), list->begin(), list->end());
        return out;
    }

    static std::span<const ShapeCase<SeqTest>> shape_cases() {
        // Each list holds two entries before its edit, one per target. The last case leaves the
        // lists alone and raises the configured count to 3 instead.
        static const ShapeCase<SeqTest> cases[] = {
            {"n_pos short", 0, [](SeqTest& m) { m.n_pos.pop_back(); }},
            {"n_neg long", 0, [](SeqTest& m) { m.n_neg.push_back(0); }},
            {"log_e_pos empty", 1, [](SeqTest& m) { m.log_e_pos.clear(); }},
            {"log_e_neg short", 1, [](SeqTest& m) { m.log_e_neg.pop_back(); }},
            {"more targets than lists", 0, [](SeqTest& m) { m.cfg.edit().n_targets = 3; }},
        };
        return cases;
    }
};

}  // namespace tamsel::testing
