#include "grelt/kinds/kalman.hpp"

#include "core/kalman.hpp"
#include "grelt/spec/option_rules.hpp"
#include "grelt/spec/derive.hpp"
#include "grelt/kinds/build_common.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

using namespace spec::rules;

namespace {

// Steps per entry of a coefficient covariance one target's update takes:
// several passes over a matrix too large for the caches.
constexpr std::uint64_t kKalmanPasses = 7;

// A half-life per coefficient, or one for all; "inf" is allowed, 0 is not.
void check_halflives(const Spec& s, const ClockSpan& c, const char* option, const char* why) {
    const std::vector<double> v = span_values(c);
    const std::size_t n_coef = coef_count(s);
    if (v.size() != 1 && v.size() != n_coef)
        refuse(s.name, "{} must be scalar or length {}", option, n_coef);
    for (double x : v)
        if (!(x > 0.0)) refuse(s.name, "{} must be > 0 ({})", option, why);
}

}  // namespace

void Adapter<kinds::Kind::Kalman>::check(const Spec& s, const Options& o) {
    check_halflives(s, o.coef_halflife, "coef_halflife", "\"inf\" pins a coefficient");
    if (o.revert_halflife)
        check_halflives(s, *o.revert_halflife, "revert_halflife", "\"inf\" is the random walk");
    if (o.q) {
        if (o.q->size() != coef_count(s)) refuse(s.name, "q must have length {}", coef_count(s));
        for (double v : *o.q)
            if (!finite_nonneg(v))
                refuse(s.name, "q values must be finite and >= 0 (0 pins a coefficient)");
    }
    if (o.obs_var && !finite_pos(*o.obs_var)) refuse(s.name, "obs_var must be finite and > 0");
    if (o.p0 && !finite_pos(*o.p0)) refuse(s.name, "p0 must be finite and > 0");
}

// A covariance of the coefficients per target, or one they share, which
// every row's update reads and writes several times over.
spec::FeatureLoad Adapter<kinds::Kind::Kalman>::feature_load(const Spec& s, const Options& o) {
    using spec::matrices;
    const std::uint64_t targets = s.targets.size();
    spec::FeatureLoad load;
    load.values = matrices(o.share_p ? 1 : targets);
    load.steps = matrices(saturating_product(kKalmanPasses, targets));
    return load;
}

Model Adapter<kinds::Kind::Kalman>::build(const Spec& s, const Options& o, const Decay& decay) {
    KalmanCfg c;
    c.n_features = s.features.size();
    c.n_targets = s.targets.size();
    c.add_intercept = s.add_intercept;
    c.decay = decay;
    c.halflife = span_values(o.coef_halflife);
    c.q = o.q;
    c.obs_var = o.obs_var;
    kinds::set_if(c.p0, o.p0);
    c.share_p = o.share_p;
    c.min_periods = spec::min_periods_floor(s);
    if (o.revert_halflife) c.revert_halflife = span_values(*o.revert_halflife);
    c.standardize = o.standardize;
    return Model(std::in_place_type<Kalman>, std::move(c));
}

}  // namespace tamsel::grelt::kinds
