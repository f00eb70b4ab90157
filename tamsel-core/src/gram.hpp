#pragma once
// One model instance's accumulators for one group, as the bank's Gram query
// and closed groups report them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/field_options.hpp"
#include "core/made_ranges.hpp"

namespace tamsel {

struct Gram {
    static constexpr std::string_view codec_name = "Gram";
    std::optional<std::string> group;  // the group key; absent for the null group
    std::string instance;
    std::uint64_t k = 0;
    double n_eff = 0.0;
    std::optional<double> n_kish;
    std::vector<double> means;
    std::vector<double> comoments;
    std::vector<std::uint64_t> targets;
    std::vector<std::vector<double>> cross_moments;
    std::vector<std::vector<double>> means_by_target;
    std::vector<std::vector<double>> cross_centred;
    std::vector<double> target_weights;
    std::optional<std::vector<double>> target_means;
    std::optional<std::vector<double>> target_vars;
    std::optional<std::vector<std::optional<double>>> target_n_kish;
    std::optional<std::vector<std::uint64_t>> lags;
    std::optional<std::vector<double>> lag_comoments;
};

// The group key must be present (nil for the null group). The target
// statistics are written as nil when absent; the lag readings are left out.
// The moments are the closed group's read-out, handed out as its model read
// them: a window's view scales what it holds by up to 1e12, and nothing
// learns from them again, so they are any number. A Kish size is a held
// weight squared over a sum of squared weights that a window's subtraction
// can leave near 0: +inf where it overflows.
template <class V, codec::Self<Gram> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("group", r.group, required, group_key);
    v("instance", r.instance);
    v("k", r.k, count);
    v("n_eff", r.n_eff, made_in(made::kept_apart_weight));
    v("n_kish", r.n_kish, made_in(made::non_negative_or_inf));
    v("means", r.means, made_in(made::any_number));
    v("comoments", r.comoments, made_in(made::any_number));
    v("targets", r.targets, count);
    v("cross_moments", r.cross_moments, made_in(made::any_number));
    v("means_by_target", r.means_by_target, made_in(made::any_number));
    v("cross_centred", r.cross_centred, made_in(made::any_number));
    v("target_weights", r.target_weights, made_in(made::kept_apart_weight));
    v("target_means", r.target_means, made_in(made::mean_of_usable));
    v("target_vars", r.target_vars, made_in(made::squares));
    v("target_n_kish", r.target_n_kish, made_in(made::non_negative_or_inf));
    v("lags", r.lags, count, defaulted, omit_none);
    v("lag_comoments", r.lag_comoments, defaulted, omit_none, made_in(made::any_number));
}

}  // namespace tamsel
