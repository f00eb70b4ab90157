/*
 * Runs three steps whose order matters: validate needs a filled spec, trial_build a validated one.
 */
#include "grelt/spec_check.hpp"

#include "grelt/stream/model_build.hpp"
#include "grelt/spec_derive.hpp"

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
