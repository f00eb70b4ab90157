// Closed groups: the rows a closing stream leaves (identity, summary counts,
// coefficients cut by the Gram's targets), which groups a monotone chunk
// closes and at which row, and the order, principal-component alignment and
// queueing of a chunk's closed rows.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "checked_spec.hpp"
#include "core/codec/codec.hpp"
#include "core/base/error.hpp"
#include "core/corrchange.hpp"
#include "core/marginal.hpp"
#include "core/rcov.hpp"
#include "grelt/bank/bank.hpp"
#include "grelt/bank/closed/closed.hpp"
#include "grelt/kinds/spec_check.hpp"
#include "testing/numbers.hpp"

namespace tamsel::grelt::bank {
namespace {

using tamsel::testing::kNaN;
using Keys = std::vector<std::optional<std::string>>;

using tamsel::testing::checked_spec;

// The closed rows of a stream of `spec`, its instances named as the bank
// names them.
std::vector<ClosedRow> closed_rows(std::uint64_t spec_index, const Spec& spec, const common::GroupKey& key,
                                   Stream& closing, std::uint64_t close_row) {
    // The labels are worked out from the spec alone, so a stream that a test builds and feeds by
    // hand still closes under the names a bank would give it, such as "@h10" and "@h20" for a
    // half-life grid.
    return build_closed_rows(spec_index, spec, StreamFacts::for_spec(spec).labels, key, closing, close_row);
}

// Gives each instance the same rows in the same order, through kinds::update directly. The
// stream's summary is bypassed, so its counts and clock range stay as they were and a test that
// needs them sets them itself. `y` needs an entry for each row of `x`, an empty one for kinds
// without targets, because y[r] is read without a bounds check. A NaN stands for a missing target.
void feed(Stream& s, const std::vector<std::vector<double>>& x, const std::vector<std::vector<double>>& y) {
    for (ModelInstance& inst : s.instances)
        for (std::size_t r = 0; r < x.size(); ++r) {
            std::vector<TargetEntry> ys;
            for (double v : y[r]) ys.push_back(target_entry(v));
            kinds::update(inst.model, x[r], ys, 1.0, 1.0);
        }
}

// A bank of the specs with nothing held, as the closing finds it; the n-th
// spec of one name is named with n appended.
Bank bank_of(const std::vector<std::string>& specs) {
    std::vector<Spec> checked_specs;
    std::map<std::string, int> seen;
    for (const std::string& s : specs) {
        checked_specs.push_back(checked_spec(s));
        // The count goes by the name as written in the spec, before any suffix: four specs named
        // "r" become "r", "r2", "r3" and "r4". The suffix is added after the spec check has run.
        if (const int n = ++seen[checked_specs.back().name]; n > 1) checked_specs.back().name += std::to_string(n);
    }
    return Bank::create(std::move(checked_specs));
}

// Restores the group with the fresh stream handed back unchanged, so the bank holds the key with
// models that have learned nothing. That is enough for tests that ask only which groups close and
// when.
void hold(Bank& b, std::size_t spec, const std::string& key) {
    b.restore_group(spec, common::GroupKey::of(key), [](const Stream& fresh) { return fresh; });
}

Keys held_keys(const Bank& b, std::size_t spec, bool integer) {
    std::vector<common::GroupKey> keys;
    for (const auto& [k, s] : b.streams()[spec]) keys.push_back(k);
    // The container's own order is not relied on. The comparison takes the same integer flag as
    // the closing, so "9" comes before "10" for integer keys and after it for text keys.
    std::sort(keys.begin(), keys.end(), [&](const auto& x, const auto& y) { return common::compare_keys(x, y, integer) < 0; });
    Keys out;
    for (const auto& k : keys) out.push_back(k.text);
    return out;
}

// Reads back n_eff as a tag for each row. The ordering tests store a made-up id there, so the
// result shows at a glance where each row ended up.
std::vector<double> ids(const std::vector<ClosedRow>& rows) {
    std::vector<double> out;
    for (std::size_t i = 0; i < rows.size(); ++i) out.push_back(rows[i].n_eff);
    return out;
}

// ---- Rows of one closing stream ---------------------------------------

const char* kRidgeGrid =
    R"({"name": "r", "model": {"type": "ew_ridge"}, "targets": ["y0", "y1"], "features": ["a", "b"],
        "halflife": [10, 20]})";

