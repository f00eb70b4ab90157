#pragma once
// The JSON text of a 64-bit float: the shortest digits that read back to the
// same value, positional for 1e-5 <= |x| < 1e16 with ".0" after a whole
// number, otherwise d.ddde±x ("1e16", "1.5e-7"). Non-finite values give
// "inf", "-inf" or "NaN"; JSON writers decide themselves what stands there.
#include <string>

namespace tamsel::options {

void append_json_float(std::string& out, double x);

}  // namespace tamsel::options
