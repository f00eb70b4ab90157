// One group's stream fed row by row: predict then learn, the residual spread
// against a closed form over earlier rows, readiness worked out by hand, the
// drift and quantile trackers recomputed from what the stream emitted, any
// cut into batches giving the same bits, scoring that changes nothing, and
// the restore refusals.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "checked_spec.hpp"
#include "core/codec/codec.hpp"
#include "core/base/error.hpp"
#include "core/marginal.hpp"
#include "grelt/kinds/spec_check.hpp"
#include "grelt/stream/stream.hpp"
#include "grelt/stream/state.hpp"
#include "grelt/stream/state_codec.hpp"
#include "testing/numbers.hpp"

namespace tamsel::grelt {
namespace {

using tamsel::testing::kNaN;

using tamsel::testing::checked_spec;

// Rows of a spec's inputs, fed to a stream in batches, with the outputs of
// every row collected in row order.
struct Feed {
    Spec spec;
    StreamFacts facts;
    std::vector<std::vector<double>> x;  // rows
    std::vector<std::vector<double>> y;  // per target
    std::vector<double> clock;           // empty: no clock column
    std::vector<std::int64_t> session;   // empty: no session column

    explicit Feed(const std::string& json) : spec(checked_spec(json)), facts(StreamFacts::for_spec(spec)) {}

    std::size_t rows() const { return x.size(); }

    // A stream of this spec as it is saved.
    StreamState saved(const Stream& s) const {
        RowShapes shapes(spec);
        return to_state(s, facts, shapes);
    }

    // Everything a row emitted, flattened per buffer.
    struct Out {
        std::vector<double> pred, resid, sigma, resid_z, resid_q, n_eff, settled;
        std::vector<std::uint8_t> drift, reason;
        bool valid = false;
        std::optional<std::vector<double>> coef;
    };

    // Feeds rows [from, to) as one chunk, in batches of the given sizes (the
    // last size repeats); the chunk's last usable row carries coefficients.
    std::vector<Out> fit(Stream& s, std::size_t from, std::size_t to, std::vector<std::size_t> cuts) {
        RowMajor f;
        f.n_cols = spec.features.size();
        for (std::size_t r = from; r < to; ++r) f.values.insert(f.values.end(), x[r].begin(), x[r].end());
        std::vector<std::vector<double>> ycols(y.size());
        for (std::size_t t = 0; t < y.size(); ++t) ycols[t].assign(y[t].begin() + from, y[t].begin() + to);
        std::vector<std::span<const double>> tspans(ycols.begin(), ycols.end());
        std::vector<double> cl(clock.empty() ? clock.begin() : clock.begin() + from,
                               clock.empty() ? clock.end() : clock.begin() + to);
        std::vector<std::int64_t> ss(session.empty() ? session.begin() : session.begin() + from,
                                     session.empty() ? session.end() : session.begin() + to);
        StreamInputs in;
        in.features = &f;
        in.targets = tspans;
        in.clock_f64 = cl;
        in.session = ss;
        std::vector<Out> outs;
        std::size_t at = 0, cut = 0;
        const std::optional<std::size_t> coef_row = stream::last_usable_row(in, 0, to - from);
        while (at < to - from) {
            const std::size_t m = std::min(cuts[std::min(cut, cuts.size() - 1)], to - from - at);
            ++cut;
            std::vector<std::uint64_t> pos(m);
            for (std::size_t i = 0; i < m; ++i) pos[i] = from + at + i;
            RowOutputs o = RowOutputs::make(spec, s.instances.size(), s.max_row_width(), m);
            auto refusal = stream::fit_batch(s, spec, facts, in, pos, at, o, coef_row);
            EXPECT_FALSE(refusal.has_value());
            for (std::size_t r = 0; r < m; ++r) outs.push_back(read(o, r));
            s.keep_last_row(o);
            at += m;
        }
        return outs;
    }

    std::vector<Out> score(const Stream& s, std::size_t from, std::size_t to) {
        RowMajor f;
        f.n_cols = spec.features.size();
        for (std::size_t r = from; r < to; ++r) f.values.insert(f.values.end(), x[r].begin(), x[r].end());
        std::vector<std::vector<double>> ycols(y.size());
        for (std::size_t t = 0; t < y.size(); ++t) ycols[t].assign(y[t].begin() + from, y[t].begin() + to);
        std::vector<std::span<const double>> tspans(ycols.begin(), ycols.end());
        StreamInputs in;
        in.features = &f;
        in.targets = tspans;
        std::vector<std::uint64_t> pos(to - from);
        for (std::size_t i = 0; i < pos.size(); ++i) pos[i] = from + i;
        RowOutputs o = RowOutputs::make(spec, s.instances.size(), s.max_row_width(), pos.size());
        stream::predict_chunk(s, spec, facts, in, pos, 0, o);
        std::vector<Out> outs;
        for (std::size_t r = 0; r < pos.size(); ++r) outs.push_back(read(o, r));
        return outs;
    }

    static Out read(const RowOutputs& o, std::size_t r) {
        Out out;
        LastRow one;
        one.from_batch(o, r);
        out.pred = one.pred;
        out.resid = one.resid;
        out.sigma = one.sigma;
        out.resid_z = one.resid_z;
        out.resid_q = one.resid_q;
        out.n_eff = one.n_eff;
        out.settled = one.settled;
        out.drift = one.drift;
        out.reason = one.reason;
        out.valid = o.valid[r] != 0;
        if (!one.coef.empty()) out.coef = one.coef[0];
        return out;
    }
};

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_bits(a[i], b[i])) return false;
    return true;
}

void expect_same(const std::vector<Feed::Out>& a, const std::vector<Feed::Out>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t r = 0; r < a.size(); ++r) {
        SCOPED_TRACE("row " + std::to_string(r));
        EXPECT_TRUE(same_bits(a[r].pred, b[r].pred));
        EXPECT_TRUE(same_bits(a[r].resid, b[r].resid));
        EXPECT_TRUE(same_bits(a[r].sigma, b[r].sigma));
        EXPECT_TRUE(same_bits(a[r].resid_z, b[r].resid_z));
        EXPECT_TRUE(same_bits(a[r].resid_q, b[r].resid_q));
        EXPECT_TRUE(same_bits(a[r].n_eff, b[r].n_eff));
        EXPECT_TRUE(same_bits(a[r].settled, b[r].settled));
        EXPECT_EQ(a[r].drift, b[r].drift);
        EXPECT_EQ(a[r].reason, b[r].reason);
        EXPECT_EQ(a[r].valid, b[r].valid);
        EXPECT_EQ(a[r].coef.has_value(), b[r].coef.has_value());
        if (a[r].coef && b[r].coef) { EXPECT_TRUE(same_bits(*a[r].coef, *b[r].coef)); }
    }
}