TEST(ClosedRows, OneRowPerInstanceAndBlockWithTheStreamsSummary) {
    const Spec spec = checked_spec(kRidgeGrid);
    Stream s = Stream::create(spec);
    // The two half-lives make two instances, and the loop below relies on that: row i belongs to
    // instance i / 2 and to block i % 2, so row 3 is the second block of "@h20".
    ASSERT_EQ(s.instances.size(), 2u);
    // The second target is missing on row 1, so each instance keeps two blocks.
    feed(s, {{1, 2}, {2, -1}, {0.5, 3}, {-1, 0.5}, {3, 1}}, {{3, 1}, {1, kNaN}, {2, 2}, {2, -3}, {5, 1}});
    // Set by hand, since feed leaves the summary alone. The counts differ from each other, and so
    // do the clock ends, so that a swap of two fields on the way into the row would show.
    s.summary->rows_fed = 6;
    s.summary->rows_learned = 5;
    s.summary->clock_min = 1.5;
    s.summary->clock_max = 9.0;
    s.last_session = "sess";  // not a session-closing spec: left out

    const auto rows = closed_rows(3, spec, common::GroupKey::of("g1"), s, 42);
    ASSERT_EQ(rows.size(), 4u);
    const std::vector<std::string> labels{"@h10", "@h10", "@h20", "@h20"};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        const ClosedRow& r = rows[i];
        const ModelInstance& inst = s.instances[i / 2];
        // The expected Gram is asked of the model again under the same group and label, so the row
        // is compared with what the model itself reports and not with figures written into the
        // test.
        const auto grams = kinds::gram(inst.model, std::string("g1"), labels[i]);
        ASSERT_EQ(grams.size(), 2u);
        const Gram& g = grams[i % 2];
        EXPECT_EQ(r.spec, 3u);
        EXPECT_EQ(r.group, std::optional<std::string>("g1"));
        EXPECT_EQ(r.instance, labels[i]);
        EXPECT_FALSE(r.session.has_value());
        // Fatal, because the lines below look inside the optional.
        ASSERT_TRUE(r.gram.has_value());
        EXPECT_EQ(r.gram->targets, g.targets);
        EXPECT_EQ(r.gram->instance, labels[i]);
        EXPECT_EQ(r.gram->comoments, g.comoments);
        EXPECT_EQ(r.n_eff, g.n_eff);
        EXPECT_EQ(r.n_kish, g.n_kish);
        EXPECT_EQ(r.rows_fed, std::optional<std::uint64_t>(6));
        EXPECT_EQ(r.rows_learned, std::optional<std::uint64_t>(5));
        EXPECT_EQ(r.clock_min, std::optional<double>(1.5));
        EXPECT_EQ(r.clock_max, std::optional<double>(9.0));
        EXPECT_EQ(r.close_row, 42u);
        EXPECT_FALSE(r.eig_vals.has_value());
        EXPECT_FALSE(r.eig_vecs.has_value());
        EXPECT_TRUE(r.pairs.empty());
        EXPECT_FALSE(r.rcov.has_value());
        // Only the coefficient row of the block's one target.
        const auto coef = kinds::coef(inst.model);
        // The model gives one coefficient row per target, two here, and each block has a single
        // target. Row i must therefore carry coefficient row i % 2 alone: rows[1] has that of y1,
        // not the two joined.
        ASSERT_TRUE(coef.has_value());
        ASSERT_EQ(coef->size(), 2u);
        ASSERT_EQ(g.targets, std::vector<std::uint64_t>{i % 2});
        EXPECT_EQ(r.coef, std::optional<std::vector<double>>((*coef)[i % 2]));
    }
    // The two blocks of one instance hold different weights.
    EXPECT_NE(rows[0].n_eff, rows[1].n_eff);

    // Queued, the two records of one instance keep the order they were built in.
    Bank b = bank_of({kRidgeGrid, kRidgeGrid, kRidgeGrid, kRidgeGrid});
    // These rows name spec 3, so the bank above needs four specs for the queue to take them. Rows
    // 0 and 1 agree in close row, spec, group and instance, so nothing in the sort key tells them
    // apart and only a stable sort keeps the built order. Their weights differ, as y0 learned five
    // rows and y1 four, and this is what makes a swap visible.
    std::vector<double> built;
    for (const ClosedRow& r : rows) built.push_back(r.n_eff);
    b.order_closed_rows(rows);
    EXPECT_EQ(ids(b.closed()), built);
}

TEST(ClosedRows, SessionKeyAndAStreamWithoutSummary) {
    const Spec spec = checked_spec(
        R"({"name": "c", "model": {"type": "ew_cov"}, "features": ["a", "b"], "halflife": 10, "group": "g",
            "group_close": "session", "session": "s"})");
    Stream s = Stream::create(spec);
    feed(s, {{1, 2}, {2, 0}, {0, 1}}, {{}, {}, {}});
    s.last_session = "day 2";
    // Without a summary the counts and the clock range must be absent from the row, not zero. The
    // check below tests the optionals for presence, so a stored 0 would fail it too.
    s.summary.reset();
    // A null key closes like any other, but both the row and its Gram carry no group, which keeps
    // it apart from a group whose key is the empty text.
    const auto rows = closed_rows(0, spec, common::GroupKey::null(), s, 0);
    ASSERT_EQ(rows.size(), 1u);
    const ClosedRow& r = rows[0];
    EXPECT_FALSE(r.group.has_value());
    EXPECT_EQ(r.session, std::optional<std::string>("day 2"));
    EXPECT_FALSE(r.rows_fed || r.rows_learned || r.clock_min || r.clock_max);
    ASSERT_TRUE(r.gram.has_value());
    EXPECT_FALSE(r.gram->group.has_value());
    EXPECT_EQ(r.n_eff, kinds::n_eff(s.instances[0].model));
    EXPECT_FALSE(r.coef.has_value());

    // A summary without a clock range gives the counts alone.
    s.summary = DataSummary::for_spec(spec);
    // Only rows_fed is set on the new summary. The untouched rows_learned is written as a real 0,
    // while the clock range, which has no value before a clock was seen, stays out of the row.
    s.summary->rows_fed = 3;
    // A session-closing spec whose stream has seen no session closes with the session left out.
    s.last_session.reset();
    const auto again = closed_rows(0, spec, common::GroupKey::of("x"), s, 0);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_FALSE(again[0].session.has_value());
    EXPECT_EQ(again[0].rows_fed, std::optional<std::uint64_t>(3));
    EXPECT_EQ(again[0].rows_learned, std::optional<std::uint64_t>(0));
    EXPECT_FALSE(again[0].clock_min || again[0].clock_max);
}

