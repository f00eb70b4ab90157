#pragma once
// Exponentially weighted co-moment accumulator of k columns: total weight,
// compensated means, the covariance normalised by the weight, the decayed sum
// of squared weights, and the bookkeeping of windows and the precision prior.
// Rows are folded in one at a time, or buffered in a pending block and folded
// in as one centred rank-L update; both give the same moments up to rounding.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/base/boxed.hpp"
#include "core/base/inline_list.hpp"
#include "core/codec/field_options.hpp"
#include "core/kinds.hpp"
#include "core/made_ranges.hpp"
#include "core/moments.hpp"
#include "core/runs.hpp"
#include "core/solve.hpp"

namespace tamsel {

// Rows waiting to be folded in as one block.
struct Pending {
    static constexpr std::string_view codec_name = "Pending";
    std::uint64_t block_rows = 0;  // rows per block; 0: rows are folded one at a time
    std::vector<double> x;         // L × k pending rows, row-major, oldest first
    std::vector<double> lam;       // each pending row's decay factor
    std::vector<double> w;         // each pending row's weight
    double w_open = 0.0;           // w_sum when the block's first row arrived
};

template <class V, codec::Self<Pending> R>
void fields(V& v, R& r) {
    v("block_rows", r.block_rows);
    v("x", r.x, codec::made_in(made::usable));
    v("lam", r.lam, codec::made_in(made::factor));
    v("w", r.w, codec::made_in(made::weight_of_a_row));
    v("w_open", r.w_open, codec::made_in(made::weight_of_rows_or_given));
}

namespace ewcov {

// Whether a block's lists agree on its rows of k values: one decay factor
// and one weight for each.
bool pending_shaped(const Pending& pd, std::size_t k) noexcept;

}  // namespace ewcov

// Working storage of the row and block updates, kept by the accumulator's
// owner beside it and reused from row to row; never saved. One serves any
// number of accumulators updated one after another.
struct EwCovScratch {
    std::vector<double> dev;    // the current row's deviations (k)
    std::vector<double> eff;    // a block's effective row weights (L)
    std::vector<double> mu;     // a block's shifted mean (k)
    std::vector<double> resid;  // a block's mean residual after centring (k)
};

struct EwCov {
    static constexpr std::string_view codec_name = "EwCov";
    std::uint64_t k = 0;
    double w_sum = 0.0;
    std::optional<double> q_sum;    // decayed sum of squared weights; absent: not tracked
    double prior_scale = 1.0;       // what one unit of prior weight holds now
    InlineList<double> m;           // means, high parts
    InlineList<double> c;           // k × k co-moments / w_sum, row-major
    double precision_prior = 0.0;   // ridge of the precision matrix; 0: none
    double precision_scale = 1.0;   // brings precision_prior into the units of c
    Runs runs;
    std::uint64_t rows_learned = 0;
    InlineList<double> m_lo;        // low parts: mean j is m[j] + m_lo[j]
    Boxed<Pending> pending;         // only where rows are folded in blocks

