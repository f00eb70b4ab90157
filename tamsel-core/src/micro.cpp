#include "core/micro.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/base/error.hpp"
#include "core/codec/outlined.hpp"
#include "core/num/count_limit.hpp"
#include "core/num/saturate.hpp"

namespace tamsel {

namespace {

// Room for n values, doubling the old room when outgrown, up to `cap`.
template <class T>
void grow_to(std::vector<T>& v, std::size_t n, std::size_t cap) {
    if (v.capacity() < n) v.reserve(std::max(n, std::min(2 * v.capacity(), cap)));
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

bool all_finite(std::span<const double> x) noexcept {
    return std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); });
}

// The squared link radius of a configuration with macro_link, whose squared
// absorption radius is eps2: macro_link² × eps2.
double fixed_link2(const MicroCfg& cfg, double eps2) noexcept {
    const double b = *cfg.macro_link * *cfg.macro_link;
    if (std::isnormal(b) && std::isnormal(eps2)) return b * eps2;
    // Where a square overflows, underflows or loses bits below the least
    // normal double (eps 1e-170 with macro_link 1e100 would give 0, eps 1e155
    // with macro_link 1e-100 inf, and 0 × inf where both do), the radius
    // itself, macro_link × eps, squared, is what the product stands for.
    const double r = *cfg.macro_link * cfg.eps;
    return static_cast<double>(cfg.n_features) * (r * r);
}

}  // namespace

std::optional<std::string> MicroCfg::check() const {
    const auto finite_positive = [](double v) { return std::isfinite(v) && v > 0.0; };
    if (n_features == 0) return "micro: n_features must be >= 1";
    if (!(min_periods >= 0.0)) return "micro: min_periods must be >= 0";
    if (!finite_positive(eps)) return "micro: eps must be finite and > 0";
    if (!finite_positive(beta_mu)) return "micro: beta_mu must be finite and > 0";
    if (max_clusters == 0) return "micro: max_clusters must be >= 1";
    if (auto msg = check_sizes()) return msg;
    if (prune_every == 0) return "micro: prune_every must be >= 1";
    if (macro_link && !(std::isfinite(*macro_link) && *macro_link >= 0.0))
        return "micro: macro_link must be finite and >= 0";
    if (!(std::isfinite(scale_floor) && scale_floor >= 0.0)) return "micro: scale_floor must be finite and >= 0";
    return std::nullopt;
}

// Each micro-cluster holds a centre, and a relabelling measures every pair
// of them: m × n values and an m × m matrix.
std::uint64_t MicroCfg::most_clusters() const { return count_limit(n_features, kMaxPairedCount); }

std::optional<std::string> MicroCfg::check_sizes() const {
    return count_refusal("micro: max_clusters", max_clusters, n_features, counted(n_features, "feature"),
                         "the micro-clusters and their distances cannot be held in memory", kMaxPairedCount);
}

Micro::Micro(MicroCfg c) {
    if (auto msg = c.check()) throw Refusal(*msg);
    cfg = std::move(c);
    const auto n = static_cast<std::size_t>(cfg->n_features);
    moments = FeatureMoments::fresh(n);
    mw.assign(n, 1.0);
    eps2 = static_cast<double>(cfg->n_features) * (cfg->eps * cfg->eps);
    // Without a fixed link radius, twice the absorption radius until the
    // first relabelling adapts it.
    link2 = cfg->macro_link ? fixed_link2(*cfg, eps2) : 4.0 * eps2;
}