TEST(ClosedRows, ARowWithoutAGramTakesTheModelsWeightAndEveryCoefficientRow) {
    const Spec spec = checked_spec(
        R"({"name": "r", "model": {"type": "ew_ridge"}, "targets": ["y0", "y1"], "features": ["a"], "halflife": 4})");
    Stream s = Stream::create(spec);
    // y1 is missing on the second row, which leaves the two targets with different data and so
    // with coefficient rows that can be told apart when they are joined.
    feed(s, {{1}, {2}, {0.5}, {-1}}, {{3, 1}, {1, kNaN}, {2, 2}, {2, -3}});
    const ModelInstance& inst = s.instances[0];
    const auto coef = kinds::coef(inst.model);
    ASSERT_TRUE(coef.has_value());
    ASSERT_EQ(coef->size(), 2u);
    const common::GroupKey key = common::GroupKey::of("g");
    // The session is set although the spec does not close by session, and it still reaches the
    // row: pack writes the context's session as given. Leaving it out for other specs is decided
    // before pack is called, as the first test shows through build_closed_rows.
    const ClosingContext ctx{.spec_index = 1, .spec = spec, .key = key, .session = "s1", .summary = nullptr,
                             .close_row = 9};
    // Deliberately not the spec's own half-life of 4: pack takes the label it is handed and does
    // not derive one.
    const std::string label = "@h5";
    const ClosedRow r = ClosedRow::pack(ctx, {inst.model, label}, std::nullopt, coef, {}, std::nullopt);
    EXPECT_EQ(r.instance, label);
    // With no Gram to read from, the weight is the model's own. n_kish has no such fallback and
    // stays absent.
    EXPECT_EQ(r.n_eff, kinds::n_eff(inst.model));
    EXPECT_GT(r.n_eff, 0.0);
    EXPECT_FALSE(r.n_kish.has_value());
    EXPECT_FALSE(r.gram.has_value());
    // With no Gram there are no targets to cut by, so the rows are joined in the model's order,
    // all of y0's coefficients before y1's.
    std::vector<double> all = (*coef)[0];
    all.insert(all.end(), (*coef)[1].begin(), (*coef)[1].end());
    EXPECT_EQ(r.coef, std::optional<std::vector<double>>(all));
    EXPECT_EQ(r.session, std::optional<std::string>("s1"));
    EXPECT_EQ(r.close_row, 9u);
    EXPECT_EQ(r.spec, 1u);
}

// A marginal instance closes with one pair per (target, feature), targets
// outside and features inside, named by the spec (a target by its own name),
// its numbers the model's; no Gram, no coefficients.
TEST(ClosedRows, AMarginalInstanceClosesWithItsPairs) {
    const Spec spec = checked_spec(
        R"({"name": "m", "model": {"type": "marginal", "lags": [1]}, "targets": ["y0", {"column": "y1", "name": "up"}],
            "features": ["a", "b", "c"], "halflife": [5, 50]})");
    Stream s = Stream::create(spec);
    feed(s, {{1, 2, 0}, {2, 1, 1}, {0.5, 3, 0}, {-1, 2, 1}}, {{3, 1}, {1, kNaN}, {2, 2}, {2, -3}});
    const common::GroupKey key = common::GroupKey::of("g");
    const ClosingContext ctx{.spec_index = 0, .spec = spec, .key = key, .session = std::nullopt,
                             .summary = nullptr, .close_row = 3};
    const std::vector<std::string> labels{"@h5", "@h50"};
    std::vector<ClosedRow> rows;
    // Each call appends to the same vector. A marginal instance adds one row however many targets
    // it has, so rows[k] belongs to instance k.
    for (std::size_t k = 0; k < 2; ++k) ClosedRow::build(ctx, {s.instances[k].model, labels[k]}, rows);
    ASSERT_EQ(rows.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        const ClosedRow& r = rows[k];
        const Marginal& m = kinds::get<Marginal>(s.instances[k].model);
        EXPECT_EQ(r.instance, labels[k]);
        EXPECT_FALSE(r.gram || r.coef);
        EXPECT_EQ(r.n_eff, m.n_eff());
        // Two targets times three features. The features run fastest, so pair 4 is target 4 / 3 =
        // 1, "up", with feature 4 % 3 = 1, "b".
        ASSERT_EQ(r.pairs.size(), 6u);
        const char* features[] = {"a", "b", "c"};
        const char* targets[] = {"y0", "up"};
        for (std::size_t i = 0; i < 6; ++i) {
            const PairRow& p = r.pairs[i];
            EXPECT_EQ(p.feature, features[i % 3]);
            EXPECT_EQ(p.target, targets[i / 3]);
            // The names are copied over from the row's pair because they were checked just above
            // and pair_row is asked by index only. The byte comparison that follows is then about
            // the figures, and it holds even where a figure is NaN, which would never equal itself
            // under ==.
            PairRow numbers = m.pair_row(i / 3, i % 3);
            numbers.feature = p.feature;
            numbers.target = p.target;
            EXPECT_EQ(codec::to_msgpack(p), codec::to_msgpack(numbers));
            // One entry per lag in the spec, which lists a single lag.
            EXPECT_EQ(p.lagcorr_xx.size(), 1u);
        }
    }
    // Both instances saw the same rows, so different weights can only come from the half-lives of
    // 5 and 50. Equal ones would mean that a row had picked up the other instance's pairs.
    EXPECT_NE(rows[0].pairs[0].n_eff, rows[1].pairs[0].n_eff);
    // The pairs are written with the row; a row without them leaves the key out.
    const std::string json = codec::to_json(rows[0]);
    EXPECT_NE(json.find(R"("pairs":[{"feature":"a","target":"y0","n_eff":)"), std::string::npos) << json;
    ClosedRow bare = rows[0];
    // An empty list is how a row says that it has no pairs, so clearing it must remove the key and
    // not write an empty array.
    bare.pairs.clear();
    EXPECT_EQ(codec::to_json(bare).find("pairs"), std::string::npos);
}

