#pragma once
// A spec's settings in clock units and its clock rules: numbers or durations
// (never both), the clock-step cap, the session gap and backward jumps.
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "grelt/spec.hpp"

namespace tamsel::grelt {

// One setting measured in clock units, with its value as given.
struct ClockSetting {
    const char* name;
    Span value;
};

// The unit form of a spec's clock-unit settings.
struct ClockForm {
    enum class Kind : std::uint8_t { unset, numbers, durations };
    Kind kind = Kind::unset;
    const char* setting = nullptr;  // the first setting of that form
};

namespace spec {

// Every clock-unit setting the spec gives, in a fixed order.
std::vector<ClockSetting> duration_settings(const Spec& s);
// Numbers or durations; throws Refusal when they are mixed, or when a
// duration has no clock to measure it.
ClockForm check_durations(const Spec& s);
// The clock step's rules of a spec; throws Refusal on the first broken
// clock rule.
tamsel::ClockRules check_clock(const Spec& s);

}  // namespace spec
}  // namespace tamsel::grelt
