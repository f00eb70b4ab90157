/*
 * Accumulates the running sums of a covariance over rows of returns: outer products, strided sums
 * and, by configured kind, lagged products or pre-averaged windows. A checked configuration fixes
 * every buffer's size when the model is built, and the same size rules hold a restored record. For
 * the kernel kind, a row passes through head or tail before push_lags pairs it with the returns
 * kept in fin; for pre-averaging, it passes through pre_ring. Closing a run with reset_block
 * empties these buffers but leaves the lag and window sums, so runs add up without pairing rows
 * across their boundary.
 */
#include "core/rcov.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/codec/outlined.hpp"
#include "core/num/checked_size.hpp"
#include "core/num/count_limit.hpp"
#include "core/num/saturate.hpp"
#include "core/text/number.hpp"
#include "core/text/quote.hpp"

namespace tamsel {

namespace {

// (144 / 0.269)^(1/5): the Parzen kernel's optimal-bandwidth factor.
constexpr double kParzenFactor = 3.5133550645833593;

// The enumerator's value is the index into the table of names, so the two must keep the same
// order.
std::string kind_word(RcovKind k) { return text::quoted(wire::names::rcov_kind[static_cast<std::size_t>(k)]); }

// (L + 1) × d² lag-sum values, or none when that cannot be counted.
std::optional<std::size_t> gamma_size(std::uint64_t lags, std::uint64_t d) {
    // Each step is checked because a wrapped count could pass for a small valid one: 2^64 - 1 lags
    // plus 1 would give 0 blocks. With 2 lags and 3 columns the result is 3 × 9 = 27.
    std::size_t blocks = 0;
    std::size_t dd = 0;
    std::size_t n = 0;
    if (__builtin_add_overflow(lags, std::uint64_t{1}, &blocks) || __builtin_mul_overflow(d, d, &dd) ||
        __builtin_mul_overflow(blocks, dd, &n))
        return std::nullopt;
    return n;
}

// Drops every element, keeping the slots' storage for the rows to come.
void drain(ReturnRing& ring) {
    while (!ring.empty()) ring.pop_front();
}

// The next back slot of a ring, holding a copy of x.
void push_copy(ReturnRing& ring, std::span<const double> x) {
    // The slot may still hold an earlier row, so assign replaces its whole content.
    std::vector<double>& slot = ring.push_slot();
    slot.assign(x.begin(), x.end());
}

// m += a bᵀ over d × d, row-major.
void add_outer(std::vector<double>& m, std::size_t at, std::span<const double> a, std::span<const double> b) {
    // The size of a sets d, so b must hold at least as many values and m at least at + d² of them.
    // The offset picks one block out of several laid end to end, as the lag sums are.
    const std::size_t d = a.size();
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = 0; j < d; ++j) m[at + i * d + j] += a[i] * b[j];
}

[[noreturn]] void wrong_shape() { throw StateError::invalid("rcov: the state has the wrong shape"); }

// The first count of the configuration that sizes more than one model can
// hold: the jittered start's rows, the strided sums, the lag sums and the
// pre-averaging window, each per column.
std::optional<std::string> size_rule(const RcovCfg& c) {
    // Called after the other rules when a model is built, and directly on a restored record, whose
    // configuration does not go through check().
    const std::uint64_t d = c.n_features;
    const std::string columns = counted(d, "column");
    // Saturates instead of wrapping, so that a huge column count cannot look like a small block in
    // the lag rules below.
    const std::uint64_t dd = saturating_product(d, d);
    if (c.kind == RcovKind::Kernel)
        if (auto msg = count_refusal("rcov: jitter", c.jitter, d, columns,
                                     "the run's first returns, jitter rows of every column, cannot be held in "
                                     "memory past that"))
            return msg;
    constexpr std::string_view strided = "a running sum per column and stride cannot be held in memory past that";
    if (auto msg = count_refusal("rcov: noise_stride", c.noise_stride, d, columns, strided)) return msg;
    if (auto msg = count_refusal("rcov: iv_stride", c.iv_stride, d, columns, strided)) return msg;
    constexpr std::string_view lag_sums =
        "the lag sums, a columns × columns block per lag, cannot be held in memory past that";
    // The branches below follow the precedence inside lag_capacity, so that the message names the
    // option that set the lags. Change both together.
    const std::uint64_t lags = c.lag_capacity();
    if (c.max_bandwidth) {
        if (auto msg = count_refusal("rcov: max_bandwidth", lags, dd, columns, lag_sums)) return msg;
    } else if (c.kind == RcovKind::Kernel && c.bandwidth) {
        if (auto msg = count_refusal("rcov: bandwidth", lags, dd, columns, lag_sums)) return msg;
    } else if (c.kind == RcovKind::Kernel && c.block_rows) {
        const std::string what = fmt::format("rcov: the automatic bandwidth of block_rows = {}", *c.block_rows);
        if (auto msg = count_refusal(what, lags, dd, columns, lag_sums)) return msg;
    }
    if (c.kind == RcovKind::Preavg) {
        constexpr std::string_view window = "the window's latest returns cannot be held in memory past that";
        const std::uint64_t kn = c.preavg_window().value_or(0);
        const std::string what =
            c.preavg_rows ? std::string("rcov: preavg_rows")
                          : fmt::format("rcov: the pre-averaging window of block_rows = {} and theta = {}",
                                        c.block_rows.value_or(0), text::format_label_number(c.theta));
        if (auto msg = count_refusal(what, kn, d, columns, window)) return msg;
    }
    return std::nullopt;
}

}  // namespace