// An rcov instance closes with its block, the matrices as upper triangles
// over the features; the other figures as the model gives them.
TEST(ClosedRows, ARealisedCovarianceBlockAsUpperTriangles) {
    const Spec spec = checked_spec(
        R"({"name": "v", "model": {"type": "rcov", "kind": "plain", "psd": false, "noise_stride": 2},
            "features": ["a", "b", "c"], "group": "g", "group_close": "monotone"})");
    Stream s = Stream::create(spec);
    feed(s, {{1, 2, 0}, {-1, 0.5, 3}, {2, 1, -1}}, {{}, {}, {}});
    const auto rows = closed_rows(0, spec, common::GroupKey::of("g1"), s, 3);
    ASSERT_EQ(rows.size(), 1u);
    const ClosedRow& r = rows[0];
    ASSERT_TRUE(r.rcov.has_value());
    // Σ x xᵀ: [[6, 3.5, -5], [3.5, 5.25, 0.5], [-5, 0.5, 10]], row by row from the diagonal.
    EXPECT_EQ(r.rcov->rcov, (std::vector<double>{6, 3.5, -5, 5.25, 0.5, 10}));
    ASSERT_TRUE(r.rcov->rcorr.has_value());
    ASSERT_EQ(r.rcov->rcorr->size(), 6u);
    EXPECT_EQ((*r.rcov->rcorr)[0], 1.0);
    // In the triangle of three features the indices 0 to 5 stand for aa, ab, ac, bb, bc and cc.
    // Index 1 is therefore a with b, 3.5 / sqrt(31.5) or about 0.62, and index 4 is b with c.
    EXPECT_DOUBLE_EQ((*r.rcov->rcorr)[1], 3.5 / std::sqrt(6 * 5.25));
    EXPECT_DOUBLE_EQ((*r.rcov->rcorr)[4], 0.5 / std::sqrt(5.25 * 10));
    EXPECT_EQ(r.rcov->n, 3);
    EXPECT_EQ(r.rcov->kind, "plain");
    EXPECT_FALSE(r.rcov->bandwidth_used.has_value());
    EXPECT_FALSE(r.rcov->psd_repaired);
    // Stride 2: offset 0 completes rows 0-1, offset 1 rows 1-2.
    ASSERT_TRUE(r.rcov->omega2.has_value());
    // Feature a has the values 1, -1 and 2. The sum over rows 0-1 is 0 and over rows 1-2 it is 1;
    // their squares, each halved and then averaged over the two offsets, give 0.25.
    EXPECT_DOUBLE_EQ((*r.rcov->omega2)[0], (0.0 / 2 + 1.0 / 2) / 2);
    // The spec has no decay and each row was fed with unit weight, so the weight equals the row
    // count.
    EXPECT_EQ(r.n_eff, 3.0);
    EXPECT_FALSE(r.gram.has_value());
    EXPECT_FALSE(r.coef.has_value());
    // Closing reads the model and changes nothing.
    EXPECT_EQ(kinds::n_eff(s.instances[0].model), 3.0);
    // Other kinds close without a block.
    const Spec cov = checked_spec(R"({"name": "c", "model": {"type": "deco"}, "features": ["a", "b"], "halflife": 5})");
    Stream d = Stream::create(cov);
    feed(d, {{1, 2}, {2, 1}}, {{}, {}});
    // The rows are built twice from the same stream here, which works because building them leaves
    // the stream as it was.
    EXPECT_FALSE(closed_rows(0, cov, common::GroupKey::of("g1"), d, 0)[0].rcov.has_value());
    EXPECT_TRUE(closed_rows(0, cov, common::GroupKey::of("g1"), d, 0)[0].coef.has_value());
}

// A session change or a long gap ends the kernel's run and empties the
// correlation-change window; the sums and weights stay.
TEST(ClosedRows, BreaksEndTheRunsOfTheCovarianceFamily) {
    const Spec kernel = checked_spec(
        R"({"name": "v", "model": {"type": "rcov", "jitter": 1, "bandwidth": 2}, "features": ["a"], "group": "g",
            "group_close": "monotone"})");
    Stream s = Stream::create(kernel);
    feed(s, {{1}, {2}, {3}}, {{}, {}, {}});
    Model& m = s.instances[0].model;
    // After three rows the open run still keeps an entry in tail. This makes the emptiness after
    // the break meaningful, since the buffer had something in it.
    ASSERT_EQ(kinds::get<Rcov>(m).tail.size(), 1u);
    kinds::on_break(m);
    // Both buffers have to go. What they hold belongs to the run before the break, and if it
    // stayed, rows after the break would be joined to rows from before it.
    EXPECT_TRUE(kinds::get<Rcov>(m).tail.empty() && kinds::get<Rcov>(m).fin.empty());
    EXPECT_EQ(kinds::get<Rcov>(m).emitted, 3u);  // the run's end went in first
    EXPECT_EQ(kinds::n_eff(m), 3.0);
    const Spec window = checked_spec(
        R"({"name": "w", "model": {"type": "corrchange", "kind": "window", "span_rows": 3, "n_perm": 20},
            "features": ["a", "b"]})");
    Stream w = Stream::create(window);
    feed(w, {{1, 2}, {2, 1}, {3, 5}, {4, 0}, {0, 1}, {5, 5}}, {{}, {}, {}, {}, {}, {}});
    Model& c = w.instances[0].model;
    // Six entries are twice the span_rows of 3, so the ring is full on both sides before the
    // break. Afterwards perm_crit must be gone along with it, because a value drawn from the old
    // ring says nothing about the rows that come next.
    ASSERT_EQ(kinds::get<CorrChange>(c).ring.size(), 6u);
    kinds::on_break(c);
    EXPECT_TRUE(kinds::get<CorrChange>(c).ring.empty());
    EXPECT_FALSE(kinds::get<CorrChange>(c).perm_crit.has_value());
    EXPECT_EQ(kinds::n_eff(c), 6.0);
}

