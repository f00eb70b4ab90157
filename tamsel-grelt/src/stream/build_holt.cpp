// The holt instance of a spec: its half-lives follow the instance's decay
// unless the options give them.
#include <cmath>
#include <limits>

#include "core/holt.hpp"
#include "grelt/spec_derive.hpp"
#include "grelt/stream/kind_builders.hpp"

namespace tamsel::grelt::spec {

namespace {

// The half-life a decay implies: its own, or the one a factor per clock
// unit gives (none for a factor of 1).
double implied_halflife(const Decay& decay) {
    if (const auto* h = std::get_if<Halflife>(&decay.alternatives())) return h->value;
    const double l = std::get<Lam>(decay.alternatives()).value;
    if (l == 1.0) return std::numeric_limits<double>::infinity();
    return -0.6931471805599453 / std::log(l);
}

}  // namespace

Model build_kind(const Spec& s, const ModelKind::Holt& o, const Decay& decay) {
    HoltCfg c;
    c.n_targets = s.targets.size();
    c.level_halflife = o.level_halflife ? o.level_halflife->as_f64() : implied_halflife(decay);
    c.trend_halflife = o.trend_halflife ? o.trend_halflife->as_f64() : 4.0 * c.level_halflife;
    c.min_periods = min_periods_floor(s);
    return Model(std::in_place_type<Holt>, std::move(c));
}

}  // namespace tamsel::grelt::spec