double rcov::parzen(double x) {
    // The two pieces meet at 0.5, where both give 0.25, and the second reaches 0 at 1. A negative
    // or NaN x fails both tests and gives 0.
    if (x >= 0 && x <= 0.5) return 1 - 6 * x * x + 6 * x * x * x;
    if (x > 0.5 && x <= 1) {
        const double r = 1 - x;
        return 2 * r * r * r;
    }
    return 0.0;
}

// Returns the first broken rule, so the order decides which message the user sees. The size rules
// come last, when strides and theta are known to be usable.
std::optional<std::string> RcovCfg::check() const {
    if (n_features == 0) return "rcov: at least one column is required";
    if (jitter == 0) return "rcov: jitter must be >= 1 (1 is no jitter at all)";
    if (!(std::isfinite(theta) && theta > 0)) return "rcov: theta must be finite and > 0";
    if (noise_stride == 0 || iv_stride == 0) return "rcov: noise_stride and iv_stride must be >= 1";
    if (bandwidth) {
        if (kind != RcovKind::Kernel)
            return fmt::format("rcov: bandwidth applies to kind = \"kernel\", not {}", kind_word(kind));
        if (preavg_rows)
            return fmt::format("rcov: window applies to kind = \"preavg\", not {}", kind_word(kind));
    } else if (preavg_rows) {
        if (kind != RcovKind::Preavg)
            return fmt::format("rcov: window applies to kind = \"preavg\", not {}", kind_word(kind));
        // A window of 1 would hold only the row of weight 0, so its average would be empty.
        if (*preavg_rows < 2) return fmt::format("rcov: window must be >= 2 (got {})", *preavg_rows);
    } else if (kind == RcovKind::Kernel && !block_rows) {
        // Setting max_bandwidth alone does not satisfy this rule: it caps the lags but does not
        // choose a bandwidth.
        return "rcov: an automatic bandwidth needs `block_rows` (the block's expected length): the ring has to be "
               "sized before the first row, and `n` is known only at the close";
    } else if (kind == RcovKind::Preavg && !block_rows) {
        return "rcov: pre-averaging needs `block_rows` or an explicit `window`: the window has to be fixed before "
               "the first row";
    }
    if (block_rows && *block_rows == 0)
        return "rcov: block_rows is the block's expected length in returns and must be >= 1; the ring and the "
               "window are sized from it";
    if (bandwidth && max_bandwidth && *max_bandwidth < *bandwidth)
        return fmt::format(
            "rcov: max_bandwidth = {} caps the ring below bandwidth = {}, so the lags the bandwidth asks for are "
            "not there and it is silently reduced to {}; raise max_bandwidth or lower the bandwidth",
            *max_bandwidth, *bandwidth, *max_bandwidth);
    return size_rule(*this);
}

// The number of lags L that sizes gamma (L + 1 blocks) and limits fin. An explicit max_bandwidth
// wins for whatever kind, so even a model that is not a kernel then carries that many blocks. The
// result depends on the configuration alone, which lets a restored record be checked against it.
std::uint64_t RcovCfg::lag_capacity() const {
    if (max_bandwidth) return *max_bandwidth;
    if (kind != RcovKind::Kernel) return 0;
    if (bandwidth) return *bandwidth;
    if (block_rows) {
        // For block_rows = 100, 100^0.6 is about 15.85, times the factor about 55.7, so 56 lags.
        const double l = std::ceil(kParzenFactor * std::pow(static_cast<double>(*block_rows), 0.6));
        return std::max<std::uint64_t>(saturate_unsigned<std::uint64_t>(l), 1);
    }
    return 0;
}

