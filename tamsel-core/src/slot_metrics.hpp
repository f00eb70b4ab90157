#pragma once
// A stream's error metrics for one target: the joint moments of prediction
// and actual value, the weighted mean squared error and the weighted hit rate.
#include <string_view>

#include "core/codec/field_options.hpp"
#include "core/ewcov.hpp"
#include "core/made_ranges.hpp"

namespace tamsel {

struct SlotMetrics {
    static constexpr std::string_view codec_name = "SlotMetrics";
    EwCov joint;         // two columns: prediction, actual value; runs off
    double mse = 0.0;    // weighted mean squared error
    double hits = 0.0;   // weighted hit rate
    double hit_w = 0.0;  // the weight behind hits
};

// The joint moments take no precision prior and keep no runs, whatever the
// spec's options.
template <class V, codec::Self<SlotMetrics> R>
void fields(V& v, R& r) {
    v("joint", r.joint, codec::fixed_setting("precision_prior"), codec::fixed_setting("window"),
      codec::made_in(made::comoments_of_rows));
    v("mse", r.mse, codec::made_in(made::squares), codec::made_in(made::comoment_of_usable));
    v("hits", r.hits, codec::made_in(made::factor));
    v("hit_w", r.hit_w, codec::made_in(made::weight_of_rows));
}

namespace ewcov {

// An empty two-column accumulator (runs off) and three zeros.
SlotMetrics new_pair();

// One row: prediction p, actual y, decay factor a, weight w. A hit is both
// sides of 0.5 agreeing (two_class) or p − t and y − t having one sign; a y
// exactly at the level t only decays the hit weight. A row without a usable
// pair or without weight only decays. `scratch` is the caller's working
// storage for the joint moments.
void pair_push(SlotMetrics& s, bool two_class, double p, double y, double a, double w, double t,
               EwCovScratch& scratch);

}  // namespace ewcov
}  // namespace tamsel