Micro Micro::restore_record(MicroState s) {
    const std::uint64_t n = s.cfg->n_features;
    const bool shape = s.moments.of_features(n) && s.mw.size() == n &&
                       std::all_of(s.mc.begin(), s.mc.end(), [n](const MicroCluster& m) { return m.s.c.size() == n; });
    if (!shape) throw StateError::invalid("micro: the state has the wrong shape");
    if (auto msg = s.cfg->check_sizes()) throw StateError::invalid(*msg);
    // A longer list than any cap allows would size the relabelling's
    // distance matrix past the bound.
    if (s.mc.size() > s.cfg->most_clusters()) throw StateError::invalid("micro: the state has the wrong shape");
    // Earlier builds held the product of the squares even where one under-
    // or overflowed (0 or +inf where the radius is a finite double): their
    // files load, and run on the radius the spec builds. Any other value is
    // left for the settings check to refuse.
    if (s.cfg->macro_link && s.link2 == (*s.cfg->macro_link * *s.cfg->macro_link) * s.eps2)
        s.link2 = fixed_link2(*s.cfg, s.eps2);
    return Micro(std::move(s));
}

bool Micro::coef(CoefWriter& out) const {
    for (const MicroCluster& m : mc) {
        if (!m.potential) continue;
        const std::span<double> row = out.add(4 + m.s.c.size());
        row[0] = static_cast<double>(m.id);
        row[1] = static_cast<double>(m.label);
        row[2] = m.s.n;
        row[3] = std::isnan(m.s.r2) ? 0.0 : std::sqrt(std::max(m.s.r2, 0.0));
        std::copy(m.s.c.begin(), m.s.c.end(), row.begin() + 4);
    }
    return true;
}

std::optional<Micro::Closest> Micro::closest(std::span<const double> x, bool potential) const {
    std::optional<Closest> best;
    for (std::size_t i = 0; i < mc.size(); ++i) {
        if (mc[i].potential != potential) continue;
        const double d2 = summary::dist2(x, mc[i].s.c, mw);
        bool better = !best;
        if (best) {
            if (!std::isfinite(best->d2) && !std::isfinite(d2))
                better = summary::dist(x, mc[i].s.c, mw) < summary::dist(x, mc[best->index].s.c, mw);
            else
                better = d2 < best->d2;
        }
        if (better) best = Closest{i, d2, 0.0};
    }
    if (best)
        best->d = std::isfinite(best->d2) ? std::sqrt(best->d2) : summary::dist(x, mc[best->index].s.c, mw);
    return best;
}

bool Micro::takes(std::size_t i, double d2, double w) const noexcept {
    // The squared radius the micro-cluster would have after taking the row
    // with weight 1.
    const ClusterSummary& s = mc[i].s;
    double r2 = s.r2;
    if (!std::isnan(d2)) {
        const double n = s.n * w;
        const double o = 1.0 + n;
        if (o > 0.0) r2 = std::isinf(d2) ? kInf : (n / o) * s.r2 + ((n / o) * (1.0 / o)) * d2;
    }
    return eps2 >= r2;
}

Micro::Match Micro::nearest(std::span<const double> x, double w) const {
    Match m;
    const std::optional<Closest> p = closest(x, true);
    if (p) {
        m.nearest = std::pair{p->index, p->d};
        if (takes(p->index, p->d2, w)) {
            m.absorb = p->index;
            m.outlier = false;
            return m;
        }
    }
    if (const std::optional<Closest> q = closest(x, false); q && takes(q->index, q->d2, w)) m.absorb = q->index;
    return m;
}

void Micro::output(const std::optional<Match>& match, double weight) const {
    std::fill(out_.begin(), out_.end(), kNaN);
    if (!match || !(weight >= cfg->min_periods)) return;
    if (match->nearest) {
        out_[0] = static_cast<double>(mc[match->nearest->first].label);
        out_[1] = match->nearest->second;
    }
    out_[2] = static_cast<double>(match->absorb ? mc[*match->absorb].id : next_id);
    out_[3] = match->outlier ? 1.0 : 0.0;
    out_[4] = static_cast<double>(n_clusters);
    out_[5] = static_cast<double>(mc.size());
}

StepResult Micro::predict(std::span<const double> x, std::span<const TargetEntry>, double dt) const {
    std::optional<Match> match;
    if (all_finite(x)) match = nearest(x, decay_factor(cfg->decay, dt));
    output(match, moments.w);
    return {out_, std::nullopt, moments.w};
}