TEST(ClosedRows, CoefficientsCutByTheGramsTargets) {
    // Five rows of two coefficients, numbered straight through, so that a flattened result shows
    // which rows were taken: {4, 5, 6, 7} can only be rows 2 and 3.
    const CoefRows rows{{0, 1}, {2, 3}, {4, 5}, {6, 7}, {8, 9}};
    auto with_targets = [](std::vector<std::uint64_t> t) {
        Gram g;
        g.targets = std::move(t);
        return g;
    };
    // Each case cuts the first n_rows of the list above for a model of n_targets targets. A
    // target's share is n_rows / n_targets in whole rows, and target t owns the rows from t times
    // the share on. With 4 rows and 2 targets the share is 2 and target 1 owns rows 2 and 3; with
    // 5 rows it is still 2, so row 4 belongs to no target. With 2 rows and 3 targets the share is
    // 0, nothing can be cut and all rows are kept.
    struct Case {
        const char* name;
        std::size_t n_rows;
        std::uint64_t n_targets;
        std::optional<Gram> gram;
        std::vector<double> want;
    };
    const std::vector<double> all4{0, 1, 2, 3, 4, 5, 6, 7};
    const Case cases[] = {
        {"second target of two", 4, 2, with_targets({1}), {4, 5, 6, 7}},
        {"both targets", 4, 2, with_targets({0, 1}), all4},
        {"the Gram's order", 4, 2, with_targets({1, 0}), {4, 5, 6, 7, 0, 1, 2, 3}},
        {"a row past the shares is left out", 5, 2, with_targets({1}), {4, 5, 6, 7}},
        {"no Gram", 4, 2, std::nullopt, all4},
        {"a Gram without targets", 4, 2, with_targets({}), all4},
        {"fewer rows than targets", 2, 3, with_targets({1}), {0, 1, 2, 3}},
        {"no targets counts as one", 2, 0, with_targets({0}), {0, 1, 2, 3}},
        {"one row per target", 3, 3, with_targets({2}), {4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CoefRows cut(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(c.n_rows));
        // A null pointer means that there is no Gram. One without targets gives the same result,
        // the full list.
        EXPECT_EQ(flatten_coef(cut, c.n_targets, c.gram ? &*c.gram : nullptr), c.want);
    }
    try {
        // With a share of 2, target 2 would own rows 4 and 5 of a four-row model. Target 0 is in
        // range, but the call throws as a whole and returns no partial cut.
        const Gram g = with_targets({0, 2});
        flatten_coef(CoefRows(rows.begin(), rows.begin() + 4), 2, &g);
        FAIL() << "a target past the coefficient rows was cut";
    } catch (const Internal& e) {
        EXPECT_EQ(e.message(), "internal error: the coefficient rows of Gram target 2 lie outside the model's 4 rows");
    }
}

// ---- Monotone closing -----------------------------------------------------

const char* kMonotone =
    R"({"name": "m", "model": {"type": "ew_cov"}, "features": ["a", "b"], "halflife": 10, "group": "g",
        "group_close": "monotone"})";
// The same model and grouping without group_close. It serves as the control: its groups must stay
// held whatever keys a chunk brings.
const char* kOpen = R"({"name": "o", "model": {"type": "ew_cov"}, "features": ["a", "b"], "halflife": 10,
        "group": "g"})";

// One group of a chunk: its key and the chunk rows that belong to it, ascending. The first of
// these rows is what decides when lower groups close.
struct Entry {
    std::string key;
    std::vector<std::uint64_t> rows;
};

// What the bank holds before a chunk, the chunk itself, and what must have closed, stayed and been
// remembered afterwards.
struct MonotoneCase {
    const char* name;
    bool integer;
    std::vector<std::string> held;               // before the chunk, besides the chunk's own groups
    std::optional<std::string> high_water;
    std::vector<Entry> chunk;                    // the chunk's group entries, in order
    std::vector<std::pair<std::string, std::uint64_t>> closed;  // (key, close row), in closing order
    Keys left;                                   // held after the closing, ascending
    std::string high_water_after;
};

