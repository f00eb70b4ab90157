#pragma once
// What the two clustering models share: a weighted cluster centre with its
// weight and spread, the weighted distance of a point from a centre, and the
// per-feature moments from which each model derives the distance weights
// that standardise its features.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/boxed.hpp"
#include "core/codec/field_options.hpp"
#include "core/decay.hpp"
#include "core/made_ranges.hpp"

namespace tamsel {

namespace summary {

// Σ mw·(x − c)² over the features of c (x and mw are at least as long).
double dist2(std::span<const double> x, std::span<const double> c, std::span<const double> mw) noexcept;

// The same distance, not squared, taken without overflow: where the squared
// form is infinite this one may still be finite.
double dist(std::span<const double> x, std::span<const double> c, std::span<const double> mw) noexcept;

}  // namespace summary

// A weighted centre: the decayed weight of the rows absorbed, their weighted
// mean and their weighted mean squared distance from it.
struct ClusterSummary {
    static constexpr std::string_view codec_name = "ClusterSummary";
    double n = 0.0;
    std::vector<double> c;
    double r2 = 0.0;

    // Absorbs x with weight w; nothing changes when the new weight is <= 0.
    void push(std::span<const double> x, std::span<const double> mw, double w) noexcept;
    // Absorbs another summary; nothing changes when the new weight is <= 0.
    void merge(const ClusterSummary& other, std::span<const double> mw) noexcept;
    // Weight and spread 0 and a centre of zeros, its length kept.
    void clear() noexcept;

    bool operator==(const ClusterSummary&) const = default;
};

// The spread is held at the largest double where its sum would overflow: a
// row far out under large distance weights can give a squared distance near
// it.
template <class V, codec::Self<ClusterSummary> R>
void fields(V& v, R& r) {
    using codec::made_in;
    v("n", r.n, made_in(made::weight_of_rows));
    v("c", r.c, made_in(made::mean_of_usable));
    v("r2", r.r2, made_in(made::squares));
}

// Per-feature moments of the rows learned: short-run weighted means and
// variances, and long-run robust means and variances that start from the
// median of each feature's first five values and forget eight times more
// slowly. `start` and `start_w` hold five slots per feature.
//
// Saved as one list per quantity (this record); held as one block (below).
struct FeatureMomentsRecord {
    static constexpr std::string_view codec_name = "FeatureMoments";
    double w = 0.0;
    std::vector<double> mean;
    std::vector<double> var;
    std::vector<double> mean_lo;
    std::vector<double> w_long;
    std::vector<double> mean_long;
    std::vector<double> mean_long_lo;
    std::vector<double> var_long;
    std::vector<double> start;
    std::vector<double> start_w;
    std::vector<std::uint32_t> n_start;

    bool operator==(const FeatureMomentsRecord&) const = default;
};

// The first five values and their weights are held as the rows gave them
// (slots not yet filled hold 0).
template <class V, codec::Self<FeatureMomentsRecord> R>
void fields(V& v, R& r) {
    using codec::defaulted;
    using codec::made_in;
    v("w", r.w, made_in(made::weight_of_rows));
    v("mean", r.mean, made_in(made::mean_of_usable));
    v("var", r.var, made_in(made::squares));
    // Records written before the long-run moments existed hold only the
    // three above; the first learned row rebuilds the rest.
    v("mean_lo", r.mean_lo, defaulted, made_in(made::mean_low_part));
    v("w_long", r.w_long, defaulted, made_in(made::weight_of_rows));
    v("mean_long", r.mean_long, defaulted, made_in(made::mean_of_usable));
    v("mean_long_lo", r.mean_long_lo, defaulted, made_in(made::mean_low_part));
    v("var_long", r.var_long, defaulted, made_in(made::squares));
    v("start", r.start, defaulted, made_in(made::usable));
    v("start_w", r.start_w, defaulted, made_in(made::weight_of_a_row));
    v("n_start", r.n_start, defaulted);
}

// The moments as a model holds them: every list of its n features in one
// block, each at a fixed place, so a group pays one allocation rather than
// ten. A saved record whose lists are short or disagree (an older file, or
// a damaged one) is held as read beside its repaired form until the next
// learned row repairs it, so that it saves back byte for byte meanwhile and
// floors the distance weights as it did.
class FeatureMoments {
public:
    static constexpr std::size_t kStartSlots = 5;

