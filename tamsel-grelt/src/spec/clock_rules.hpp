#pragma once
// A spec's settings in clock units and its clock rules: numbers or durations
// (never both), the clock-step cap, the session gap and backward jumps.
#include <string>
#include <string_view>
#include <vector>

#include "core/clock_step.hpp"
#include "grelt/spec/spec.hpp"

namespace tamsel::grelt {

// One setting measured in clock units, with its value as given.
struct ClockSetting {
    const char* name;  // the field's name in its declaration
    Span value;
};

// The settings that are measured in clock units, as the declarations say:
// every field of the span, clock-span or session-gap form. `kind` is "*" for
// the spec's own settings, else a spec type; kinds without any are left out.
struct ClockUnitFields {
    std::string_view kind;
    std::vector<std::string_view> names;
};

// The unit form of a spec's clock-unit settings.
struct ClockForm {
    enum class Kind : std::uint8_t { unset, numbers, durations };
    Kind kind = Kind::unset;
    const char* setting = nullptr;  // the first setting of that form
};

namespace spec {

// The spec's own clock-unit settings, then each kind's, in declaration order.
const std::vector<ClockUnitFields>& clock_unit_fields();
// The settings per clock unit, which have no duration form: the spec's own
// ("*"), then each kind's that has any.
const std::vector<ClockUnitFields>& clock_rate_fields();
// Every clock-unit setting the spec gives: the spec's own, then its
// model's, in declaration order; each element of a list on its own.
std::vector<ClockSetting> duration_settings(const Spec& s);
// Numbers or durations; throws Refusal when they are mixed, or when a
// duration has no clock to measure it.
ClockForm check_durations(const Spec& s);
// The clock step's rules of a spec; throws Refusal on the first broken
// clock rule.
tamsel::ClockRules check_clock(const Spec& s);

}  // namespace spec
}  // namespace tamsel::grelt
