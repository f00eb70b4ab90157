#pragma once
// A spec's first model as a bank builds it, from the spec's JSON: for the
// tests that look at one model of a kind without running a bank.
#include <string>

#include "grelt/kinds/model.hpp"
#include "grelt/kinds/model_build.hpp"
#include "grelt/kinds/spec_check.hpp"
#include "grelt/spec/spec.hpp"

namespace tamsel::testing {

// The first instance of a checked spec.
inline grelt::Model built(const std::string& json) {
    grelt::Spec s = grelt::Spec::from_json(json);
    grelt::kinds::check_spec(s);
    return grelt::kinds::build_instances(s).front();
}

}  // namespace tamsel::testing
