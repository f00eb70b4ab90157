#pragma once
// The domains the code keeps its saved numbers in, for the saved records'
// declarations to hold what a file holds to (codec::made_in): each gives
// what the code makes, as a message shows it, where a value lies outside,
// and nothing where it lies inside. NaN lies outside every domain but those
// that say they take it.
//
// Every rule of the core's records is declared here, the domains many
// fields share first and then those of one record, which read its other
// fields (a record's declaration binds them in a one-line lambda); their
// bodies are in made_ranges.cpp, so that the model headers, which every
// declaration includes, carry none of what the bodies read (what a stream
// has seen, the float words, the models). The stream layer's records keep
// theirs in grelt/stream/made_ranges.hpp.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tamsel {
struct Seen;
struct Acc;
struct EwCov;
struct Pending;
struct HmmCfg;
struct BocpdCfg;
namespace codec {
struct MadeEntry;
}  // namespace codec
}  // namespace tamsel

namespace tamsel::made {

// A decay factor, or a product of decay factors: in [0, 1]. 0 is made where
// the decay underflows, over a long enough step.
std::optional<std::string> factor(double v);

// A number learned from finite data: finite.
std::optional<std::string> finite(double v);

namespace detail {
// At least 0 and finite, in the words "in [0, inf)": the check of the rules
// below, which a record names by what its value is.
std::optional<std::string> at_least_zero(double v);
}  // namespace detail

// The rules below hold a value to at least 0 and finite, a sum that would
// overflow held at the largest double (add_clamped), with the words
// "in [0, inf)"; each names what the value is, and none is for a sum of the
// rows' weights or a count of rows a stream keeps, which the rows seen
// bound: those take weight_of_rows, squared_weight_of_rows or rows_counted
// (a row's own weight weight_of_a_row, a sum of the clock steps handed with
// the rows clock_of_rows).

// A variance, or a sum or mean of squares (a squared error scale, squared
// residuals, errors or gradients, a squared radius, a realised variance).
// Not for the rows' weights or counts: weight_of_rows, rows_counted.
inline constexpr auto& squares = detail::at_least_zero;

// An absolute value, a distance or a test statistic, or a mean or quantile
// of such (a P² marker's height, a drift detector's mean, a permutation's
// critical value). Not for the rows' weights or counts: weight_of_rows,
// rows_counted.
inline constexpr auto& magnitudes = detail::at_least_zero;

// A clock time, or a sum of clock steps, that the rows seen do not bound
// (the elapsed time a clock holds back for the next row, a window
// snapshot's time, which its window's clock bounds beside it). A sum of the
// steps handed with the rows takes clock_of_rows; the rows' weights and
// counts weight_of_rows, rows_counted.
inline constexpr auto& unbounded_clock = detail::at_least_zero;

// A weight or a count in a record no stream holds (a closed group's row:
// its accumulators, its pair statistics), which no rows seen bound. A
// stream's own sums of the rows' weights and counts of rows take
// weight_of_rows, squared_weight_of_rows, rows_counted.
inline constexpr auto& kept_apart_weight = detail::at_least_zero;

// A weight held divided by a decay not yet written into it (a histogram
// bin's); the rule that reads the decay beside it (bin_weights) holds the
// weight itself to what the rows seen weigh. Sums of the rows' weights and
// counts held as they are take weight_of_rows, rows_counted.
inline constexpr auto& scaled_weights = detail::at_least_zero;

// A feature's weight in a cluster model's distances, made from the spread
// of its values, not from the rows' weights (those take weight_of_rows,
// rows_counted).
inline constexpr auto& distance_weights = detail::at_least_zero;

// An inverse learning rate, or a decayed sum of its steps (ftrl's proximal
// sums). Not for the rows' weights or counts: weight_of_rows, rows_counted.
inline constexpr auto& inverse_rates = detail::at_least_zero;

// A position among the values a tracker has taken (a P² marker's desired
// one); its field's own rule (desired_position) bounds it by their count.
// A count of rows takes rows_counted, a sum of their weights weight_of_rows.
inline constexpr auto& positions = detail::at_least_zero;

// A solved system's scale: 1, or with a ridge that decays with the rows the
// weight its Gram block held at the solve, no more than the rows seen weigh.
std::optional<std::string> system_scale(double v, const Seen& seen);

// A value the code divides by and keeps away from 0 (a variance with its
// floor, a scale): above 0 and finite.
std::optional<std::string> positive(double v);

// A value that is NaN until the data has given it one (a level before its
// first row, an output not yet made), finite once it has.
std::optional<std::string> finite_or_nan(double v);

// The least (greatest) value seen: +inf (-inf) before the first.
std::optional<std::string> least_seen(double v);
std::optional<std::string> greatest_seen(double v);

// A value the code writes as the rows made it, NaN and infinities included
// (an output as the rows were shown it): any number. The field says why.
std::optional<std::string> any_number(double v);

// A row's value as the stream hands it on: usable, finite and at most 1e100
// in magnitude.
std::optional<std::string> usable(double v);

// What the code makes within [lo, hi], as a message shows it.
std::string within(double lo, double hi);

// A weighted mean of usable row values: within 2^336 (1.4e101), room above their bound for rounding.
std::optional<std::string> mean_of_usable(double v);

// Such a mean's compensation term: within 2^282, under half its last place at the bound, so a mean there stays there.
std::optional<std::string> mean_low_part(double v);

// A bound `most` on a running sum of `terms` terms, raised by what the sum's
// rounding can add: less than `terms` parts in 2^52 of itself. Held at the
// largest double.
double rounded_up(double most, double terms);

// The most a sum of one term a row seen reaches, each term at most
// `per_row`: 0 before any row, held at the largest double.
double rows_times(const Seen& seen, double per_row);

// A sum of the clock steps handed to a model, one with each row it learns:
// at most the rows seen times the longest step a row hands on, where the
// spec caps the step, with room for rounding; held at the largest double.
std::optional<std::string> clock_of_rows(double v, const Seen& seen);

// A co-moment normalised by its weight (a variance, a covariance) of values
// whose means lie within mean_of_usable: each deviation lies within 2^337,
// so the weighted mean of their products within 2^674; 2^676 leaves room
// for rounding.
std::optional<std::string> comoment_of_usable(double v);

// A sum of terms >= 0 that usable rows can carry past the largest double (fourth powers): in [0, inf].
std::optional<std::string> non_negative_or_inf(double v);

// Low parts beside the high parts they complete (compensated_add keeps each
// within an ulp of its high part); a low part past the high parts has 0
// beside it.
std::optional<std::string> low_parts(std::span<const double> lo, std::span<const double> hi);

// A row's weight as the stream hands it on (a negative one is refused), or
// decayed since: at most the largest its spec gives a row (1e100, or 1
// without a weight column).
std::optional<std::string> weight_of_a_row(double v, const Seen& seen);

// A sum of the weights of the rows a stream has learned, decayed or not: no
// more than they can weigh.
std::optional<std::string> weight_of_rows(double v, const Seen& seen);

// The weight a co-moment accumulator holds: its rows', and 1 where it
// starts from moments a spec gives (an hmm state's).
std::optional<std::string> weight_of_rows_or_given(double v, const Seen& seen);

// A decayed sum of the rows' squared weights.
std::optional<std::string> squared_weight_of_rows(double v, const Seen& seen);

// A count of the rows a stream has learned, each counting 1, decayed or not:
// no more than the rows seen.
std::optional<std::string> rows_counted(double v, const Seen& seen);

// A k × k matrix of co-moments, row-major, whose diagonal (the variances)
// is at least 0, each entry held finite on its own beside it. A list of
// another length is the shape checks'.
std::optional<std::string> variances_of(std::span<const double> c, std::uint64_t k);

// --- The domains of one record, reading its other fields -----------------

// A share clamped into [0, 1], NaN where undefined (a pair's split gain).
std::optional<std::string> share_or_nan(double v);

// A size, spread, half-width or figure made of squares: at least 0, +inf
// where a division by a sliver or a sum of fourth powers overflows, NaN
// where undefined or not yet started (a conformal half-width before its
// first row).
std::optional<std::string> size_or_nan(double v);

// A correlation clamped into [-1, 1], NaN where undefined (a variance of 0).
std::optional<std::string> correlation_or_nan(double v);

// A ridge solve's effective degrees of freedom, NaN until the slot's first
// solve.
std::optional<std::string> dof_or_nan(double v);

// A coefficient's support, a share in [0, 1], NaN until the slot's first
// solve (and the intercept's for good).
std::optional<std::string> support_or_nan(double v);

// A low part beside the one high part it completes, as low_parts.
std::optional<std::string> low_part(double lo, double hi);

// A feature's bin edges, learned or a spec's: finite and strictly
// increasing.
std::optional<std::string> bin_edges(std::span<const double> edges);

// The decay not yet written into a histogram's weights: in
// [margbins::kScaleFloor, 1], below which it is written into them.
std::optional<std::string> bin_scale(double scale);

// Where a bin's weight, held divided by `scale`, weighs more than the rows
// the stream has seen: each row falls in one bin of each feature.
std::optional<std::string> bin_weights(std::span<const double> w, double scale, const Seen& seen);

// P² marker positions `n` beside the heights `q` after `count` values:
// finite and strictly rising to at most the count (5 before five are in),
// under heights that do not fall once five are in; a position equal to its
// neighbour's would divide by zero.
std::optional<std::string> marker_positions(std::span<const double> n, std::span<const double> q,
                                            std::uint64_t count);

// A P² desired position after `count` values: it steps by at most 1 a value
// from where five values leave it, so passes the count by no more than 5
// and its rounding.
std::optional<std::string> desired_position(double np, std::uint64_t count);

// A k-means far cut: the typical squared radius times the far factor, bit
// for bit, or +inf while no radius is typical yet.
std::optional<std::string> far_cut(double cut, double far_factor, double r2_typical);

// The time `t` of a window's snapshot `i` (oldest first), beside the time
// `before` of the one before it (0 for the first) and the window's clock:
// at or after `before`, at or before the clock.
std::optional<std::string> snapshot_time(double t, double before, double clock, std::size_t i);

// A window's clock beside its ring of (time, snapshot), oldest first: the
// sum of the elapsed times handed to the model (clock_of_rows), at or after
// the times of its snapshots, which rise from 0. Read in place: a load
// copies none of the times.
template <class Ring>
std::optional<std::string> window_clock(double clock, const Ring& ring, const Seen& seen) {
    if (auto outside = clock_of_rows(clock, seen)) return outside;
    double before = 0.0;
    std::size_t i = 0;
    for (const auto& entry : ring) {
        if (auto outside = snapshot_time(entry.first, before, clock, i++)) return outside;
        before = entry.first;
    }
    return std::nullopt;
}

// Whether a thinning budget reaches snapshot spacing `read` from the spec's
// `built` for a window whose ring's largest snapshot holds
// `largest_snapshot` bytes (none: an empty ring), in the rows its stream has
// seen. The bound rests on two invariants of every window: a row pushes at
// most one snapshot, so the rows seen bound the snapshots ever pushed; and a
// window's snapshots never shrink (they hold as many values as the model
// has columns, or more as lists grow), so the largest one the ring read
// back holds is at least as large as any an earlier thinning counted, and
// the budget held no fewer snapshots then than it holds now. Snapshots that
// grew only make the bound looser; snapshots that shrank would make it
// refuse a spacing the window reached. A setting's rule (codec::setting_rule),
// not a domain.
bool thinning_reaches(std::uint64_t read, std::uint64_t built, std::optional<std::uint64_t> largest_snapshot,
                      const Seen& seen);

// Where a change-point run's co-moments lie outside what learning makes of
// them: the variances (all d of them, or the diagonal of d × d) sums of
// terms >= 0 held at the largest double, the others finite; none larger
// than the run's weight n times the largest squared deviation of a row from
// a mean of rows, so that the predictive's scale, which grows with them,
// stays a number the factorisation takes. `d` is the run's width.
std::optional<std::string> run_comoments(std::span<const double> m2, std::size_t d, double n);

// Where a change-point posterior's log joints lie outside what a step makes
// of them: each finite or -inf, and some finite, since a posterior giving
// every run length no mass learns no row again; the finite ones no further
// from 0, where they start, than the rows seen move them. They are not
// normalised, so one far past that would swamp every later row's density in
// rounding.
std::optional<std::string> log_joints(std::span<const double> logjoint, const BocpdCfg& cfg, const Seen& seen);

// Where a sequential test's log wealth lies outside what its target's trials
// (n_pos + n_neg) can move it to: each moves it by the log of 1 plus a stake
// in (-1, 1) held 2^-53 short of 1, down by at most 53 ln 2 and up by at
// most ln 2.
std::optional<std::string> log_wealth(std::span<const double> log_e, std::span<const double> n_pos,
                                      std::span<const double> n_neg);

// Where a robust target's weight wj[t] is not the weight its accumulator
// cov[t] holds, bit for bit (both decay by one factor and add one row
// weight): a weight out of step with its moments biases every later solve.
std::optional<std::string> target_weights_apart(std::span<const double> wj, const std::vector<EwCov>& cov);

// Where a regression accumulator's Gram block does not hold, bit for bit,
// the weight of the rows it learned: under `pairwise` the one block every
// row's (cross.w), else each target's own (wj) on the block that holds its
// rows; both decay by one factor and add one row weight. A block weight out
// of step stays so, as the rows decay and add to both alike.
std::optional<codec::MadeEntry> gram_weights_apart(const Acc& acc, bool pairwise);

// Where a Kalman covariance matrix (row-major, square) is not symmetric bit
// for bit, as every step keeps it: an asymmetric one biases every later
// gain.
std::optional<std::string> symmetric(std::span<const double> p);

// The first co-moment an accumulator of usable rows (a model's, a class's,
// a Gram block's, the metrics') holds past what such rows make of them
// (comoment_of_usable), in a list of them named by its accumulator too. Its
// holder declares it: an hmm state starts from the co-moments its spec
// gives, which may be any finite size.
struct ComomentsOfRows {
    std::optional<codec::MadeEntry> operator()(const EwCov& acc) const;
    std::optional<codec::MadeEntry> operator()(const std::vector<EwCov>& accs) const;
};
inline constexpr ComomentsOfRows comoments_of_rows{};

// The rule a block held back from an accumulator breaks where it outweighs
// w_sum, the weight held beside it: that is the weight held when the block
// opened, decayed by the block's factors, plus the rows' weights decayed by
// the later ones, within rounding. A flush divides by w_sum, so a block
// outweighing it scales the held moments up by as much, past the largest
// double.
std::optional<std::string> pending_block(const Pending& pd, double w_sum);

// Where an hmm state lies outside what the code keeps it in. Its weight is
// in [0, inf): a negative one turns the next row's variances negative. Each
// variance, the co-moment (at least 0) with the prior's ridge
// precision_prior × precision_scale, is above 0, and with full or shared
// covariances the co-moments with the ridge factor (the rows' outer
// products keep them positive semi-definite, the factorisation's jitter
// covers their rounding): a state without a density gives no row one, and
// the model would learn no row again.
std::optional<std::string> hmm_state(const EwCov& s, const HmmCfg& cfg);

// An hmm warm-up row held until the states are seeded: usable values, and
// a row's weight decayed since (weight_of_a_row).
std::optional<std::string> warm_row(std::span<const double> x, double w, const Seen& seen);

}  // namespace tamsel::made
