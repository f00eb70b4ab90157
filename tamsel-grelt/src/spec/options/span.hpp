#pragma once
// Duration text ("10m", "1h30m") and the settings measured in clock units,
// which a user gives either as a number or as duration text.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace tamsel::grelt {

// Reads duration text to signed nanoseconds, in -(2^63 - 1) .. 2^63 - 1.
// Throws Refusal "{input quoted} is not a duration: {reason}".
std::int64_t parse_duration(std::string_view text);

// The canonical text of a count of nanoseconds: days, h, m, s, ms, us, ns,
// zero counts left out ("1h30m", "-1m", "0s"). parse_duration reads it back to
// the same count for every value but -2^63.
std::string format_duration(std::int64_t nanos);

// A setting in clock units, kept as the user gave it so that it is written
// back in the same form.
struct Span {
    // Duration text without its surrounding white space, and its length.
    struct Duration {
        std::string text;
        std::int64_t nanos;
        bool operator==(const Duration&) const = default;
    };

    std::variant<double, Duration> value;

    static Span number(double v) { return Span{v}; }
    // Reads duration text (see parse_duration); throws its Refusal unchanged.
    static Span parse_text(std::string_view text);

    bool is_duration() const { return std::holds_alternative<Duration>(value); }
    // A number as it is; a duration in seconds: the whole seconds, rounded
    // toward negative infinity, plus the non-negative rest in nanoseconds / 1e9.
    double as_f64() const;
    // A number as it is; a duration's nanoseconds divided by 1e9 in one step
    // (the stream's label delay and the residual window read it so).
    double as_units() const;
    // A number in the label number form; a duration as its text.
    std::string display_text() const;

    bool operator==(const Span&) const = default;
};

}  // namespace tamsel::grelt