TEST(MonotoneClosing, ClosesEveryGroupBelowTheChunksLargestKey) {
    // A group closes at the first chunk row whose key lies above its own. In the last case the
    // keys 3, 5 and 8 start at rows 0, 2 and 5: held groups 1 and 2 close at row 0, 3 and the held
    // 4 at row 2, and 5 at row 5. The largest key stays open and becomes the high-water key. The
    // pair of 9 and 10 shows that the key kind decides what "above" means: as text "10" is the
    // lower one and closes.
    const MonotoneCase cases[] = {
        {"keys 1, 1, 2, 3", true, {}, std::nullopt,
         {{"1", {0, 1}}, {"2", {2}}, {"3", {3}}},
         {{"1", 2}, {"2", 3}}, {"3"}, "3"},
        {"the only key is the high-water key", true, {"5"}, "5",
         {{"5", {0, 1, 2}}},
         {}, {"5"}, "5"},
        {"every key above the high-water key", true, {"5"}, "5",
         {{"6", {0, 1}}, {"7", {2}}},
         {{"5", 0}, {"6", 2}}, {"7"}, "7"},
        {"9 and 10 as numbers", true, {}, std::nullopt,
         {{"9", {0}}, {"10", {1, 2}}},
         {{"9", 1}}, {"10"}, "10"},
        {"10 and 9 as text", false, {}, std::nullopt,
         {{"10", {0}}, {"9", {1, 2}}},
         {{"10", 1}}, {"9"}, "9"},
        {"3, 5, 8 over held 1, 2, 4", true, {"1", "2", "4"}, "4",
         {{"3", {0, 1}}, {"5", {2, 3, 4}}, {"8", {5}}},
         {{"1", 0}, {"2", 0}, {"3", 2}, {"4", 2}, {"5", 5}}, {"8"}, "8"},
    };
    for (const MonotoneCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bank b = bank_of({kOpen, kMonotone});
        std::vector<SpecGroups> groups(2);
        for (const auto& k : c.held) hold(b, 1, k);
        if (c.high_water) b.restore_high_water(1, common::GroupKey::of(*c.high_water));
        for (const Entry& e : c.chunk) {
            groups[1].add(common::GroupKey::of(e.key), e.rows);
            // A key such as "5" can be both held from before and part of the chunk; it is restored
            // once only. The chunk's groups must be held before the closing, because in a running
            // bank they have already learned their rows by then.
            if (!b.streams()[1].contains(common::GroupKey::of(e.key))) hold(b, 1, e.key);
            // The same groups under a spec that never closes.
            groups[0].add(common::GroupKey::of(e.key), e.rows);
            hold(b, 0, e.key);
        }
        // One flag per spec, in the order of the bank's specs.
        const MonotoneFlags flags{{c.integer, c.integer}};
        std::vector<ClosedRow> closed;
        // The closing appends to the list. This blank row takes index 0, which is why the checks
        // below read closed[i + 1].
        closed.push_back(ClosedRow{});  // the session closes already listed stay first
        b.close_monotone(groups, flags, closed);

        ASSERT_EQ(closed.size(), c.closed.size() + 1);
        for (std::size_t i = 0; i < c.closed.size(); ++i) {
            const ClosedRow& r = closed[i + 1];
            EXPECT_EQ(r.group, std::optional<std::string>(c.closed[i].first)) << i;
            EXPECT_EQ(r.close_row, c.closed[i].second) << i;
            EXPECT_EQ(r.spec, 1u);
            EXPECT_TRUE(r.gram.has_value());
        }
        EXPECT_EQ(held_keys(b, 1, c.integer), c.left);
        ASSERT_TRUE(b.high_water()[1].has_value());
        EXPECT_EQ(b.high_water()[1]->text, std::optional<std::string>(c.high_water_after));
        // The open spec got the same groups and keeps them all. It gets no high-water key either,
        // as that is recorded for monotone specs alone.
        EXPECT_EQ(b.streams()[0].size(), c.chunk.size());
        EXPECT_FALSE(b.high_water()[0].has_value());
    }
}

TEST(MonotoneClosing, ASpecWithoutRowsInTheChunkKeepsItsGroups) {
    Bank b = bank_of({kMonotone});
    hold(b, 0, "1");
    b.restore_high_water(0, common::GroupKey::of("1"));
    std::vector<ClosedRow> closed;
    // The list has an entry for the spec, but no groups in it. Without a key in the chunk there is
    // nothing to close against, so both the held group and the high-water key must come through
    // unchanged.
    b.close_monotone(std::vector<SpecGroups>(1), MonotoneFlags{{true}}, closed);
    EXPECT_TRUE(closed.empty());
    EXPECT_EQ(b.streams()[0].size(), 1u);
    EXPECT_EQ(b.high_water()[0], std::optional<common::GroupKey>(common::GroupKey::of("1")));
}

TEST(MonotoneClosing, BrokenInvariantsAreInternal) {
    Bank b = bank_of({kMonotone});
    hold(b, 0, "2");
    std::vector<ClosedRow> closed;
    std::vector<SpecGroups> empty_entry(1);
    const std::uint64_t first[] = {0};
    empty_entry[0].add(common::GroupKey::of("1"), first);
    // Group 2 is the larger key, so its first row would be the close row of group 1. With no rows
    // there is no such row, and the closing has to stop instead of inventing one.
    empty_entry[0].add(common::GroupKey::of("2"), {});
    const std::vector<SpecGroups> none;
    const std::pair<const std::vector<SpecGroups>*, std::string> cases[] = {
        {&empty_entry, "internal error: group 2 of spec 0 holds no rows"},
        {&none, "internal error: the chunk's group lists cover 0 specs of 1"},
    };
    for (const auto& [listed, message] : cases) {
        const std::vector<SpecGroups>& groups = *listed;
        try {
            b.close_monotone(groups, MonotoneFlags{{true}}, closed);
            FAIL() << message;
        } catch (const Internal& e) {
            EXPECT_EQ(e.message(), message);
        }
    }
    // Checked after both failures on the same bank: each throws before a group is removed or a row
    // is listed, so a refused chunk leaves nothing half closed.
    EXPECT_EQ(b.streams()[0].size(), 1u);
    EXPECT_TRUE(closed.empty());
}

// ---- Ordering, alignment, queueing ------------------------------------

ClosedRow row(std::uint64_t close_row, std::uint64_t spec, std::optional<std::string> group, std::string instance,
              double id) {
    // The id goes into n_eff because that field takes no part in the ordering, so it can mark a
    // row without moving it.
    ClosedRow r;
    r.close_row = close_row;
    r.spec = spec;
    r.group = std::move(group);
    r.instance = std::move(instance);
    r.n_eff = id;
    return r;
}

