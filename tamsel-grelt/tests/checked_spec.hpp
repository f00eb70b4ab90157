#pragma once
// A spec read from its JSON and checked, as the bank and the module
// functions take it: for the tests that start from one spec's text.
#include <string>

#include "grelt/kinds/spec_check.hpp"
#include "grelt/spec/spec.hpp"

namespace tamsel::testing {

inline grelt::Spec checked_spec(const std::string& json) {
    grelt::Spec s = grelt::Spec::from_json(json);
    grelt::kinds::check_spec(s);
    return s;
}

}  // namespace tamsel::testing
