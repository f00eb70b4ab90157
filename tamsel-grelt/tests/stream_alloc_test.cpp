// A warm stream learns its rows without allocating per row: a batch of many
// rows allocates no more than a batch of few, with every tracker, a residual
// window and delayed labels switched on, and for the kinds that keep their
// own hypotheses or states. Every allocation of this executable is counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "checked_spec.hpp"
#include "testing/alloc_counter.hpp"
#include "grelt/kinds/spec_check.hpp"
#include "grelt/common/pool.hpp"
#include "grelt/stream/stream.hpp"

namespace tamsel::grelt {
namespace {

using tamsel::testing::allocations_of;

struct Rows {
    RowMajor x;
    std::vector<double> y;
    std::vector<std::span<const double>> targets;
    StreamInputs in;

    explicit Rows(std::size_t n) {
        std::mt19937_64 rng(3);
        std::normal_distribution<double> g;
        x.n_cols = 3;
        for (std::size_t i = 0; i < n; ++i) {
            const double a = g(rng), b = g(rng), c = g(rng);
            x.values.insert(x.values.end(), {a, b, c});
            y.push_back(i % 11 == 3 ? NAN : a - 2 * b + 0.5 * c + 0.1 * g(rng));
        }
        targets.push_back(y);
        in.features = &x;
        in.targets = targets;
    }
};

// The chunk positions [from, from + n).
std::vector<std::uint64_t> positions(std::size_t from, std::size_t n) {
    std::vector<std::uint64_t> pos(n);
    for (std::size_t i = 0; i < n; ++i) pos[i] = from + i;
    return pos;
}

// A checked spec, its facts and a stream of it.
struct Fed {
    Spec spec;
    StreamFacts facts;
    Stream s;
    explicit Fed(const char* json)
        : spec(testing::checked_spec(json)), facts(StreamFacts::for_spec(spec)), s(Stream::create(spec)) {}