TEST(OrderClosedRows, CloseRowThenSpecThenGroupByKeyKindThenInstanceBytes) {
    Bank b = bank_of({kOpen, kOpen});
    // The two specs get different key kinds so that one list shows both orders: 9 before 10 under
    // spec 0, "10" before "9" under spec 1.
    b.restore_key_kind(0, KeyKind::integer);
    b.restore_key_kind(1, KeyKind::text);
    b.restore_closed({row(0, 1, "old", "", 99)});
    std::vector<ClosedRow> rows{
        row(5, 0, "9", "", 1),       row(2, 1, "x", "", 2),       row(5, 0, "10", "", 3),
        row(5, 0, std::nullopt, "", 4), row(5, 1, "10", "", 5),   row(5, 1, "9", "", 6),
        row(5, 1, "9", "@h5", 7),    row(5, 1, "9", "@h10", 8),   row(5, 1, "9", "@h10", 9),
        row(5, 1, "9", "\xc3\xa9", 10), row(5, 1, "9", "z", 11), row(0, 1, "zz", "", 12),
    };
    b.order_closed_rows(std::move(rows));
    // Row 99 was queued earlier and stays in front; new rows are sorted among themselves only. At
    // close row 5, spec 0 gives the null group (4), then 9 (1) and 10 (3). Spec 1 gives "10" (5)
    // and then "9" by instance bytes: empty (6), "@h10" (8, 9), "@h5" (7), "z" (11). Rows 8 and 9
    // tie and keep their listed order. The accented name (10) comes last because its first byte,
    // 0xc3, counts as unsigned; as a signed char it would sort first.
    EXPECT_EQ(ids(b.closed()), (std::vector<double>{99, 12, 2, 4, 1, 3, 5, 6, 8, 9, 7, 11, 10}));
}

TEST(OrderClosedRows, AnEmptyListChangesNothing) {
    Bank b = bank_of({kOpen});
    b.restore_closed({row(0, 0, "a", "", 1)});
    b.restore_pca(PcaKey{0, std::nullopt, ""}, Pca{{1.0}, 1.0, {1.0}});
    b.order_closed_rows({});
    EXPECT_EQ(ids(b.closed()), std::vector<double>{1});
    EXPECT_EQ(b.pca_prev().size(), 1u);
}

// Two 2 × 2 covariances with eigenvalues 3 and 1: A's leading direction is
// (0.96, 0.28), B's ±(0.6, -0.8). On its own, B's leading loading would have
// its largest entry positive, (-0.6, 0.8); aligned with A it is (0.6, -0.8).
std::vector<double> cov_of(double ux, double uy) {
    // 3 u uᵀ + 1 v vᵀ with v = (-uy, ux).
    return {3 * ux * ux + uy * uy, 3 * ux * uy - ux * uy, 3 * ux * uy - ux * uy, 3 * uy * uy + ux * ux};
}
// (0.96, 0.28) has length 1, as 0.9216 + 0.0784 = 1, so the eigenvalues are 3 and 1 and the trace
// is 4. The matrix is 2.8432, 0.5376, 0.5376, 1.1568.
const std::vector<double> kA = cov_of(0.96, 0.28);
const std::vector<double> kB = cov_of(0.6, -0.8);
// Loadings are stored one component after the other: the first two numbers are the leading
// direction, the last two the second.
const std::vector<double> kLoadA{0.96, 0.28, -0.28, 0.96};
// The sign is the one with a positive product with the earlier loading: 0.6 * 0.96 - 0.8 * 0.28 =
// 0.352. The opposite sign would give -0.352. The second component has (0.8, 0.6) with (-0.28,
// 0.96), also 0.352, so it reads the same with and without a memory.
const std::vector<double> kLoadBAligned{0.6, -0.8, 0.8, 0.6};
const std::vector<double> kLoadBAlone{-0.6, 0.8, 0.8, 0.6};

ClosedRow pca_row(std::uint64_t close_row, std::uint64_t spec, std::optional<std::string> group,
                  const std::vector<double>& cov, double id) {
    ClosedRow r = row(close_row, spec, std::move(group), "", id);
    Gram g;
    g.k = 2;
    g.comoments = cov;
    r.gram = g;
    return r;
}

void expect_components(const ClosedRow& r, const std::vector<double>& loadings) {
    // A fatal check ends this helper only, not the test that called it. The row's id is printed so
    // that a failure can be traced to its row.
    ASSERT_TRUE(r.eig_vals.has_value() && r.eig_vecs.has_value()) << r.n_eff;
    ASSERT_EQ(r.eig_vals->size(), 2u);
    EXPECT_NEAR((*r.eig_vals)[0], 3.0, 1e-12);
    EXPECT_NEAR((*r.eig_vals)[1], 1.0, 1e-12);
    ASSERT_EQ(r.eig_vecs->size(), loadings.size());
    for (std::size_t i = 0; i < loadings.size(); ++i) EXPECT_NEAR((*r.eig_vecs)[i], loadings[i], 1e-12) << r.n_eff << " " << i;
}

const char* kPcaSession =
    R"({"name": "p", "model": {"type": "ew_cov", "pca": 2}, "features": ["a", "b"], "halflife": 10, "group": "g",
        "group_close": "session", "session": "s"})";
const char* kPcaMonotone =
    R"({"name": "q", "model": {"type": "ew_cov", "pca": 2}, "features": ["a", "b"], "halflife": 10, "group": "g",
        "group_close": "monotone"})";

TEST(OrderClosedRows, TwoClosesOfOneKeyInAChunkAlignToTheFirst) {
    Bank b = bank_of({kPcaSession});
    // Listed late first: the alignment follows the sorted order.
    b.order_closed_rows({pca_row(7, 0, "g1", kB, 2), pca_row(3, 0, "g1", kA, 1)});
    ASSERT_EQ(ids(b.closed()), (std::vector<double>{1, 2}));
    expect_components(b.closed()[0], kLoadA);
    expect_components(b.closed()[1], kLoadBAligned);
    ASSERT_EQ(b.pca_prev().size(), 1u);
    // The memory is overwritten by each close under its key, so after the call it holds B's
    // components, ready for the next chunk.
    const Pca& kept = b.pca_prev().at(PcaKey{0, common::GroupKey::of("g1"), ""});
    EXPECT_EQ(kept.loadings, *b.closed()[1].eig_vecs);
    EXPECT_EQ(kept.eig, *b.closed()[1].eig_vals);
    EXPECT_NEAR(kept.trace, 4.0, 1e-12);
}

