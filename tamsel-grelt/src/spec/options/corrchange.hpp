/*
 * Holds the `corrchange` options as a record, walks them by name for the codec, and ties the words
 * of three choices to their enums. A word read for such an option becomes the enum value at its
 * index in the choice_words table, so table order carries meaning.
 */
#pragma once
// The options of the `corrchange` kind. Every option is optional.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/codec/field_options.hpp"
#include "core/wire_names.hpp"
#include "grelt/spec/options/forms.hpp"

// The model's enums its options name, declared only.
namespace tamsel {
// The fixed underlying type makes these enums complete without their enumerators, so Choice can
// store them by value; the full definitions must name the same type.
enum class CorrChangeKind : std::uint8_t;
enum class AlphaAdjust : std::uint8_t;
enum class ChangeNorm : std::uint8_t;
}  // namespace tamsel

namespace tamsel::grelt::options {

struct CorrChange {
    TAMSEL_OPTION_RECORD(CorrChange);
    std::optional<Choice<CorrChangeKind>> kind;
    std::optional<std::uint64_t> span_rows;
    std::optional<double> alpha;
    std::optional<Choice<AlphaAdjust>> alpha_adjust;
    std::optional<std::uint64_t> bandwidth;
    std::optional<bool> scalar;
    std::optional<double> crit;
    std::optional<std::uint64_t> n_perm;
    std::optional<std::uint64_t> permute_every;
    std::optional<std::uint64_t> perm_block;
    std::optional<Choice<ChangeNorm>> norm;
    std::optional<std::uint64_t> seed;
    std::optional<bool> reset;
    bool operator==(const CorrChange&) const = default;
};
// The order of these calls is the declaration order: options given as a list are matched by
// position, so moving a line changes what an existing list means.
template <class V, codec::Self<CorrChange> R>
void fields(V& v, R& o) {
    v("kind", o.kind);
    v("span_rows", o.span_rows, codec::count);
    v("alpha", o.alpha);
    v("alpha_adjust", o.alpha_adjust);
    v("bandwidth", o.bandwidth, codec::count);
    v("scalar", o.scalar);
    v("crit", o.crit);
    v("n_perm", o.n_perm, codec::count);
    v("permute_every", o.permute_every, codec::count);
    v("perm_block", o.perm_block, codec::count);
    v("norm", o.norm);
    v("seed", o.seed);
    v("reset", o.reset);
}

template <>
struct OptionsOf<kinds::Kind::CorrChange> {
    using type = CorrChange;
};

// The accepted words of `norm` ("linf" is saved as l_inf).
inline constexpr std::array<std::string_view, 2> change_norm_words{"l1", "linf"};
// Compares lengths only, not order. Choice::read casts the index, so "linf" at index 1 becomes the
// ChangeNorm with value 1.
static_assert(change_norm_words.size() == wire::names::change_norm.size());

}  // namespace tamsel::grelt::options

namespace tamsel::grelt {

// The kind and adjustment words are the saved names.
template <>
inline constexpr std::span<const std::string_view> choice_words<CorrChangeKind> = wire::names::corr_change_kind;
template <>
inline constexpr std::span<const std::string_view> choice_words<AlphaAdjust> = wire::names::alpha_adjust;
// Uses its own table because the saved name differs: a spec saying "l_inf" matches neither entry
// and is kept as an unknown word.
template <>
inline constexpr std::span<const std::string_view> choice_words<ChangeNorm> = options::change_norm_words;

}  // namespace tamsel::grelt