    // The pending block, or an idle one.
    const Pending& pending_or_none() const noexcept {
        static const Pending kIdle;
        return pending ? *pending : kIdle;
    }
};

// A block that holds no rows back and folds rows in one at a time saves no
// `pending`. Older states named `c`, `precision_prior` and `precision_scale`
// otherwise; a state without `precision_scale` holds 0.
template <class V, codec::Self<EwCov> R>
void fields(V& v, R& r) {
    using namespace codec;
    const auto idle = [](const Boxed<Pending>& p) { return !p || (p->block_rows == 0 && p->lam.empty()); };
    const auto zero = [] { return 0.0; };
    v("k", r.k);
    v("w_sum", r.w_sum, made_in(made::weight_of_rows_or_given));
    v("q_sum", r.q_sum, defaulted, setting_presence, made_in(made::squared_weight_of_rows));
    v("prior_scale", r.prior_scale, made_in(made::factor));
    // Means of usable rows, or a spec's given means (hmm), which lie within
    // the same bound.
    v("m", r.m, made_in(made::mean_of_usable));
    // Co-moments, whose diagonal (each column's variance) every row and
    // decay keeps at least 0.
    v("c", r.c, alias("s"), made_in(made::finite),
      made_in([&r](const InlineList<double>& c) { return made::variances_of(c, r.k); }));
    v("precision_prior", r.precision_prior, defaulted, alias("inv_prior"), spec_option("precision_prior"));
    v("precision_scale", r.precision_scale, defaulted, default_to(zero), alias("inv_scale"), made_in(made::factor));
    v("runs", r.runs, defaulted);
    v("rows_learned", r.rows_learned, defaulted);
    v("m_lo", r.m_lo, defaulted, made_in([&r](const InlineList<double>& lo) { return made::low_parts(lo, r.m); }));
    v("pending", r.pending, defaulted, omit_if(idle),
      made_in([&r](const Boxed<Pending>& p) { return p ? made::pending_block(*p, r.w_sum) : std::nullopt; }));
}
// Its codec is compiled once, in ewcov.cpp.
void codec_outlined(std::type_identity<EwCov>);

namespace ewcov {

// Zero moments and weight, q_sum tracked from 0, runs on, no pending block.
// Refuses a k whose k × k co-moments cannot be held.
EwCov fresh(std::size_t k);

// fresh(k) carrying a precision prior; runs emptied and switched off.
// Refuses "EwCov::with_precision_prior: prior must be finite and > 0".
EwCov with_precision_prior(std::size_t k, double prior);

// fresh(k) holding the given means, co-moments (k × k, row-major) and weight,
// with the prior; runs stay on. Refuses bad lengths, a weight that is not
// finite and >= 0, and a prior that is not finite and > 0.
EwCov from_moments(std::size_t k, std::span<const double> means, std::span<const double> comoments,
                   double w_sum, double prior);

// Learns row x (k values) with decay factor a (0 <= a <= 1) and weight w.
void push(EwCov& acc, std::span<const double> x, double a, double w, EwCovScratch& scratch);

// Appends x to the pending block, bringing the weights up to date at once;
// flushes when the block is full.
void push_pending(EwCov& acc, std::span<const double> x, double a, double w, EwCovScratch& scratch);

// Folds the pending rows into m, m_lo and c; nothing when none are pending.
void flush(EwCov& acc, EwCovScratch& scratch);

// Flushes, then decays the held weight by a without a row: w_sum, q_sum (by
// a²) and prior_scale shrink; means, co-moments and precision_scale stay.
void decay_only(EwCov& acc, double a, EwCovScratch& scratch);

// Flushes, then overwrites the moments; m_lo becomes zeros and every column
// starts a new run at the next tracked row. Lengths must be k and k × k.
void assign(EwCov& acc, std::span<const double> means, std::span<const double> comoments,
            std::optional<double> q_sum, double w_sum, EwCovScratch& scratch);

// The moments as they stand (a pending block is not folded in), weights
// scaled by s and q_sum by s².
Moments snapshot(const EwCov& acc, double s);
// The same into out, reusing its storage (a window ring's recycled slot).
void snapshot_into(const EwCov& acc, double s, Moments& out);

// (c + precision_prior × precision_scale × I)⁻¹, symmetrised, into the flat
// k × k out, factored in ws; false (out then holds nothing of use) without a
// prior, when the factorisation fails or an entry is not finite.
bool precision(const EwCov& acc, solve::Workspace& ws, std::span<double> out);

// Value v of column j less the held mean, high part first: adding the two
// parts first would round the low part away. A mean kept without its low
// part counts it as 0.
inline double deviation(const EwCov& acc, std::size_t j, double v) noexcept {
    return v - acc.m[j] - (j < acc.m_lo.size() ? acc.m_lo[j] : 0.0);
}

// The co-moments of k columns with the ridge prior × precision_scale on the
// diagonal (the prior brought into the units of c), into the flat k × k out.
void regularised(const EwCov& acc, double prior, std::size_t k, std::span<double> out) noexcept;
// pi times the same, added into out: one share of a pooled covariance.
void add_regularised(const EwCov& acc, double prior, double pi, std::size_t k, std::span<double> out) noexcept;

// The restore-time check of an accumulator that folds every row in at once:
// k columns with means and co-moments of that shape, no block size and no
// row held back.
bool fits_unblocked(const EwCov& acc, std::size_t k) noexcept;

// Whether two accumulators are made alike, as a younger total beside a
// model's own must be: columns, a tracked q_sum, the precision prior (bit
// for bit), run tracking and a pending block's size.
bool made_alike(const EwCov& a, const EwCov& b) noexcept;

// Switches run tracking off: both lists emptied, off set.
void runs_off(EwCov& acc);
void runs_off(std::span<EwCov> accs);

}  // namespace ewcov

template <>
struct kinds::ModelOf<kinds::SavedKind::EwCov> {
    using type = EwCov;
};

}  // namespace tamsel
