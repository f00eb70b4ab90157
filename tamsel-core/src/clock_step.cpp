/*
 * Turns a row's clock value and session key into elapsed seconds, then decides how much of that
 * counts. The raw difference from the previous row passes through either the session-change rule
 * or the ordinary forward/backward rule, giving an added time and flags. commit_time then merges
 * the added time with what is pending. Each call reads the previous row from the state and
 * overwrites it, so rows must arrive in stream order.
 */
#include "core/clock_step.hpp"

#include <cmath>

namespace tamsel::clock {
namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;

// Whole seconds rounded towards minus infinity, remainder in [0, 1e9) ns.
double split_seconds(__int128 ns) noexcept {
    __int128 s = ns / kNsPerSecond;
    __int128 r = ns % kNsPerSecond;
    // Division truncates towards zero, so -1 ns gives s = 0, r = -1; this turns it into s = -1, r
    // = 999999999.
    if (r < 0) {
        s -= 1;
        r += kNsPerSecond;
    }
    return static_cast<double>(s) + static_cast<double>(r) / 1e9;
}

double seconds_of(const ClockValue& v) noexcept {
    if (const auto* ns = std::get_if<std::int64_t>(&v)) return ns_to_seconds(*ns);
    return std::get<double>(v);
}

}  // namespace

double ns_to_seconds(std::int64_t ns) noexcept { return split_seconds(ns); }

double ns_elapsed(std::int64_t prev, std::int64_t next) noexcept {
    // Widened before subtracting, since the difference of two 64-bit counts can overflow 64 bits.
    return split_seconds(static_cast<__int128>(next) - static_cast<__int128>(prev));
}

ClockStep elapsed(ClockState& state, const ClockRules& rules,
                  const std::optional<ClockValue>& clock, std::optional<std::int64_t> session,
                  bool apply, bool scoring) noexcept {
    ClockStep step;
    step.min_backwards_jump = rules.min_backwards_jump;
    const double cap = rules.max_dclock;

    // 1. Raw elapsed time.
    bool has_elapsed = false;
    double e = 0.0;
    if (!clock) {
        e = 1.0;
        // A row without a clock counts one unit, except the first, which has nothing before it.
        has_elapsed = state.started;
    } else if (state.prev_clock) {
        has_elapsed = true;
        const auto* prev_ns = std::get_if<std::int64_t>(&*state.prev_clock);
        const auto* next_ns = std::get_if<std::int64_t>(&*clock);
        e = prev_ns && next_ns ? ns_elapsed(*prev_ns, *next_ns)
                               : seconds_of(*clock) - seconds_of(*state.prev_clock);
    }
    step.elapsed = e;

    // 2. Session change; 3. ordinary step.
    double added = 0.0;
    if (session && state.prev_session) step.session_changed = *session != *state.prev_session;
    if (has_elapsed) {
        if (step.session_changed) {
            if (const auto* gap = std::get_if<SessionGap>(&rules.session_gap)) {
                added = std::fmin(std::fmax(gap->value, 0.0), cap);
                step.capped = gap->value > cap;
            } else if (std::holds_alternative<SessionReset>(rules.session_gap)) {
                state.pending = 0.0;
                step.reset = true;
            } else {
                // A negative or NaN difference adds nothing here, as fmax picks 0.
                added = std::fmin(std::fmax(e, 0.0), cap);
                step.capped = e > cap;
            }
        } else if (!(e < 0.0)) {
            added = std::fmin(e, cap);  // a NaN step gives the cap
            step.capped = e > cap;
        } else if (scoring) {
            // The scoring pass never refuses: the step back adds nothing.
        } else if (!rules.reset_on_back) {
            step.backwards = true;
        } else if (-e <= rules.min_backwards_jump) {
            step.backwards = true;
            step.late = true;
            step.back_by = -e;
        } else {
            state.pending = 0.0;
            step.reset = true;
        }
    }

    // 4. Commit, a refused step included.
    state.prev_clock = clock;
    state.prev_session = session;
    commit_time(state, step, added, cap, apply);
    return step;
}

}  // namespace tamsel::clock
