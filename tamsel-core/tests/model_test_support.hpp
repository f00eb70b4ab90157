#pragma once
// Shared by the model tests: a saved-model variant holding one model kind at
// its saved index, and the configuration-message table every kind has.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "error.hpp"
#include "state.hpp"

namespace tamsel::testing {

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