StepResult Micro::update(std::span<const double> x, std::span<const TargetEntry>, double dt, double w) {
    const RowFactors rf = row_factors(cfg->decay, dt);
    const double w0 = moments.w;
    moments.decay(rf.f, rf.f8);
    for (MicroCluster& m : mc) {
        m.s.n *= rf.f;
        m.age = add_clamped(m.age, dt);
    }
    std::optional<Match> match;
    if (all_finite(x)) match = nearest(x, 1.0);
    output(match, w0);
    if (match && std::isfinite(w) && w > 0.0) learn(*match, x, w);
    moments.metric_weights(cfg->standardize, cfg->scale_floor, mw);
    return {out_, std::nullopt, w0};
}

void Micro::learn(const Match& match, std::span<const double> x, double w) {
    moments.push(x, w);
    if (match.absorb) {
        const std::size_t k = *match.absorb;
        ClusterSummary& s = mc[k].s;
        s.push(x, mw, w);
        if (!(s.r2 <= eps2)) s.r2 = eps2;
        if (!mc[k].potential && s.n >= cfg->beta_mu) {
            mc[k].potential = true;
            link(k);
        }
    } else {
        create(x, w);
    }
    since = since == std::numeric_limits<std::uint32_t>::max() ? since : since + 1;
    if (since >= cfg->prune_every) {
        since = 0;
        prune();
        relabel();
    }
}

void Micro::create(std::span<const double> x, double w) {
    // A restored list may stand at a cap of 0 with nothing to evict.
    if (mc.size() >= cfg->max_clusters && !mc.empty()) evict();
    // Centres are made ahead in batches as large as the list so far (the
    // lists themselves grow by doubling), so that a new high count seldom
    // allocates and a group holds room in proportion to its clusters.
    const auto cap = static_cast<std::size_t>(cfg->max_clusters);
    if (spare_.empty() && mc.size() < cap) {
        const std::size_t ahead = std::min(std::max<std::size_t>(mc.size(), 1), cap - mc.size());
        for (std::size_t i = 0; i < ahead; ++i) spare_.emplace_back(x.size());
    }
    // The centre takes a removed micro-cluster's storage when there is one.
    std::vector<double> c;
    if (!spare_.empty()) {
        c = std::move(spare_.back());
        spare_.pop_back();
    }
    c.assign(x.begin(), x.end());
    const std::uint64_t id = next_id++;
    mc.push_back(MicroCluster{id, ClusterSummary{w, std::move(c), 0.0}, 0.0, w >= cfg->beta_mu, id});
    if (mc.back().potential) link(mc.size() - 1);
}

void Micro::link(std::size_t k) {
    std::optional<std::size_t> best;
    double best_d2 = 0.0;
    for (std::size_t j = 0; j < mc.size(); ++j) {
        if (j == k || !mc[j].potential) continue;
        const double d2 = summary::dist2(mc[k].s.c, mc[j].s.c, mw);
        if (!best || d2 < best_d2) {
            best = j;
            best_d2 = d2;
        }
    }
    if (best && link2 > 0.0 && best_d2 <= link2) {
        mc[k].label = mc[*best].label;
    } else {
        mc[k].label = mc[k].id;
        ++n_clusters;
    }
}

void Micro::remove(std::size_t i) {
    const bool was_potential = mc[i].potential;
    const std::uint64_t label = mc[i].label;
    spare_.push_back(std::move(mc[i].s.c));
    mc.erase(mc.begin() + static_cast<std::ptrdiff_t>(i));
    if (!was_potential) return;
    const bool label_lives = std::any_of(mc.begin(), mc.end(), [label](const MicroCluster& m) {
        return m.potential && m.label == label;
    });
    if (!label_lives && n_clusters > 0) --n_clusters;
}

