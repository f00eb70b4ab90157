#include "core/kmeans.hpp"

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

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMaxDouble = std::numeric_limits<double>::max();
// A cluster made by a split counts as mature at once.
constexpr std::uint64_t kMatureRows = 10;
// A cluster this many squared radii of another away (a hundred radii) is out
// of reach of its rows; ordinary rows leave a dwindled cluster within ten.
constexpr double kLeftBehind = 1e4;
// Below this share of the largest radius, the sum of the others less the
// largest has lost more than 20 of their 53 bits.
constexpr double kFewBitsLeft = 0x1p-20;

template <class U>
U saturating_add(U a, U b) noexcept {
    return a > std::numeric_limits<U>::max() - b ? std::numeric_limits<U>::max() : a + b;
}

bool all_finite(std::span<const double> x) noexcept {
    return std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); });
}

// finite, NaN-free and >= 0 (0 and -0 pass).
bool finite_non_negative(double v) noexcept { return std::isfinite(v) && v >= 0.0; }

// Centre moves c ← c + a·(p − c) over the features both hold.
void move_towards(std::vector<double>& c, std::span<const double> p, double a) noexcept {
    const std::size_t n = std::min(c.size(), p.size());
    for (std::size_t i = 0; i < n; ++i) c[i] = c[i] + a * (p[i] - c[i]);
}

}  // namespace

std::optional<std::string> KMeansCfg::check() const {
    if (n_features == 0) return "kmeans: n_features must be >= 1";
    if (k == 0) return "kmeans: k must be >= 1";
    if (auto msg = check_sizes()) return msg;
    if (!(min_periods >= 0.0)) return "kmeans: min_periods must be >= 0";
    if (update_every == 0) return "kmeans: update_every must be >= 1";
    if (split_merge_every == 0) return "kmeans: split_merge_every must be >= 1";
    if (!finite_non_negative(split_merge)) return "kmeans: split_merge must be finite and >= 0";
    if (!finite_non_negative(dead_frac)) return "kmeans: dead_frac must be finite and >= 0";
    if (!finite_non_negative(scale_floor)) return "kmeans: scale_floor must be finite and >= 0";
    return std::nullopt;
}

std::optional<std::string> KMeansCfg::check_sizes() const {
    // Centres, their batches and far summaries are k rows each, and a merge
    // looks at every pair of centres; the warm-up holds max(k, warm_rows)
    // rows until it seeds.
    const std::string features = counted(n_features, "feature");
    if (auto msg = count_refusal("kmeans: k", k, n_features, features, "the centres cannot be held in memory",
                                 kMaxPairedCount))
        return msg;
    return count_refusal("kmeans: warm_rows", warm_rows, n_features, features,
                         "the warm-up rows cannot be held in memory");
}

KMeans::KMeans(KMeansCfg c) {
    if (auto msg = c.check()) throw Refusal(*msg);
    cfg = std::move(c);
    const auto n = static_cast<std::size_t>(cfg->n_features);
    moments = FeatureMoments::fresh(n);
    mw.assign(n, 1.0);
    far_factor = 1.0 + 4.0 * std::sqrt(2.0 / static_cast<double>(cfg->n_features));
}

KMeans::KMeans(KMeansState saved) : KMeansState(std::move(saved)) {}

KMeans KMeans::restore_record(KMeansState s) {
    const std::uint64_t n = s.cfg->n_features;
    const std::size_t nc = s.clusters.size();
    const auto centred = [n](const std::vector<ClusterSummary>& list) {
        return std::all_of(list.begin(), list.end(), [n](const ClusterSummary& c) { return c.c.size() == n; });
    };
    const bool shape =
        s.moments.of_features(n) && s.mw.size() == n &&
        (nc == 0 || nc == s.cfg->k) && centred(s.clusters) && centred(s.batch) && centred(s.far) &&
        s.batch.size() == nc && s.far.size() == nc && s.rows.size() == nc && s.far_rows.size() == nc &&
        s.buf_w.size() == s.buf.size() &&
        std::all_of(s.buf.begin(), s.buf.end(), [n](const std::vector<double>& r) { return r.size() == n; });
    if (!shape) throw StateError::invalid("kmeans: the state has the wrong shape");
    if (auto msg = s.cfg->check_sizes()) throw StateError::invalid(*msg);
    return KMeans(std::move(s));
}

bool KMeans::coef(CoefWriter& out) const {
    if (clusters.empty()) return false;
    for (const ClusterSummary& c : clusters) out.add(c.c);
    return true;
}

