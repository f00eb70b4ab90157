#pragma once
// Time windows over exponentially weighted accumulators. A windowed model
// keeps no rows: it keeps a ring of decayed snapshots of its accumulators,
// and its live statistics are the accumulators minus the oldest retained
// snapshot, decayed to the present. A budget bounds the ring's memory by
// thinning it or by refusing to go on.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/codec/field_options.hpp"
#include "core/decay.hpp"
#include "core/ewcov.hpp"
#include "core/made_ranges.hpp"
#include "core/moments.hpp"
#include "core/num/ring.hpp"
#include "core/num/saturate.hpp"
#include "core/window_budget.hpp"

namespace tamsel {

template <class S>
struct Snapshots {
    static constexpr std::string_view codec_name = "Snapshots";
    using snapshot_type = S;
    double window = 0.0;  // length in clock units
    std::uint64_t every = 1;  // rows between snapshots
    std::uint64_t since = std::numeric_limits<std::uint64_t>::max();  // rows since the last one
    Ring<std::pair<double, S>> ring;  // [window clock, snapshot], oldest first
};

// R is Snapshots<S> or Windowed<S>, const or not, for any snapshot S.
template <class R, template <class> class W>
concept SelfOf = std::same_as<std::remove_const_t<R>, W<typename std::remove_const_t<R>::snapshot_type>>;

// The held-byte estimate of a snapshot, as its type declares it: a
// `snapshot_bytes(const S&)` beside S, found by argument-dependent lookup.
struct SnapshotBytes {
    template <class S>
    std::uint64_t operator()(const S& s) const {
        return snapshot_bytes(s);
    }
};

namespace window {
inline constexpr double kMib = 1024.0 * 1024.0;
// The bytes a budget lets a window's ring hold.
double limit_bytes(const WindowBudget& b) noexcept;

// The snapshot spacing after a thinning budget halves the ring: doubled,
// saturating at the largest count.
inline std::uint64_t thinned_spacing(std::uint64_t every) noexcept {
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    return every >= (std::uint64_t{1} << 63) ? top : 2 * every;
}
// How many thinnings take spacing `built` to `read` (one or more), or none.
std::optional<std::uint64_t> thinnings(std::uint64_t read, std::uint64_t built) noexcept;
// Whether `rows` pushed rows can have thinned a window `times` times under a
// budget that holds `holds` snapshots of the largest size its ring holds. A
// thinning halves a ring that holds more snapshots than the budget does, so
// the first needs more than `holds` rows, and each drops at least half of
// `holds` + 1 snapshots, of which no more than rows - 1 were ever pushed and
// let go.
bool thinnings_reachable(std::uint64_t times, double holds, std::uint64_t rows) noexcept;

// The bytes the largest snapshot of `w`'s ring holds, as its type counts
// them; none for an empty ring.
template <class S>
std::optional<std::uint64_t> largest_snapshot(const Snapshots<S>& w) {
    if (w.ring.empty()) return std::nullopt;
    std::uint64_t largest = 0;
    for (const auto& [t, s] : w.ring) largest = std::max(largest, SnapshotBytes{}(s));
    return largest;
}
}  // namespace window

// The length and the spacing are the spec's; a thinning budget doubles the
// spacing, so under one a spacing read back may be one of those doublings,
// as many as the rows its stream has seen could have made.
template <class V, SelfOf<Snapshots> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("window", r.window, spec_option("window"));
    v("every", r.every, count, spec_option("window_every"),
      setting_rule([&r](std::uint64_t read, std::uint64_t built, const Seen& seen) {
          return made::thinning_reaches(read, built, window::largest_snapshot(r), seen);
      }));
    v("since", r.since, count);
    using Entry = std::pair<double, typename std::remove_const_t<R>::snapshot_type>;
    v("ring", r.ring, made_in([](const Entry& e) { return made::unbounded_clock(e.first); }));
}

template <class S>
struct Windowed {
    static constexpr std::string_view codec_name = "Windowed";
    using snapshot_type = S;
    double clock = 0.0;  // sum of the elapsed times handed to the model
    Snapshots<S> snaps;
};

template <class V, SelfOf<Windowed> R>
void fields(V& v, R& r) {
    v("clock", r.clock, codec::made_in([&r](double clock, const Seen& seen) {
          return made::window_clock(clock, r.snaps.ring, seen);
      }));
    v("snaps", r.snaps);
}

// A window's memory bookkeeping, never saved: the owner keeps it beside the
// window, and window::enforce_budget sets it again after a build or restore.
struct WindowAccount {
    std::optional<std::uint64_t> refused;  // held bytes when a refuse budget was exceeded
    std::optional<WindowBudget> budget;
    std::uint64_t held_bytes = 0;
};

// The account a model without a window reads: nothing held, nothing refused.
inline const WindowAccount kNoWindowAccount{};

namespace window {

inline constexpr WindowBudget kDefaultBudget = WindowRefuse{256.0};

inline std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) noexcept {
    const std::uint64_t s = a + b;
    return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}

