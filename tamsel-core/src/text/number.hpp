#pragma once
// How messages and labels write a 64-bit float.
#include <string>

namespace tamsel::text {

// The plain number form: the shortest decimal that reads back to the same
// float, positional (never an exponent), no fraction part for whole numbers;
// "-0", "inf", "-inf" and "NaN" for the special values. 1e300 is written out
// in full, 1e-7 as 0.0000001.
std::string format_plain_number(double x);
void append_plain_number(std::string& out, double x);

// The label number form: the plain form for zero, non-finite values and
// 1e-6 <= |x| < 1e7; otherwise the same shortest digits in exponent form
// (1e7, 1.2345678e7, -2.5e-9).
std::string format_label_number(double x);

}  // namespace tamsel::text
