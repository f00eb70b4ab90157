#pragma once
// The saved model wrapper, the kind names of the saved-model variants and the
// errors a model's restore refuses with, checked in a fixed order: schema
// version, then kind, then the model's own shape rules.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/codec/field_options.hpp"
#include "core/base/error.hpp"
#include "core/kinds.hpp"
#include "core/version.hpp"

namespace tamsel {

inline constexpr auto kStateSchemaCurrent = static_cast<std::uint32_t>(kSchemaVersion);
inline constexpr std::uint32_t kStateSchemaOldest = 14;

constexpr std::string_view saved_kind_name(kinds::SavedKind k) { return kinds::kSavedNames[kinds::index(k)]; }

struct StateError : Refusal {
    enum class Kind : std::uint8_t { UnsupportedVersion, WrongModel, Invalid };
    StateError(Kind k, const std::string& msg) : Refusal(msg), kind(k) {}

    static StateError unsupported_version(std::uint32_t version);
    static StateError wrong_model(std::string_view expected, std::string_view found);
    // `message` begins with the kind name and a colon.
    static StateError invalid(std::string_view message);

    Kind kind;
};

// One saved model: the schema version it was written under and the
// saved-model variant, whose alternatives follow `kinds::SavedKind`.
template <class ModelState>
struct State {
    static constexpr std::string_view codec_name = "State";
    std::uint32_t schema_version = kStateSchemaCurrent;
    ModelState model;
};

template <class>
inline constexpr bool is_state = false;
template <class M>
inline constexpr bool is_state<State<M>> = true;

template <class V, class R>
    requires is_state<std::remove_const_t<R>>
void fields(V& v, R& r) {
    v("schema_version", r.schema_version);
    v("model", r.model);
}

// Refuses a schema version outside the restorable range.
void check_schema_version(std::uint32_t version);

// The saved-model variant a State holds: the member itself, or, for a layer
// that keeps the variant behind a handle of its own, what its
// `saved_variant(handle)` gives (found by argument-dependent lookup).
template <class... A>
const std::variant<A...>& saved_variant(const std::variant<A...>& model) noexcept {
    return model;
}

// The first two restore checks: the schema version, then the kind; gives the
// saved record of kind K.
template <kinds::SavedKind K, class ModelState>
const auto& saved_record(const State<ModelState>& state) {
    const auto& model = saved_variant(state.model);
    static_assert(std::variant_size_v<std::remove_cvref_t<decltype(model)>> == kinds::kSavedCount);
    constexpr auto index = static_cast<std::size_t>(K);
    check_schema_version(state.schema_version);
    if (model.valueless_by_exception()) throw Internal("saved model holds no value");
    if (model.index() != index)
        throw StateError::wrong_model(kinds::kSavedNames[index], kinds::kSavedNames[model.index()]);
    return std::get<index>(model);
}

}  // namespace tamsel
