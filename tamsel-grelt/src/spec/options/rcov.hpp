/*
 * Holds the `rcov` settings, two of them words chosen from the saved-name tables and the rest
 * numbers or a flag. Nothing is required and no default is filled in here, so an option that a
 * spec leaves out stays empty.
 */
#pragma once
// The options of the `rcov` kind. Every option is optional.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/codec/field_options.hpp"
#include "core/wire_names.hpp"
#include "grelt/spec/options/forms.hpp"

// The model's enums its options name, declared only; the words are their
// saved names.
namespace tamsel {
enum class RcovKind : std::uint8_t;
enum class RcovKernel : std::uint8_t;
}  // namespace tamsel

namespace tamsel::grelt {

// Both word tables stand ahead of Rcov because a specialisation must be declared before the first
// use that would instantiate the general template.
template <>
inline constexpr std::span<const std::string_view> choice_words<RcovKind> = wire::names::rcov_kind;
template <>
inline constexpr std::span<const std::string_view> choice_words<RcovKernel> = wire::names::rcov_kernel;

}  // namespace tamsel::grelt

namespace tamsel::grelt::options {

struct Rcov {
    TAMSEL_OPTION_RECORD(Rcov);
    std::optional<Choice<RcovKind>> kind;
    std::optional<Choice<RcovKernel>> kernel;
    std::optional<std::uint64_t> bandwidth;
    std::optional<std::uint64_t> jitter;
    std::optional<double> theta;
    std::optional<bool> psd;
    std::optional<std::uint64_t> block_rows;
    std::optional<std::uint64_t> max_bandwidth;
    std::optional<std::uint64_t> preavg_rows;
    std::optional<std::uint64_t> noise_stride;
    std::optional<std::uint64_t> iv_stride;
    // An empty option differs from one that holds a value: bandwidth unset and bandwidth 0 compare
    // unequal.
    bool operator==(const Rcov&) const = default;
};
template <class V, codec::Self<Rcov> R>
void fields(V& v, R& o) {
    v("kind", o.kind);
    v("kernel", o.kernel);
    // The seven integer options carry the count tag; theta and psd are visited as plain values.
    v("bandwidth", o.bandwidth, codec::count);
    v("jitter", o.jitter, codec::count);
    v("theta", o.theta);
    v("psd", o.psd);
    v("block_rows", o.block_rows, codec::count);
    v("max_bandwidth", o.max_bandwidth, codec::count);
    v("preavg_rows", o.preavg_rows, codec::count);
    v("noise_stride", o.noise_stride, codec::count);
    v("iv_stride", o.iv_stride, codec::count);
}

template <>
struct OptionsOf<kinds::Kind::Rcov> {
    using type = Rcov;
};

}  // namespace tamsel::grelt::options
