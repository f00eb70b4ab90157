// The texts of a 64-bit float in JSON output and in decode messages.
#include "core/text/found_float.hpp"

#include <cmath>

#include "core/text/number.hpp"

namespace tamsel::text {

void append_float_text(std::string& out, double x, bool plus_exponent) {
    // The sign bit is tested rather than x < 0 so that -0.0 keeps its minus; shortest_digits works
    // on the absolute value and never adds a second one.
    if (std::signbit(x)) out += '-';
    if (x == 0.0) {
        out += "0.0";
        return;
    }
    const ShortestDigits sd = shortest_digits(x);
    const std::string_view d = sd.view();
    const int n = sd.count;
    const int e = sd.exponent;

    if (e >= -5 && e <= 15) {
        // The digits all lie before the point: 250 has digits 25 and e = 2, so one zero is
        // appended before ".0".
        if (e >= n - 1) {
            out += d;
            out.append(static_cast<std::size_t>(e - n + 1), '0');
            out += ".0";
        } else if (e >= 0) {
            out += d.substr(0, static_cast<std::size_t>(e + 1));
            out += '.';
            out += d.substr(static_cast<std::size_t>(e + 1));
        } else {
            out += "0.";
            // For 0.001 the digit is 1 and e = -3, which puts two zeros after the point.
            out.append(static_cast<std::size_t>(-e - 1), '0');
            out += d;
        }
        return;
    }
    out += d[0];
    if (n > 1) {
        out += '.';
        out += d.substr(1);
    }
    out += 'e';
    if (e < 0)
        out += '-';
    else if (plus_exponent)
        out += '+';
    out += std::to_string(e < 0 ? -e : e);
}

namespace {

bool special(std::string& out, double x) {
    if (std::isnan(x))
        out = "NaN";
    else if (std::isinf(x))
        out = x < 0 ? "-inf" : "inf";
    else
        return false;
    return true;
}

}  // namespace

std::string found_float_json(double x) {
    std::string out;
    if (!special(out, x)) append_float_text(out, x, false);
    return out;
}

std::string found_float_msgpack(double x) {
    std::string out;
    if (special(out, x)) return out;
    out = format_plain_number(x);
    // The plain form never has an exponent, so a missing point means a whole number; NaN and the
    // infinities returned earlier and gain no ".0".
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

}  // namespace tamsel::text
