#include "core/seqtest.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/codec/outlined.hpp"
#include "core/num/float_text.hpp"

namespace tamsel {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The largest stake below the whole wealth. From counts of 2^53 on (as
// counting reaches, or as a file may hold) p / (p + 1) rounds up to 1, and
// staking everything on a side that then loses would take its log wealth to
// -inf for good.
constexpr double kTopStake = 1.0 - 0x1p-53;
}  // namespace

std::optional<std::string> SeqTestCfg::check() const {
    if (n_targets == 0) return "seqtest: n_targets must be >= 1";
    if (!(min_periods >= 0)) return "seqtest: min_periods must be >= 0";
    return std::nullopt;
}

SeqTest::SeqTest(SeqTestCfg c) {
    cfg = std::move(c);
    if (auto msg = cfg->check()) throw Refusal(*msg);
    const auto n = static_cast<std::size_t>(cfg->n_targets);
    for (auto* list : {&n_pos, &n_neg, &log_e_pos, &log_e_neg}) list->assign(n, 0.0);
    w_sum = 0.0;
    out_.assign(row_width(), kNaN);
}

StepResult SeqTest::predict(std::span<const double>, std::span<const TargetEntry>, double) const {
    if (!(w_sum >= cfg->min_periods)) {
        std::fill(out_.begin(), out_.end(), kNaN);
    } else {
        for (std::size_t i = 0; i < n_pos.size(); ++i) {
            out_[4 * i] = log_e_pos[i];
            out_[4 * i + 1] = log_e_neg[i];
            out_[4 * i + 2] = n_pos[i];
            out_[4 * i + 3] = n_neg[i];
        }
    }
    return {out_, std::nullopt, w_sum};
}

StepResult SeqTest::update(std::span<const double> x, std::span<const TargetEntry> y, double dt, double w) {
    const StepResult before = predict(x, y, dt);
    if (!(w > 0)) return before;
    const std::size_t n = std::min<std::size_t>(n_pos.size(), y.size());
    for (std::size_t i = 0; i < n; ++i) {
        // An absent value, zero or NaN is no trial.
        if (!y[i].usable || !(y[i].value > 0 || y[i].value < 0)) continue;
        const double s = y[i].value > 0 ? 1.0 : -1.0;
        const double p = n_pos[i], q = n_neg[i];
        const double stake_pos = std::fmin(std::fmax((p - q) / (p + q + 1), 0.0), kTopStake);
        const double stake_neg = std::fmin(std::fmax((q - p) / (p + q + 1), 0.0), kTopStake);
        log_e_pos[i] += std::log1p(stake_pos * s);
        log_e_neg[i] += std::log1p(-(stake_neg * s));
        if (s > 0)
            n_pos[i] += 1;
        else
            n_neg[i] += 1;
    }
    w_sum += w;
    return before;
}

SeqTest SeqTest::restore_record(SeqTestState saved) {
    const std::uint64_t n = saved.cfg->n_targets;
    for (std::size_t len : {saved.n_pos.size(), saved.n_neg.size(), saved.log_e_pos.size(), saved.log_e_neg.size()})
        if (len != n) throw StateError::invalid("seqtest: the state has the wrong shape");
    return SeqTest(std::move(saved));
}

}  // namespace tamsel

// The one instance of the saved record's writers and readers.
template struct tamsel::codec::Outlined<tamsel::SeqTestState>;
