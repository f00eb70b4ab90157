#pragma once
// Small running statistics kept per target beside the models: the P² quantile
// estimator, the adaptive conformal interval and a lag autocovariance.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/field_options.hpp"
#include "core/made_ranges.hpp"
#include "core/num/ring.hpp"

namespace tamsel {

// P² estimate of one quantile (Jain and Chlamtac) from five markers.
struct P2Quantile {
    static constexpr std::string_view codec_name = "P2Quantile";
    double p = 0.5;
    std::array<double, 5> q{};   // marker heights; the first observations before five
    std::array<double, 5> n{};   // marker positions, 1-based
    std::array<double, 5> np{};  // desired positions
    std::array<double, 5> dn{};  // desired-position increments per observation
    std::uint64_t count = 0;     // finite observations taken

    // Refuses p outside (0, 1).
    static P2Quantile create(double p);
    void push(double x) noexcept;
    // The middle marker once five observations are in; NaN before.
    double estimate() const noexcept;
};

// The values taken are at least 0 (absolute residuals, distances). The
// positions rise, and from the fifth value on the heights do not fall along
// them: each step keeps both, and a position equal to its neighbour's would
// divide by zero.
template <class V, codec::Self<P2Quantile> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("p", r.p, derived_from("quantiles"));
    v("q", r.q, made_in(made::magnitudes));
    v("n", r.n, made_in([&r](const std::array<double, 5>& n) { return made::marker_positions(n, r.q, r.count); }));
    // The desired positions step by dn (at most 1) from where five values
    // leave them, so none passes the count by more than the start and its
    // rounding.
    v("np", r.np, made_in(made::positions),
      made_in([&r](double np) { return made::desired_position(np, r.count); }));
    v("dn", r.dn, derived_from("quantiles"));
    v("count", r.count, count);
}

// Adaptive conformal half-width steering toward a target miss rate, as a
// multiple of the residual spread.
struct Conformal {
    static constexpr std::string_view codec_name = "Conformal";
    double alpha = 0.1;
    double rate = 0.0;
    double q = 0.0;      // the half-width the next row is shown with; NaN until started
    double cov = 0.0;    // weighted hit rate
    double cov_w = 0.0;  // decayed weight behind `cov`

    // Refuses coverage outside (0, 1), then a rate that is not finite and > 0.
    static Conformal check(double coverage, double rate);
    // One step once a row's outcome is known: residual r, the spread s the
    // row was shown with and the spread `next` that the next row is shown
    // with (s where it has none), decay factor a, weight w; `width` replaces
    // `q` as the judged half-width. The miss moves the half-width in units of
    // the spread, and the spread then carries it to `next`; a width carried
    // over rows without a usable spread starts afresh at `next`.
    void update(double r, double s, double next, double a, double w, std::optional<double> width) noexcept;
    // Interval bounds for a prediction, NaN while `q` is not finite.
    double lower(double pred) const noexcept;
    double upper(double pred) const noexcept;
    // The observed coverage, NaN without weight.
    double coverage() const noexcept;
};

// The half-width is NaN until started, and +inf where it passed the largest
// double (a large rate, or a multiple of one spread carried to a far larger
// one); the next row starts it afresh from either.
template <class V, codec::Self<Conformal> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("alpha", r.alpha, derived_from("conformal"));
    v("rate", r.rate, spec_option("conformal_rate"));
    v("q", r.q, made_in(made::size_or_nan));
    v("cov", r.cov, made_in(made::factor));
    v("cov_w", r.cov_w, made_in(made::weight_of_rows));
}

// Exponentially weighted autocovariance at one lag.
struct EwAutoCorr {
    static constexpr std::string_view codec_name = "EwAutoCorr";
    std::uint64_t lag = 1;
    Ring<double> buf;  // the last lag + 1 values, oldest first
    double w = 0.0;
    double mean = 0.0;
    double var = 0.0;
    double cross = 0.0;
    double mean_lo = 0.0;

    // Refuses lag 0.
    static EwAutoCorr create(std::uint64_t lag);
    // Learns x (a residual) with decay factor a; a value that is not usable
    // is not learned.
    void push(double x, double a);
    // cross / var clamped to [-1, 1] once the history is full and var > 0; NaN otherwise.
    double autocorr() const noexcept;
};

template <class V, codec::Self<EwAutoCorr> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("lag", r.lag, count, spec_option("resid_autocorr_lag"));
    v("buf", r.buf, made_in(made::usable));
    v("w", r.w, made_in(made::rows_counted));
    v("mean", r.mean, made_in(made::mean_of_usable));
    v("var", r.var, made_in(made::squares), made_in(made::comoment_of_usable));
    v("cross", r.cross, made_in(made::comoment_of_usable));
    v("mean_lo", r.mean_lo, defaulted, made_in([&r](double lo) { return made::low_part(lo, r.mean); }));
}

// Acklam's rational approximation of the standard normal quantile; NaN
// outside (0, 1).
double normal_quantile(double p) noexcept;

}  // namespace tamsel
