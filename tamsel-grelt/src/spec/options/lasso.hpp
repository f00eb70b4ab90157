#pragma once
// The options of the `lasso` kind. The reader fills no numeric default; an unset option takes its
// meaning when a model is built.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/codec/field_options.hpp"
#include "grelt/spec/options/forms.hpp"

namespace tamsel::grelt::options {

struct Lasso : SolveCadence, WindowOptions {
    TAMSEL_OPTION_RECORD(Lasso);
    Numbers lasso_path;
    std::optional<double> l1_ratio;
    std::optional<Span> select_halflife;
    std::optional<std::uint32_t> max_cd_iters;
    std::optional<double> cd_tol;
    TargetGaps target_gaps = TargetGaps::OwnRows;
    bool operator==(const Lasso&) const = default;
};
template <class V, codec::Self<Lasso> R>
void fields(V& v, R& o) {
    v("lasso_path", o.lasso_path, codec::required);
    v("l1_ratio", o.l1_ratio);
    v("select_halflife", o.select_halflife);
    codec::flatten<SolveCadence>(v, o);
    v("max_cd_iters", o.max_cd_iters);
    v("cd_tol", o.cd_tol);
    v("target_gaps", o.target_gaps);
    codec::flatten<WindowOptions>(v, o);
}

template <>
struct OptionsOf<kinds::Kind::Lasso> {
    using type = Lasso;
};

}  // namespace tamsel::grelt::options
