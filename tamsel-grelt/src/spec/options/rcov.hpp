#pragma once
// The options of the `rcov` kind. Every option is optional.
#include <cstdint>
#include <optional>
#include <string>

#include "core/codec/field_options.hpp"
#include "grelt/spec/options/forms.hpp"

namespace tamsel::grelt::options {

struct Rcov {
    TAMSEL_OPTION_RECORD(Rcov);
    std::optional<std::string> kind;
    std::optional<std::string> kernel;
    std::optional<std::uint64_t> bandwidth;
    std::optional<std::uint64_t> jitter;
    std::optional<double> theta;
    std::optional<bool> psd;
    std::optional<std::uint64_t> block_rows;
    std::optional<std::uint64_t> max_bandwidth;
    std::optional<std::uint64_t> preavg_rows;
    std::optional<std::uint64_t> noise_stride;
    std::optional<std::uint64_t> iv_stride;
    bool operator==(const Rcov&) const = default;
};
template <class V, codec::Self<Rcov> R>
void fields(V& v, R& o) {
    v("kind", o.kind);
    v("kernel", o.kernel);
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
