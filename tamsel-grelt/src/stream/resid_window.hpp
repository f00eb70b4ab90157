#pragma once
// The residual window of one model instance. The stream keeps each slot's
// residual mean square as a decayed running sum over every row; when the
// model learns over a time window, the spread it reports must cover that
// window too. The residual window keeps snapshots of those sums spaced
// through the window, so the spread inside it is the current sums minus the
// oldest snapshot still in it. It shares the snapshot ring, its spacing and
// its memory budget with the models' time windows.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/codec/field_options.hpp"
#include "core/window.hpp"
#include "grelt/spec/spec.hpp"

namespace tamsel::grelt {

struct SpreadTotal;

// Every slot's residual sums at one snapshot.
struct Spread {
    static constexpr std::string_view codec_name = "Spread";
    using total_type = SpreadTotal;  // what a snapshot is taken of
    std::vector<double> w;    // resid_w, decayed by the snapshot row's factor
    std::vector<double> var;  // resid_var
    bool operator==(const Spread&) const = default;
};

template <class V, codec::Self<Spread> R>
void fields(V& v, R& r) {
    using codec::made_in;
    v("w", r.w, made_in(made::weight_of_rows));
    v("var", r.var, made_in(made::squares));
}

// What a snapshot holds on the heap, as the window's budget counts it: 8
// bytes per value.
std::uint64_t snapshot_bytes(const Spread& s) noexcept;

// Every slot's residual sums, as the stream's trackers keep them: what the
// window's younger total holds after a residual that dwarfed them.
struct SpreadTotal {
    static constexpr std::string_view codec_name = "SpreadTotal";
    std::vector<double> w;    // resid_w
    std::vector<double> var;  // resid_var
};

template <class V, codec::Self<SpreadTotal> R>
void fields(V& v, R& r) {
    using codec::made_in;
    v("w", r.w, made_in(made::weight_of_rows));
    v("var", r.var, made_in(made::squares));
}

// `clock` and `snaps` are saved; `refused`, `budget` and `held_bytes` are
// rebuilt on restore.
struct ResidWindow : Windowed<Spread> {
    static constexpr std::string_view codec_name = "ResidWindow";
    WindowAccount account;  // the budget's bookkeeping; never saved

    // A fresh window when the spec's model is ew_ridge or lasso with a
    // `window` and some output needs the residual spread (sigma, resid_z,
    // drift, averaged or selected predictions, conformal intervals); none
    // otherwise. Throws Refusal as `make` does.
    static std::optional<ResidWindow> for_spec(const Spec& spec);

    // An empty window of `length` clock units taking a snapshot every
    // `every` rows, within `budget` (none: unlimited). Throws Refusal
    // "window must be > 0 (got {})" or "window_every must be >= 1".
    static ResidWindow make(std::uint64_t every, std::optional<WindowBudget> budget, double length);

    // One learned row, before the residual sums take it in: `w` and `var`
    // are the sums before the row, `dt` the row's elapsed clock units and
    // `decay` its decay factor. Allocates nothing once the ring has reached
    // its steady length. Where the window moves to its younger total, the
    // sums take its values.
    void push(std::span<double> w, std::span<double> var, double dt, double decay);

    // After the sums took the row in: a younger total begun where a residual
    // dwarfed the sums the newest snapshots are taken of (`dwarfs`), shaped
    // as `var`.
    void restart_after(bool dwarfs, std::span<const double> var);

    // After a restore: recounts the held bytes, clears any refusal, takes
    // the spec's budget and applies it.
    void rearm(std::optional<WindowBudget> budget);
    // The same for a window whose sums are `w` and `var`, which take the
    // younger total's values where a thinning leaves the window only it.
    void rearm(std::optional<WindowBudget> budget, std::span<double> w, std::span<double> var);

    // True when every snapshot holds `slots` weights and `slots` variances,
    // the shape the spread of an instance with that many slots reads, and a
    // younger total stands where one can with as many.
    bool fits(std::size_t slots) const;
};

template <class V, codec::Self<ResidWindow> R>
void fields(V& v, R& r) {
    window_fields(v, r);
}

}  // namespace tamsel::grelt
