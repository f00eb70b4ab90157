/*
 * Orders clock values and writes them as text for messages. The variant index of an Instant
 * decides the path: numbers are formatted directly, while nanoseconds go by the clock column's
 * type to a date, a datetime or a duration. Dates and datetimes both rely on floor_div for times
 * before 1970.
 */
#include "grelt/refresh/sampler_clock.hpp"

#include <fmt/format.h>

#include "core/text/number.hpp"
#include "grelt/spec/options/span.hpp"

namespace tamsel::grelt::refresh {

namespace {

constexpr std::int64_t kNanosPerDay = 86'400'000'000'000;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    // Plain division rounds towards zero, which would put -1 nanosecond on day 0; rounding down
    // gives day -1, so it reads 1969-12-31 23:59:59.999999999.
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The proleptic Gregorian date of a day count from 1970-01-01.
std::string civil_date(std::int64_t days) {
    // Counting from 0000-03-01 puts a leap day last in its year.
    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    // Months run from March as 0, so 10 and 11 are January and February of the next calendar year:
    // day 0 gives mp 10 and 1970-01-01.
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

std::string civil_datetime(std::int64_t n, bool zoned) {
    const std::int64_t day = floor_div(n, kNanosPerDay);
    const std::int64_t in_day = n - day * kNanosPerDay;
    const std::int64_t secs = in_day / kNanosPerSecond;
    return fmt::format("{} {:02}:{:02}:{:02}.{:09}{}", civil_date(day), secs / 3600, secs / 60 % 60, secs % 60,
                       in_day % kNanosPerSecond, zoned ? "+00:00" : "");
}

}  // namespace

std::string_view kind_word(TimeKind k) { return k == TimeKind::Numeric ? "numeric" : "temporal"; }

bool below(const Instant& a, const Instant& b) {
    // Keeps std::get from throwing on mixed kinds. The answer is false both ways round, so false
    // alone does not show that a is at or after b.
    if (a.value.index() != b.value.index()) return false;
    if (a.value.index() == 0) return std::get<0>(a.value) < std::get<0>(b.value);
    return std::get<1>(a.value) < std::get<1>(b.value);
}

std::string format_clock_value(const Instant& t, const arrow::DataType& clock_type) {
    if (t.value.index() == 0) return text::format_plain_number(std::get<0>(t.value));
    const std::int64_t n = std::get<1>(t.value);
    switch (clock_type.id) {
        case arrow::TypeId::date32: return civil_date(floor_div(n, kNanosPerDay));
        case arrow::TypeId::timestamp: return civil_datetime(n, !clock_type.timezone.empty());
        default: return format_duration(n);
    }
}

}  // namespace tamsel::grelt::refresh
