/*
 * Fills defaults into the caller's spec itself, so a refused spec may stay filled.
 */
#include "grelt/spec/check.hpp"

#include "grelt/spec/derive.hpp"
#include "grelt/spec/kind_facts.hpp"

namespace tamsel::grelt {
namespace spec {

void check(Spec& s) {
    fill(s);
    validate(s);
    trial_build(s);
}

}  // namespace spec

void Spec::check() { spec::check(*this); }

}  // namespace tamsel::grelt