template <class S>
Windowed<S> make(double window, std::uint64_t every) {
    Windowed<S> w;
    w.snaps.window = window;
    w.snaps.every = every;
    return w;
}

// The held-byte estimate of the whole ring; `bytes` is the snapshot's estimate.
template <class S, class Bytes>
std::uint64_t ring_bytes(const Windowed<S>& w, Bytes&& bytes) {
    std::uint64_t total = 0;
    for (const auto& [t, s] : w.snaps.ring) total = add_saturating(total, bytes(s));
    return total;
}

// The budget rule: a refuse budget records an excess, a thin budget halves
// the ring (keeping the newest and every second one before it) and doubles
// `every` until the estimate fits or one snapshot is left.
template <class S, class Bytes>
void apply_budget(Windowed<S>& w, WindowAccount& acct, Bytes&& bytes) {
    if (!acct.budget) return;
    const double limit = limit_bytes(*acct.budget);
    if (std::holds_alternative<WindowRefuse>(*acct.budget)) {
        if (limit < static_cast<double>(acct.held_bytes)) acct.refused = acct.held_bytes;
        return;
    }
    auto& ring = w.snaps.ring;
    while (limit < static_cast<double>(acct.held_bytes) && ring.size() > 1) {
        const std::size_t n = ring.size();
        std::size_t kept = 0;
        for (std::size_t i = 0; i < n; ++i)
            if ((n - i) % 2 == 1) {
                if (kept != i) ring[kept] = std::move(ring[i]);
                ++kept;
            }
        ring.truncate(kept);
        w.snaps.every = thinned_spacing(w.snaps.every);
        acct.held_bytes = ring_bytes(w, bytes);
    }
}

// The budget arm after a build or a restore: recount, clear any refusal,
// take the budget and apply it at once.
template <class S, class Bytes>
void enforce_budget(Windowed<S>& w, WindowAccount& acct, const WindowBudget& budget, Bytes&& bytes) {
    acct.held_bytes = ring_bytes(w, bytes);
    acct.refused.reset();
    acct.budget = budget;
    apply_budget(w, acct, bytes);
}

// The per-row step, before the row is learned: `build(S& out)` overwrites
// `out` (which may hold an expired snapshot's storage) with the model's state
// before the row, scaled by the row's decay factor.
template <class S, class Build, class Bytes>
void advance(Windowed<S>& w, WindowAccount& acct, double dt, Build&& build, Bytes&& bytes) {
    auto& sn = w.snaps;
    auto& ring = sn.ring;
    // Held at the largest double, as the clock of a long enough run of
    // huge steps would pass it: the window keeps taking rows.
    const double next = add_clamped(w.clock, dt);
    if (sn.since != std::numeric_limits<std::uint64_t>::max()) ++sn.since;
    if (!acct.refused &&
        (ring.empty() || sn.since >= sn.every || ring.back().first < next - sn.window)) {
        sn.since = 0;
        auto& slot = ring.push_slot();
        build(slot.second);
        const std::uint64_t total = add_saturating(acct.held_bytes, bytes(slot.second));
        if (acct.budget && std::holds_alternative<WindowRefuse>(*acct.budget) &&
            limit_bytes(*acct.budget) < static_cast<double>(total)) {
            acct.refused = total;
            ring.pop_back();
        } else {
            slot.first = next;
            acct.held_bytes = total;
            apply_budget(w, acct, bytes);
        }
    }
    w.clock = next;
    while (ring.size() > 1 && ring.front().first < w.clock - sn.window) {
        const std::uint64_t gone = bytes(ring.front().second);
        acct.held_bytes = acct.held_bytes > gone ? acct.held_bytes - gone : 0;
        ring.pop_front();
    }
}

// Decay from the oldest snapshot's time to the window clock; absent when the
// ring is empty.
template <class S>
std::optional<double> live_factor(const Windowed<S>& w, const Decay& decay) {
    if (w.snaps.ring.empty()) return std::nullopt;
    return decay_factor(decay, w.clock - w.snaps.ring.front().first);
}

// The accumulator minus the snapshot decayed by F; absent when the weight
// left is not finite or not above 1e-12 of the accumulator's (or when the
// snapshot does not match the accumulator's shape).
std::optional<EwCov> subtract_snapshot(const EwCov& acc, const Moments& snap, double f);
// The same into `out`, reusing its storage; false when there is no result.
bool subtract_snapshot_into(const EwCov& acc, const Moments& snap, double f, EwCov& out);

// A copy of the block holding nothing: zero means and co-moments, weight 0,
// q_sum 0 when tracked; its configuration stays.
EwCov emptied(const EwCov& block);
void emptied_into(const EwCov& block, EwCov& out);

// The chunk's refusal when a window went past its refuse budget: `group` is
// the group's key text (absent for the null group), `refuse_mib` the spec's
// refusal size and `every` the window's current snapshot spacing.
std::string budget_message(std::string_view spec, const std::optional<std::string>& group,
                           std::uint64_t held_bytes, double refuse_mib, std::uint64_t every);

}  // namespace window
}  // namespace tamsel
