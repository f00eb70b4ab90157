#pragma once
// A float as messages print it: the plain number form (shortest round-trip
// digits, never an exponent; "inf", "-inf", "NaN").
#include <string>

#include "core/text/number.hpp"

namespace tamsel {

inline std::string float_text(double v) { return text::format_plain_number(v); }

}  // namespace tamsel
