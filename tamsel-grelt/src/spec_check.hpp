#pragma once
// The one gate a spec passes before anything is built from it: fill, the
// rules in their order, and a trial build of every model instance.
#include <functional>

#include "grelt/spec.hpp"

namespace tamsel::grelt::spec {

// Throws Refusal with the first broken rule's "spec {}: ..." message.
// Precondition: fill has run.
void validate(const Spec& s);

// Builds every model instance of a validated spec once and drops them,
// throwing Refusal with the first constructor's message. Model construction
// installs it once, before any spec is checked; until then the trial build
// does nothing.
using TrialBuild = std::function<void(const Spec&)>;
void set_trial_build(TrialBuild build);

// fill, validate, trial build (also Spec::check).
void check(Spec& s);

}  // namespace tamsel::grelt::spec
