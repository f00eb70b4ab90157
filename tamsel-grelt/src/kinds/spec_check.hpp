#pragma once
// The one gate a spec passes before anything is built from it: fill, the
// rules in their order, and a trial build of every model instance.
#include "grelt/spec/spec.hpp"

namespace tamsel::grelt::kinds {

// Throws Refusal with the first broken rule's "spec {}: ..." message.
// Precondition: spec::fill has run.
void validate(const Spec& s);

// fill, validate, trial build: throws Refusal with the first broken rule's
// message. Leaves the filled defaults in place.
void check_spec(Spec& s);

}  // namespace tamsel::grelt::kinds
