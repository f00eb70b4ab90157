#include "grelt/spec_check.hpp"

#include "grelt/spec_derive.hpp"

namespace tamsel::grelt {
namespace spec {

namespace {

// Set once, when model construction is linked in, before any spec is checked.
TrialBuild& trial_build() {
    static TrialBuild build;
    return build;
}

}  // namespace

void set_trial_build(TrialBuild build) { trial_build() = std::move(build); }

void check(Spec& s) {
    fill(s);
    validate(s);
    if (const TrialBuild& build = trial_build()) build(s);
}

}  // namespace spec

void Spec::check() { spec::check(*this); }

}  // namespace tamsel::grelt