TEST(OrderClosedRows, TheGroupIsPartOfTheKeyOnlyUnderSessionClosing) {
    {
        SCOPED_TRACE("session: two groups, two memories");
        Bank b = bank_of({kPcaSession});
        b.order_closed_rows({pca_row(3, 0, "g1", kA, 1), pca_row(7, 0, "g2", kB, 2)});
        expect_components(b.closed()[0], kLoadA);
        // g2 has no memory of its own yet, so B takes the sign it has alone even though g1 closed
        // earlier in the same call.
        expect_components(b.closed()[1], kLoadBAlone);
        EXPECT_EQ(b.pca_prev().size(), 2u);
        EXPECT_TRUE(b.pca_prev().contains(PcaKey{0, common::GroupKey::of("g2"), ""}));
    }
    {
        SCOPED_TRACE("monotone: one memory for the spec's instance");
        Bank b = bank_of({kPcaMonotone});
        b.order_closed_rows({pca_row(3, 0, "1", kA, 1), pca_row(7, 0, "2", kB, 2)});
        expect_components(b.closed()[0], kLoadA);
        // A monotone group closes once, so a memory per group would never be used again. The key
        // leaves the group out, and group 2 aligns to what group 1 left.
        expect_components(b.closed()[1], kLoadBAligned);
        ASSERT_EQ(b.pca_prev().size(), 1u);
        EXPECT_TRUE(b.pca_prev().contains(PcaKey{0, std::nullopt, ""}));
    }
    {
        SCOPED_TRACE("a memory from an earlier chunk");
        Bank b = bank_of({kPcaMonotone});
        // With a restored memory even the first row of the call has something to align to, so the
        // signs carry on across chunks and restores.
        b.restore_pca(PcaKey{0, std::nullopt, ""}, Pca{{3.0, 1.0}, 4.0, kLoadA});
        b.order_closed_rows({pca_row(0, 0, "5", kB, 1)});
        expect_components(b.closed()[0], kLoadBAligned);
    }
}

TEST(OrderClosedRows, RowsWithoutComponentsKeepNoEigenData) {
    Bank b = bank_of({kPcaSession, kOpen, kRidgeGrid});
    const Pca before{{3.0, 1.0}, 4.0, kLoadA};
    // The memory sits under the very key that the first three rows have, so it would change if one
    // of them were decomposed.
    b.restore_pca(PcaKey{0, common::GroupKey::of("g1"), ""}, before);
    std::vector<double> with_nan = kB;
    with_nan[3] = kNaN;
    ClosedRow wrong_k = pca_row(2, 0, "g1", kB, 2);
    // Four numbers cannot be a 3 × 3 matrix, so the size is at odds with k and no components can
    // be taken from it.
    wrong_k.gram->k = 3;
    ClosedRow no_gram = pca_row(3, 0, "g1", kB, 3);
    no_gram.gram.reset();
    b.order_closed_rows({pca_row(1, 0, "g1", with_nan, 1), std::move(wrong_k), std::move(no_gram),
                          pca_row(4, 1, "g1", kB, 4),    // a covariance spec without pca
                          pca_row(5, 2, "g1", kB, 5)});  // a regression spec
    ASSERT_EQ(ids(b.closed()), (std::vector<double>{1, 2, 3, 4, 5}));
    for (const ClosedRow& r : b.closed()) {
        EXPECT_FALSE(r.eig_vals.has_value()) << r.n_eff;
        EXPECT_FALSE(r.eig_vecs.has_value()) << r.n_eff;
    }
    // A row without components neither clears nor replaces the memory; the next good close of g1
    // still aligns to the one from before.
    ASSERT_EQ(b.pca_prev().size(), 1u);
    const Pca& kept = b.pca_prev().at(PcaKey{0, common::GroupKey::of("g1"), ""});
    EXPECT_EQ(kept.eig, before.eig);
    EXPECT_EQ(kept.loadings, before.loadings);
}

// The bank's queue holds rows of its own specs only, whichever operation
// would add one; a refused list adds none of its rows.
TEST(OrderClosedRows, ARowOfAnUnknownSpecIsInternal) {
    // Both ways into the queue run through the same checks. The lambdas capture nothing, which is
    // what lets them be stored as plain function pointers.
    const std::vector<std::pair<const char*, void (*)(Bank&, std::vector<ClosedRow>)>> adds{
        {"order_closed_rows", [](Bank& b, std::vector<ClosedRow> rows) { b.order_closed_rows(std::move(rows)); }},
        {"restore_closed", [](Bank& b, std::vector<ClosedRow> rows) { b.restore_closed(std::move(rows)); }},
    };
    for (const auto& [name, add] : adds) {
        Bank b = bank_of({kOpen});
        try {
            // The first row is valid and the second is one past the end: index 1 in a bank of one
            // spec. This order matters, since a queue that checked while appending would already
            // have taken the first row.
            add(b, {row(0, 0, "a", "", 1), row(0, 1, "a", "", 2)});
            // Not fatal, so the other operation is still tried when one of them fails.
            ADD_FAILURE() << name << ": a row of spec 1 was queued in a bank of one spec";
        } catch (const Internal& e) {
            EXPECT_EQ(e.message(), "internal error: a closed row names spec 1 of 1") << name;
        }
        EXPECT_TRUE(b.closed().empty()) << name;
    }
}

}  // namespace
}  // namespace tamsel::grelt::bank
