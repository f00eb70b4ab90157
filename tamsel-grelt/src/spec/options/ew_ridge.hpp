/*
 * Holds the `ew_ridge` options as a record, part its own and part inherited from SolveCadence and
 * WindowOptions, and walks them all as one flat run of names for the codec.
 */
#pragma once
// The options of the `ew_ridge` kind. The reader fills no numeric default; an unset option takes
// its meaning when a model is built.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/codec/field_options.hpp"
#include "grelt/spec/options/forms.hpp"

namespace tamsel::grelt::options {

struct EwRidge : SolveCadence, WindowOptions {
    TAMSEL_OPTION_RECORD(EwRidge);
    std::optional<FloatList> ridge;
    std::optional<std::vector<ColumnGroup>> feature_sets;
    // A plain bool cannot tell an option left out from one set to false, unlike the optionals
    // around it.
    bool standardize = false;
    bool ridge_decay = false;
    std::optional<NumberRows> coef_prior;
    std::optional<double> session_shrink;
    std::optional<Span> long_halflife;
    std::optional<std::uint64_t> gram_block_rows;
    TargetGaps target_gaps = TargetGaps::OwnRows;
    // The defaulted comparison covers both base records as well as the members here.
    bool operator==(const EwRidge&) const = default;
};
template <class V, codec::Self<EwRidge> R>
void fields(V& v, R& o) {
    v("ridge", o.ridge);
    v("feature_sets", o.feature_sets);
    v("standardize", o.standardize);
    v("ridge_decay", o.ridge_decay);
    v("coef_prior", o.coef_prior);
    v("session_shrink", o.session_shrink);
    v("long_halflife", o.long_halflife);
    // The cadence options come at this point of the walk, ahead of gram_block_rows, although the
    // struct holds them in a base; the walk sets the order.
    codec::flatten<SolveCadence>(v, o);
    v("gram_block_rows", o.gram_block_rows, codec::count);
    v("target_gaps", o.target_gaps);
    codec::flatten<WindowOptions>(v, o);
}

template <>
struct OptionsOf<kinds::Kind::EwRidge> {
    using type = EwRidge;
};

}  // namespace tamsel::grelt::options