void Micro::evict() {
    // The lightest outlier micro-cluster, or the lightest potential one when
    // there is no outlier.
    const auto lightest = [&](bool potential) {
        std::optional<std::size_t> v;
        for (std::size_t i = 0; i < mc.size(); ++i)
            if (mc[i].potential == potential && (!v || mc[i].s.n < mc[*v].s.n)) v = i;
        return v;
    };
    std::optional<std::size_t> victim = lightest(false);
    if (!victim) victim = lightest(true);
    remove(*victim);
    ++n_evicted;
}

void Micro::prune() {
    const double h = cfg->decay.halflife();
    // An outlier micro-cluster is dropped when its weight is below what a
    // micro-cluster that reached beta_mu would have kept over its age.
    bool outliers = false;
    double x = 0.0;
    if (std::isfinite(h) && cfg->beta_mu > 1.0) {
        const double tp = std::ceil(h * std::log2(cfg->beta_mu / (cfg->beta_mu - 1.0)));
        x = decay_factor(cfg->decay, tp);
        outliers = x < 1.0;
    }
    for (std::size_t i = mc.size(); i-- > 0;) {
        const MicroCluster& m = mc[i];
        bool drop = false;
        if (m.potential) {
            drop = m.s.n < cfg->beta_mu;
        } else if (outliers) {
            const double a = decay_factor(cfg->decay, m.age);
            drop = m.s.n < (a * x - 1.0) / (x - 1.0);
        }
        if (!drop) continue;
        remove(i);
        ++n_pruned;
    }
}

void Micro::relabel() {
    potential_.clear();
    for (std::size_t i = 0; i < mc.size(); ++i)
        if (mc[i].potential) potential_.push_back(i);
    const std::size_t m = potential_.size();
    if (m == 0) {
        n_clusters = 0;
        return;
    }
    // Doubled when outgrown, up to the cap's square: the distances of a new
    // high count of potential micro-clusters seldom allocate.
    const auto cap = static_cast<std::size_t>(cfg->max_clusters);
    grow_to(d_, m * m, cap * cap);
    grow_to(nn_, m, cap);
    d_.assign(m * m, 0.0);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = i + 1; j < m; ++j)
            d_[i * m + j] = d_[j * m + i] =
                summary::dist2(mc[potential_[j]].s.c, mc[potential_[i]].s.c, mw);

    if (m != 1 && !cfg->macro_link) {
        // Adapt the link radius to the spacing of the potential
        // micro-clusters: the 90th percentile of their nearest distances.
        nn_.assign(m, kInf);
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = 0; j < m; ++j) {
                const double d = d_[i * m + j];
                if (j != i && !std::isnan(d) && d < nn_[i]) nn_[i] = d;
            }
        std::sort(nn_.begin(), nn_.end());
        const auto k = static_cast<std::size_t>(std::ceil(0.9 * static_cast<double>(m)));
        const std::size_t q = k == 0 ? 0 : std::min(k, m) - 1;
        const double spaced = 1.5 * std::sqrt(nn_[q]);
        const double floor = 2.0 * std::sqrt(eps2);
        const double link = spaced < floor ? floor : spaced;
        link2 = link * link;
    }

    parent_.resize(m);
    for (std::size_t i = 0; i < m; ++i) parent_[i] = i;
    const auto find = [&](std::size_t i) {
        while (parent_[i] != i) {
            parent_[i] = parent_[parent_[i]];
            i = parent_[i];
        }
        return i;
    };
    if (link2 > 0.0)
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = i + 1; j < m; ++j) {
                if (!(d_[i * m + j] <= link2)) continue;
                const std::size_t a = find(i), b = find(j);
                if (a != b) parent_[std::max(a, b)] = std::min(a, b);
            }
    std::uint64_t roots = 0;
    for (std::size_t i = 0; i < m; ++i) {
        const std::size_t r = find(i);
        mc[potential_[i]].label = mc[potential_[r]].id;
        if (r == i) ++roots;
    }
    n_clusters = roots;
}

}  // namespace tamsel

// The one instance of the saved record's writers and readers.
template struct tamsel::codec::Outlined<tamsel::MicroState>;