// y = 1 + 2 a − 0.5 b + noise, with an occasional missing target and a
// row with a missing feature.
void fill_linear(Feed& f, std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> g(0.0, 1.0);
    f.y.assign(1, {});
    for (std::size_t i = 0; i < n; ++i) {
        const double a = g(rng), b = g(rng);
        f.x.push_back({a, b});
        double y = 1.0 + 2.0 * a - 0.5 * b + 0.3 * g(rng);
        if (i % 17 == 5) y = kNaN;
        f.y[0].push_back(y);
    }
    if (n > 40) f.x[40][1] = kNaN;
}

// The group the restored streams below are saved under.
const common::GroupKey kGroup = common::GroupKey::of("g");

// A stream restored on its own: the fresh stream's checked parts, which a
// load makes once per spec, made for this one call.
Stream restore_stream(const Spec& spec, const StreamFacts& facts, const common::GroupKey& key, const Stream& fresh,
                      const StreamState& saved) {
    return grelt::restore_stream(spec, facts, key, fresh, checked_parts(fresh, facts), saved);
}

const std::string kRidgeHead =
    R"("name":"s","targets":["y"],"features":["a","b"],"model":{"type":"ew_ridge"},"max_error_inflation":"inf")";

// With no decay the prediction of row t is the ridge solve over the usable
// rows before it, and sigma² is the plain mean of the earlier squared
// residuals: both computed here from scratch.
TEST(Stream, PredictsBeforeLearningAndSpreadIsTheMeanSquareOfEarlierResiduals) {
    Feed f("{" + kRidgeHead + R"(,"halflife":"inf","emit_sigma":true})");
    fill_linear(f, 60, 1);
    Stream s = Stream::create(f.spec);
    const auto out = f.fit(s, 0, f.rows(), {60});
    double sum_r2 = 0.0, n_r = 0.0;
    for (std::size_t t = 0; t < f.rows(); ++t) {
        SCOPED_TRACE("row " + std::to_string(t));
        // The ridge solve over rows < t: the ridge on the covariance of the
        // features, the intercept from the means.
        Eigen::Vector2d mx = Eigen::Vector2d::Zero();
        double my = 0.0;
        int used = 0;
        for (std::size_t u = 0; u < t; ++u) {
            if (!std::isfinite(f.x[u][1]) || !std::isfinite(f.y[0][u])) continue;
            mx += Eigen::Vector2d(f.x[u][0], f.x[u][1]);
            my += f.y[0][u];
            ++used;
        }
        Eigen::Matrix2d C = Eigen::Matrix2d::Zero();
        Eigen::Vector2d cxy = Eigen::Vector2d::Zero();
        if (used > 0) {
            mx /= used;
            my /= used;
            for (std::size_t u = 0; u < t; ++u) {
                if (!std::isfinite(f.x[u][1]) || !std::isfinite(f.y[0][u])) continue;
                const Eigen::Vector2d d = Eigen::Vector2d(f.x[u][0], f.x[u][1]) - mx;
                C += d * d.transpose() / used;
                cxy += d * (f.y[0][u] - my) / used;
            }
        }
        const bool row_ok = std::isfinite(f.x[t][1]);
        EXPECT_EQ(out[t].valid, row_ok);
        if (!row_ok) continue;
        if (used >= 4) {
            const Eigen::Vector2d beta = (C + 1e-6 * Eigen::Matrix2d::Identity()).ldlt().solve(cxy);
            const double want = my + beta.dot(Eigen::Vector2d(f.x[t][0], f.x[t][1]) - mx);
            EXPECT_NEAR(out[t].pred[0], want, 1e-9 * (1 + std::fabs(want)));
        }
        // The residual is the target less the prediction shown.
        if (std::isfinite(out[t].pred[0]) && std::isfinite(f.y[0][t]))
            EXPECT_EQ(out[t].resid[0], f.y[0][t] - out[t].pred[0]);
        else
            EXPECT_TRUE(std::isnan(out[t].resid[0]));
        // The spread shown is that of the earlier residuals.
        if (n_r == 0)
            EXPECT_TRUE(std::isnan(out[t].sigma[0]));
        else
            EXPECT_NEAR(out[t].sigma[0], std::sqrt(sum_r2 / n_r), 1e-12 * std::sqrt(sum_r2 / n_r));
        if (std::isfinite(out[t].resid[0])) {
            sum_r2 += out[t].resid[0] * out[t].resid[0];
            n_r += 1;
        }
    }
}

// Under a halflife every earlier squared residual counts with the decay
// accumulated since it; the stream's sigma² must be that weighted mean.
TEST(Stream, SpreadIsTheDecayedMeanSquareUnderAHalflife) {
    Feed f("{" + kRidgeHead + R"(,"halflife":7,"emit_sigma":true,"emit_resid_z":true})");
    fill_linear(f, 80, 2);
    Stream s = Stream::create(f.spec);
    const auto out = f.fit(s, 0, f.rows(), {80});
    const double d = std::exp2(-1.0 / 7.0);  // every row after the first steps one unit
    for (std::size_t t = 1; t < f.rows(); ++t) {
        if (!out[t].valid) continue;
        double num = 0.0, den = 0.0;
        for (std::size_t u = 0; u < t; ++u) {
            if (!out[u].valid) continue;
            // Decay from row u to row t: every usable row after u decays the
            // memory by the rows it steps over (an unusable row's unit is
            // carried to the next usable row).
            double w = 1.0;
            std::size_t prev = u;
            for (std::size_t v = u + 1; v < t; ++v)
                if (out[v].valid) {
                    w *= std::pow(d, static_cast<double>(v - prev));
                    prev = v;
                }
            // An invalid row carries its unit to the next valid row.
            if (std::isfinite(out[u].resid[0])) {
                num += w * out[u].resid[0] * out[u].resid[0];
                den += w;
            }
        }
        if (den == 0.0) continue;
        const double want = std::sqrt(num / den);
        EXPECT_NEAR(out[t].sigma[0], want, 1e-9 * want) << t;
        if (std::isfinite(out[t].resid[0])) {
            EXPECT_NEAR(out[t].resid_z[0], out[t].resid[0] / want, 1e-9 * std::fabs(out[t].resid[0] / want)) << t;
        }
    }
}

