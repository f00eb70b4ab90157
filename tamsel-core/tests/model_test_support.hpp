#pragma once
// Shared by the model tests: the rows they feed (and the random draws and
// clock those rows are made of), a saved state holding one model at its
// kind's index, and the tables every kind fills for the tests all kinds run
// (model_kinds_test.cpp): its configuration rules with their messages, the
// edges its check accepts, and the saved shapes its restore refuses.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/handover.hpp"
#include "core/live_model.hpp"
#include "core/state.hpp"
#include "core/step_result.hpp"
#include "testing/numbers.hpp"

namespace tamsel::testing {

// One row as every kind takes it; `y` is empty for the kinds that learn from
// the features alone.
struct Row {
    std::vector<double> x;
    std::vector<TargetEntry> y;
    double dt = 0.0;
    double w = 1.0;
};

template <LiveModel K>
StepResult learn(K& m, const Row& r) {
    return m.update(r.x, r.y, r.dt, r.w);
}

template <LiveModel K>
StepResult score(const K& m, const Row& r) {
    return m.predict(r.x, r.y, r.dt);
}

// A step's values, copied out of the model's buffer.
inline std::vector<double> values(const StepResult& s) { return {s.pred.begin(), s.pred.end()}; }

// The same doubles bit for bit (so NaN equals NaN of the same bits).
inline bool same_bits(std::span<const double> a, std::span<const double> b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
    return true;
}

// A seeded stream of a model test's draws: standard normal values, uneven
// clock steps (none before the first row) and row weights in [0.5, 2).
class RowDraws {
public:
    explicit RowDraws(unsigned seed) : gen_(seed) {}
    double z() { return normal_(gen_); }
    double dt(std::size_t row) { return row == 0 ? 0.0 : kSteps[gen_() % 3]; }
    double w() { return weight_(gen_); }

private:
    static constexpr double kSteps[] = {0.5, 1.0, 2.0};
    std::mt19937_64 gen_;
    std::normal_distribution<double> normal_;
    std::uniform_real_distribution<double> weight_{0.5, 2.0};
};

// The weight left of a row after dt under a half-life h (1 for an infinite
// one), computed as a power of one half.
inline double halving(double h, double dt) { return std::isinf(h) ? 1.0 : std::pow(0.5, dt / h); }

// Each row's clock: the running sum of its steps.
inline std::vector<double> clocks(const std::vector<Row>& rows) {
    std::vector<double> c(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) c[r] = (r ? c[r - 1] : 0.0) + rows[r].dt;
    return c;
}

// ---- saved states ----

template <LiveModel K>
using SavedState = State<kind_detail::ProbeState<K>>;

// The state `m` saves, as written under `version`.
template <LiveModel K>
SavedState<K> state_of(const K& m, std::uint32_t version = kStateSchemaCurrent) {
    constexpr auto index = static_cast<std::size_t>(K::kind);
    return {version, kind_detail::ProbeState<K>(std::in_place_index<index>, m.saved())};
}

// A state that holds the saved model of kind `found` instead.
template <LiveModel K>
SavedState<K> state_of_kind(std::size_t found) {
    SavedState<K> s;
    // One alternative per index: emplace the one asked for.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((I == found ? (s.model.template emplace<I>(), 0) : 0), ...);
    }(std::make_index_sequence<kinds::kSavedCount>{});
    return s;
}

template <LiveModel K>
K restored(const K& m, std::uint32_t version = kStateSchemaCurrent) {
    return K::restore(state_of(m, version));
}

// The restore's refusal of `state`, or "" when it restores.
template <LiveModel K>
std::string restore_error(const SavedState<K>& state) {
    try {
        K::restore(state);
    } catch (const StateError& e) {
        return e.message();
    }
    return "";
}

template <LiveModel K>
std::string restore_error(const K& m, std::uint32_t version = kStateSchemaCurrent) {
    return restore_error<K>(state_of(m, version));
}

// The refusal of a saved record as it stands, or "" when it restores.
template <LiveModel K>
std::string restore_error_of(const typename K::SavedRecord& saved) {
    constexpr auto index = static_cast<std::size_t>(K::kind);
    return restore_error<K>(SavedState<K>{kStateSchemaCurrent, kind_detail::ProbeState<K>(std::in_place_index<index>, saved)});
}

// The coefficient rows, flattened, then the per-target weights: what a
// kind with both readouts reads out beside its row values.
template <LiveModel K>
    requires HasCoef<K> && HasTargetWeights<K>
std::vector<double> coef_and_weights(const K& m) {
    std::vector<double> out;
    if (const auto coef = coef_rows(m))
        for (const auto& row : *coef) out.insert(out.end(), row.begin(), row.end());
    std::vector<double> w;
    m.target_weights(w);
    out.insert(out.end(), w.begin(), w.end());
    return out;
}

// ---- the tables each kind fills ----

// One configuration rule: the edit that breaks it and its exact message.
template <class Cfg>
struct CheckCase {
    const char* what;
    void (*edit)(Cfg&);
    const char* message;
};

// An edit at the edge of a rule that the check still accepts.
template <class Cfg>
struct EdgeCase {
    const char* what;
    void (*edit)(Cfg&);
};

// Edits a value that is saved as another record (its codec_as) by editing
// that record and reading the value back from it.
template <class T, class Edit>
void edit_saved(T& v, Edit edit) {
    auto rec = codec_as(v);
    edit(rec);
    v = T{};
    codec_from(std::move(rec), v);
}

// An edit to a saved model, of one of the kind's sample models, that its
// restore refuses as the wrong shape.
template <class K>
struct ShapeCase {
    const char* what;
    std::size_t base;
    void (*edit)(K&);
};

// Each case's configuration fails its check with the message, and the
// model's constructor refuses it with the same text.
template <LiveModel K>
void expect_check_messages(const typename K::Cfg& base, std::span<const CheckCase<typename K::Cfg>> cases) {
    for (const auto& tc : cases) {
        typename K::Cfg cfg = base;
        tc.edit(cfg);
        const auto msg = cfg.check();
        ASSERT_TRUE(msg.has_value()) << tc.what;
        EXPECT_EQ(*msg, tc.message) << tc.what;
        try {
            K m(cfg);
            ADD_FAILURE() << tc.what << ": the constructor built a model";
        } catch (const Refusal& e) {
            EXPECT_EQ(e.message(), std::string(tc.message)) << tc.what;
        }
    }
}

// What the tests all kinds run take of a kind; each kind's sample header
// specialises it with:
//   name          the kind's name in restore refusals ("ew_ridge")
//   cfg()         a configuration that builds
//   rows(n, seed) rows it learns from
//   check_cases() its configuration rules, applied to cfg(), with their messages
//   edges()       edits of cfg() at the edges of its rules, which build
//   restorable()  trained models of every form its state takes
//   readings(m, row) what else it reads out for a row, to compare after a restore
//   shape_cases() edits of restorable() models its restore refuses, with
//   wrong_shape   the message they are refused with
template <class K>
struct KindSample;

}  // namespace tamsel::testing
