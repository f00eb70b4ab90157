#include "grelt/spec/check.hpp"

#include "grelt/kinds/model_build.hpp"
#include "grelt/spec/derive.hpp"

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
