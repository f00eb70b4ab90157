#pragma once
// A spec's settings in clock units and its clock rules: numbers or durations
// (never both), the clock-step cap, the session gap and backward jumps.
#include <string>
#include <string_view>
#include <vector>

#include "grelt/spec.hpp"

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

enum class SessionRuleKind : std::uint8_t { off, gap, reset };

struct SessionRule {
    SessionRuleKind kind = SessionRuleKind::off;
    double gap = 0.0;  // clock units, for `gap`
};

// What the bank keeps of a spec's clock rules.
struct ClockRules {
    SessionRule session;
    double max_dclock = 0.0;          // +inf when the spec gives none
    double min_backwards_jump = 0.0;  // 0 when the spec gives none
    OnClockReset on_clock_reset = OnClockReset::error;
};

namespace spec {

// The spec's own clock-unit settings, then each kind's, in declaration order.
const std::vector<ClockUnitFields>& clock_unit_fields();
// Every clock-unit setting the spec gives: the spec's own, then its
// model's, in declaration order; each element of a list on its own.
std::vector<ClockSetting> duration_settings(const Spec& s);
// Numbers or durations; throws Refusal when they are mixed, or when a
// duration has no clock to measure it.
ClockForm check_durations(const Spec& s);
// Throws Refusal on the first broken clock rule.
ClockRules check_clock(const Spec& s);

}  // namespace spec
}  // namespace tamsel::grelt
