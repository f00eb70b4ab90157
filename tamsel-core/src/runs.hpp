#pragma once
// Run tracker: per element, the value of its current run of equal values and
// the row count at which that run began. A windowed owner uses it to pin a
// column that held one value over the whole window to exact moments instead
// of the rounding residue of incremental updates.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/boxed.hpp"
#include "core/codec/field_options.hpp"
#include "core/made_ranges.hpp"

namespace tamsel {

// Most owners keep no window and so track no runs: the lists are boxed, and
// an owner without them pays 16 bytes rather than 56.
struct Runs {
    struct Lists {
        std::vector<double> x;             // value of each element's current run
        std::vector<std::uint64_t> start;  // row count that began the run; kNoRun: none yet
        bool operator==(const Lists&) const = default;
    };
    Boxed<Lists> held;  // none: both lists empty
    bool off = false;   // tracking switched off

    const std::vector<double>& x() const noexcept { return held ? held->x : kNone.x; }
    const std::vector<std::uint64_t>& start() const noexcept { return held ? held->start : kNone.start; }
    // The same, to write elements in place.
    std::span<double> x_mut() noexcept { return held ? std::span<double>(held->x) : std::span<double>(); }
    std::span<std::uint64_t> start_mut() noexcept {
        return held ? std::span<std::uint64_t>(held->start) : std::span<std::uint64_t>();
    }
    // Both lists emptied; tracking stays as it was.
    void clear() noexcept { held = std::nullopt; }
    bool operator==(const Runs&) const = default;

private:
    static inline const Lists kNone{};
};

// How a tracker is saved and read: its two lists and the switch, as one record.
struct RunsRecord {
    static constexpr std::string_view codec_name = "Runs";
    std::vector<double> x;
    std::vector<std::uint64_t> start;
    bool off = false;
};

template <class V, codec::Self<RunsRecord> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("x", r.x, defaulted, made_in(made::usable));
    v("start", r.start, defaulted);
    v("off", r.off, defaulted, derived_from("window"));
}

RunsRecord codec_as(const Runs& r);
void codec_from(RunsRecord&& saved, Runs& r);

namespace runs {

inline constexpr std::uint64_t kNoRun = std::numeric_limits<std::uint64_t>::max();

// n zero values, no run begun, tracking on.
Runs fresh(std::size_t n);

// Whole-row form: row r of the owner carried x. A tracker of another length
// starts afresh; a value that differs from its run's (NaN always differs)
// begins a new run at r.
void observe(Runs& r, std::span<const double> x, std::uint64_t row);

// Whether element i of an n-element series has held one value since count
// `first`: its run began then or before. A tracker of another length tells
// nothing.
bool covers(const Runs& r, std::size_t n, std::size_t i, std::uint64_t first) noexcept;

// One element: element i of an n-element series took value v at count c.
// Returns v. An index outside the series is a programming fault.
double push(Runs& r, std::size_t n, std::size_t i, std::uint64_t c, double v);

// Empties both lists and sets off, for good.
void switch_off(Runs& r);

}  // namespace runs
}  // namespace tamsel