    double w = 0.0;

    // Moments of n features with nothing learned.
    static FeatureMoments fresh(std::size_t n);

    // Whether the moments are of n features, as their lists say.
    bool of_features(std::size_t n) const noexcept;

    std::span<const double> mean() const noexcept { return part(kMean); }
    std::span<const double> var() const noexcept { return part(kVar); }
    std::span<const double> mean_lo() const noexcept { return part(kMeanLo); }
    std::span<const double> w_long() const noexcept { return part(kWLong); }
    std::span<const double> mean_long() const noexcept { return part(kMeanLong); }
    std::span<const double> var_long() const noexcept { return part(kVarLong); }
    std::span<const double> start() const noexcept { return part(kStart); }
    std::span<const double> start_w() const noexcept { return part(kStartW); }
    // Values collected of feature i's first five (five once started).
    std::uint32_t n_start(std::size_t i) const noexcept { return static_cast<std::uint32_t>(part(kNStart)[i]); }

    // Decays the short-run weight by f and the long-run weights by f8.
    void decay(double f, double f8) noexcept;
    // Learns a row of finite values with weight b.
    void push(std::span<const double> x, double b) noexcept;
    // The distance weights: 1 without standardisation; otherwise the inverse
    // of the short-run variance, floored at `floor` times the long-run one,
    // and 1 where that is not a usable positive number.
    void metric_weights(bool standardize, double floor, std::span<double> mw) const noexcept;

    bool operator==(const FeatureMoments& o) const;

    friend FeatureMomentsRecord codec_as(const FeatureMoments& m);
    friend void codec_from(FeatureMomentsRecord&& saved, FeatureMoments& m);

private:
    // The parts of the block, in order; those from kStart on hold five slots
    // per feature.
    enum Part : std::size_t {
        kMean, kVar, kMeanLo, kWLong, kMeanLong, kMeanLongLo, kVarLong, kNStart, kStart, kStartW, kParts
    };
    // The places per feature before part p.
    static constexpr std::size_t places_before(std::size_t p) noexcept {
        return p <= kStart ? p : kStart + (p - kStart) * kStartSlots;
    }
    static const std::size_t kPlaces;  // per feature

    std::size_t offset(Part p) const noexcept { return places_before(p) * n_; }
    std::size_t length(Part p) const noexcept { return (places_before(p + 1) - places_before(p)) * n_; }
    std::span<const double> part(Part p) const noexcept { return {v_.data() + offset(p), length(p)}; }
    double* at(Part p) noexcept { return v_.data() + offset(p); }
    // Feature i's long-run moments learn value v of weight b; v_short is its
    // short-run variance.
    void learn_long(std::size_t i, double v, double b, double v_short) noexcept;

    std::vector<double> v_;  // kPlaces * n_ values; the counts as small whole numbers
    std::size_t n_ = 0;
    Boxed<FeatureMomentsRecord> read_;  // a saved record not in the held form, as read
};

inline constexpr std::size_t FeatureMoments::kPlaces = places_before(kParts);

// The factors of a clustering model's row: f over dt for the weights, and
// the slow factor over dt / 8 for the long-run moments.
struct RowFactors {
    double f = 1.0;
    double f8 = 1.0;
};

inline RowFactors row_factors(const Decay& decay, double dt) noexcept {
    return {decay_factor(decay, dt), decay_factor(decay, 0.125 * dt)};
}

}  // namespace tamsel
