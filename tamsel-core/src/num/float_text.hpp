#pragma once
// A float as messages print it: the shortest decimal that reads back to the
// same value, never with an exponent, no fractional part when integral;
// "inf", "-inf" and "NaN" for the non-finite values.
#include <string>

namespace tamsel {

std::string float_text(double v);

}  // namespace tamsel
