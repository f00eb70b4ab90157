#pragma once
// The non-finite doubles test cases are written with, defined once so that
// test files compiled together share them.
#include <limits>

namespace tamsel::testing {

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace tamsel::testing
