#pragma once
// What streams and models take from a spec beyond its fields: the filled
// defaults, the per-target warm-up counts and the decay slots.
#include <string>
#include <vector>

#include "core/decay.hpp"
#include "grelt/spec/spec.hpp"

namespace tamsel::grelt {

// True when a decay forgets at all: a finite halflife, or a lam below 1.
bool decay_forgets(const Decay& d);

// One model instance of a spec: its label ("" unless the spec lists two or
// more halflives; "@h10" otherwise) and its decay.
struct DecaySlot {
    std::string label;
    Decay decay;
};

namespace spec {

// Fills the defaults the reader cannot: the targets of the kinds that learn
// from no target, and drift_action "flag". Idempotent.
void fill(Spec& s);

// One warm-up count per target: the spec's value repeated, its list as given,
// or the kind's default.
std::vector<double> min_periods(const Spec& s);
// The smallest of min_periods, NaN passed over; +inf for no targets.
double min_periods_floor(const Spec& s);

// The decay slots in order; throws Refusal with a "spec {}: " message.
std::vector<DecaySlot> decays(const Spec& s);
// The decay slots of a spec that passed the check; a refusal there is a
// broken invariant (Internal).
std::vector<DecaySlot> checked_decays(const Spec& s);
// True when decays succeeds and some slot forgets.
bool any_decay_forgets(const Spec& s);

bool closes_monotone(const Spec& s);
bool closes_by_session(const Spec& s);

}  // namespace spec
}  // namespace tamsel::grelt
