#pragma once
// A spec's first model as a bank builds it, from the spec's JSON: for the
// tests that look at one model of a kind without running a bank.
#include <string>

#include "checked_spec.hpp"
#include "grelt/kinds/model.hpp"
#include "grelt/kinds/model_build.hpp"

namespace tamsel::testing {

// The first instance of a checked spec.
inline grelt::Model built(const std::string& json) { return grelt::kinds::build_instances(checked_spec(json)).front(); }

}  // namespace tamsel::testing
