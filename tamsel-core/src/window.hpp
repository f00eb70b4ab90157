#pragma once
// Time windows over exponentially weighted accumulators. A windowed model
// keeps no rows: it keeps a ring of decayed snapshots of its accumulators,
// and its live statistics are the accumulators minus the oldest retained
// snapshot, decayed to the present. A budget bounds the ring's memory by
// thinning it or by refusing to go on.
//
// A row far larger than the rest stays in the accumulators after it has
// left the window, and every snapshot taken after it holds it too: the
// subtraction would then cancel to rounding and report nothing of the rows
// inside. Such a row starts a second, younger total beside the window
// (`Restart`), which learns the rows after it; once the ring no longer
// reaches back before the younger total began, the model takes it as its
// accumulators, which then never held that row.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/boxed.hpp"
#include "core/base/error.hpp"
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

// What a model learns that a snapshot of S is taken from, as S names it
// (`total_type`); a snapshot that names none has no total to restart.
struct NoTotal {
    static constexpr std::string_view codec_name = "NoTotal";
};
template <class V, codec::Self<NoTotal> R>
void fields(V&, R&) {}

template <class S>
struct TotalOf {
    using type = NoTotal;
};
template <class S>
    requires requires { typename S::total_type; }
struct TotalOf<S> {
    using type = typename S::total_type;
};

// A younger total: the rows since a row that dwarfed the model's own, which
// the window moves to once its oldest snapshot was taken of it.
template <class T>
struct Restart {
    static constexpr std::string_view codec_name = "Restart";
    using total_type = T;
    T total;                  // the rows learned since it began
    std::uint64_t older = 0;  // ring entries, oldest first, taken of the model's own total
};

template <class R>
concept RestartRecord = std::same_as<std::remove_const_t<R>, Restart<typename std::remove_const_t<R>::total_type>>;

template <class V, RestartRecord R>
void fields(V& v, R& r) {
    // A co-moment accumulator's holder declares what its co-moments hold.
    if constexpr (std::is_same_v<typename std::remove_const_t<R>::total_type, EwCov>)
        v("total", r.total, codec::made_in(made::comoments_of_rows));
    else
        v("total", r.total);
    v("older", r.older, codec::count);
}

template <class S>
struct Windowed {
    static constexpr std::string_view codec_name = "Windowed";
    using snapshot_type = S;
    using total_type = typename TotalOf<S>::type;
    double clock = 0.0;  // sum of the elapsed times handed to the model
    Snapshots<S> snaps;
    Boxed<Restart<total_type>> restart;  // only after a row that dwarfed the total
};

// The younger total is written only while the window holds one, so a window
// that never met such a row saves as it always did.
template <class V, class R>
void window_fields(V& v, R& r) {
    v("clock", r.clock, codec::made_in([&r](double clock, const Seen& seen) {
          return made::window_clock(clock, r.snaps.ring, seen);
      }));
    v("snaps", r.snaps);
    v("restart", r.restart, codec::defaulted, codec::omit_none);
}

template <class V, SelfOf<Windowed> R>
void fields(V& v, R& r) {
    window_fields(v, r);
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
        const std::size_t older = w.restart ? static_cast<std::size_t>(w.restart->older) : 0;
        std::size_t kept = 0, kept_older = 0;
        for (std::size_t i = 0; i < n; ++i)
            if ((n - i) % 2 == 1) {
                if (kept != i) ring[kept] = std::move(ring[i]);
                ++kept;
                if (i < older) ++kept_older;
            }
        ring.truncate(kept);
        if (w.restart) w.restart->older = kept_older;
        w.snaps.every = thinned_spacing(w.snaps.every);
        acct.held_bytes = ring_bytes(w, bytes);
    }
}

// Once no snapshot of the model's own total is left in the ring, the model
// takes the younger total as its own: `adopt(T&&)`.
template <class S, class Adopt>
void settle(Windowed<S>& w, Adopt&& adopt) {
    if (w.restart && w.restart->older == 0) {
        adopt(std::move(w.restart->total));
        w.restart.reset();
    }
}

