/*
 * Formats a double by taking its shortest scientific digits and placing the decimal point again by
 * hand.
 */
#include "options/json_number.hpp"

#include <charconv>
#include <cmath>

namespace tamsel::options {

void append_json_float(std::string& out, double x) {
    if (std::isnan(x)) {
        out += "NaN";
        return;
    }
    if (std::isinf(x)) {
        out += x < 0 ? "-inf" : "inf";
        return;
    }
    // The sign goes out before the zero test, so negative zero keeps it and gives "-0.0".
    if (std::signbit(x)) out += '-';
    const double a = std::fabs(x);
    if (a == 0.0) {
        out += "0.0";
        return;
    }
    char buf[40];
    const auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
    std::string digits;
    const char* p = buf;
    for (; p != res.ptr && *p != 'e'; ++p)
        if (*p != '.') digits += *p;
    int exponent = 0;
    // std::from_chars accepts a minus but no plus, so a '+' after the 'e' is stepped over.
    std::from_chars(p + 1 + (p[1] == '+'), res.ptr, exponent);
    const int k = static_cast<int>(digits.size());
    // 123.45 has digits "12345" and exponent 2, so kk is 3 and the point falls after "123". For
    // 1.5e-5, kk is -4 and four zeros follow "0.", giving "0.000015".
    const int kk = exponent + 1;  // digits before the decimal point
    if (k <= kk && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - k), '0');
        out += ".0";
    } else if (0 < kk && kk <= 16) {
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out += '.';
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (-5 < kk && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (k > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
}

}  // namespace tamsel::options
