// Row output buffers: which buffers a spec's settings switch on and at what
// length, the index rules, and the last row copied out of a block and back
// into a one-row block, with the shape refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "grelt/stream/row_outputs.hpp"
#include "grelt/spec/spec.hpp"

namespace tamsel::grelt {
namespace {

Spec make_spec(const std::string& model, const std::string& rest = "", const std::string& targets = R"(["y"])") {
    return Spec::from_json(R"({"name":"s","features":["x"],"halflife":10,"targets":)" + targets +
                           R"(,"model":)" + model + (rest.empty() ? "" : "," + rest) + "}");
}

const std::string kRidge = R"({"type":"ew_ridge"})";

// Buffer lengths in declaration order, pred to inflation (coef and
// support_coef apart), plus the record's quantile count.
struct Lengths {
    std::size_t pred, resid, sigma, resid_z, autocorr, metrics, conformal, resid_q, drift, n_eff, lam_selected,
        settled, reason, inflation;
    std::uint64_t quantiles;
    bool operator==(const Lengths&) const = default;
};

Lengths lengths(const RowOutputs& o) {
    return {o.pred.size(),     o.resid.size(),    o.sigma.size(),   o.resid_z.size(), o.autocorr.size(),
            o.metrics.size(),  o.conformal.size(), o.resid_q.size(), o.drift.size(),   o.n_eff.size(),
            o.lam_selected.size(), o.settled.size(), o.reason.size(), o.inflation.size(), o.quantiles};
}

std::ostream& operator<<(std::ostream& os, const Lengths& l) {
    return os << "{" << l.pred << "," << l.resid << "," << l.sigma << "," << l.resid_z << "," << l.autocorr << ","
              << l.metrics << "," << l.conformal << "," << l.resid_q << "," << l.drift << "," << l.n_eff << ","
              << l.lam_selected << "," << l.settled << "," << l.reason << "," << l.inflation << "; q "
              << l.quantiles << "}";
}

struct PresenceCase {
    std::string what;
    Spec spec;
    Lengths want;  // for I = 2, W = 3, R = 5: a per-slot buffer holds 30 values, a per-instance one 10
};

TEST(RowOutputsMake, BuffersBySpecSettings) {
    const PresenceCase cases[] = {
        {"kmeans, nothing emitted", make_spec(R"({"type":"kmeans","k":2})"),
         {30, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 10, 10, 0, 0}},
        {"ew_ridge, nothing emitted", make_spec(kRidge), {30, 30, 0, 0, 0, 0, 0, 0, 0, 10, 0, 10, 10, 0, 0}},
        {"emit_sigma", make_spec(kRidge, R"("emit_sigma":true)"), {30, 30, 30, 30, 0, 0, 0, 0, 0, 10, 0, 10, 10, 0, 0}},
        {"emit_resid_z", make_spec(kRidge, R"("emit_resid_z":true)"),
         {30, 30, 30, 30, 0, 0, 0, 0, 0, 10, 0, 10, 10, 0, 0}},
        {"emit_averaged", make_spec(kRidge, R"("emit_averaged":true)"),
         {30, 30, 30, 30, 0, 0, 0, 0, 0, 10, 0, 10, 10, 0, 0}},
        {"emit_selected alone", make_spec(kRidge, R"("emit_selected":true)"),
         {30, 30, 30, 30, 0, 0, 0, 0, 0, 10, 0, 10, 10, 0, 0}},
        {"emit_autocorr", make_spec(kRidge, R"("emit_autocorr":true)"),
         {30, 30, 0, 0, 30, 0, 0, 0, 0, 10, 0, 10, 10, 0, 0}},
        {"emit_metrics", make_spec(kRidge, R"("emit_metrics":true)"),
         {30, 30, 0, 0, 0, 90, 0, 0, 0, 10, 0, 10, 10, 0, 0}},
        {"conformal", make_spec(kRidge, R"("conformal":0.9)"), {30, 30, 0, 0, 0, 0, 90, 0, 0, 10, 0, 10, 10, 0, 0}},
        {"three quantiles", make_spec(kRidge, R"("resid_quantiles":[0.1,0.5,0.9])"),
         {30, 30, 0, 0, 0, 0, 0, 90, 0, 10, 0, 10, 10, 0, 3}},
        {"no quantiles listed", make_spec(kRidge, R"("resid_quantiles":[])"),
         {30, 30, 0, 0, 0, 0, 0, 0, 0, 10, 0, 10, 10, 0, 0}},
        {"emit_drift", make_spec(kRidge, R"("emit_drift":true)"), {30, 30, 0, 0, 0, 0, 0, 0, 30, 10, 0, 10, 10, 0, 0}},
        {"emit_error_inflation", make_spec(kRidge, R"("emit_error_inflation":true)"),
         {30, 30, 0, 0, 0, 0, 0, 0, 0, 10, 0, 10, 10, 30, 0}},
        {"lasso with two targets", make_spec(R"({"type":"lasso","lasso_path":[0.1,0.2]})", "", R"(["y","z"])"),
         {30, 30, 0, 0, 0, 0, 0, 0, 0, 10, 20, 10, 10, 0, 0}},
        {"everything", make_spec(kRidge,
                                 R"("emit_sigma":true,"emit_autocorr":true,"emit_metrics":true,"conformal":0.8,)"
                                 R"("resid_quantiles":[0.5,0.9],"emit_drift":true,"emit_error_inflation":true)"),
         {30, 30, 30, 30, 30, 90, 90, 60, 30, 10, 0, 10, 10, 30, 2}},
    };
    for (const PresenceCase& c : cases) {
        const RowOutputs o = RowOutputs::make(c.spec, 2, 3, 5);
        EXPECT_EQ(lengths(o), c.want) << c.what;
        // Always there, whatever the settings.
        EXPECT_TRUE(o.positions.empty()) << c.what;
        EXPECT_GE(o.positions.capacity(), 5u) << c.what;
        EXPECT_EQ(o.valid, RowBuffer<std::uint8_t>(5, 0)) << c.what;
        EXPECT_EQ(o.coef, std::vector<CarriedLists>(2)) << c.what;
        EXPECT_EQ(o.support_coef, std::vector<CarriedLists>(2)) << c.what;
        EXPECT_EQ(o.instances, 2u);
        EXPECT_EQ(o.width, 3u);
        EXPECT_EQ(o.rows(), 5u);
    }
}

TEST(RowOutputsMake, InitialValues) {
    const Spec spec = make_spec(R"({"type":"lasso","lasso_path":[0.1]})",
                                R"("emit_sigma":true,"emit_autocorr":true,"emit_metrics":true,"conformal":0.8,)"
                                R"("resid_quantiles":[0.5],"emit_drift":true,"emit_error_inflation":true)");
    const RowOutputs o = RowOutputs::make(spec, 3, 2, 4);
    for (const auto* buf : {&o.pred, &o.resid, &o.sigma, &o.resid_z, &o.autocorr, &o.metrics, &o.conformal,
                            &o.resid_q, &o.n_eff, &o.lam_selected, &o.settled, &o.inflation}) {
        ASSERT_FALSE(buf->empty());
        for (double v : *buf) {
            // The canonical quiet NaN, sign bit clear.
            ASSERT_TRUE(std::isnan(v));
            ASSERT_FALSE(std::signbit(v));
        }
    }
    EXPECT_EQ(o.drift, RowBuffer<std::uint8_t>(24, 0));
    EXPECT_EQ(o.reason, RowBuffer<std::uint8_t>(12, 0));
}

// Filling a stretch of rows gives those rows of every slot of every buffer
// their initial values and leaves the other rows as they were.
TEST(RowOutputsMake, FillRowsTouchesOnlyItsStretch) {
    const Spec spec = make_spec(R"({"type":"lasso","lasso_path":[0.1]})",
                                R"("emit_sigma":true,"emit_autocorr":true,"emit_metrics":true,"conformal":0.8,)"
                                R"("resid_quantiles":[0.5,0.9],"emit_drift":true,"emit_error_inflation":true)");
    constexpr std::size_t R = 5;
    struct Stretch {
        std::size_t from, count;
    };
    for (const Stretch c : {Stretch{0, 5}, Stretch{0, 1}, Stretch{4, 1}, Stretch{1, 3}, Stretch{2, 0}}) {
        RowOutputs o = RowOutputs::make_unset(spec, 3, 2, R);
        ASSERT_EQ(o.rows(), R);
        const auto doubles = {&o.pred, &o.resid, &o.sigma, &o.resid_z, &o.autocorr, &o.metrics, &o.conformal,
                              &o.resid_q, &o.n_eff, &o.lam_selected, &o.settled, &o.inflation};
        const auto bytes = {&o.valid, &o.drift, &o.reason};
        for (auto* buf : doubles) std::fill(buf->begin(), buf->end(), 7.5);
        for (auto* buf : bytes) std::fill(buf->begin(), buf->end(), std::uint8_t{3});
        o.fill_rows(c.from, c.count);
        const auto inside = [&](std::size_t i) { return i % R >= c.from && i % R < c.from + c.count; };
        for (const auto* buf : doubles) {
            ASSERT_FALSE(buf->empty());
            ASSERT_EQ(buf->size() % R, 0u);
            for (std::size_t i = 0; i < buf->size(); ++i) {
                const double v = (*buf)[i];
                if (inside(i))
                    ASSERT_TRUE(std::isnan(v) && !std::signbit(v)) << c.from << "+" << c.count << " at " << i;
                else
                    ASSERT_EQ(v, 7.5) << c.from << "+" << c.count << " at " << i;
            }
        }
        for (const auto* buf : bytes) {
            ASSERT_FALSE(buf->empty());
            for (std::size_t i = 0; i < buf->size(); ++i)
                ASSERT_EQ((*buf)[i], inside(i) ? 0 : 3) << c.from << "+" << c.count << " at " << i;
        }
    }
}

// The residual buffer belongs to exactly the ten kinds that compare
// predictions with targets; the lam_selected buffer to lasso alone.
template <std::size_t... K>
void each_kind(std::index_sequence<K...>, const std::function<void(const Spec&)>& f) {
    (
        [&] {
            Spec s = make_spec(kRidge);
            s.model.options.emplace<K>();
            f(s);
        }(),
        ...);
}

TEST(RowOutputsMake, ResidualsForTheResidualKinds) {
    const std::set<std::string> residual = {"ew_ridge", "lasso", "kalman", "huber", "quantile",
                                            "ftrl",     "sgd",   "pa",     "holt",  "rls"};
    std::set<std::string> with_resid, with_lam;
    int kinds = 0;
    each_kind(std::make_index_sequence<ModelKind::count>(), [&](const Spec& s) {
        ++kinds;
        const RowOutputs o = RowOutputs::make(s, 1, 2, 3);
        if (!o.resid.empty()) with_resid.insert(std::string(s.model.type_name()));
        if (!o.lam_selected.empty()) with_lam.insert(std::string(s.model.type_name()));
    });
    EXPECT_EQ(kinds, 21);
    EXPECT_EQ(with_resid, residual);
    EXPECT_EQ(with_lam, std::set<std::string>{"lasso"});
}

TEST(RowOutputsMake, UnallocatableLengthIsAnAllocationFailure) {
    const Spec spec = make_spec(kRidge, R"("emit_metrics":true)");
    EXPECT_THROW(RowOutputs::make(spec, std::uint64_t{1} << 40, std::uint64_t{1} << 40, 16), std::bad_alloc);
    EXPECT_THROW(RowOutputs::make(spec, 1, 1, std::uint64_t{1} << 61), std::bad_alloc);
}

// A storage made over an earlier one takes each buffer that has room, at
// the new length, and lets go of each that has not; a buffer the new spec
// does not use is not carried over; the result is shaped as a fresh one.
TEST(RowOutputsMake, ReuseTakesTheBuffersThatHaveRoom) {
    const Spec sigma = make_spec(kRidge, R"("emit_sigma":true)");
    const Spec plain = make_spec(kRidge);
    RowOutputs old = RowOutputs::make_unset(sigma, 2, 1, 100);
    old.positions.assign(100, 7);
    const double* pred = old.pred.data();
    const double* sig = old.sigma.data();
    const std::uint8_t* valid = old.valid.data();
    const std::size_t room = old.room_bytes();
    EXPECT_GE(room, 100 * (1 + 2 * 6 * 8 + 2 + 8));

    RowOutputs smaller = RowOutputs::make_unset(sigma, 2, 1, 60, &old);
    EXPECT_EQ(lengths(smaller), lengths(RowOutputs::make_unset(sigma, 2, 1, 60)));
    EXPECT_EQ(smaller.pred.data(), pred);
    EXPECT_EQ(smaller.sigma.data(), sig);
    EXPECT_EQ(smaller.valid.data(), valid);
    EXPECT_TRUE(smaller.positions.empty());
    EXPECT_GE(smaller.positions.capacity(), 100u);
    EXPECT_EQ(smaller.room_bytes(), room);

    // More instances than the buffers have room for: new ones, the old let go.
    RowOutputs wider = RowOutputs::make_unset(plain, 3, 1, 60, &smaller);
    EXPECT_EQ(lengths(wider), lengths(RowOutputs::make_unset(plain, 3, 1, 60)));
    EXPECT_EQ(smaller.pred.capacity(), 0u);
    EXPECT_TRUE(wider.sigma.empty());
    EXPECT_EQ(wider.valid.data(), valid);  // one byte per row still fits
}

// --- index rules -----------------------------------------------------------------

TEST(RowOutputsIndex, RulesCoverEachBufferOnce) {
    const Spec spec = make_spec(R"({"type":"lasso","lasso_path":[0.1]})",
                                R"("emit_metrics":true,"resid_quantiles":[0.2,0.8])", R"(["y","z"])");
    const std::size_t I = 2, W = 3, R = 4, Q = 2, T = 2;
    const RowOutputs o = RowOutputs::make(spec, I, W, R);

    // Literal spot values of each rule.
    EXPECT_EQ(o.slot_at(1, 2, 3), 23u);            // (1·3 + 2)·4 + 3
    EXPECT_EQ(o.triple_at(1, 2, 0, 1), 61u);       // ((1·3 + 2)·3 + 0)·4 + 1
    EXPECT_EQ(o.resid_q_at(1, 1, 2, 3), 47u);     // ((1·2 + 1)·3 + 2)·4 + 3
    EXPECT_EQ(o.instance_at(1, 3), 7u);            // 1·4 + 3
    EXPECT_EQ(o.target_at(1, 0, T, 2), 10u);       // (1·2 + 0)·4 + 2

    // Each rule reaches every element of its buffer exactly once, and the
    // rows of one slot are contiguous.
    auto covers = [](std::size_t length, const std::vector<std::size_t>& at) {
        std::vector<int> hits(length, 0);
        for (std::size_t x : at) {
            if (x >= length) return false;
            ++hits[x];
        }
        return std::all_of(hits.begin(), hits.end(), [](int h) { return h == 1; });
    };
    std::vector<std::size_t> slots, triples, quants, insts, targets;
    for (std::size_t i = 0; i < I; ++i) {
        for (std::size_t k = 0; k < W; ++k)
            for (std::size_t r = 0; r < R; ++r) {
                slots.push_back(o.slot_at(i, k, r));
                if (r > 0) {
                    EXPECT_EQ(o.slot_at(i, k, r), o.slot_at(i, k, r - 1) + 1);
                }
            }
        for (std::size_t j = 0; j < 3; ++j)
            for (std::size_t k = 0; k < W; ++k)
                for (std::size_t r = 0; r < R; ++r) triples.push_back(o.triple_at(i, j, k, r));
        for (std::size_t q = 0; q < Q; ++q)
            for (std::size_t k = 0; k < W; ++k)
                for (std::size_t r = 0; r < R; ++r) quants.push_back(o.resid_q_at(i, q, k, r));
        for (std::size_t r = 0; r < R; ++r) insts.push_back(o.instance_at(i, r));
        for (std::size_t t = 0; t < T; ++t)
            for (std::size_t r = 0; r < R; ++r) targets.push_back(o.target_at(i, t, T, r));
    }
    EXPECT_TRUE(covers(o.pred.size(), slots));
    EXPECT_TRUE(covers(o.metrics.size(), triples));
    EXPECT_TRUE(covers(o.resid_q.size(), quants));
    EXPECT_TRUE(covers(o.n_eff.size(), insts));
    EXPECT_TRUE(covers(o.lam_selected.size(), targets));

    // One row: every rule is the slot number, the last row's layout.
    const RowOutputs one = RowOutputs::make(spec, I, W, 1);
    EXPECT_EQ(one.slot_at(1, 2, 0), 1u * W + 2);
    EXPECT_EQ(one.triple_at(1, 2, 1, 0), (1u * 3 + 2) * W + 1);
    EXPECT_EQ(one.resid_q_at(1, 1, 0, 0), (1u * Q + 1) * W);
    EXPECT_EQ(one.instance_at(1, 0), 1u);
}

// --- the last row ------------------------------------------------------------------

// Every buffer element set to a value telling its buffer and index.
RowOutputs filled_block(const Spec& spec, std::uint64_t I, std::uint64_t W, std::uint64_t R) {
    RowOutputs o = RowOutputs::make(spec, I, W, R);
    double base = 0.0;
    for (auto* buf : {&o.pred, &o.resid, &o.sigma, &o.resid_z, &o.autocorr, &o.metrics, &o.conformal, &o.resid_q,
                      &o.n_eff, &o.lam_selected, &o.settled, &o.inflation}) {
        base += 1000.0;
        for (std::size_t x = 0; x < buf->size(); ++x) (*buf)[x] = base + static_cast<double>(x);
    }
    for (std::size_t x = 0; x < o.drift.size(); ++x) o.drift[x] = x % 2;
    for (std::size_t x = 0; x < o.reason.size(); ++x) o.reason[x] = x % 4;
    for (std::size_t i = 0; i < I; ++i)
        for (std::size_t r = 0; r < R; ++r) {
            if ((i + r) % 2 == 0) put_list(o.coef[i], r, {double(i), double(r), 0.5});
            if ((i + r) % 3 == 0) put_list(o.support_coef[i], r, {double(10 * i + r)});
        }
    for (std::size_t r = 0; r < R; ++r) {
        o.positions.push_back(3 * r + 1);
        o.valid[r] = 1;
    }
    return o;
}

const std::string kAll = R"("emit_sigma":true,"emit_autocorr":true,"emit_metrics":true,"conformal":0.8,)"
                         R"("resid_quantiles":[0.5,0.9],"emit_drift":true,"emit_error_inflation":true)";

TEST(LastRowFromBatch, TakesRowRSlotBySlot) {
    const Spec spec = make_spec(R"({"type":"lasso","lasso_path":[0.1]})", kAll, R"(["y","z"])");
    const std::uint64_t I = 2, W = 3, R = 5;
    const RowOutputs block = filled_block(spec, I, W, R);
    LastRow last;
    last.pred.assign(99, 7.0);  // earlier content is replaced
    last.from_batch(block, 3);

    // Every R-th element from r: element x of a buffer holds base + x.
    auto every_fifth = [&](double base, std::size_t length) {
        std::vector<double> v;
        for (std::size_t x = 3; x < length; x += R) v.push_back(base + double(x));
        return v;
    };
    EXPECT_EQ(last.pred, every_fifth(1000, 30));
    EXPECT_EQ(last.resid, every_fifth(2000, 30));
    EXPECT_EQ(last.sigma, every_fifth(3000, 30));
    EXPECT_EQ(last.resid_z, every_fifth(4000, 30));
    EXPECT_EQ(last.autocorr, every_fifth(5000, 30));
    EXPECT_EQ(last.metrics, every_fifth(6000, 90));
    EXPECT_EQ(last.conformal, every_fifth(7000, 90));
    EXPECT_EQ(last.resid_q, every_fifth(8000, 60));
    EXPECT_EQ(last.n_eff, every_fifth(9000, 10));
    EXPECT_EQ(last.lam_selected, every_fifth(10000, 20));
    EXPECT_EQ(last.settled, every_fifth(11000, 10));
    EXPECT_EQ(last.inflation, every_fifth(12000, 30));
    EXPECT_EQ(last.drift, (std::vector<std::uint8_t>{1, 0, 1, 0, 1, 0}));   // x = 3, 8, 13, ...
    EXPECT_EQ(last.reason, (std::vector<std::uint8_t>{3, 0}));              // x = 3, 8
    // Slot (1, 2) of pred is at 1·W + 2 in the row: buffer index (1·3 + 2)·5 + 3.
    EXPECT_EQ(last.pred[1 * W + 2], 1000.0 + 28.0);
    // Value j = 1 of slot (1, 0) of metrics: ((1·3 + 1)·3 + 0)·5 + 3 in the block, (1·3 + 1)·3 + 0 in the row.
    EXPECT_EQ(last.metrics[12], 6000.0 + 63.0);
    EXPECT_EQ(last.coef, (RowLists{std::nullopt, std::vector<double>{1.0, 3.0, 0.5}}));
    EXPECT_EQ(last.support_coef, (RowLists{std::vector<double>{3.0}, std::nullopt}));
}

TEST(LastRowRestore, RoundTripThroughAOneRowBlock) {
    const Spec spec = make_spec(R"({"type":"lasso","lasso_path":[0.1]})", kAll, R"(["y","z"])");
    const std::uint64_t I = 2, W = 3;
    const RowOutputs block = filled_block(spec, I, W, 5);
    for (std::size_t r = 0; r < 5; ++r) {
        LastRow last;
        last.from_batch(block, r);
        const RowOutputs one = last.restore(spec, I, W, 17);
        EXPECT_EQ(one.positions, std::vector<std::uint64_t>{17});
        EXPECT_EQ(one.valid, RowBuffer<std::uint8_t>{1});
        EXPECT_TRUE(std::ranges::equal(one.pred, last.pred));
        EXPECT_TRUE(std::ranges::equal(one.metrics, last.metrics));
        EXPECT_TRUE(std::ranges::equal(one.drift, last.drift));
        const auto held = [](const CarriedLists& l) {
            const auto v = find_list(l, 0);
            return v ? std::optional(std::vector<double>(v->begin(), v->end())) : std::nullopt;
        };
        EXPECT_EQ(held(one.coef[0]), last.coef[0]);
        EXPECT_EQ(held(one.support_coef[1]), last.support_coef[1]);
        // Reading the one-row block's row gives the same last row back.
        LastRow again;
        again.from_batch(one, 0);
        EXPECT_EQ(again, last) << "row " << r;
    }
}

// A stream holds its last row in the compact form: taking a row into it, and
// reading the saved form back out, loses nothing, and a saved row held again
// is the same row.
TEST(LiveLastRow, HoldsTheSavedRowExactly) {
    const Spec spec = make_spec(R"({"type":"lasso","lasso_path":[0.1]})", kAll, R"(["y","z"])");
    const std::uint64_t I = 2, W = 3;
    const RowOutputs block = filled_block(spec, I, W, 5);
    LiveLastRow held;
    for (std::size_t r = 0; r < 5; ++r) {
        held.from_batch(block, r);  // over the row before, reusing its room
        LastRow last;
        last.pred = {-1.0};  // overwritten whole
        last.from_batch(block, r);
        const LastRow saved = held.saved(block);
        EXPECT_EQ(saved, last) << "row " << r;
        // Its shape is the spec's: a one-row block of the same stream reads it alike.
        EXPECT_EQ(held.saved(RowOutputs::make_unset(spec, I, W, 1)), last) << "row " << r;
        // Slot (1, 2) of pred: buffer index (1·3 + 2)·5 + r.
        EXPECT_EQ(saved.pred[1 * W + 2], 1000.0 + 25.0 + static_cast<double>(r)) << "row " << r;
        EXPECT_EQ(saved.reason, (std::vector<std::uint8_t>{static_cast<std::uint8_t>(r % 4), static_cast<std::uint8_t>((5 + r) % 4)})) << "row " << r;
        EXPECT_EQ(LiveLastRow::of(saved), held) << "row " << r;
    }
    // A stream that kept no row holds none.
    EXPECT_FALSE(LiveLastRow().held());
    EXPECT_TRUE(held.held());
}

// A held row compares bit for bit: NaN outputs equal themselves, two NaNs of
// different payloads do not, and flags and codes that fill part of a slot
// (two codes here, no drift flags) compare only what they hold.
TEST(LiveLastRow, ComparesBitForBit) {
    const Spec spec = make_spec(R"({"type":"lasso","lasso_path":[0.1]})");
    RowOutputs block = filled_block(spec, 2, 1, 3);
    ASSERT_TRUE(block.drift.empty());
    block.pred[1] = std::numeric_limits<double>::quiet_NaN();
    LiveLastRow held;
    held.from_batch(block, 1);
    const LastRow saved = held.saved(block);
    EXPECT_TRUE(std::isnan(saved.pred[0]));
    EXPECT_EQ(saved.reason.size(), 2u);
    EXPECT_EQ(LiveLastRow::of(saved), held);
    LiveLastRow reused;
    reused.from_batch(filled_block(spec, 2, 1, 3), 0);  // another row first, then this one over it
    reused.from_batch(block, 1);
    EXPECT_EQ(reused, held);
    block.pred[1] = -std::numeric_limits<double>::quiet_NaN();
    LiveLastRow other;
    other.from_batch(block, 1);
    EXPECT_NE(other, held);
}

TEST(LastRowRestore, EmptyBuffersOfAPlainSpec) {
    const Spec spec = make_spec(R"({"type":"kmeans","k":2})");
    const RowOutputs block = filled_block(spec, 1, 2, 3);
    LastRow last;
    last.from_batch(block, 2);
    EXPECT_TRUE(last.resid.empty());
    EXPECT_TRUE(last.resid_q.empty());
    EXPECT_EQ(last.pred, (std::vector<double>{1002.0, 1005.0}));
    EXPECT_NO_THROW(last.restore(spec, 1, 2, 0));
}

TEST(LastRowRestore, EveryMisshapenFieldIsRefused) {
    const Spec spec = Spec::from_json(R"({"name":"my \"s\"","features":["x"],"halflife":10,"targets":["y","z"],)"
                                      R"("model":{"type":"lasso","lasso_path":[0.1]},)" + kAll + "}");
    const std::uint64_t I = 2, W = 3;
    LastRow good;
    good.from_batch(filled_block(spec, I, W, 4), 1);
    ASSERT_NO_THROW(good.restore(spec, I, W, 0));

