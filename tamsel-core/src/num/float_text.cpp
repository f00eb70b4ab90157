/*
 * Writes a double as plain decimal text by taking its shortest round-trip scientific digits and
 * moving the decimal point, so no exponent appears.
 */
#include "num/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tamsel {

std::string float_text(double v) {
    // NaN and infinities leave first: their text has no exponent to parse below.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // Shortest round-trip digits in scientific form, e.g. "-1.2345e-05".
    char buf[64];
    // The shortest form of a double needs at most 24 characters, so buf cannot overflow.
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string sci(buf, res.ptr);
    const auto e_at = sci.find('e');
    const int exp10 = std::atoi(sci.c_str() + e_at + 1);
    std::string out;
    std::size_t i = 0;
    if (sci[0] == '-') {
        out += '-';
        i = 1;
    }
    std::string digits;
    for (; i < e_at; ++i)
        if (sci[i] != '.') digits += sci[i];
    // The value is 0.digits × 10^(exp10 + 1).
    const long point = static_cast<long>(exp10) + 1;
    const long nd = static_cast<long>(digits.size());
    // 1.5e+03 has digits 15 and point 4, so two zeros follow: 1500.
    if (point >= nd) {
        out += digits;
        out.append(static_cast<std::size_t>(point - nd), '0');
    } else if (point <= 0) {
        // 1.2345e-05 has point -4, giving four zeros first: 0.000012345.
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    }
    return out;
}

}  // namespace tamsel
