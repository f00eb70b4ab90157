#pragma once
// The stream's per-row clock step: turns one row's clock value and session
// key into the elapsed time handed to the models, with the session, back-step,
// cap and reset rules.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "core/codec/field_options.hpp"
#include "core/made_ranges.hpp"
#include "core/num/saturate.hpp"
#include "core/wire_names.hpp"

namespace tamsel {

// A numeric clock (index 0) or nanoseconds of a temporal clock (index 1);
// saved as {"F64": number} or {"Ns": integer}.
struct ClockValue : std::variant<double, std::int64_t> {
    static constexpr std::string_view codec_name = "ClockValue";
    using variant::variant;

    std::variant<double, std::int64_t>& alternatives() noexcept { return *this; }
    const std::variant<double, std::int64_t>& alternatives() const noexcept { return *this; }
};

template <class V, codec::Self<ClockValue> E>
void variants(V& v, E& e) {
    v(std::in_place_index<0>, wire::names::clock_value[0], e.alternatives());
    v(std::in_place_index<1>, wire::names::clock_value[1], e.alternatives());
}

// The stream's clock bookkeeping, saved with the stream.
struct ClockState {
    static constexpr std::string_view codec_name = "ClockState";
    std::optional<ClockValue> prev_clock;
    std::optional<std::int64_t> prev_session;
    double pending = 0.0;  // elapsed time not yet handed to the models
    bool started = false;

    bool operator==(const ClockState&) const = default;
};

// A session key is a hash held signed; it is saved as the unsigned integer of
// its bits, so every key reads back as itself.
template <class V, codec::Self<ClockState> R>
void fields(V& v, R& r) {
    v("prev_clock", r.prev_clock, codec::made_in(made::finite));
    v("prev_session", r.prev_session, codec::unsigned_bits);
    v("pending", r.pending, codec::made_in(made::unbounded_clock));
    v("started", r.started);
}

// How a change of session key counts.
struct SessionGap {
    double value = 0.0;  // counts as this much elapsed time
};
struct SessionReset {};  // starts the models over
struct SessionUnset {};  // counts its real elapsed time
using SessionGapRule = std::variant<SessionGap, SessionReset, SessionUnset>;

// A spec's clock settings as the clock step reads them.
struct ClockRules {
    SessionGapRule session_gap = SessionUnset{};
    double max_dclock = 0.0;
    double min_backwards_jump = 0.0;
    bool reset_on_back = false;
};

struct ClockStep {
    bool backwards = false;
    double elapsed = 0.0;
    bool late = false;
    double back_by = 0.0;
    double min_backwards_jump = 0.0;
    double dt = 0.0;
    bool reset = false;
    bool applied = false;
    bool session_changed = false;
    bool capped = false;
};

namespace clock {

// Seconds of a nanosecond count: floored whole seconds plus the remainder.
double ns_to_seconds(std::int64_t ns) noexcept;

// Elapsed seconds from `prev` to `next` nanoseconds, exact in 128-bit integers
// before the whole seconds and the remainder are converted separately.
double ns_elapsed(std::int64_t prev, std::int64_t next) noexcept;

// One row's clock step; the only writer of `state`. `apply`: hand the
// accumulated time to the models at this row. `scoring`: never refuse a step back.
ClockStep elapsed(ClockState& state, const ClockRules& rules,
                  const std::optional<ClockValue>& clock, std::optional<std::int64_t> session,
                  bool apply, bool scoring) noexcept;

// The last part of every step: the row's added time joins what is pending,
// and is applied (capped at `cap`) or kept pending for a later row.
inline void commit_time(ClockState& state, ClockStep& step, double added, double cap, bool apply) noexcept {
    state.started = true;
    const double total = added + state.pending;
    if (apply) {
        step.dt = std::fmin(total, cap);
        step.capped = step.capped || total > cap;
        state.pending = 0.0;
        step.applied = true;
    } else {
        step.dt = 0.0;
        state.pending = add_clamped(added, state.pending);
        step.applied = false;
    }
}

// The same step for a row with neither a clock value nor a session key: one
// unit of time after the first row, and nothing to refuse. Cheap enough to
// take per row inline.
inline ClockStep unclocked_step(ClockState& state, const ClockRules& rules, bool apply) noexcept {
    ClockStep step;
    step.min_backwards_jump = rules.min_backwards_jump;
    const double cap = rules.max_dclock;
    step.elapsed = 1.0;
    double added = 0.0;
    if (state.started) {
        added = std::fmin(1.0, cap);
        step.capped = 1.0 > cap;
    }
    state.prev_clock.reset();
    state.prev_session.reset();
    commit_time(state, step, added, cap, apply);
    return step;
}

}  // namespace clock
}  // namespace tamsel
