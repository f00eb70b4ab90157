/*
 * Holds the `marginal` settings: its own optional ones plus the window group inherited from
 * WindowOptions. No key is required, so an empty spec reads as a record with everything unset.
 * fields visits the own options first and then hands the inherited group to flatten.
 */
#pragma once
// The options of the `marginal` kind.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/codec/field_options.hpp"
#include "core/wire_names.hpp"
#include "grelt/spec/options/forms.hpp"

// The model's enums its options name, declared only; the words are their
// saved names.
namespace tamsel {
// The fixed underlying type makes the enum complete without its enumerators, which is enough to
// name it in a Choice.
enum class SerialRule : std::uint8_t;
enum class BinRule : std::uint8_t;
}  // namespace tamsel

namespace tamsel::grelt {

template <>
inline constexpr std::span<const std::string_view> choice_words<SerialRule> = wire::names::serial_rule;
template <>
inline constexpr std::span<const std::string_view> choice_words<BinRule> = wire::names::bin_rule;

}  // namespace tamsel::grelt

namespace tamsel::grelt::options {

struct Marginal : WindowOptions {
    TAMSEL_OPTION_RECORD(Marginal);
    std::optional<std::vector<std::uint64_t>> lags;
    std::optional<Choice<SerialRule>> serial_rule;
    std::optional<std::vector<std::uint64_t>> cross_lags;
    std::optional<std::uint64_t> bins;
    std::optional<Choice<BinRule>> bin_rule;
    std::optional<std::uint64_t> bin_warm_rows;
    std::optional<std::vector<std::vector<double>>> bin_edges;
    std::optional<double> bin_budget;
    std::optional<Shards> shards;
    // The base part is compared by WindowOptions' own operator==, so window budgets match by
    // policy and MiB.
    bool operator==(const Marginal&) const = default;
};
template <class V, codec::Self<Marginal> R>
void fields(V& v, R& o) {
    // omit_none is on each of the own options but not on the window keys, which the shared group
    // lists without it.
    v("lags", o.lags, codec::count, codec::omit_none);
    v("serial_rule", o.serial_rule, codec::omit_none);
    v("cross_lags", o.cross_lags, codec::count, codec::omit_none);
    v("bins", o.bins, codec::count, codec::omit_none);
    v("bin_rule", o.bin_rule, codec::omit_none);
    v("bin_warm_rows", o.bin_warm_rows, codec::count, codec::omit_none);
    v("bin_edges", o.bin_edges, codec::omit_none);
    v("bin_budget", o.bin_budget, codec::inf_text, codec::omit_none);
    v("shards", o.shards, codec::omit_none);
    codec::flatten<WindowOptions>(v, o);
}

template <>
struct OptionsOf<kinds::Kind::Marginal> {
    using type = Marginal;
};

}  // namespace tamsel::grelt::options