    // The allocations of learning rows [from, from + n) in one batch.
    long batch_allocs(const Rows& rows, std::size_t from, std::size_t n) {
        const std::vector<std::uint64_t> pos = positions(from, n);
        RowOutputs out = RowOutputs::make(spec, s.instances.size(), s.max_row_width(), n);
        bool refused = false;
        const long used = allocations_of(
            [&] { refused = stream::fit_batch(s, spec, facts, rows.in, pos, from, out, std::nullopt).has_value(); });
        EXPECT_FALSE(refused);
        return used;
    }

};

TEST(StreamAllocations, RowsCostNoAllocation) {
    const char* specs[] = {
        // One instance, every tracker, a residual window.
        R"({"name":"s","targets":["y"],"features":["a","b","c"],"halflife":20,)"
        R"("model":{"type":"ew_ridge","window":200},"emit_sigma":true,"emit_resid_z":true,"emit_drift":true,)"
        R"("resid_quantiles":[0.5,0.9],"emit_autocorr":true,"resid_autocorr_lag":3,"emit_metrics":true,)"
        R"("conformal":0.9,"min_settled_frac":0.1,"emit_error_inflation":true})",
        // Delayed labels.
        R"({"name":"s","targets":["y"],"features":["a","b","c"],"halflife":20,"model":{"type":"ew_ridge"},)"
        R"("label_delay":5,"emit_sigma":true,"conformal":0.8,"emit_metrics":true})",
        // Two instances side by side, and an ew_cov spec.
        R"({"name":"s","targets":["y"],"features":["a","b","c"],"halflife":[10,40],"model":{"type":"ew_ridge"},)"
        R"("emit_sigma":true,"emit_drift":true,"drift_action":"reset"})",
        R"({"name":"s","features":["a","b","c"],"halflife":10,)"
        R"("model":{"type":"ew_cov","stats":["mean","var","corr","partial_corr","mahal"],"mahal_quantiles":[0.9],)"
        R"("precision_prior":0.01,"pca":2}})",
        // Change points over run lengths, and a hidden Markov chain over a
        // decay grid past its warm-up.
        R"({"name":"s","features":["a","b","c"],"model":{"type":"bocpd","emission":"gaussian","max_run":60}})",
        R"({"name":"s","features":["a","b","c"],"halflife":[30,90],)"
        R"("model":{"type":"hmm","k":3,"precision_prior":0.05,"warm_rows":40}})",
    };
    // A pool thread's working storage warms the first time it steps a model
    // of a kind, which a batch landing on a cold thread pays once. Each try
    // that pays it warms a thread, so among more tries than the pool has
    // threads the least of each batch is a warm one.
    const std::size_t tries = common::bank_pool().thread_count() + 2;
    const Rows rows(11500 + 2400 * tries);
    for (const char* json : specs) {
        SCOPED_TRACE(json);
        Fed f(json);
        // Warm every buffer and ring: the delayed-label queue keeps a batch's
        // due rows until the batch ends, and its slots gain their storage the
        // first time the queue cycles through them.
        std::size_t at = 0;
        for (int i = 0; i < 3; ++i, at += 800) (void)f.batch_allocs(rows, at, 800);
        for (int i = 0; i < 4; ++i, at += 50) (void)f.batch_allocs(rows, at, 50);
        const long few = f.batch_allocs(rows, at, 50);
        const long many = f.batch_allocs(rows, at + 50, 800);
        EXPECT_EQ(many, few);
        // On the pool, where the instances of a big batch step side by side:
        // a batch twice as long costs no more.
        at += 850;
        const auto [big, bigger] = common::bank_pool().install([&] {
            // Warms the longer lists, and the delayed-label queue's slots.
            for (int i = 0; i < 2; ++i, at += 4000) {
                (void)f.batch_allocs(rows, at, 1600);
                (void)f.batch_allocs(rows, at + 1600, 1600);
                (void)f.batch_allocs(rows, at + 3200, 800);
            }
            long a = std::numeric_limits<long>::max(), b = a;
            for (std::size_t t = 0; t < tries; ++t, at += 2400) {
                a = std::min(a, f.batch_allocs(rows, at, 800));
                b = std::min(b, f.batch_allocs(rows, at + 800, 1600));
            }
            return std::pair{a, b};
        });
        EXPECT_EQ(bigger, big);
    }
}

// Scoring lends its model copies, tracker copies and row lists from a pool,
// as learning does: a warm scoring call of a stream into outputs whose lists
// have their room allocates nothing, for one row or many.
TEST(StreamAllocations, AWarmScoringCallAllocatesNothing) {
    const char* specs[] = {
        R"({"name":"s","targets":["y"],"features":["a","b","c"],"halflife":[20,80],"model":{"type":"ew_ridge"},)"
        R"("emit_sigma":true,"emit_drift":true,"resid_quantiles":[0.5],"emit_metrics":true,"conformal":0.9})",
        R"({"name":"s","features":["a","b","c"],"halflife":10,"model":{"type":"ew_cov","stats":["mean","var","corr"]}})",
        R"({"name":"s","targets":["y"],"features":["a","b","c"],"halflife":30,"model":{"type":"kalman","coef_halflife":60}})",
        R"({"name":"s","features":["a","b","c"],"halflife":30,"model":{"type":"kmeans","k":3}})",
    };
    const Rows rows(2000);
    for (const char* json : specs) {
        SCOPED_TRACE(json);
        Fed f(json);
        (void)f.batch_allocs(rows, 0, 800);
        for (const std::size_t n : {std::size_t{1}, std::size_t{50}}) {
            const std::vector<std::uint64_t> pos = positions(800, n);
            // The first call warms the lent lists and the outputs' lists.
            RowOutputs out = RowOutputs::make(f.spec, f.s.instances.size(), f.s.max_row_width(), n);
            stream::predict_chunk(f.s, f.spec, f.facts, rows.in, pos, 800, out);
            out.unfeed(0);
            EXPECT_EQ(allocations_of([&] { stream::predict_chunk(f.s, f.spec, f.facts, rows.in, pos, 800, out); }), 0)
                << n << " rows";
        }
    }
}

// A thread scores the items of several specs in turn: scoring streams of
// different kinds one after another, each warm call still allocates nothing.
TEST(StreamAllocations, ScoringStreamsOfSeveralKindsInTurnAllocatesNothing) {
    Fed ridge(R"({"name":"r","targets":["y"],"features":["a","b","c"],"halflife":[20,80],"model":{"type":"ew_ridge"}})");
    Fed means(R"({"name":"k","features":["a","b","c"],"halflife":30,"model":{"type":"kmeans","k":3}})");
    const Rows rows(1000);
    (void)ridge.batch_allocs(rows, 0, 800);
    (void)means.batch_allocs(rows, 0, 800);
    const std::vector<std::uint64_t> pos = positions(800, 5);
    RowOutputs ridge_out = RowOutputs::make(ridge.spec, ridge.s.instances.size(), ridge.s.max_row_width(), 5);
    RowOutputs means_out = RowOutputs::make(means.spec, means.s.instances.size(), means.s.max_row_width(), 5);
    const auto score = [&](Fed& f, RowOutputs& out) {
        out.unfeed(0);
        stream::predict_chunk(f.s, f.spec, f.facts, rows.in, pos, 800, out);
    };
    score(ridge, ridge_out);
    score(means, means_out);
    EXPECT_EQ(allocations_of([&] {
                  for (int i = 0; i < 3; ++i) {
                      score(ridge, ridge_out);
                      score(means, means_out);
                  }
              }),
              0);
}

// Rows that start a stream afresh (here a closing session) are scored on
// copies of the spec's fresh stream: given the one the bank keeps, a warm
// call allocates nothing, and scores what a stream made for the call would.
TEST(StreamAllocations, ScoringRowsAfreshOnTheKeptFreshStreamAllocatesNothing) {
    Fed f(R"({"name":"s","targets":["y"],"features":["a","b","c"],"halflife":20,"model":{"type":"ew_ridge"},)"
          R"("group":"g","session":"d","group_close":"session","emit_sigma":true})");
    Rows rows(1000);
    std::vector<std::int64_t> sessions(1000, 0);
    rows.in.session = sessions;
    (void)f.batch_allocs(rows, 0, 800);
    const Stream fresh = Stream::create(f.spec);
    const std::vector<std::uint64_t> pos = positions(800, 5);
    // The predictions and spreads, bit for bit.
    const auto scored = [&](const Stream* given) {
        RowOutputs out = RowOutputs::make(f.spec, f.s.instances.size(), f.s.max_row_width(), 5);
        stream::predict_chunk(f.s, f.spec, f.facts, rows.in, pos, 800, out, given);
        std::vector<std::uint64_t> bits;
        for (const auto* buf : {&out.pred, &out.sigma})
            for (const double v : *buf) bits.push_back(std::bit_cast<std::uint64_t>(v));
        return bits;
    };
    const auto numbers = [](const std::vector<std::uint64_t>& bits) {
        return std::count_if(bits.begin(), bits.end(),
                             [](std::uint64_t b) { return !std::isnan(std::bit_cast<double>(b)); });
    };
    // In the same session the stream's own models predict; a new one starts
    // afresh, on models that have learned nothing yet.
    std::fill(sessions.begin() + 800, sessions.end(), 0);
    EXPECT_GT(numbers(scored(&fresh)), 0);
    std::fill(sessions.begin() + 800, sessions.end(), 1);
    const std::vector<std::uint64_t> made = scored(nullptr);
    EXPECT_EQ(numbers(made), 0);
    EXPECT_EQ(scored(&fresh), made);
    RowOutputs out = RowOutputs::make(f.spec, f.s.instances.size(), f.s.max_row_width(), 5);
    stream::predict_chunk(f.s, f.spec, f.facts, rows.in, pos, 800, out, &fresh);
    out.unfeed(0);
    EXPECT_EQ(allocations_of([&] { stream::predict_chunk(f.s, f.spec, f.facts, rows.in, pos, 800, out, &fresh); }),
              0);
}

}  // namespace
}  // namespace tamsel::grelt