// halflife 10, no clock: row t has been preceded by t − 1 units of learned
// time, so it is settled 1 − 2^(−(t − 1)/10) and withheld below one half.
TEST(Stream, SettledFractionAndWithheldReasonByHand) {
    Feed f("{" + kRidgeHead + R"(,"halflife":10,"min_settled_frac":0.5})");
    fill_linear(f, 30, 3);
    Stream s = Stream::create(f.spec);
    const auto out = f.fit(s, 0, f.rows(), {30});
    for (std::size_t t = 0; t < 30; ++t) {
        const double time = t == 0 ? 0.0 : static_cast<double>(t - 1);
        const double want = 1.0 - std::exp2(-time / 10.0);
        EXPECT_EQ(out[t].settled[0], want) << t;
        if (want < 0.5) {
            EXPECT_EQ(out[t].reason[0], 1) << t;
            EXPECT_TRUE(std::isnan(out[t].pred[0])) << t;
        } else {
            EXPECT_EQ(out[t].reason[0], 0) << t;
        }
    }
    // Rows 0 to 10 are withheld (1 − 2^−1 is not below one half at row 11).
    EXPECT_EQ(out[10].reason[0], 1);
    EXPECT_EQ(out[11].reason[0], 0);
}

TEST(Stream, MinPeriodsWithholdsOneTargetOnly) {
    Feed f(R"({"name":"s","targets":["y","z"],"features":["a","b"],"model":{"type":"ew_ridge"},)"
           R"("max_error_inflation":"inf","halflife":"inf","min_periods":[5,0]})");
    fill_linear(f, 12, 4);
    f.y.push_back(f.y[0]);
    Stream s = Stream::create(f.spec);
    const auto out = f.fit(s, 0, f.rows(), {12});
    // The weight held for target 0 before row t counts its usable earlier rows.
    double held = 0;
    for (std::size_t t = 0; t < 12; ++t) {
        EXPECT_EQ(std::isnan(out[t].pred[0]), held < 5 || std::isnan(out[t].pred[1])) << t;
        EXPECT_EQ(out[t].reason[0], held < 5 ? 2 : 0) << t;
        if (std::isfinite(f.y[0][t])) held += 1;
    }
}

// The drift flags and the residual quantiles shown are those of a
// Page-Hinkley detector and of P² estimators fed the stream's own residuals.
TEST(Stream, DriftAndQuantilesFollowTheEmittedResiduals) {
    Feed f("{" + kRidgeHead +
           R"(,"halflife":20,"emit_sigma":true,"emit_drift":true,"drift_delta":0.1,"drift_threshold":3,"resid_quantiles":[0.5,0.9]})");
    fill_linear(f, 150, 5);
    for (std::size_t i = 90; i < 110; ++i) f.y[0][i] += 6.0;  // a level shift the detector should catch
    Stream s = Stream::create(f.spec);
    const auto out = f.fit(s, 0, f.rows(), {150});
    // An independent Page-Hinkley.
    double n = 0, mean = 0, cum = 0, min_cum = 0;
    std::vector<P2Quantile> q{P2Quantile::create(0.5), P2Quantile::create(0.9)};
    int fired = 0;
    ASSERT_EQ(out.size(), f.rows());
    for (std::size_t t = 0; t < f.rows(); ++t) {
        if (!out[t].valid) continue;
        ASSERT_EQ(out[t].resid_q.size(), 2u);
        ASSERT_EQ(out[t].drift.size(), 1u);
        for (std::size_t j = 0; j < 2; ++j) {
            const double want = q[j].count > 4 ? q[j].estimate() : kNaN;
            EXPECT_TRUE(same_bits(out[t].resid_q[j], want)) << t << " " << j;
        }
        const double r = out[t].resid[0], sg = out[t].sigma[0];
        bool drift = false;
        if (std::isfinite(r) && std::isfinite(sg) && sg > 0) {
            const double x = std::fabs(r) / sg;
            n += 1;
            mean += (x - mean) / n;
            cum += (x - mean) - 0.1;
            min_cum = std::min(min_cum, cum);
            if (cum - min_cum > 3) {
                drift = true;
                n = mean = cum = min_cum = 0;
            }
        }
        EXPECT_EQ(out[t].drift[0], drift ? 1 : 0) << t;
        fired += drift;
        if (std::isfinite(r))
            for (auto& e : q) e.push(std::fabs(r));
    }
    EXPECT_GT(fired, 0);
}

// The same rows cut into batches of 1, 7, 129 and the rest give the same
// bits as one batch, through every tracker.
TEST(Stream, AnyCutIntoBatchesGivesTheSameBits) {
    const std::string json = "{" + kRidgeHead +
                             R"(,"halflife":[10,40],"emit_sigma":true,"emit_resid_z":true,"emit_drift":true,)"
                             R"("resid_quantiles":[0.5],"emit_autocorr":true,"emit_metrics":true,"conformal":0.8,)"
                             R"("min_settled_frac":0.2,"coef_every":5})";
    Feed f(json);
    fill_linear(f, 400, 6);
    Stream whole = Stream::create(f.spec);
    const auto a = f.fit(whole, 0, 400, {400});
    for (const std::vector<std::size_t>& cuts : std::vector<std::vector<std::size_t>>{{1}, {7}, {129}, {1, 7, 129, 400}}) {
        Stream cut = Stream::create(f.spec);
        const auto b = f.fit(cut, 0, 400, cuts);
        expect_same(a, b);
    }
}

// The row step's work lists are lent per batch and shared by every stream:
// streams of other shapes fed in turn with one another (and scored in
// between) give, bit for bit, what each gives fed alone.
TEST(Stream, StreamsFedInTurnMatchEachFedAlone) {
    const std::vector<std::string> specs = {
        "{" + kRidgeHead +
            R"(,"halflife":[10,40],"emit_sigma":true,"emit_resid_z":true,"emit_drift":true,)"
            R"("resid_quantiles":[0.5,0.9],"emit_autocorr":true,"emit_metrics":true,"conformal":0.8})",
        "{" + kRidgeHead + R"(,"halflife":[5,20,80],"emit_error_inflation":true,"min_settled_frac":0.3})",
        R"({"name":"c","features":["a","b"],"model":{"type":"ew_cov","stats":["mean","var","corr"]},"halflife":15})",
    };
    std::vector<Feed> feeds;
    for (std::size_t k = 0; k < specs.size(); ++k) {
        feeds.emplace_back(specs[k]);
        fill_linear(feeds.back(), 120, 11 + static_cast<unsigned>(k));
        if (feeds.back().spec.targets.size() == 0) feeds.back().y.clear();
    }
    // Chunks of 9 rows each, as the streams take them in turn below.
    std::vector<std::vector<Feed::Out>> alone(feeds.size());
    for (std::size_t k = 0; k < feeds.size(); ++k) {
        Stream s = Stream::create(feeds[k].spec);
        for (std::size_t at = 0; at < 120; at += 9) {
            const auto got = feeds[k].fit(s, at, std::min<std::size_t>(at + 9, 120), {9});
            alone[k].insert(alone[k].end(), got.begin(), got.end());
        }
    }
    std::vector<Stream> streams;
    for (Feed& f : feeds) streams.push_back(Stream::create(f.spec));
    std::vector<std::vector<Feed::Out>> turns(feeds.size());
    for (std::size_t at = 0; at < 120; at += 9)
        for (std::size_t k = feeds.size(); k-- > 0;) {
            const std::size_t to = std::min<std::size_t>(at + 9, 120);
            const auto got = feeds[k].fit(streams[k], at, to, {9});
            turns[k].insert(turns[k].end(), got.begin(), got.end());
            feeds[(k + 1) % feeds.size()].score(streams[(k + 1) % feeds.size()], at, to);
        }
    for (std::size_t k = 0; k < feeds.size(); ++k) {
        SCOPED_TRACE(specs[k]);
        expect_same(alone[k], turns[k]);
    }
}