KMeans::Nearest KMeans::nearest_two(std::span<const double> x) const {
    // Where both squared distances overflow (or are NaN), the overflow-safe
    // distances decide.
    const auto closer = [&](double d, std::size_t j, double ref, std::size_t r) {
        if (!std::isfinite(d) && !std::isfinite(ref))
            return summary::dist(x, clusters[j].c, mw) < summary::dist(x, clusters[r].c, mw);
        return d < ref;
    };
    Nearest n;
    n.d2 = summary::dist2(x, clusters[0].c, mw);
    for (std::size_t j = 1; j < clusters.size(); ++j) {
        const double d = summary::dist2(x, clusters[j].c, mw);
        if (closer(d, j, n.d2, n.best)) {
            n.second = n.best;
            n.d2_second = n.d2;
            n.best = j;
            n.d2 = d;
        } else if (!n.second || closer(d, j, n.d2_second, *n.second)) {
            n.second = j;
            n.d2_second = d;
        }
    }
    return n;
}

void KMeans::score_into(std::span<const double> x, const std::optional<Nearest>& near, double weight) const {
    std::fill(out_.begin(), out_.end(), kNaN);
    if (!near || !(weight >= cfg->min_periods)) return;
    const auto distance = [&](double d2, std::size_t j) {
        return std::isinf(d2) ? summary::dist(x, clusters[j].c, mw) : std::sqrt(d2);
    };
    out_[0] = static_cast<double>(near->best);
    out_[1] = distance(near->d2, near->best);
    if (near->second) out_[2] = distance(near->d2_second, *near->second);
}

StepResult KMeans::predict(std::span<const double> x, std::span<const TargetEntry>, double) const {
    std::optional<Nearest> near;
    if (!clusters.empty() && all_finite(x)) near = nearest_two(x);
    score_into(x, near, moments.w);
    return {out_, std::nullopt, moments.w};
}

StepResult KMeans::update(std::span<const double> x, std::span<const TargetEntry>, double dt, double w) {
    const RowFactors rf = row_factors(cfg->decay, dt);
    const double w0 = moments.w;
    moments.decay(rf.f, rf.f8);
    for (auto* list : {&clusters, &batch, &far})
        for (ClusterSummary& c : *list) c.n *= rf.f;
    window_w *= rf.f;
    for (double& bw : buf_w) bw *= rf.f;

    // Decay moves no centre and no distance weight, so the row's nearest
    // clusters serve both its score and its assignment.
    const bool finite = all_finite(x);
    std::optional<Nearest> near;
    if (!clusters.empty() && finite) near = nearest_two(x);
    score_into(x, near, w0);
    if (finite && std::isfinite(w) && w > 0.0) {
        moments.push(x, w);
        if (!near) {
            warm_up(x, w);
        } else {
            absorb(near->best, x, cfg->split_merge > 0.0 && far_cut < near->d2, w, near->d2);
            since = saturating_add(since, 1u);
            since_sm = saturating_add(since_sm, 1u);
            if (since >= cfg->update_every) {
                fold();
                since = 0;
                if (cfg->split_merge > 0.0) {
                    typical_radius();
                    if (since_sm >= cfg->split_merge_every) split_merge_pass(x, near->best);
                }
            }
        }
    }
    moments.metric_weights(cfg->standardize, cfg->scale_floor, mw);
    return {out_, std::nullopt, w0};
}

void KMeans::absorb(std::size_t j, std::span<const double> x, bool far_row, double w, double d2) {
    if (cfg->split_merge > 0.0) window_w = add_clamped(window_w, w);
    if (far_row) {
        far[j].push(x, mw, w);
        far_rows[j] = saturating_add<std::uint64_t>(far_rows[j], 1);
        return;
    }
    ClusterSummary& b = batch[j];
    const double t = add_clamped(b.n, w);
    if (t > 0.0 || std::isnan(t)) {
        const double a = w / t;
        move_towards(b.c, x, a);
        if (std::isfinite(d2)) b.r2 = std::fmin(b.r2 + a * (d2 - b.r2), kMaxDouble);
        b.n = t;
    }
    rows[j] = saturating_add<std::uint64_t>(rows[j], 1);
}

void KMeans::fold() {
    const std::size_t n = std::min(batch.size(), clusters.size());
    for (std::size_t j = 0; j < n; ++j) {
        ClusterSummary& c = clusters[j];
        ClusterSummary& b = batch[j];
        const double o = b.n;
        const double t = add_clamped(c.n, o);
        if (t > 0.0 || std::isnan(t)) {
            const double a = o / t;
            move_towards(c.c, b.c, a);
            c.r2 = std::fmin(c.r2 + a * (b.r2 - c.r2), kMaxDouble);
            c.n = t;
        }
        b.clear();
    }
}