std::optional<std::uint64_t> RcovCfg::preavg_window() const {
    if (preavg_rows) return preavg_rows;
    if (!block_rows) return std::nullopt;
    const double b = static_cast<double>(*block_rows);
    // With theta = 1 and block_rows = 100, the psd form gives ceil(15.85) = 16 rows and the other
    // floor(10) = 10. Results below 3 become 2, the shortest window with a row of nonzero weight.
    const double kn = psd ? std::ceil(theta * std::pow(b, 0.6)) : std::floor(theta * std::sqrt(b));
    const std::uint64_t w = saturate_unsigned<std::uint64_t>(kn);
    return w < 3 ? 2 : w;
}

Rcov::Rcov(RcovCfg c) {
    cfg = std::move(c);
    // Checked before anything is allocated, as the counts below size the buffers.
    if (auto msg = cfg->check()) throw Refusal(*msg);
    const auto d = static_cast<std::size_t>(cfg->n_features);
    const std::size_t dd = checked_count(d, d, "rcov");
    const auto g = gamma_size(cfg->lag_capacity(), cfg->n_features);
    if (!g) throw Refusal(fmt::format("rcov: {} lags of {} columns cannot be held in memory", cfg->lag_capacity(), d));
    raw.assign(dd, 0.0);
    // Allocated for each kind, not just pre-averaging, and restore_record demands the same size.
    pre_sum.assign(dd, 0.0);
    gamma.assign(checked_count(*g, 1, "rcov"), 0.0);
    dense = strided_rv::fresh(d, static_cast<std::size_t>(cfg->noise_stride));
    sparse = strided_rv::fresh(d, static_cast<std::size_t>(cfg->iv_stride));
    y_.reserve(d);
}

StepResult Rcov::predict(std::span<const double>, std::span<const TargetEntry>, double) const {
    return {{}, std::nullopt, w_sum};
}

StepResult Rcov::update(std::span<const double> x, std::span<const TargetEntry>, double, double w) {
    // Built before the row is counted, so it reports the weight held before this row.
    const StepResult out{{}, std::nullopt, w_sum};
    // The weight only admits or skips a row: zero, negative and NaN skip it, and 0.2 and 5 both
    // count as one full row.
    if (!(w > 0)) return out;
    add_outer(raw, 0, x, x);
    strided_rv::push(dense, x);
    strided_rv::push(sparse, x);
    ++n;
    const auto m = static_cast<std::size_t>(cfg->jitter);
    if (cfg->kind == RcovKind::Kernel) {
        if (head.size() < m) {
            head.emplace_back(x.begin(), x.end());
            if (head.size() == m) {
                // The jittered start: the first m returns, weighted i / m.
                y_.assign(x.size(), 0.0);
                // With m = 2 the first pushed return is 0.5 × row 1 + 1 × row 2. With m = 1 it is
                // row 1 unchanged.
                for (std::size_t i = 1; i <= m; ++i) {
                    const double a = static_cast<double>(i) / static_cast<double>(m);
                    const auto& row = head[i - 1];
                    for (std::size_t j = 0; j < y_.size(); ++j) y_[j] += a * row[j];
                }
                push_lags(y_);
            }
        } else {
            // Every later return enters m rows late.
            if (!tail.empty() && tail.size() >= m) {
                // The front is read in place, so it must be pushed before it is popped. Popping
                // before the new row is added keeps tail at m rows, the ones the run's end may
                // need.
                push_lags(tail.front());
                tail.pop_front();
            }
            push_copy(tail, x);
        }
    }
    if (cfg->kind == RcovKind::Preavg) {
        const auto kn = cfg->preavg_window();
        if (kn && *kn >= 2) {
            push_copy(pre_ring, x);
            if (pre_ring.size() >= *kn) {
                // The oldest row has weight g(0) = 0.
                y_.assign(x.size(), 0.0);
                const double k = static_cast<double>(*kn);
                // With a window of 4, rows 1, 2 and 3 weigh 0.25, 0.5 and 0.25.
                for (std::size_t i = 1; i < *kn; ++i) {
                    const double u = static_cast<double>(i) / k;
                    const double g = std::fmin(u, 1 - u);
                    const auto& row = pre_ring[i];
                    for (std::size_t j = 0; j < y_.size(); ++j) y_[j] += g * row[j];
                }
                add_outer(pre_sum, 0, y_, y_);
                ++pre_count;
                // Leaves kn - 1 rows, so each further row completes another, overlapping window. A
                // run of N >= kn rows gives N - kn + 1 of them.
                pre_ring.pop_front();
            }
        }
    }
    w_sum += 1;
    return out;
}