// Chunks: coefficients on every coef_every-th usable row and on the chunk's
// last row; a stream fed a chunk at a time matches one fed all rows.
TEST(Stream, CoefficientRowsAndChunks) {
    Feed f("{" + kRidgeHead + R"(,"halflife":10,"coef_every":3})");
    fill_linear(f, 10, 7);
    Stream s = Stream::create(f.spec);
    const auto out = f.fit(s, 0, 10, {4});
    for (std::size_t t = 0; t < 10; ++t) EXPECT_EQ(out[t].coef.has_value(), t == 2 || t == 5 || t == 8 || t == 9) << t;
    Feed g("{" + kRidgeHead + R"(,"halflife":10})");
    fill_linear(g, 10, 7);
    Stream z = Stream::create(g.spec);
    const auto zo = g.fit(z, 0, 10, {3});
    for (std::size_t t = 0; t < 10; ++t) EXPECT_EQ(zo[t].coef.has_value(), t == 9) << t;
}

// The chunk's last usable row carries coefficients, wherever unusable rows
// sit and however the batches cut it, and coef_every counts usable rows.
TEST(Stream, CoefficientRowIsTheLastUsableRow) {
    struct Case {
        const char* name;
        std::uint32_t every;
        std::vector<std::size_t> unusable;  // rows whose feature b is NaN
        std::vector<std::size_t> cuts;
        std::vector<std::size_t> coef_rows;
    };
    const std::vector<Case> cases = {
        {"last two unusable, a batch of them alone", 0, {8, 9}, {4}, {7}},
        {"last two unusable, every 3rd", 3, {8, 9}, {4}, {2, 5, 7}},
        {"counted on usable rows", 3, {1, 9}, {10}, {3, 6, 8}},
        {"last row usable, every 3rd", 3, {}, {3}, {2, 5, 8, 9}},
        {"no usable row", 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {4}, {}},
        {"no usable row, every 1st", 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {4}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Feed f("{" + kRidgeHead + R"(,"halflife":10,"coef_every":)" + std::to_string(c.every) + "}");
        fill_linear(f, 10, 7);
        for (std::size_t r : c.unusable) f.x[r][1] = kNaN;
        Stream s = Stream::create(f.spec);
        const auto out = f.fit(s, 0, 10, c.cuts);
        std::vector<std::size_t> got;
        for (std::size_t t = 0; t < out.size(); ++t)
            if (out[t].coef) got.push_back(t);
        EXPECT_EQ(got, c.coef_rows);
        // The saved last row is the last usable one, with its coefficients.
        if (c.coef_rows.empty()) {
            EXPECT_FALSE(s.last_row.held());
            continue;
        }
        ASSERT_TRUE(s.last_row.held());
        const LastRow last = s.last_row.saved(RowOutputs::make_unset(f.spec, s.instances.size(), s.max_row_width(), 1));
        ASSERT_EQ(last.coef.size(), 1u);
        ASSERT_TRUE(last.coef[0].has_value());
        EXPECT_TRUE(same_bits(*last.coef[0], *out[c.coef_rows.back()].coef));
        EXPECT_TRUE(same_bits(last.pred, out[c.coef_rows.back()].pred));
        // Scoring the same chunk marks the same row: only features are unusable.
        const auto scored = f.score(s, 0, 10);
        for (std::size_t t = 0; t < scored.size(); ++t)
            EXPECT_EQ(scored[t].coef.has_value(), t == c.coef_rows.back()) << t;
    }
}

// Scoring changes nothing: a stream scored in between learns the next rows
// to the same bits as one that was not, and scoring twice gives the same.
TEST(Stream, ScoringLeavesTheStreamAsItWas) {
    const std::string json = "{" + kRidgeHead +
                             R"(,"halflife":[10,30],"emit_sigma":true,"emit_drift":true,"resid_quantiles":[0.7],)"
                             R"("emit_metrics":true,"conformal":0.9,"emit_autocorr":true})";
    Feed f(json);
    fill_linear(f, 200, 8);
    Stream a = Stream::create(f.spec), b = Stream::create(f.spec);
    f.fit(a, 0, 120, {120});
    f.fit(b, 0, 120, {120});
    const auto s1 = f.score(a, 120, 200);
    const auto s2 = f.score(a, 120, 200);
    expect_same(s1, s2);
    const auto fa = f.fit(a, 120, 200, {80});
    const auto fb = f.fit(b, 120, 200, {80});
    expect_same(fa, fb);
    // Scoring shows what learning would have predicted for the first row.
    EXPECT_TRUE(same_bits(s1[0].pred, fb[0].pred));
}

TEST(Stream, NoticesAreSentOnceWithTheirText) {
    // Two identical columns: the design cannot split their coefficients.
    Feed f(R"({"name":"s","targets":["y"],"features":["a","b"],"model":{"type":"ew_ridge","ridge":1e-9},)"
           R"("max_error_inflation":"inf","halflife":"inf"})");
    fill_linear(f, 30, 9);
    for (auto& row : f.x) row[1] = row[0];
    Stream s = Stream::create(f.spec);
    f.fit(s, 0, 30, {30});
    const auto notices = s.take_notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].rfind("the coefficient of ", 0), 0u) << notices[0];
    EXPECT_NE(notices[0].find(" is 0.50 data and 0.50 ridge"), std::string::npos) << notices[0];
    EXPECT_NE(notices[0].find(" ridge (support_coef < 0.5): the design does not determine it -- a duplicated or "
                              "constant column, or a ridge as large as the feature's variance. Predictions are "
                              "unaffected in sample; the split among such columns is arbitrary and moves the "
                              "moment the collinearity breaks (docs/WARMUP-AND-CONVERGENCE.md §2.2)."),
              std::string::npos);
    EXPECT_TRUE(s.take_notices().empty());
    f.fit(s, 0, 30, {30});
    EXPECT_TRUE(s.take_notices().empty());

    // A cap the stream never reaches is said once it is 95% settled.
    Feed g(R"({"name":"s","targets":["y"],"features":["a","b"],"model":{"type":"ew_ridge"},)"
           R"("max_error_inflation":1.0000001,"halflife":5})");
    fill_linear(g, 60, 10);
    Stream u = Stream::create(g.spec);
    const auto out = g.fit(u, 0, 60, {60});
    const auto said = u.take_notices();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].rfind("max_error_inflation = 1.000 cannot be met: the stream is ", 0), 0u) << said[0];
    EXPECT_NE(said[0].find("% settled and error_inflation is still "), std::string::npos);
    EXPECT_NE(said[0].find("raise the halflife so it can carry the 3 coefficients, or raise max_error_inflation to "
                           "at least "),
              std::string::npos);
    for (const auto& o : out)
        if (o.valid) { EXPECT_EQ(o.reason[0], 3); }
}

