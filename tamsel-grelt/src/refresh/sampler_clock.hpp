#pragma once
// The sampler's clock values: a number read from a numeric clock column, or
// nanoseconds read from a temporal one, and the kind of clock a sampler has
// been fed.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/codec/field_options.hpp"
#include "grelt/arrow/data_type.hpp"

namespace tamsel::grelt::refresh {

// Number (index 0): a finite double; Nanos (index 1): signed nanoseconds.
struct Instant {
    static constexpr std::string_view codec_name = "Instant";
    std::variant<double, std::int64_t> value;

    static Instant number(double x) { return {x}; }
    static Instant nanos(std::int64_t n) { return {n}; }
    bool operator==(const Instant&) const = default;
};

template <class V, codec::Self<Instant> E>
void variants(V& v, E& e) {
    v(std::in_place_index<0>, "Number", e.value);
    v(std::in_place_index<1>, "Nanos", e.value);
}

enum class TimeKind : std::uint8_t { Numeric, Temporal };
constexpr codec::UnitEnum<2> codec_enum(TimeKind) { return {"TimeKind", {"Numeric", "Temporal"}}; }

inline TimeKind kind_of(const Instant& t) { return t.value.index() == 0 ? TimeKind::Numeric : TimeKind::Temporal; }

// "numeric" or "temporal", as messages name a kind.
std::string_view kind_word(TimeKind k);

// Whether `a` is below `b`: numbers as doubles, nanoseconds as integers.
// Instants of different kinds never compare below.
bool below(const Instant& a, const Instant& b);

// A clock value as messages show it: a number in plain decimal notation,
// nanoseconds as the clock column's dtype reads them (a date, a datetime in
// UTC to the nanosecond, a duration in the module's duration text).
std::string format_clock_value(const Instant& t, const arrow::DataType& clock_type);

}  // namespace tamsel::grelt::refresh