    using Edit = std::function<void(LastRow&)>;
    const std::vector<std::pair<std::string, Edit>> edits = {
        {"pred one too many", [](LastRow& l) { l.pred.push_back(0.0); }},
        {"resid short", [](LastRow& l) { l.resid.pop_back(); }},
        {"sigma", [](LastRow& l) { l.sigma.clear(); }},
        {"resid_z", [](LastRow& l) { l.resid_z.push_back(1.0); }},
        {"autocorr", [](LastRow& l) { l.autocorr.pop_back(); }},
        {"metrics", [](LastRow& l) { l.metrics.resize(6); }},
        {"conformal", [](LastRow& l) { l.conformal.push_back(1.0); }},
        {"resid_q", [](LastRow& l) { l.resid_q.resize(6); }},
        {"drift", [](LastRow& l) { l.drift.push_back(0); }},
        {"n_eff", [](LastRow& l) { l.n_eff.pop_back(); }},
        {"lam_selected", [](LastRow& l) { l.lam_selected.resize(2); }},
        {"coef", [](LastRow& l) { l.coef.pop_back(); }},
        {"settled", [](LastRow& l) { l.settled.push_back(0.0); }},
        {"reason", [](LastRow& l) { l.reason.clear(); }},
        {"inflation", [](LastRow& l) { l.inflation.push_back(0.0); }},
        {"support_coef", [](LastRow& l) { l.support_coef.push_back(std::nullopt); }},
    };
    for (const auto& [what, edit] : edits) {
        LastRow bad = good;
        edit(bad);
        try {
            bad.restore(spec, I, W, 0);
            ADD_FAILURE() << what << " accepted";
        } catch (const Refusal& e) {
            EXPECT_EQ(e.message(), "saved last row of spec my \"s\" has the wrong shape for its spec") << what;
        }
    }
    // The same row against a wider stream is the wrong shape too.
    EXPECT_THROW(good.restore(spec, I, W + 1, 0), Refusal);
    EXPECT_THROW(good.restore(spec, I + 1, W, 0), Refusal);
}

}  // namespace
}  // namespace tamsel::grelt