void KMeans::typical_radius() {
    // Mature clusters only; the largest radius is left out when there are two
    // or more, so one sprawling cluster cannot set the cut.
    const std::size_t n = std::min(clusters.size(), rows.size());
    std::size_t m = 0;
    double sum = 0.0;
    double largest = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        const double r2 = clusters[j].r2;
        if (rows[j] < kMatureRows || !(r2 > 0.0)) continue;
        largest = m == 0 ? r2 : std::max(largest, r2);
        sum += r2;
        ++m;
    }
    if (m == 0) {
        r2_typical = 0.0;
        far_cut = kInf;
        return;
    }
    const double others = sum - largest;
    r2_typical = m >= 2 ? others / static_cast<double>(m - 1) : sum;
    if (!std::isfinite(r2_typical) || (m >= 2 && others < kFewBitsLeft * largest)) {
        // Radii near the largest double overflow the sum, and beside a radius
        // that dwarfs them (one a stretch at a far larger scale left behind)
        // the others keep few of their bits in the difference, or none: a cut
        // of 0 would make every row far, and no cluster would learn again.
        // The mean of the others is then taken share by share, and held at
        // the largest double.
        const double share = 1.0 / static_cast<double>(m - 1);
        bool left_out = false;
        double mean = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            const double r2 = clusters[j].r2;
            if (rows[j] < kMatureRows || !(r2 > 0.0)) continue;
            if (!left_out && r2 == largest) {
                left_out = true;
                continue;
            }
            mean += r2 * share;
        }
        r2_typical = std::fmin(mean, kMaxDouble);
    }
    far_cut = far_factor * r2_typical;
}

void KMeans::split_far(std::size_t t, std::size_t s) { split_at(t, s, far[s].c, r2_typical); }

void KMeans::split_at(std::size_t t, std::size_t s, std::span<const double> centre, double r2) {
    const double h = clusters[s].n * 0.5;
    clusters[s].n = h;
    ClusterSummary& fresh = clusters[t];
    fresh.c.assign(centre.begin(), centre.end());
    fresh.n = h;
    fresh.r2 = r2;
    rows[t] = kMatureRows;
}

void KMeans::split_merge_pass(std::span<const double> x, std::size_t b) {
    const bool all_far = cfg->standardize && window_all_far();
    since_sm = 0;
    far_rows_into_radii(all_far);
    typical_radius();
    bool moved = false;
    if (const auto pair = pair_to_merge())
        moved = merge_pair(pair->first, pair->second);
    else if (clusters.size() >= 2 && cfg->dead_frac > 0.0)
        moved = revive_lightest();
    if (!moved && clusters.size() >= 2 && cfg->dead_frac > 0.0) bring_back(x, b);
    start_window();
}

bool KMeans::window_all_far() const noexcept {
    if (since_sm < kMatureRows) return false;
    std::uint64_t n = 0;
    for (const std::uint64_t r : far_rows) n = saturating_add(n, r);
    return n >= since_sm;
}

void KMeans::far_rows_into_radii(bool measured) {
    if (!std::isfinite(far_cut)) return;
    // Far rows count in a cluster's radius as if they lay at the far cut, so
    // that a few stray rows cannot swell it, nor a stretch at a larger scale
    // that the clusters are not to chase. But where standardised distance
    // weights grow (a stretch at a far larger scale leaving the feature
    // variances), the radii, measured in their units, fall behind the rows:
    // growing by the far factor a pass, they would trail them for many
    // passes more while every row stays far and teaches no centre. Where no
    // row of the window came within the cut, the far rows then count at
    // their own mean squared distance from the centre.
    const std::size_t k = clusters.size();
    for (std::size_t j = 0; j < std::min(far.size(), k); ++j) {
        const double f = far[j].n;
        if (!(f > 0.0)) continue;
        ClusterSummary& c = clusters[j];
        double at = far_cut;
        if (measured) {
            const double own = far[j].r2 + summary::dist2(far[j].c, c.c, mw);
            if (own > far_cut) at = std::fmin(own, kMaxDouble);
        }
        const double total = f + c.n;
        const double r2 = (at * f + c.r2 * c.n) / total;
        if (std::isfinite(total) && std::isfinite(r2)) {
            c.r2 = r2;
        } else {
            // Weights or radii near the largest double overflow the plain
            // form: the weighted mean is then taken by the weights' shares.
            const double hf = 0.5 * f, hn = 0.5 * c.n;
            c.r2 = std::fmin(at * (hf / (hf + hn)) + c.r2 * (hn / (hf + hn)), kMaxDouble);
        }
    }
}

