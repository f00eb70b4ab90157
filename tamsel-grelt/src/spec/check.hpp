#pragma once
// The one gate a spec passes before anything is built from it: fill, the
// rules in their order, and a trial build of every model instance.
#include "grelt/spec/spec.hpp"

namespace tamsel::grelt::spec {

// Throws Refusal with the first broken rule's "spec {}: ..." message.
// Precondition: fill has run.
void validate(const Spec& s);

// fill, validate, trial build (also Spec::check).
void check(Spec& s);

}  // namespace tamsel::grelt::spec
