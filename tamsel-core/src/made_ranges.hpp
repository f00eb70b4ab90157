#pragma once
// The domains the code keeps its saved numbers in, for the saved records'
// declarations to hold what a file holds to (codec::made_in): each gives
// what the code makes, as a message shows it, where a value lies outside,
// and nothing where it lies inside. NaN lies outside every domain but those
// that say they take it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "core/handover.hpp"
#include "core/num/float_text.hpp"
#include "core/seen.hpp"

namespace tamsel::made {

// A decay factor, or a product of decay factors: in [0, 1]. 0 is made where
// the decay underflows, over a long enough step.
inline std::optional<std::string> factor(double v) {
    if (v >= 0.0 && v <= 1.0) return std::nullopt;
    return "in [0, 1]";
}

// A number learned from finite data: finite.
inline std::optional<std::string> finite(double v) {
    if (std::isfinite(v)) return std::nullopt;
    return "finite";
}

// A value made by adding terms none of which is below 0 (weights, counts,
// elapsed clock steps, squared distances), or a mean or decayed sum of such:
// at least 0 and finite, a sum that would overflow held at the largest
// double (add_clamped).
inline std::optional<std::string> non_negative(double v) {
    if (v >= 0.0 && v <= std::numeric_limits<double>::max()) return std::nullopt;
    return "in [0, inf)";
}

// A value the code divides by and keeps away from 0 (a variance with its
// floor, a scale): above 0 and finite.
inline std::optional<std::string> positive(double v) {
    if (v > 0.0 && v <= std::numeric_limits<double>::max()) return std::nullopt;
    return "in (0, inf)";
}

// A value that is NaN until the data has given it one (a level before its
// first row, an output not yet made), finite once it has.
inline std::optional<std::string> finite_or_nan(double v) {
    if (std::isfinite(v) || std::isnan(v)) return std::nullopt;
    return "finite or nan";
}

// The least (greatest) value seen: +inf (-inf) before the first.
inline std::optional<std::string> least_seen(double v) {
    if (std::isfinite(v) || v == std::numeric_limits<double>::infinity()) return std::nullopt;
    return "finite or inf";
}
inline std::optional<std::string> greatest_seen(double v) {
    if (std::isfinite(v) || v == -std::numeric_limits<double>::infinity()) return std::nullopt;
    return "finite or -inf";
}

// A value the code writes as the rows made it, NaN and infinities included
// (an output as the rows were shown it): any number. The field says why.
inline std::optional<std::string> any_number(double) { return std::nullopt; }

// A row's value as the stream hands it on: usable, finite and at most 1e100
// in magnitude.
inline std::optional<std::string> usable(double v) {
    static_assert(kMaxUsable == 1e100);
    if (tamsel::usable(v)) return std::nullopt;
    return "in [-1e100, 1e100]";
}

// What the code makes within [lo, hi], as a message shows it.
inline std::string within(double lo, double hi) {
    return "in [" + float_text(lo) + ", " + float_text(hi) + "]";
}

// A weighted mean of usable row values: within 2^336 (1.4e101), room above their bound for rounding.
inline std::optional<std::string> mean_of_usable(double v) {
    if (std::fabs(v) <= 0x1p336) return std::nullopt;
    return "in [-2^336, 2^336]";
}

// Such a mean's compensation term: within 2^282, under half its last place at the bound, so a mean there stays there.
inline std::optional<std::string> mean_low_part(double v) {
    if (std::fabs(v) <= 0x1p282) return std::nullopt;
    return "in [-2^282, 2^282]";
}

// A bound `most` on a running sum of `terms` terms, raised by what the sum's
// rounding can add: less than `terms` parts in 2^52 of itself. Held at the
// largest double.
inline double rounded_up(double most, double terms) {
    return std::fmin(most * (1.0 + terms * 0x1p-52), std::numeric_limits<double>::max());
}

// The most a sum of one term a row seen reaches, each term at most
// `per_row`: 0 before any row, held at the largest double.
inline double rows_times(const Seen& seen, double per_row) {
    if (seen.rows == 0) return 0.0;
    return std::fmin(static_cast<double>(seen.rows) * per_row, std::numeric_limits<double>::max());
}

// A sum of the clock steps handed to a model, one with each row it learns:
// at most the rows seen times the longest step a row hands on, where the
// spec caps the step, with room for rounding; held at the largest double.
inline std::optional<std::string> clock_of_rows(double v, const Seen& seen) {
    const double most = rows_times(seen, seen.max_step);
    if (v >= 0.0 && v <= rounded_up(most, static_cast<double>(seen.rows))) return std::nullopt;
    if (!(most < std::numeric_limits<double>::max())) return "in [0, inf)";
    return "in [0, " + float_text(most) + "], the " + std::to_string(seen.rows) + " rows seen each stepping at most " +
           float_text(seen.max_step);
}

// A co-moment normalised by its weight (a variance, a covariance) of values
// whose means lie within mean_of_usable: each deviation lies within 2^337,
// so the weighted mean of their products within 2^674; 2^676 leaves room
// for rounding.
inline std::optional<std::string> comoment_of_usable(double v) {
    if (std::fabs(v) <= 0x1p676) return std::nullopt;
    return "in [-2^676, 2^676]";
}

// A sum of terms >= 0 that usable rows can carry past the largest double (fourth powers): in [0, inf].
inline std::optional<std::string> non_negative_or_inf(double v) {
    if (v >= 0.0) return std::nullopt;
    return "in [0, inf]";
}

// Low parts beside the high parts they complete (compensated_add keeps each within an ulp of its high part).
template <class Lo, class Hi>
std::optional<std::string> low_parts(const Lo& lo, const Hi& hi) {
    for (std::size_t j = 0; j < lo.size(); ++j)
        if (!(std::fabs(lo[j]) <= 0x1p-50 * std::fabs(j < hi.size() ? hi[j] : 0.0)))
            return "each at most 2^-50 of its high part in magnitude";
    return std::nullopt;
}

// A row's weight as the stream hands it on (a negative one is refused), or decayed since: in [0, 1e100].
inline std::optional<std::string> row_weight(double v) {
    if (v >= 0.0 && v <= kMaxUsable) return std::nullopt;
    return "in [0, 1e100]";
}

// A row's weight as the stream hands it on, or decayed since, where what
// the stream has seen is known: at most the largest its spec gives a row (1
// without a weight column).
inline std::optional<std::string> weight_of_a_row(double v, const Seen& seen) {
    if (v >= 0.0 && v <= seen.max_weight) return std::nullopt;
    return "in [0, " + float_text(seen.max_weight) + "]";
}

// Where a sum of the rows' weights, decayed or not (each at most
// `heaviest`, `what` they are), plus what a spec gives (`given`), lies
// outside [0, what they weigh].
inline std::optional<std::string> weighed_rows(double v, const Seen& seen, double heaviest, const char* what,
                                               double given = 0.0) {
    const double most = rows_times(seen, heaviest);
    if (v >= 0.0 && v <= rounded_up(most, static_cast<double>(seen.rows)) + given) return std::nullopt;
    return "in [0, " + float_text(most + given) + "], what the " + std::to_string(seen.rows) + " rows seen weigh" +
           what + " (each at most " + float_text(heaviest) + ")" +
           (given > 0.0 ? " and " + float_text(given) + " for moments a spec gives" : std::string());
}

// A sum of the weights of the rows a stream has learned, decayed or not: no
// more than they can weigh.
inline std::optional<std::string> weight_of_rows(double v, const Seen& seen) {
    return weighed_rows(v, seen, seen.max_weight, "");
}

// The weight a co-moment accumulator holds: its rows', and 1 where it
// starts from moments a spec gives (an hmm state's).
inline std::optional<std::string> weight_of_rows_or_given(double v, const Seen& seen) {
    return weighed_rows(v, seen, seen.max_weight, "", 1.0);
}

// A decayed sum of the rows' squared weights.
inline std::optional<std::string> squared_weight_of_rows(double v, const Seen& seen) {
    return weighed_rows(v, seen, std::fmin(seen.max_weight * seen.max_weight, std::numeric_limits<double>::max()),
                        " squared");
}

// A count of the rows a stream has learned, each counting 1, decayed or not:
// no more than the rows seen.
inline std::optional<std::string> rows_counted(double v, const Seen& seen) {
    return weighed_rows(v, seen, 1.0, "");
}

// A k × k matrix of co-moments, row-major, whose diagonal (the variances)
// is at least 0, each entry held finite on its own beside it. A list of
// another length is the shape checks'.
template <class List>
std::optional<std::string> variances_of(const List& c, std::uint64_t k) {
    if (k != 0 && c.size() % k == 0 && c.size() / k == k)
        for (std::size_t j = 0; j < c.size(); j += k + 1)
            if (!(c[j] >= 0.0))
                return "with each variance, its diagonal, at least 0 (not entry " + std::to_string(j) + ")";
    return std::nullopt;
}

}  // namespace tamsel::made
