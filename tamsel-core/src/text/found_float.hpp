#pragma once
// The texts of a 64-bit float in JSON output and in decode messages.
#include <string>

namespace tamsel::text {

// The shortest decimal digits that read back to the same finite double, laid
// out positionally for decimal exponents -5..15 (1.0, 250.0, 0.001, 12.5,
// 0.00001) and in exponent form elsewhere (1e16, 1.5e-7, 5e-324). Zero is
// 0.0 or -0.0. With `plus_exponent` a positive exponent is signed: 1e+16.
// `x` must be finite.
void append_float_text(std::string& out, double x, bool plus_exponent);

// How a JSON decode message shows a float it found, in "floating point `{}`":
// the layout above without the plus sign, and NaN, inf, -inf.
std::string found_float_json(double x);

// How a MessagePack decode message shows a float it found: always positional,
// ".0" added to a whole number (2.0, 1e300 written out in full), and NaN,
// inf, -inf.
std::string found_float_msgpack(double x);

}  // namespace tamsel::text