std::optional<std::pair<std::size_t, std::size_t>> KMeans::pair_to_merge() const {
    const std::size_t k = clusters.size();
    if (k < 3) return std::nullopt;
    std::optional<double> best;
    std::size_t v = 0, u = 0;
    for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = i + 1; j < k; ++j) {
            const ClusterSummary& a = clusters[i];
            const ClusterSummary& b = clusters[j];
            const double d2 = summary::dist2(b.c, a.c, mw);
            double q = 0.0;
            if (d2 != 0.0 && !a.c.empty()) {
                const double spread = std::sqrt(std::max(a.r2, 0.0)) + std::sqrt(std::max(b.r2, 0.0));
                q = spread > 0.0 ? std::sqrt(d2) / spread : kInf;
            }
            if (std::isnan(q) || (best && !(q < *best))) continue;
            best = q;
            v = i;
            u = j;
        }
    if (!(best && cfg->split_merge > *best)) return std::nullopt;
    return std::pair{v, u};
}

bool KMeans::merge_pair(std::size_t v, std::size_t u) {
    // The heaviest far summary seeds the freed slot: the pair's pooled far
    // rows unless another cluster's weigh more.
    const std::size_t k = clusters.size();
    std::size_t s = v;
    double f = far[v].n + far[u].n;
    std::uint64_t r = saturating_add(far_rows[v], far_rows[u]);
    for (std::size_t q = 0; q < k; ++q) {
        if (q == v || q == u || !(far[q].n > f)) continue;
        s = q;
        f = far[q].n;
        r = far_rows[q];
    }
    if (!(f > 0.0 && r > 2 && f >= 0.05 * window_w)) return false;
    clusters[v].merge(clusters[u], mw);
    rows[v] = saturating_add(rows[v], rows[u]);
    far[v].merge(far[u], mw);
    far[u].clear();
    far_rows[v] = saturating_add(far_rows[v], far_rows[u]);
    far_rows[u] = 0;
    split_far(u, s);
    n_merges = saturating_add<std::uint64_t>(n_merges, 1);
    return true;
}

std::size_t KMeans::lightest() const noexcept {
    std::size_t u = 0;
    for (std::size_t j = 1; j < clusters.size(); ++j)
        if (clusters[j].n < clusters[u].n) u = j;
    return u;
}

bool KMeans::dwindled(std::size_t u) const noexcept {
    return cfg->dead_frac * moments.w / static_cast<double>(clusters.size()) > clusters[u].n;
}

bool KMeans::revive_lightest() {
    const std::size_t u = lightest();
    if (!dwindled(u)) return false;
    std::optional<std::size_t> s;
    for (std::size_t j = 0; j < far.size(); ++j)
        if (far[j].n > 0.0 && (!s || far[j].n > far[*s].n)) s = j;
    if (!s) return false;
    split_far(u, *s);
    n_dead = saturating_add<std::uint64_t>(n_dead, 1);
    return true;
}

void KMeans::bring_back(std::span<const double> x, std::size_t b) {
    // A dwindled cluster a hundred radii of the heaviest one away has been
    // left behind by the rows (a stretch it followed has ended, say): no row
    // reaches it, and its stale radius can hold the far cut or the overlaps
    // where no row is ever far, so that neither a far summary nor a merge
    // would free it. The heaviest cluster is split at its row, as k-means
    // splits its largest cluster, so that k clusters stay in use; only at a
    // row beyond its radius, where its rows spread (rows that gather at one
    // point leave nothing to split off).
    const std::size_t u = lightest();
    if (u == b || !dwindled(u)) return;
    for (const ClusterSummary& c : clusters)
        if (c.n > clusters[b].n) return;
    const ClusterSummary& heaviest = clusters[b];
    if (!(heaviest.r2 > 0.0 && summary::dist2(clusters[u].c, heaviest.c, mw) > kLeftBehind * heaviest.r2)) return;
    if (!(summary::dist2(x, heaviest.c, mw) > heaviest.r2)) return;
    split_at(u, b, x, heaviest.r2);
    n_dead = saturating_add<std::uint64_t>(n_dead, 1);
}

