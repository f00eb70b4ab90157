/*
 * Reads duration text such as "1h30m" into signed nanoseconds, writes nanoseconds back as text,
 * and gives a span as a number or a label. Span::parse_text keeps both the trimmed text and the
 * nanoseconds: display_text shows the text, while as_units and as_f64 compute seconds from the
 * nanoseconds. A span that holds a plain number gives that number from both. Malformed text is
 * refused by throwing Refusal with the whole input quoted.
 */
#include "grelt/spec/options/span.hpp"

#include <array>
#include <span>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/text/decimal.hpp"
#include "core/text/number.hpp"
#include "core/text/quote.hpp"
#include "core/text/trim.hpp"
#include "core/text/unicode.hpp"
#include "core/text/utf8.hpp"

namespace tamsel::grelt {
namespace {

using i128 = __int128;

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kDay = 86'400 * kSecond;

struct Unit {
    std::string_view name;
    std::int64_t nanos;
};

// Units that reading accepts; "µs" (micro sign) and "μs" (Greek mu) are other
// spellings of "us" that writing never uses.
constexpr std::array<Unit, 10> kReadUnits{{
    {"w", 7 * kDay},
    {"d", kDay},
    {"h", 3600 * kSecond},
    {"m", 60 * kSecond},
    {"s", kSecond},
    {"ms", 1'000'000},
    {"us", 1'000},
    {"ns", 1},
    {"\u00b5s", 1'000},
    {"\u03bcs", 1'000},
}};

// Writing uses the units below a day, "h" to "ns", in table order; days are
// written first, on their own.
constexpr std::span<const Unit> kWriteUnits(kReadUnits.data() + 2, 6);

// Units a user may reach for that have no fixed length, with the advice given.
struct RefusedUnit {
    std::string_view name;
    std::string_view reason;
};
constexpr std::array<RefusedUnit, 4> kRefusedUnits{{
    {"i", "\"i\" counts rows, not time; use a number of rows"},
    {"y", "a year has no fixed length; write days, as in \"365d\""},
    {"q", "a quarter has no fixed length; write days, as in \"91d\""},
    {"mo", "a month has no fixed length; write days, as in \"30d\""},
}};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

[[noreturn]] void refuse(std::string_view input, std::string_view reason) {
    throw Refusal(fmt::format("{} is not a duration: {}", text::quoted(input), reason));
}

// The end of the run of letters (ASCII or Unicode alphabetic) starting at pos.
std::size_t letters_end(std::string_view s, std::size_t pos) {
    // Taking the whole run of letters keeps "10mo" from being read as 10 minutes followed by a
    // stray "o". A digit, a sign or an invalid byte ends the run.
    while (pos < s.size()) {
        const text::CodePoint cp = text::decode_at(s, pos);
        if (!cp.valid || !text::is_alphabetic(cp.value)) break;
        pos += cp.length;
    }
    return pos;
}

// The nanoseconds of one unit, or a refusal naming what is wrong with it.
std::int64_t unit_nanos(std::string_view input, std::string_view digits, std::string_view unit) {
    if (unit.empty())
        refuse(input, fmt::format("{0} has no unit; write one, as in \"{0}s\" or \"{0}m\"", digits));
    // These names are not in kReadUnits either; looking here first gives them their own advice
    // instead of the unknown-unit message.
    for (const auto& r : kRefusedUnits)
        if (unit == r.name) refuse(input, r.reason);
    for (const auto& u : kReadUnits)
        if (unit == u.name) return u.nanos;
    refuse(input, fmt::format("unknown unit {}; use ns, us, ms, s, m, h, d or w", text::quoted(unit)));
}

}  // namespace

// Sums number-and-unit pairs in nanoseconds, with one optional sign for the whole text: "-1h30m"
// is -(3,600 + 1,800) seconds, or -5,400,000,000,000. Pairs may come in any order and may repeat,
// so "30m1h" equals "1h30m".
std::int64_t parse_duration(std::string_view input) {
    std::string_view body = text::trim(input);
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body.empty()) refuse(input, "it is empty; write a number and a unit, as in \"10m\"");
    if (text::contains_white_space(body))
        refuse(input, "it has a space in it; write it as one word, as in \"1h30m\"");

    constexpr i128 kMaxTotal = std::numeric_limits<std::int64_t>::max();
    i128 total = 0;
    std::size_t pos = 0;
    while (pos < body.size()) {
        const std::size_t start = pos;
        while (pos < body.size() && is_ascii_digit(body[pos])) ++pos;
        if (pos == start)
            refuse(input, fmt::format("expected a whole number at {}; write a number and a unit, as in \"10m\"",
                                      text::quoted(body.substr(start))));
        const std::string_view digits = body.substr(start, pos - start);
        // Caught before the unit lookup, which would report the "1" of "1.5h" as a number with no
        // unit.
        if (pos < body.size() && body[pos] == '.')
            refuse(input, "use whole numbers of a smaller unit, as in \"1h30m\" for an hour and a half");

        const std::optional<i128> count = text::parse_decimal<i128>(digits);
        if (!count) refuse(input, fmt::format("{} is too large", digits));

        const std::size_t unit_end = letters_end(body, pos);
        const std::int64_t unit = unit_nanos(input, digits, body.substr(pos, unit_end - pos));
        pos = unit_end;

        i128 product;
        // The product and sum are checked in 128 bits and the running total is held to 2^63 - 1
        // after each pair, so the cast to 64 bits and the negation below stay in range.
        if (__builtin_mul_overflow(*count, static_cast<i128>(unit), &product) ||
            __builtin_add_overflow(total, product, &total) || total > kMaxTotal)
            refuse(input, "it is longer than 292 years, the most a clock can hold");
    }
    const auto magnitude = static_cast<std::int64_t>(total);
    return negative ? -magnitude : magnitude;
}

std::string format_duration(std::int64_t nanos) {
    // Zero reaches no unit in the loop below and would come out as empty text.
    if (nanos == 0) return "0s";
    std::string out;
    // The magnitude as unsigned, so that -2^63 has one too.
    std::uint64_t rest = static_cast<std::uint64_t>(nanos);
    if (nanos < 0) {
        out += '-';
        rest = ~rest + 1;
    }
    // Weeks are never written: 8 days and 90 minutes give "8d1h30m".
    if (rest >= static_cast<std::uint64_t>(kDay)) {
        fmt::format_to(std::back_inserter(out), "{}d", rest / kDay);
        rest %= kDay;
    }
    for (const auto& u : kWriteUnits) {
        const auto len = static_cast<std::uint64_t>(u.nanos);
        if (rest >= len) {
            fmt::format_to(std::back_inserter(out), "{}{}", rest / len, u.name);
            rest %= len;
        }
    }
    return out;
}

Span Span::parse_text(std::string_view text) {
    // Parsing first means that refused text throws before a Span is made. The text is kept as
    // written, so "90m" does not turn into "1h30m".
    const std::int64_t nanos = parse_duration(text);
    return Span{Duration{std::string(text::trim(text)), nanos}};
}

double Span::as_units() const {
    if (const double* v = std::get_if<double>(&value)) return *v;
    // Beyond 2^53 nanoseconds, about 104 days, the cast itself may round before the division.
    return static_cast<double>(std::get<Duration>(value).nanos) / 1e9;
}

double Span::as_f64() const {
    if (const double* v = std::get_if<double>(&value)) return *v;
    const std::int64_t nanos = std::get<Duration>(value).nanos;
    // Whole seconds and the remainder are converted apart, since each fits a double exactly even
    // where the full nanosecond count would not.
    std::int64_t secs = nanos / kSecond;
    std::int64_t rest = nanos % kSecond;
    // Borrows a second so that the fraction is never negative: -1.5 s splits into -1 and
    // -500,000,000, which become -2 and 500,000,000, and the sum is -1.5 again.
    if (rest < 0) {
        secs -= 1;
        rest += kSecond;
    }
    return static_cast<double>(secs) + static_cast<double>(rest) / 1e9;
}

std::string Span::display_text() const {
    if (const double* v = std::get_if<double>(&value)) return text::format_label_number(*v);
    return std::get<Duration>(value).text;
}

}  // namespace tamsel::grelt
