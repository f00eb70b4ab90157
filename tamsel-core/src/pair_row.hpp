#pragma once
// The statistics of one (feature, target) pair of a marginal model: sample
// sizes, moments, correlation and slope, lagged correlations with a serial
// correction, and the bin profile with its best split. The model fills the
// numbers; whoever reads the pair (a closed group, a query) fills the names.
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/field_options.hpp"
#include "core/made_ranges.hpp"

namespace tamsel {

// A statistic that is not defined is NaN.
struct PairRow {
    static constexpr std::string_view codec_name = "PairRow";
    static constexpr double kUndefined = std::numeric_limits<double>::quiet_NaN();

    std::string feature;
    std::string target;
    double n_eff = kUndefined;
    double n_kish = kUndefined;
    double mean_x = kUndefined;
    double var_x = kUndefined;
    double mean_y = kUndefined;
    double var_y = kUndefined;
    double cov = kUndefined;
    double corr = kUndefined;
    double beta = kUndefined;
    double t = kUndefined;
    std::vector<double> lagcorr_xx;
    std::vector<double> lagcorr_yy;
    std::vector<double> lagcorr_xy;
    std::vector<double> lagcorr_yx;
    double n_serial = kUndefined;
    double t_serial = kUndefined;
    double phi_x = kUndefined;
    double phi_y = kUndefined;
    std::vector<double> bin_edges;
    std::vector<double> bin_n;
    std::vector<double> bin_mean_y;
    std::vector<double> bin_var_y;
    double split_gain = kUndefined;
    double split_at = kUndefined;
    double split_gain_t = kUndefined;
};

// The first twelve statistics are required; the later ones default to empty
// lists and undefined (NaN) values. A statistic that divides by a spread or
// a share that can be a sliver (a slope, a t statistic, a lagged
// correlation) takes any number, as the model's numbers made it.
template <class V, codec::Self<PairRow> R>
void fields(V& v, R& r) {
    using codec::defaulted;
    using codec::made_in;
    v("feature", r.feature);
    v("target", r.target);
    v("n_eff", r.n_eff, made_in(made::kept_apart_weight));
    v("n_kish", r.n_kish, made_in(made::size_or_nan));
    v("mean_x", r.mean_x, made_in(made::finite_or_nan));
    v("var_x", r.var_x, made_in(made::size_or_nan));
    v("mean_y", r.mean_y, made_in(made::finite_or_nan));
    v("var_y", r.var_y, made_in(made::size_or_nan));
    // A window's covariance, a difference of scaled co-moments, can overflow.
    v("cov", r.cov, made_in(made::any_number));
    v("corr", r.corr, made_in(made::correlation_or_nan));
    v("beta", r.beta, made_in(made::any_number));
    v("t", r.t, made_in(made::any_number));
    v("lagcorr_xx", r.lagcorr_xx, defaulted, made_in(made::any_number));
    v("lagcorr_yy", r.lagcorr_yy, defaulted, made_in(made::any_number));
    v("lagcorr_xy", r.lagcorr_xy, defaulted, made_in(made::any_number));
    v("lagcorr_yx", r.lagcorr_yx, defaulted, made_in(made::any_number));
    v("n_serial", r.n_serial, defaulted, made_in(made::size_or_nan));
    v("t_serial", r.t_serial, defaulted, made_in(made::any_number));
    v("phi_x", r.phi_x, defaulted, made_in(made::size_or_nan));
    v("phi_y", r.phi_y, defaulted, made_in(made::size_or_nan));
    v("bin_edges", r.bin_edges, defaulted, made_in(made::finite));
    v("bin_n", r.bin_n, defaulted, made_in(made::kept_apart_weight));
    v("bin_mean_y", r.bin_mean_y, defaulted, made_in(made::finite_or_nan));
    v("bin_var_y", r.bin_var_y, defaulted, made_in(made::size_or_nan));
    v("split_gain", r.split_gain, defaulted, made_in(made::share_or_nan));
    v("split_at", r.split_at, defaulted, made_in(made::finite_or_nan));
    v("split_gain_t", r.split_gain_t, defaulted, made_in(made::size_or_nan));
}

}  // namespace tamsel