void KMeans::start_window() {
    window_w = 0.0;
    std::fill(far_rows.begin(), far_rows.end(), 0);
    for (ClusterSummary& f : far) f.clear();
}

double KMeans::bulk_distances(std::vector<double>& e) const {
    e.resize(buf.size());
    double total = 0.0;
    double weighted = 0.0;
    for (std::size_t i = 0; i < buf.size(); ++i) {
        e[i] = summary::dist2(buf[i], moments.mean(), mw);
        total += buf_w[i];
        weighted += buf_w[i] * e[i];
    }
    return far_factor * (total > 0.0 ? weighted / total : 0.0);
}

void KMeans::start_clusters(const std::vector<std::vector<double>>& centres) {
    const auto n = static_cast<std::size_t>(cfg->n_features);
    const ClusterSummary empty{0.0, std::vector<double>(n, 0.0), 0.0};
    clusters.clear();
    for (const auto& c : centres) clusters.push_back({0.0, c, 0.0});
    rows.assign(clusters.size(), 0);
    far_rows.assign(clusters.size(), 0);
    batch.assign(clusters.size(), empty);
    far.assign(clusters.size(), empty);
}

void KMeans::warm_up(std::span<const double> x, double w) {
    // Room for the warm-up's rows grows with the rows it holds, doubling up
    // to the whole warm-up, so that a group holds room in proportion to the
    // rows it has seen and buffering allocates on few of them.
    const auto want = static_cast<std::size_t>(std::max<std::uint64_t>(cfg->k, cfg->warm_rows));
    if (buf.size() == buf.capacity() && buf.size() < want) {
        const std::size_t room = std::min(want, std::max<std::size_t>(2 * buf.size(), 1));
        buf.reserve(room);
        buf_w.reserve(room);
        const std::size_t ahead = room - std::min(room, buf.size() + buf_ahead_.size());
        buf_ahead_.reserve(buf_ahead_.size() + ahead);
        for (std::size_t i = 0; i < ahead; ++i) buf_ahead_.emplace_back(x.size());
    }
    if (buf_ahead_.empty()) {
        buf.emplace_back(x.begin(), x.end());
    } else {
        buf.push_back(std::move(buf_ahead_.back()));
        buf_ahead_.pop_back();
        buf.back().assign(x.begin(), x.end());
    }
    buf_w.push_back(w);
    if (buf.size() < want) return;

    std::vector<double> e;
    const double bound = bulk_distances(e);
    const bool duplicates = buf.size() > 999;
    const auto seed_over = [&](std::span<const std::vector<double>> rows_, std::span<const double> weights) {
        return kmeans::seed(rows_, weights, cfg->k, cfg->seed_rule, cfg->seed, duplicates, mw);
    };

    // Seed from the rows near the bulk first, so that stray rows do not take
    // centres; fall back to every row.
    std::optional<kmeans::Rows> centres;
    std::vector<std::vector<double>> inliers;
    std::vector<double> inlier_w;
    for (std::size_t i = 0; i < buf.size(); ++i)
        if (e[i] <= bound) {
            inliers.push_back(buf[i]);
            inlier_w.push_back(buf_w[i]);
        }
    if (inliers.size() >= cfg->k && inliers.size() < buf.size()) {
        centres = seed_over(inliers, inlier_w);
        if (centres) {
            bool repeated = false;
            for (std::size_t i = 0; i < centres->size() && !repeated; ++i)
                for (std::size_t j = i + 1; j < centres->size() && !repeated; ++j)
                    repeated = (*centres)[i] == (*centres)[j];
            if (repeated) centres.reset();
        }
    }
    if (!centres) centres = seed_over(buf, buf_w);
    // Try again on the next learnable row. (No centres at all comes only from
    // a restored configuration of k = 0, which must not index a cluster.)
    if (!centres || centres->empty()) return;

    start_clusters(*centres);
    std::vector<std::vector<double>> held = std::move(buf);
    std::vector<double> held_w = std::move(buf_w);
    buf.clear();
    buf_w.clear();
    const std::size_t n = std::min(held.size(), held_w.size());
    for (std::size_t i = 0; i < n; ++i) {
        const Nearest near = nearest_two(held[i]);
        absorb(near.best, held[i], cfg->split_merge > 0.0 && e[i] > bound, held_w[i], near.d2);
    }
    fold();
    if (cfg->split_merge > 0.0) typical_radius();
}

}  // namespace tamsel

// The one instance of the saved record's writers and readers.
template struct tamsel::codec::Outlined<tamsel::KMeansState>;