TEST(Stream, RestoreCarriesOnAndRefusesMisfits) {
    const std::string json = "{" + kRidgeHead +
                             R"(,"halflife":[10,30],"emit_sigma":true,"emit_drift":true,"resid_quantiles":[0.7],)"
                             R"("emit_metrics":true,"conformal":0.9,"emit_autocorr":true})";
    Feed f(json);
    fill_linear(f, 200, 11);
    Stream a = Stream::create(f.spec);
    f.fit(a, 0, 100, {100});
    Stream b = restore_stream(f.spec, f.facts, kGroup, Stream::create(f.spec), f.saved(a));
    expect_same(f.fit(a, 100, 200, {100}), f.fit(b, 100, 200, {100}));

    auto refusal = [&](auto&& mutate) -> std::string {
        StreamState st = f.saved(a);
        mutate(st);
        try {
            (void)restore_stream(f.spec, f.facts, kGroup, Stream::create(f.spec), st);
        } catch (const Refusal& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(refusal([](StreamState& st) { st.models.pop_back(); }),
              "saved state has a different number of model instances");
    // A model of another shape is named by its instance's decay slot.
    const Feed narrow(R"({"name":"n","targets":["y"],"features":["a"],"halflife":30,"model":{"type":"ew_ridge"}})");
    const Stream other = Stream::create(narrow.spec);
    EXPECT_EQ(refusal([&](StreamState& st) { st.models[1] = kinds::to_state(other.instances[0].model); }),
              "saved state's model @h30 is not this spec's shape");
    // One of the same shape but another setting is named by its group too.
    EXPECT_EQ(refusal([&](StreamState& st) { st.models[1] = st.models[0]; }),
              "saved group \"g\" of spec \"s\": model instance \"@h30\" holds halflife = 10.0, where the spec builds "
              "halflife = 30.0; a saved file cannot change what its spec runs");
    // So is a setting the stream keeps beside its models, by its option.
    const auto foreign = [](const std::string& instance, const std::string& setting, const std::string& read,
                            const std::string& built) {
        return "saved group \"g\" of spec \"s\": model instance \"" + instance + "\" holds " + setting + " = " + read +
               ", where the spec builds " + setting + " = " + built + "; a saved file cannot change what its spec runs";
    };
    EXPECT_EQ(refusal([](StreamState& st) { st.drift[1][0].threshold = 0.01; }),
              foreign("@h30", "drift_threshold", "0.01", "20.0"));
    EXPECT_EQ(refusal([](StreamState& st) { st.drift[0][0].delta = -5.0; }), foreign("@h10", "drift_delta", "-5.0", "0.5"));
    EXPECT_EQ(refusal([](StreamState& st) { st.conformal[0][0].alpha = 0.5; }),
              foreign("@h10", "alpha (from conformal)", "0.5", "0.09999999999999998"));
    EXPECT_EQ(refusal([](StreamState& st) { st.conformal[1][0].rate = 10.0; }),
              foreign("@h30", "conformal_rate", "10.0", "0.05"));
    EXPECT_EQ(refusal([](StreamState& st) { st.resid_q[0][0][0].dn[2] = 0.5; }),
              foreign("@h10", "dn (from resid_quantiles)", "[0.0,0.35,0.5,0.85,1.0]", "[0.0,0.35,0.7,0.85,1.0]"));
    EXPECT_EQ(refusal([](StreamState& st) { st.resid_var[1].push_back(0); }),
              "saved state's residual variances do not fit this spec");
    EXPECT_EQ(refusal([](StreamState& st) { st.resid_w.pop_back(); }),
              "saved state's residual variances do not fit this spec");
    EXPECT_EQ(refusal([](StreamState& st) { st.drift[0].clear(); }), "saved state's drift detectors do not fit this spec");
    EXPECT_EQ(refusal([](StreamState& st) { st.resid_q[1][0].pop_back(); }),
              "saved state's residual quantiles do not fit this spec");
    EXPECT_EQ(refusal([](StreamState& st) { auto& ac = st.autocorr[0][0];
        ac.buf.clear();
        for (std::uint64_t i = 0; i < ac.lag + 2; ++i) ac.buf.push_back(0.0); }),
              "saved state's autocorrelations do not fit this spec");
    EXPECT_EQ(refusal([](StreamState& st) { st.autocorr[0][0].lag = 3; }),
              "saved state's autocorrelations do not fit this spec");
    EXPECT_EQ(refusal([](StreamState& st) { st.metrics[1][0].joint.c.pop_back(); }),
              "saved state's metrics do not fit this spec");
    EXPECT_EQ(refusal([](StreamState& st) { st.conformal[0].push_back(st.conformal[0][0]); }),
              "saved state's conformal intervals do not fit this spec");
    EXPECT_EQ(refusal([](StreamState& st) { st.pending.push_back({1.0, 1.0, 1.0, {1.0}, {}}); }),
              "saved state's pending rows do not fit this spec");
    EXPECT_EQ(refusal([](StreamState& st) { st.last_row->pred.push_back(1.0); }),
              "saved last row of spec s has the wrong shape for its spec");
    EXPECT_EQ(refusal([](StreamState& st) { st.summary->rows_fed = 1; }),
              "saved data summary of spec s is not its spec's (fewer rows fed than processed)");
    // A per-instance list of another length, but for an empty one, would
    // drop or invent instances' entries.
    const struct {
        const char* what;
        void (*edit)(StreamState&);
        std::string message;
    } lengths[] = {
        {"a decay time short", [](StreamState& st) { st.decay_time.pop_back(); }, "decay times"},
        {"a decay time too many", [](StreamState& st) { st.decay_time.push_back(1.0); }, "decay times"},
        {"notice flags short", [](StreamState& st) { st.notified.pop_back(); }, "notice flags"},
        {"residual variances both long",
         [](StreamState& st) {
             st.resid_var.push_back(st.resid_var[0]);
             st.resid_w.push_back(st.resid_w[0]);
         },
         "residual variances"},
        {"drift detectors long", [](StreamState& st) { st.drift.push_back(st.drift[0]); }, "drift detectors"},
        {"residual quantiles short", [](StreamState& st) { st.resid_q.pop_back(); }, "residual quantiles"},
        {"autocorrelations short", [](StreamState& st) { st.autocorr.pop_back(); }, "autocorrelations"},
        {"metrics short", [](StreamState& st) { st.metrics.pop_back(); }, "metrics"},
        {"conformal intervals long", [](StreamState& st) { st.conformal.push_back({}); }, "conformal intervals"},
        {"a pending clock time", [](StreamState& st) { st.pending_clock = {1.5}; }, "pending clock times"},
        // Without label_delay no row waits, so a clock time for each is none
        // of the spec's.
        {"pending clock times without label_delay", [](StreamState& st) { st.pending_clock = {1.5, 1.5}; },
         "pending clock times"},
        {"one arrival queue", [](StreamState& st) { st.score_pred = {{}}; }, "arrival predictions"},
        {"three window entries", [](StreamState& st) { st.resid_win.assign(3, std::nullopt); }, "residual windows"},
    };
    for (const auto& c : lengths)
        EXPECT_EQ(refusal(c.edit), "saved state's " + c.message + " do not fit this spec") << c.what;
    // Empty lists are lists the writer left out: the fresh entries stay.
    EXPECT_EQ(refusal([](StreamState& st) { st.drift.clear(); }), "");
    EXPECT_EQ(refusal([](StreamState& st) { st.metrics.clear(); }), "");
    EXPECT_EQ(refusal([](StreamState& st) { st.resid_var.clear(); st.resid_w.clear(); }), "");
    StreamState unwritten = f.saved(a);
    unwritten.decay_time.clear();
    unwritten.notified.clear();
    Stream c = restore_stream(f.spec, f.facts, kGroup, Stream::create(f.spec), unwritten);
    EXPECT_EQ(c.instances[1].st.decay_time, 0.0);
    EXPECT_NE(b.instances[1].st.decay_time, 0.0);
    // A spec that keeps no trackers refuses the saved ones of one that does.
    Feed plain("{" + kRidgeHead + R"(,"halflife":[10,30],"emit_sigma":true})");
    try {
        (void)restore_stream(plain.spec, plain.facts, kGroup, Stream::create(plain.spec), f.saved(a));
        ADD_FAILURE() << "trackers the spec does not keep were taken";
    } catch (const Refusal& e) {
        EXPECT_EQ(e.message(), "saved state's drift detectors do not fit this spec");
    }
}

// What the writer leaves out when it holds nothing (the queues, the windows,
// the pending clock times without label_delay) and writes one entry per
// instance otherwise restores under the same spec, as it was.
TEST(Stream, EveryListTheWriterWritesRestores) {
    Feed f(R"({"name":"s","targets":["y"],"features":["a","b"],"max_error_inflation":"inf",)"
           R"("model":{"type":"ew_ridge","window":40,"window_every":2},"halflife":[10,30],"clock":"t",)"
           R"("max_dclock":5,"label_delay":2.5,"conformal":0.9})");
    const auto bytes = [&](const Stream& s) { return codec::to_msgpack(f.saved(s)); };
    fill_linear(f, 120, 23);
    for (std::size_t i = 0; i < f.rows(); ++i) f.clock.push_back(0.5 * static_cast<double>(i));
    Stream a = Stream::create(f.spec);
    const StreamState fresh = f.saved(a);
    EXPECT_TRUE(fresh.score_pred.empty() && fresh.pending.empty());
    EXPECT_EQ(fresh.pending_clock.size(), 2u);
    EXPECT_EQ(bytes(restore_stream(f.spec, f.facts, kGroup, Stream::create(f.spec), fresh)), bytes(a));
    f.fit(a, 0, 60, {60});
    const StreamState fed = f.saved(a);
    EXPECT_EQ(fed.score_pred.size(), 2u);
    EXPECT_EQ(fed.resid_win.size(), 2u);
    Stream b = restore_stream(f.spec, f.facts, kGroup, Stream::create(f.spec), fed);
    EXPECT_EQ(bytes(b), bytes(a));
    expect_same(f.fit(a, 60, 120, {60}), f.fit(b, 60, 120, {60}));
}

// What a spec's streams share is read off the spec once: the label delay in
// clock units, each instance's decay, a min_periods value per target, and
// which optional trackers are kept, each under its own flag.
TEST(StreamFacts, ReadOffTheSpec) {
    struct Case {
        std::string tail;
        std::optional<double> delay;
        std::string decays;  // as JSON
        std::vector<double> min_periods;
        std::array<bool, 5> keeps;  // drift, resid_q, autocorr, metrics, conformal
    };
    const std::vector<Case> cases = {
        {R"("halflife":[10,30]})", std::nullopt, R"([{"Halflife":10.0},{"Halflife":30.0}])", {0.0, 0.0}, {}},
        {R"("halflife":"10m","min_periods":[4,7],"clock":"t","max_dclock":"1h","label_delay":"90s"})", 90.0,
         R"([{"Halflife":600.0}])", {4.0, 7.0}, {}},
        {R"("lam":0.9,"min_periods":2,"clock":"t","max_dclock":5,"label_delay":2.5,"emit_drift":true})", 2.5,
         R"([{"Lam":0.9}])", {2.0, 2.0}, {true, false, false, false, false}},
        {R"("halflife":5,"resid_quantiles":[0.5]})", std::nullopt, R"([{"Halflife":5.0}])", {0.0, 0.0},
         {false, true, false, false, false}},
        {R"("halflife":5,"emit_autocorr":true})", std::nullopt, R"([{"Halflife":5.0}])", {0.0, 0.0},
         {false, false, true, false, false}},
        {R"("halflife":5,"emit_metrics":true})", std::nullopt, R"([{"Halflife":5.0}])", {0.0, 0.0},
         {false, false, false, true, false}},
        {R"("halflife":5,"conformal":0.9})", std::nullopt, R"([{"Halflife":5.0}])", {0.0, 0.0},
         {false, false, false, false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        const Spec spec = checked_spec(R"({"name":"s","targets":["y","z"],"features":["a","b"],)"
                                       R"("model":{"type":"ew_ridge"},)" + c.tail);
        const StreamFacts f = StreamFacts::for_spec(spec);
        EXPECT_EQ(f.label_delay, c.delay);
        EXPECT_EQ(codec::to_json(f.decays), c.decays);
        EXPECT_EQ(f.min_periods, c.min_periods);
        EXPECT_EQ((std::array<bool, 5>{f.keeps.drift, f.keeps.resid_q, f.keeps.autocorr, f.keeps.metrics,
                                       f.keeps.conformal}),
                  c.keeps);
        EXPECT_EQ(f.decays.size(), Stream::create(spec).instances.size());
    }
}

// A step back refuses the batch and leaves the stream as it was.
TEST(Stream, ARefusedStepBackKeepsTheStream) {
    Feed f("{" + kRidgeHead + R"(,"halflife":10,"clock":"t","max_dclock":5})");
    fill_linear(f, 20, 12);
    for (std::size_t i = 0; i < 20; ++i) f.clock.push_back(static_cast<double>(i));
    f.clock[13] = 11.5;
    Stream s = Stream::create(f.spec);
    f.fit(s, 0, 10, {10});
    const std::uint64_t seen = s.rows_seen;
    const auto summary = s.summary;
    // Rows 10..19 in one batch: the step back at row 13 refuses it.
    RowMajor m;
    m.n_cols = 2;
    for (std::size_t r = 10; r < 20; ++r) m.values.insert(m.values.end(), f.x[r].begin(), f.x[r].end());
    std::vector<double> y(f.y[0].begin() + 10, f.y[0].end()), c(f.clock.begin() + 10, f.clock.end());
    std::vector<std::span<const double>> ys = {y};
    StreamInputs in;
    in.features = &m;
    in.targets = ys;
    in.clock_f64 = c;
    std::vector<std::uint64_t> pos(10);
    for (std::size_t i = 0; i < 10; ++i) pos[i] = 10 + i;
    const auto walk = stream::walk_clock(s.clock, f.facts.rules, in, 0, pos);
    ASSERT_TRUE(walk.has_value());
    EXPECT_EQ(walk->row, 13u);
    EXPECT_EQ(walk->step, -0.5);
    EXPECT_EQ(walk->jump, 0.5);
    EXPECT_FALSE(walk->late);
    RowOutputs o = RowOutputs::make(f.spec, 1, 1, 10);
    const auto refused = stream::fit_batch(s, f.spec, f.facts, in, pos, 0, o, stream::last_usable_row(in, 0, 10));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->row, 13u);
    EXPECT_EQ(s.rows_seen, seen);
    EXPECT_EQ(s.summary, summary);
    EXPECT_EQ(s.clock.prev_clock, std::optional<ClockValue>(9.0));
}

// The summary query's readiness figures of a stream's first instance.
TEST(Stream, SupportSummary) {
    // halflife 10 after learning 10 units of time: half settled.
    Feed f("{" + kRidgeHead + R"(,"halflife":10})");
    fill_linear(f, 11, 13);
    Stream s = Stream::create(f.spec);
    EXPECT_EQ(s.support_summary(f.spec, f.facts).settled_frac, 0.0);
    f.fit(s, 0, 11, {11});
    const SupportSummary a = s.support_summary(f.spec, f.facts);
    EXPECT_EQ(a.settled_frac, 0.5);
    EXPECT_EQ(a.n_coef, 3u);
    EXPECT_TRUE(std::isfinite(a.error_inflation));
    EXPECT_TRUE(std::isfinite(a.min_support_coef));

    // No forgetting: never settled.
    Feed g("{" + kRidgeHead + R"(,"lam":1})");
    EXPECT_TRUE(std::isnan(Stream::create(g.spec).support_summary(g.spec, g.facts).settled_frac));

    // A column the design cannot tell from another has the least support,
    // named by its feature; an ew_cov stream has no ridge figures.
    Feed h(R"({"name":"s","targets":["y"],"features":["a","b"],"model":{"type":"ew_ridge","ridge":1e-9},)"
           R"("max_error_inflation":"inf","halflife":"inf","add_intercept":false})");
    fill_linear(h, 30, 14);
    for (auto& row : h.x) row[1] = 0.0;
    Stream u = Stream::create(h.spec);
    h.fit(u, 0, 30, {30});
    const SupportSummary b = u.support_summary(h.spec, h.facts);
    EXPECT_EQ(b.n_coef, 2u);
    EXPECT_EQ(b.min_support_coef_feature, std::optional<std::string>("b"));
    EXPECT_LT(b.min_support_coef, 0.5);

    const Spec cov = checked_spec(R"({"name":"c","features":["a","b"],"halflife":5,"model":{"type":"ew_cov"}})");
    const SupportSummary c = Stream::create(cov).support_summary(cov, StreamFacts::for_spec(cov));
    EXPECT_TRUE(std::isnan(c.error_inflation));
    EXPECT_TRUE(std::isnan(c.min_support_coef));
    EXPECT_FALSE(c.min_support_coef_feature.has_value());
    EXPECT_EQ(c.n_coef, 3u);
}

// A marginal spec's rows, held for sharded flushes or not, and cut into any
// batches, leave every instance's model as a model fed the same rows
// directly: the held rows are folded in at every batch end, and a session
// change forgets the lag history.
std::vector<std::uint8_t> marginal_state(const Stream& s, std::size_t k) {
    return codec::to_msgpack(kinds::get<Marginal>(s.instances[k].model).saved());
}

void fill_marginal(Feed& f) {
    fill_linear(f, 400, 9);
    for (std::size_t i = 0; i < f.rows(); ++i) f.session.push_back(static_cast<std::int64_t>(i / 45));
}

TEST(Stream, MarginalRowsLearnAlikeWhateverTheShardsAndCuts) {
    const auto json = [](const std::string& shards) {
        return R"({"name":"m","targets":["y"],"features":["a","b"],"session":"q","session_gap":5,"halflife":[10,40],)"
               R"("model":{"type":"marginal","lags":[1,3],"bins":4,"bin_warm_rows":30)" + shards + "}}";
    };
    Feed plain(json(""));
    fill_marginal(plain);
    Stream whole = Stream::create(plain.spec);
    const auto a = plain.fit(whole, 0, 400, {400});
    for (const std::string shards : {R"(,"shards":2)", R"(,"shards":5)", R"(,"shards":"auto")", ""}) {
        for (const std::vector<std::size_t>& cuts : std::vector<std::vector<std::size_t>>{{400}, {7}, {129}}) {
            SCOPED_TRACE(shards + " in batches of " + std::to_string(cuts[0]));
            Feed f(json(shards));
            fill_marginal(f);
            Stream s = Stream::create(f.spec);
            expect_same(f.fit(s, 0, 400, cuts), a);
            for (std::size_t k = 0; k < 2; ++k) EXPECT_EQ(marginal_state(s, k), marginal_state(whole, k));
        }
    }
    // The rows reached the pairs and the lag rings of the last session.
    const Marginal& m = kinds::get<Marginal>(whole.instances[0].model);
    EXPECT_GT(m.pair_row(0, 0).n_eff, 10.0);
    EXPECT_EQ(m.lag->ring_x.size(), 3u);
}

TEST(Stream, AMarginalStreamIsItsModelFedTheUsableRows) {
    Feed f(R"({"name":"m","targets":["y"],"features":["a","b"],"session":"q","session_gap":5,"halflife":"inf",)"
           R"("model":{"type":"marginal","lags":[2],"shards":2}})");
    fill_marginal(f);
    Stream s = Stream::create(f.spec);
    f.fit(s, 0, 400, {50});
    MarginalCfg cfg;
    cfg.n_features = 2;
    cfg.n_targets = 1;
    cfg.decay = Halflife{std::numeric_limits<double>::infinity()};
    cfg.min_periods = {3.0};
    cfg.lags = {2};
    Marginal direct(cfg);
    for (std::size_t r = 0; r < f.rows(); ++r) {
        if (!std::isfinite(f.x[r][0]) || !std::isfinite(f.x[r][1])) continue;
        if (r > 0 && f.session[r] != f.session[r - 1]) direct.reset_lags();
        const TargetEntry y[] = {target_entry(f.y[0][r])};
        direct.update(f.x[r], y, 1.0, 1.0);
    }
    EXPECT_EQ(marginal_state(s, 0), codec::to_msgpack(direct.saved()));
    // Without the resets the lag terms differ.
    Marginal unbroken(cfg);
    for (std::size_t r = 0; r < f.rows(); ++r) {
        if (!std::isfinite(f.x[r][0]) || !std::isfinite(f.x[r][1])) continue;
        const TargetEntry y[] = {target_entry(f.y[0][r])};
        unbroken.update(f.x[r], y, 1.0, 1.0);
    }
    EXPECT_NE(unbroken.lag->cxx, direct.lag->cxx);
}

// A batch is the most rows, in an odd number of blocks, whose values fit the
// budget, or the floor of blocks when fewer would fit: here the next odd
// number of blocks never fits, and the batch itself fits unless it is the
// floor. Each instance of a spec that emits nothing extra and keeps no
// residuals keeps its width and two more values per row.
TEST(Stream, BatchRowsFillTheBudgetInAnOddNumberOfBlocks) {
    const Spec spec =
        checked_spec(R"({"name":"s","features":["a"],"halflife":5,"model":{"type":"ew_cov","stats":["mean"]}})");
    const std::uint64_t block = stream::kBatchBlockRows;
    const std::uint64_t floor = stream::kMinBatchBlocks * block;
    bool filled = false;
    bool floored = false;
    for (const auto& [instances, width] : std::vector<std::pair<std::size_t, std::size_t>>{
             {1, 1}, {1, 2}, {1, 10}, {3, 7}, {1, 100}, {2, 400}, {1, 1000}, {1, 3000}, {4, 3000}}) {
        SCOPED_TRACE(std::to_string(instances) + " instances of width " + std::to_string(width));
        const std::uint64_t row_bytes = instances * (width + 2) * sizeof(double);
        const std::uint64_t rows = stream::batch_rows(spec, instances, width);
        ASSERT_EQ(rows % block, 0u);
        EXPECT_EQ(rows / block % 2, 1u);
        EXPECT_GE(rows, floor);
        EXPECT_GT((rows + 2 * block) * row_bytes, stream::kBatchBytes);
        if (rows == floor) {
            floored = true;
        } else {
            EXPECT_LE(rows * row_bytes, stream::kBatchBytes);
            filled = true;
        }
    }
    EXPECT_TRUE(filled && floored);
}

// The summary a stream keeps over batches equals the one added row by row,
// bit for bit: the column statistics in each column's row order, the facts
// of every input row, delayed labels falling due counted once.
TEST(Stream, SummaryOverBatchesEqualsRowByRow) {
    const std::string tails[] = {R"(,"halflife":10})", R"(,"halflife":10,"clock":"t","max_dclock":5,"label_delay":2.5})"};
    for (const std::string& tail : tails) {
        SCOPED_TRACE(tail);
        Feed f("{" + kRidgeHead + tail);
        fill_linear(f, 50, 21);
        f.x[3][1] = kNaN;
        f.x[8][0] = 2e100;
        f.x[9][1] = -1e100;
        f.y[0][11] = std::numeric_limits<double>::infinity();
        if (f.spec.clock)
            for (std::size_t i = 0; i < f.rows(); ++i) f.clock.push_back(0.5 * static_cast<double>(i));
        DataSummary want = DataSummary::for_spec(f.spec);
        for (std::size_t r = 0; r < f.rows(); ++r) {
            const double y = f.y[0][r];
            const bool valid = std::isfinite(f.x[r][0]) && std::isfinite(f.x[r][1]) &&
                               std::fabs(f.x[r][0]) <= 1e100 && std::fabs(f.x[r][1]) <= 1e100;
            std::optional<ClockValue> c;
            if (f.spec.clock) c = f.clock[r];
            want.add_row({.features = f.x[r], .targets = std::span<const double>(&y, 1), .clock = c, .valid = valid});
        }
        Stream s = Stream::create(f.spec);
        f.fit(s, 0, 20, {3, 7});
        f.fit(s, 20, 50, {30});
        ASSERT_TRUE(s.summary.has_value());
        EXPECT_EQ(s.summary->columns, want.columns);
        EXPECT_EQ(s.summary->rows_fed, 50u);
        EXPECT_EQ(s.summary->rows_learned, want.rows_learned);
        EXPECT_EQ(s.summary->clock_min, want.clock_min);
        EXPECT_EQ(s.summary->clock_max, want.clock_max);
    }
}

}  // namespace
}  // namespace tamsel::grelt