// Adds y yᵀ to block 0 and y times the return h steps earlier to block h. Early in a run fin holds
// fewer than L returns, and only the lags present are added: for the third return, h = 1 reads
// fin[1] and h = 2 reads fin[0].
void Rcov::add_lag_products(std::vector<double>& g, std::span<const double> y) const {
    const std::size_t dd = y.size() * y.size();
    const std::uint64_t lags = cfg->lag_capacity();
    add_outer(g, 0, y, y);
    for (std::uint64_t h = 1; h <= lags && h <= fin.size(); ++h)
        add_outer(g, static_cast<std::size_t>(h) * dd, y, fin[fin.size() - static_cast<std::size_t>(h)]);
}

void Rcov::push_lags(std::span<const double> y) {
    // Must come before y joins fin, or lag 1 would pair y with itself.
    add_lag_products(gamma, y);
    const std::uint64_t lags = cfg->lag_capacity();
    if (lags > 0) {
        if (fin.size() >= lags) fin.pop_front();
        push_copy(fin, y);
    }
    // Counts pushed returns, not rows. With jitter 2, a closed run of 10 rows pushes 8: the start,
    // rows 3 to 8 and the end.
    ++emitted;
}

void Rcov::jittered_tail(std::vector<double>& out) const {
    const auto m = static_cast<std::size_t>(cfg->jitter);
    const std::size_t r = std::min(m, tail.size());
    out.assign(static_cast<std::size_t>(cfg->n_features), 0.0);
    const std::size_t first = tail.size() - r;
    for (std::size_t j = 0; j < r; ++j) {
        // Mirrors the start with falling weights: for m = 2 the older row weighs 1 and the newest
        // 0.5.
        const double a = static_cast<double>(r - j) / static_cast<double>(m);
        const auto& row = tail[first + j];
        for (std::size_t i = 0; i < out.size(); ++i) out[i] += a * row[i];
    }
}

void Rcov::reset_block() {
    // A full tail means the run has m rows beyond those the start used, so both ends average
    // separate rows. A shorter tail is dropped without an end point. Calling this again before
    // another row adds nothing, as tail is then empty.
    if (cfg->kind == RcovKind::Kernel && !tail.empty() && tail.size() >= cfg->jitter) {
        jittered_tail(y_);
        push_lags(y_);
    }
    head.clear();
    drain(tail);
    drain(fin);
    drain(pre_ring);
}

Rcov Rcov::restore_record(RcovState s) {
    const std::uint64_t d = s.cfg->n_features;
    while (s.tail.size() > s.cfg->jitter) s.tail.pop_front();
    std::size_t dd = 0;
    if (__builtin_mul_overflow(d, d, &dd)) wrong_shape();
    // Every stored row must be exactly d wide, because the update loops index rows by the column
    // count without checking.
    const auto rows_hold = [&](const auto& rows) {
        for (const auto& row : rows)
            if (row.size() != d) return false;
        return true;
    };
    if (!rows_hold(s.head) || !rows_hold(s.tail) || !rows_hold(s.fin) || !rows_hold(s.pre_ring)) wrong_shape();
    if (s.raw.size() != dd || s.pre_sum.size() != dd) wrong_shape();
    const std::uint64_t lags = s.cfg->lag_capacity();
    const auto g = gamma_size(lags, d);
    if (!g || s.gamma.size() != *g) wrong_shape();
    if (!strided_rv::has_shape(s.dense, d, s.cfg->noise_stride) || !strided_rv::has_shape(s.sparse, d, s.cfg->iv_stride))
        wrong_shape();
    // The rings never outgrow what a row trims them to: the kernel keeps at
    // most L returns to pair with, the pre-averaging window fewer than kn.
    if (s.fin.size() > lags) wrong_shape();
    if (s.cfg->kind == RcovKind::Preavg) {
        const auto kn = s.cfg->preavg_window();
        // An update pops as soon as the ring reaches kn, so a saved ring holds at most kn - 1
        // rows.
        if (kn && *kn >= 2 && s.pre_ring.size() >= *kn) wrong_shape();
    }
    // A saved configuration is held to the sizes a built one is, before its
    // rings take another row.
    if (auto msg = size_rule(*s.cfg)) throw StateError::invalid(*msg);
    // The record is moved from here on, so all checks come before; d was copied out earlier and
    // stays usable below.
    Rcov live(std::move(s));
    live.y_.reserve(static_cast<std::size_t>(d));
    return live;
}

}  // namespace tamsel

// The one instance of the saved record's writers and readers.
template struct tamsel::codec::Outlined<tamsel::RcovState>;
