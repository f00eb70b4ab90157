/*
 * Gathers a spec's clock-measured settings, decides whether they are durations or plain numbers,
 * and turns the clock options into the rules for a stream's clock. duration_settings lists name
 * and value pairs, the spec's own first and the model kind's after them. check_durations reads
 * that list to find a mix of the two forms. check_clock does not use the list and reads the spec's
 * fields directly. Both checks refuse at the first broken rule, under the spec's name.
 */
#include "grelt/spec_clock.hpp"

#include <cmath>
#include <limits>

#include "grelt/spec_derive.hpp"
#include "grelt/spec_message.hpp"

namespace tamsel::grelt::spec {

namespace {

void add(std::vector<ClockSetting>& out, const char* name, const std::optional<Span>& v) {
    if (v) out.push_back({name, *v});
}

// Gives one entry per span, all under the same name, so a halflife list of "10m" and 5 yields a
// duration and a number both called halflife.
void add(std::vector<ClockSetting>& out, const char* name, const std::optional<ClockSpan>& v) {
    if (!v) return;
    if (const auto* one = std::get_if<Span>(&v->value))
        out.push_back({name, *one});
    else
        for (const Span& sp : std::get<std::vector<Span>>(v->value)) out.push_back({name, sp});
}

// A kind without a branch adds nothing. A clock setting new to a kind must be added here, or
// check_durations cannot see it.
void add_kind_settings(std::vector<ClockSetting>& out, const ModelKind& m) {
    std::visit(
        [&](const auto& o) {
            using O = std::decay_t<decltype(o)>;
            using M = ModelKind;
            if constexpr (std::is_same_v<O, M::EwRidge>) {
                add(out, "long_halflife", o.long_halflife);
                add(out, "solve_every", o.solve_every);
                add(out, "window", o.window);
            } else if constexpr (std::is_same_v<O, M::Lasso>) {
                add(out, "select_halflife", o.select_halflife);
                add(out, "solve_every", o.solve_every);
                add(out, "window", o.window);
            } else if constexpr (std::is_same_v<O, M::Kalman>) {
                // The explicit optional picks the overload that unpacks a list of spans.
                add(out, "coef_halflife", std::optional<ClockSpan>(o.coef_halflife));
                add(out, "revert_halflife", o.revert_halflife);
            } else if constexpr (std::is_same_v<O, M::Huber> || std::is_same_v<O, M::Quantile>) {
                add(out, "solve_every", o.solve_every);
            } else if constexpr (std::is_same_v<O, M::EwCov> || std::is_same_v<O, M::EwClass> ||
                                 std::is_same_v<O, M::Marginal>) {
                add(out, "window", o.window);
            } else if constexpr (std::is_same_v<O, M::Holt>) {
                add(out, "level_halflife", o.level_halflife);
                add(out, "trend_halflife", o.trend_halflife);
            }
        },
        m.options);
}

}  // namespace

// The order decides which name an error gives, since check_durations takes the first match: with
// halflife and label_delay both durations, halflife is named.
std::vector<ClockSetting> duration_settings(const Spec& s) {
    std::vector<ClockSetting> out;
    add(out, "halflife", s.halflife);
    add(out, "max_dclock", s.max_dclock);
    add(out, "min_backwards_jump", s.min_backwards_jump);
    // A reset has no length, so it counts neither as a duration nor as a number.
    if (s.session_gap && !s.session_gap->is_reset()) add(out, "session_gap", s.session_gap->gap);
    add(out, "label_delay", s.label_delay);
    add_kind_settings(out, s.model);
    return out;
}

// d becomes the first setting given as a duration, p the first plain number whose meaning depends
// on the unit; having both is refused. A halflife of "10m" with a max_dclock of 600 gives d =
// halflife and p = max_dclock.
ClockForm check_durations(const Spec& s) {
    const auto settings = duration_settings(s);
    const char* d = nullptr;
    for (const ClockSetting& c : settings)
        if (c.value.is_duration()) {
            d = c.name;
            break;
        }
    const char* p = nullptr;
    // A lam of 1 stays 1 over a step of any length, so it may stand beside durations, while 0.99
    // may not. The negated comparison makes a NaN count as a number.
    if (s.lam && !(*s.lam == 1.0)) {
        p = "lam";
    } else if (s.model.is<ModelKind::Kalman>() && s.model.as<ModelKind::Kalman>().q) {
        // One non-zero entry ties q to the unit; a variance of zero is zero per unit of any size.
        for (double v : *s.model.as<ModelKind::Kalman>().q)
            if (!(v == 0.0)) p = "q";
    }
    if (!p) {
        for (const ClockSetting& c : settings) {
            if (c.value.is_duration()) continue;
            const double v = c.value.as_f64();
            // Zero and infinity mean the same in every unit, so an infinite halflife goes with a
            // max_dclock of "10m".
            if (std::isfinite(v) && v != 0.0) {
                p = c.name;
                break;
            }
        }
    }
    const std::string_view name = s.name;
    if (d && p) {
        // Views make == compare characters; on the raw pointers it would compare addresses.
        const std::string_view ps = p, ds = d;
        if (ps == "q")
            refuse(name,
                   "{} is a duration, and q is a variance per clock unit, which has no duration "
                   "form; leave q out and give coef_halflife as a duration, which derives it",
                   d);
        if (ps == "lam")
            refuse(name,
                   "{} is a duration, and lam is a decay per clock unit, which has no duration "
                   "form; give halflife as a duration instead",
                   d);
        if (ps == ds)
            refuse(name,
                   "{} mixes durations and plain numbers, and a number says nothing about its "
                   "unit; give every value the same way -- durations for a Datetime, Date or "
                   "Duration clock, numbers for a numeric one",
                   d);
        refuse(name,
               "{} is a duration but {} is a plain number, and a number says nothing about its "
               "unit; give every clock parameter the same way -- durations for a Datetime, Date "
               "or Duration clock, numbers for a numeric one",
               d, p);
    }
    if (d) {
        if (!s.clock)
            refuse(name,
                   "{} is a duration, which needs a clock column to measure it; with no clock a "
                   "row is one unit, so give it as a number of rows",
                   d);
        return {ClockForm::Kind::durations, d};
    }
    if (p) return {ClockForm::Kind::numbers, p};
    // Whatever is set here fits any unit, so neither form is chosen.
    return {};
}

// Spans are read through as_f64, so a cap of "10m" is stored as 600, just as a plain 600 is.
tamsel::ClockRules check_clock(const Spec& s) {
    const std::string_view name = s.name;
    tamsel::ClockRules rules;
    rules.reset_on_back = s.on_clock_reset == OnClockReset::reset_state;
    if (s.clock && !s.max_dclock) refuse(name, "max_dclock is required when clock is given");
    // Stands when no cap is given, which the check above allows only without a clock.
    rules.max_dclock = std::numeric_limits<double>::infinity();
    if (s.max_dclock) {
        const double m = s.max_dclock->as_f64();
        // Zero and infinity are tested first to get their own messages; the negated test after
        // them catches negatives and NaN.
        if (m == 0.0)
            refuse(name,
                   "max_dclock must be > 0; a cap of 0 froze the clock. For no decay set "
                   "halflife = \"inf\", or leave out the clock to count rows");
        if (m == std::numeric_limits<double>::infinity())
            refuse(name,
                   "max_dclock must be finite; it is the longest step a model decays across, and "
                   "a longer gap is a break. Give a cap longer than any gap the stream should "
                   "decay across in full");
        if (!(m > 0.0)) refuse(name, "max_dclock must be a finite number > 0");
        rules.max_dclock = m;
    }
    if (!s.session_gap) {
        // A session that closes the group needs no gap, and rules.session_gap then keeps its
        // default.
        if (s.session && !closes_by_session(s))
            refuse(name,
                   "session_gap is required when session is given (or group_close = \"session\", "
                   "which closes the group at the change instead)");
    } else if (s.session_gap->is_reset()) {
        rules.session_gap = SessionReset{};
    } else {
        const double g = s.session_gap->gap->as_f64();
        if (g == std::numeric_limits<double>::infinity())
            refuse(name,
                   "session_gap must be finite; to start over at a session change set "
                   "session_gap = \"reset\"");
        // Zero is accepted here, unlike for max_dclock, and the negation refuses NaN too.
        if (!(g >= 0.0)) refuse(name, "session_gap must be >= 0 or \"reset\"");
        rules.session_gap = tamsel::SessionGap{g};
    }
    // With a clock, this test and the next make the jump required in one mode and refused in the
    // other. Without a clock neither applies, but a given value still has to pass the range test
    // below.
    if (s.clock && s.on_clock_reset == OnClockReset::reset_state && !s.min_backwards_jump)
        refuse(name,
               "min_backwards_jump is required with on_clock_reset = \"reset_state\": a step back "
               "no larger than it is a late row and is refused, a larger one starts the model "
               "over (0 starts over at every step back)");
    if (s.clock && s.on_clock_reset == OnClockReset::error && s.min_backwards_jump)
        refuse(name,
               "min_backwards_jump applies only under on_clock_reset = \"reset_state\"; under "
               "\"error\", the default, every step back is refused");
    if (s.min_backwards_jump) {
        const double j = s.min_backwards_jump->as_f64();
        if (!(std::isfinite(j) && j >= 0.0))
            refuse(name,
                   "min_backwards_jump must be finite and >= 0 (0 starts over at every step "
                   "back)");
        rules.min_backwards_jump = j;
    }
    return rules;
}

}  // namespace tamsel::grelt::spec
