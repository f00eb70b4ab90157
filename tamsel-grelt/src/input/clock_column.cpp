/*
 * Checks that each spec's clock column suits the settings measured against it, and turns a
 * temporal column into signed 64-bit nanoseconds. check_clock_columns pairs each spec with its
 * column and check_one applies the rules, ending with a pass over all the specs for other uses of
 * a temporal column. clock_values does the conversion separately, scaling by nanos_multiplier and
 * reporting a value that does not fit by its row. Refusals are thrown as compute errors, and the
 * first one found ends the check.
 */
#include "grelt/input/clock_column.hpp"

#include <fmt/format.h>

#include <string>

#include "core/text/quote.hpp"
#include "grelt/arrow/convert.hpp"
#include "grelt/arrow/input_error.hpp"
#include "grelt/kinds/adapter.hpp"
#include "grelt/spec/clock_rules.hpp"
#include "grelt/spec/message.hpp"

namespace tamsel::grelt::input {

// A chunk's columns are read through the Arrow layer's views.
using namespace arrow;

namespace {

// The spec named in the message is the one passed in, which in check_other_uses is the spec with
// the conflicting use, not the one whose clock is being checked.
[[noreturn]] void refuse(const Spec& s, const std::string& rest) {
    throw InputError(ErrorKind::compute, spec::message(s.name, rest));
}

// pl.col("x"), the column named in the library's Python syntax.
std::string col_expr(std::string_view column) { return "pl.col(" + text::quoted(column) + ")"; }

// An expression that turns a temporal column into seconds as Float64.
std::string seconds_expr(std::string_view column, const DataType& t) {
    // A duration is a length of time with no epoch to count from, so it needs a different
    // expression from a date or datetime.
    if (t.id == TypeId::duration) return col_expr(column) + ".dt.total_seconds().cast(pl.Float64)";
    return col_expr(column) + ".dt.epoch(\"s\").cast(pl.Float64)";
}

constexpr std::string_view kTenMinutes = "pl.duration(minutes=10), timedelta(minutes=10) or \"10m\"";

// The first use of `column` by any spec in a role that reads it as a number.
void check_other_uses(common::Strided<const Spec> specs, std::string_view column, const DataType& t) {
    // The specs include the one whose clock this is, so a spec that also uses its own clock as a
    // feature is refused too.
    for (const Spec& v : specs) {
        auto refuse_use = [&](std::string_view role) {
            refuse(v, fmt::format("column {} has dtype {}, and {} reads it as {}, which must be numeric; a "
                                  "temporal column can only be a clock (cast it for the other role, e.g. {})",
                                  text::quoted(column), display(t), v.name, role, seconds_expr(column, t)));
        };
        for (const std::string& f : v.features)
            if (f == column) refuse_use("a feature");
        if (v.weight == column) refuse_use("a weight");
        // A spec that does not read targets skips both target checks below. One that takes labels
        // skips only the target columns, as labels need not be numeric, but its relative_to
        // references are still checked.
        const bool linked = !kinds::reads_targets(v);
        if (!kinds::takes_labels(v) && !linked)
            for (const TargetSpec& tg : v.targets.entries)
                if (tg.column == column) refuse_use("a target");
        if (!linked)
            for (const TargetSpec& tg : v.targets.entries)
                if (tg.relative_to == column) refuse_use("a relative_to reference");
    }
}

// The rules run from the column's type to the settings: a clock that is not temporal must not meet
// durations, a temporal one must not meet plain numbers, and a duration must not be too fine for
// the column's unit. The order decides which message a spec with several problems gets.
void check_one(const Spec& s, const Column& clock, common::Strided<const Spec> specs) {
    const DataType& t = clock.type;
    const ClockForm form = spec::check_durations(s);
    const std::string name = text::quoted(clock.name);
    if (!t.is_temporal()) {
        // Tested before the durations, so a time of day is refused whatever the settings are.
        if (t.id == TypeId::time)
            refuse(s, fmt::format("clock column {} is a time of day, which starts again at midnight, so it cannot "
                                  "be a clock; combine it with its date into a Datetime, e.g. "
                                  "pl.col(\"date\").dt.combine({})",
                                  name, col_expr(clock.name)));
        if (form.kind == ClockForm::Kind::durations)
            refuse(s, fmt::format("{} is a duration, but clock column {} has dtype {}, which has no unit to "
                                  "measure it in. Use a temporal clock -- a Datetime, Date or Duration column, "
                                  "e.g. pl.from_epoch({}, time_unit=\"s\") -- or give {} as a number of the "
                                  "clock's own units.",
                                  form.setting, name, display(t), col_expr(clock.name), form.setting));
        // A numeric clock may also serve as a feature, weight or target, so the pass over the
        // other specs is left out.
        return;
    }
    if (form.kind == ClockForm::Kind::numbers) {
        const std::string_view setting = form.setting;
        // These two are rates, so rewriting the same setting as a duration is impossible; the
        // message points to the halflife setting that takes one instead.
        if (setting == "q" || setting == "lam")
            refuse(s, fmt::format("clock column {} has dtype {}, a temporal clock, but {} is a rate per clock "
                                  "unit, which has no duration form; leave it out and give {} as a duration, "
                                  "e.g. {}; or cast the clock to the unit you mean, e.g. {}, and use that column.",
                                  name, display(t), setting, setting == "q" ? "coef_halflife" : "halflife",
                                  kTenMinutes, seconds_expr(clock.name, t)));
        refuse(s, fmt::format("clock column {} has dtype {}, a temporal clock, but {} is a plain number, which "
                              "it cannot read: a number has no unit, and the column's own (e.g. epoch "
                              "microseconds) would silently become it. Give {} and the other clock parameters "
                              "as durations, e.g. {}; or cast the clock to the unit you mean, e.g. {}, and use "
                              "that column.",
                              name, display(t), setting, setting, kTenMinutes, seconds_expr(clock.name, t)));
    }
    // Looks for durations finer than the column can express. On a Date clock, "10m" is 600 seconds
    // against a step of 86400, so it falls below the step.
    const SmallestStep step = smallest_step(t);
    for (const ClockSetting& c : spec::duration_settings(s)) {
        const auto* d = std::get_if<Span::Duration>(&c.value.value);
        if (d == nullptr) continue;
        const double seconds = static_cast<double>(d->nanos) / 1e9;
        // Zero is let through, and so is a duration equal to the step: 1 ms on a millisecond clock
        // passes, 0.5 ms does not.
        if (!(seconds > 0.0 && seconds < step.seconds)) continue;
        const std::string_view setting = c.name;
        const char* reason = nullptr;
        if (setting == "max_dclock")
            reason = "every step would be capped to it, so the clock would count rows rather than measure time";
        else if (setting == "min_backwards_jump")
            reason = "no step back could be as small, so every one would start the model over, which 0 says "
                     "directly";
        // Only the two settings given a reason above are refused for being too small; any other
        // duration below the step is accepted.
        if (reason == nullptr) continue;
        refuse(s, fmt::format("{} is {}, less than {}, the smallest step clock column {} ({}) can take: {}",
                              setting, d->text, step.text, name, display(t), reason));
    }
    check_other_uses(specs, clock.name, t);
}

}  // namespace

// The factor from one stored unit to nanoseconds. A date counts days and is settled before the
// unit is looked at: day 2 becomes 172,800,000,000,000.
std::int64_t nanos_multiplier(const DataType& t) {
    if (t.id == TypeId::date32) return 86'400'000'000'000;
    switch (t.unit) {
        case TimeUnit::nano: return 1;
        case TimeUnit::micro: return 1'000;
        case TimeUnit::milli: return 1'000'000;
    }
    return 1;
}

// Must keep the same cases as nanos_multiplier, since both describe one stored unit, here in
// seconds with the words a message prints.
SmallestStep smallest_step(const DataType& t) {
    if (t.id == TypeId::date32) return {"a day", 86400.0};
    switch (t.unit) {
        case TimeUnit::nano: return {"a nanosecond", 1e-9};
        case TimeUnit::micro: return {"a microsecond", 1e-6};
        case TimeUnit::milli: return {"a millisecond", 1e-3};
    }
    return {"a nanosecond", 1e-9};
}

// Specs without a clock are passed over, and so is a clock column the chunk does not have, which
// raises nothing here.
void check_clock_columns(const Table& chunk, common::Strided<const Spec> specs) {
    for (const Spec& s : specs) {
        if (!s.clock) continue;
        if (const Column* c = chunk.find(*s.clock)) check_one(s, *c, specs);
    }
}

Contiguous<std::int64_t> clock_values(const Column& column, std::uint64_t row_offset) {
    if (!column.type.is_temporal())
        throw InputError(ErrorKind::compute,
                         fmt::format("a {} column cannot be read as a clock", display(column.type)));
    // The scaling can leave the signed 64-bit range, as coarse units reach much further than
    // nanoseconds do. The overflow row is checked before the values are handed on.
    Scaled s = read_scaled(column, nanos_multiplier(column.type));
    if (s.overflow_row) clock_range_error(column.name, row_offset, static_cast<std::uint64_t>(*s.overflow_row));
    return std::move(s.values);
}

// The row printed is the offset plus the position within the column: offset 1000 and index 5 name
// row 1005.
void clock_range_error(std::string_view column, std::uint64_t row_offset, std::uint64_t index) {
    throw InputError(ErrorKind::compute,
                     fmt::format("clock column {} has an instant at row {} that nanoseconds cannot hold (before "
                                 "1677 or after 2262)",
                                 text::quoted(column), row_offset + index));
}

}  // namespace tamsel::grelt::input