// Whether a younger total read back stands where one can: at least one
// snapshot of the model's own total is left before it (else the model would
// have taken it), and no more than the ring holds.
template <class S>
bool restart_fits(const Windowed<S>& w) {
    return !w.restart || (w.restart->older >= 1 && w.restart->older <= w.snaps.ring.size());
}

// Where a window's caller keeps no total to move to: a window that holds
// none never moves, and one that does cannot be stepped so.
struct NoAdopt {
    template <class T>
    void operator()(T&&) const {
        throw Internal("a window that holds a younger total was stepped with no model to take it");
    }
};

// The budget arm after a build or a restore: recount, clear any refusal,
// take the budget and apply it at once.
template <class S, class Bytes, class Adopt = NoAdopt>
void enforce_budget(Windowed<S>& w, WindowAccount& acct, const WindowBudget& budget, Bytes&& bytes,
                    Adopt&& adopt = {}) {
    acct.held_bytes = ring_bytes(w, bytes);
    acct.refused.reset();
    acct.budget = budget;
    apply_budget(w, acct, bytes);
    settle(w, adopt);
}

// The per-row step, before the row is learned: `build(S& out)` overwrites
// `out` (which may hold an expired snapshot's storage) with the model's state
// before the row, scaled by the row's decay factor: of the younger total
// while the window holds one. `adopt` as settle's.
template <class S, class Build, class Bytes, class Adopt = NoAdopt>
void advance(Windowed<S>& w, WindowAccount& acct, double dt, Build&& build, Bytes&& bytes, Adopt&& adopt = {}) {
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
        if (w.restart && w.restart->older > 0) --w.restart->older;
    }
    settle(w, adopt);
}

// The share of the magnitudes a subtraction takes away at which what is
// left is rounding: 2^-46.
inline constexpr double kRoundingShare = 0x1p-46;

// How many times a row's square must pass what a total holds of it (a
// variance, a mean square) to dwarf it: the subtraction of a snapshot then
// loses 30 of a double's 53 bits to the row once it has left the window.
inline constexpr double kDwarfs = 0x1p30;

// Whether a row's square dwarfs the mean square a total holds; never where
// the total holds none.
inline bool dwarfs(double square, double held) noexcept { return held > 0 && square > kDwarfs * held; }

// Whether the row x dwarfs the accumulator: for some column, its squared
// deviation from the mean (its high part: what the low part adds is far
// below what dwarfs) dwarfs the variance. Every row of a windowed model
// asks, so the columns are read in one pass without a branch.
inline bool dwarfed(const EwCov& acc, std::span<const double> x) noexcept {
    const std::size_t k = acc.k;
    if (x.size() < k || acc.m.size() != k || acc.c.size() != k * k) return false;
    const double* m = acc.m.data();
    const double* c = acc.c.data();
    bool hit = false;
    for (std::size_t j = 0; j < k; ++j) {
        const double d = x[j] - m[j];
        const double v = c[j * (k + 1)];
        hit |= (d * d > kDwarfs * v) & (v > 0);
    }
    return hit;
}

// After a row that dwarfed the total the window's snapshots are taken from:
// a younger total, `empty(T&)` made empty, learns the rows from the next
// one on, and the snapshots from then on are taken of it, when they fall
// due. A younger total that held the row starts anew, and the snapshots
// taken of it are let go. A refused window takes no snapshot, and starts
// none.
template <class S, class Bytes, class Empty>
void restart(Windowed<S>& w, WindowAccount& acct, Bytes&& bytes, Empty&& empty) {
    auto& ring = w.snaps.ring;
    if (acct.refused || ring.empty()) return;
    if (w.restart) {
        const auto older = static_cast<std::size_t>(w.restart->older);
        for (std::size_t i = older; i < ring.size(); ++i) {
            const std::uint64_t gone = bytes(ring[i].second);
            acct.held_bytes = acct.held_bytes > gone ? acct.held_bytes - gone : 0;
        }
        ring.truncate(older);
    } else {
        w.restart.emplace();
        w.restart->older = ring.size();
    }
    empty(w.restart->total);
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
// `lost`, when given, is set where a column's rows differ but the
// subtraction left their spread at rounding level.
bool subtract_snapshot_into(const EwCov& acc, const Moments& snap, double f, EwCov& out, bool* lost = nullptr);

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
