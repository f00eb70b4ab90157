#pragma once
// The statistics of one (feature, target) pair of a marginal model: sample
// sizes, moments, correlation and slope, lagged correlations with a serial
// correction, and the bin profile with its best split. The model fills the
// numbers; whoever reads the pair (a closed group, a query) fills the names.
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/field_options.hpp"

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
// lists and undefined (NaN) values.
template <class V, codec::Self<PairRow> R>
void fields(V& v, R& r) {
    using codec::defaulted;
    v("feature", r.feature);
    v("target", r.target);
    v("n_eff", r.n_eff);
    v("n_kish", r.n_kish);
    v("mean_x", r.mean_x);
    v("var_x", r.var_x);
    v("mean_y", r.mean_y);
    v("var_y", r.var_y);
    v("cov", r.cov);
    v("corr", r.corr);
    v("beta", r.beta);
    v("t", r.t);
    v("lagcorr_xx", r.lagcorr_xx, defaulted);
    v("lagcorr_yy", r.lagcorr_yy, defaulted);
    v("lagcorr_xy", r.lagcorr_xy, defaulted);
    v("lagcorr_yx", r.lagcorr_yx, defaulted);
    v("n_serial", r.n_serial, defaulted);
    v("t_serial", r.t_serial, defaulted);
    v("phi_x", r.phi_x, defaulted);
    v("phi_y", r.phi_y, defaulted);
    v("bin_edges", r.bin_edges, defaulted);
    v("bin_n", r.bin_n, defaulted);
    v("bin_mean_y", r.bin_mean_y, defaulted);
    v("bin_var_y", r.bin_var_y, defaulted);
    v("split_gain", r.split_gain, defaulted);
    v("split_at", r.split_at, defaulted);
    v("split_gain_t", r.split_gain_t, defaulted);
}

}  // namespace tamsel
