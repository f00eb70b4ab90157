// How messages and labels write a 64-bit float: the shortest round-trip digits in plain or label form.
#include "core/text/number.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace tamsel::text {
namespace {

bool append_special(std::string& out, double x) {
    if (std::isnan(x)) {
        out += "NaN";
    } else if (std::isinf(x)) {
        out += x < 0 ? "-inf" : "inf";
    } else if (x == 0.0) {
        out += std::signbit(x) ? "-0" : "0";
    } else {
        return false;
    }
    return true;
}

}  // namespace

// x must be finite: the text of an infinity or NaN has no 'e' to end the scan, so the callers in
// this file handle those first. 250 is written as 2.5e+02 and gives digits 25, count 2, exponent
// 2. The plus is stepped over because from_chars accepts a minus but not a plus.
ShortestDigits shortest_digits(double x) {
    char buf[48];
    const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
    ShortestDigits d;
    const char* p = buf;
    for (; p != res.ptr && *p != 'e'; ++p)
        if (*p != '.') d.digits[d.count++] = *p;
    // The exponent after 'e' always has a sign and at least two digits.
    std::from_chars(p + 1 + (p[1] == '+'), res.ptr, d.exponent);
    return d;
}

void append_plain_number(std::string& out, double x) {
    if (append_special(out, x)) return;
    const ShortestDigits d = shortest_digits(x);
    const std::string_view digits = d.view();
    if (x < 0) out += '-';
    const int int_len = d.exponent + 1;  // digits before the decimal point
    // The value is below 1: 0.00123 has exponent -3, so int_len is -2 and two zeros precede the
    // digits 123.
    if (int_len <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-int_len), '0');
        out += digits;
    } else if (int_len >= d.count) {
        out += digits;
        out.append(static_cast<std::size_t>(int_len - d.count), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(int_len));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(int_len));
    }
}

std::string format_plain_number(double x) {
    std::string out;
    append_plain_number(out, x);
    return out;
}

std::string format_label_number(double x) {
    const double a = std::fabs(x);
    // Zero and non-finite values must leave here, before the digits are taken.
    if (x == 0.0 || !std::isfinite(x) || (a >= 1e-6 && a < 1e7)) return format_plain_number(x);
    const ShortestDigits d = shortest_digits(x);
    std::string out;
    if (x < 0) out += '-';
    out += d.digits[0];
    if (d.count > 1) {
        out += '.';
        out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
    }
    out += 'e';
    // A negative exponent brings its own minus and a positive one gets no plus, as in 2.5e-9 and
    // 1e7.
    out += std::to_string(d.exponent);
    return out;
}

}  // namespace tamsel::text
