#pragma once
// One model instance's accumulators for one group, as the bank's Gram query
// and closed groups report them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/field_options.hpp"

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
template <class V, codec::Self<Gram> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("group", r.group, required, group_key);
    v("instance", r.instance);
    v("k", r.k, count);
    v("n_eff", r.n_eff);
    v("n_kish", r.n_kish);
    v("means", r.means);
    v("comoments", r.comoments);
    v("targets", r.targets, count);
    v("cross_moments", r.cross_moments);
    v("means_by_target", r.means_by_target);
    v("cross_centred", r.cross_centred);
    v("target_weights", r.target_weights);
    v("target_means", r.target_means);
    v("target_vars", r.target_vars);
    v("target_n_kish", r.target_n_kish);
    v("lags", r.lags, count, defaulted, omit_none);
    v("lag_comoments", r.lag_comoments, defaulted, omit_none);
}

}  // namespace tamsel
