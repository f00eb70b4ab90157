#pragma once
// Shared by the model tests: the random draws their rows are made of, the
// clock those rows add up to, a saved-model variant holding one model kind at
// its saved index, and the configuration-message table every kind has.
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/state.hpp"

namespace tamsel::testing {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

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

// Each row's clock: the running sum of its steps.
template <class Row>
std::vector<double> clocks(const std::vector<Row>& rows) {
    std::vector<double> c(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) c[r] = (r ? c[r - 1] : 0.0) + rows[r].dt;
    return c;
}

template <std::size_t I>
struct Other {};

template <std::size_t K, class Model, class Seq>
struct SavedOf;
template <std::size_t K, class Model, std::size_t... I>
struct SavedOf<K, Model, std::index_sequence<I...>> {
    using type = std::variant<std::conditional_t<I == K, Model, Other<I>>...>;
};

// The saved-model variant with Model at the index of kind K, placeholders elsewhere.
template <SavedKind K, class Model>
using Saved = typename SavedOf<static_cast<std::size_t>(K), Model,
                               std::make_index_sequence<kSavedKinds>>::type;

// A State of another kind, for the different-model refusal.
template <SavedKind K, class Model, SavedKind Found>
State<Saved<K, Model>> state_of_kind() {
    return {kStateSchemaCurrent, Saved<K, Model>(std::in_place_index<static_cast<std::size_t>(Found)>)};
}

// Restores `saved` as written under `version`; the refusal's text, or "" on success.
template <SavedKind K, class Model>
std::string restore_error(const Model& saved, std::uint32_t version = kStateSchemaCurrent) {
    try {
        Model::restore(State<Saved<K, Model>>{
            version, Saved<K, Model>(std::in_place_index<static_cast<std::size_t>(K)>, saved)});
    } catch (const StateError& e) {
        return e.what();
    }
    return "";
}

template <SavedKind K, class Model>
Model restored(const Model& saved, std::uint32_t version = kStateSchemaCurrent) {
    return Model::restore(State<Saved<K, Model>>{
        version, Saved<K, Model>(std::in_place_index<static_cast<std::size_t>(K)>, saved)});
}

// One configuration rule: the edit that breaks it and its exact message.
template <class Cfg>
struct CheckCase {
    const char* what;
    void (*edit)(Cfg&);
    const char* message;
};

// Each case's configuration fails its check with the message, and the
// model's constructor refuses it with the same text.
template <class Model, class Cfg, std::size_t N>
void expect_check_messages(const Cfg& base, const CheckCase<Cfg> (&cases)[N]) {
    for (const auto& tc : cases) {
        Cfg cfg = base;
        tc.edit(cfg);
        const auto msg = cfg.check();
        ASSERT_TRUE(msg.has_value()) << tc.what;
        EXPECT_EQ(*msg, tc.message) << tc.what;
        try {
            Model m(cfg);
            ADD_FAILURE() << tc.what << ": the constructor built a model";
        } catch (const Refusal& e) {
            EXPECT_EQ(e.what(), std::string(tc.message)) << tc.what;
        }
    }
}

}  // namespace tamsel::testing
