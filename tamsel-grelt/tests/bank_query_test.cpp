// The bank's read-side queries as frames and lists: the key order and group
// selection, drops, solve failures, the last-row, summary and marginal
// frames, and the closed-groups frame cell by cell from hand-made rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bank_inputs.hpp"
#include "core/base/error.hpp"
#include "core/ewridge.hpp"
#include "core/marginal.hpp"
#include "grelt/arrow/bitmap.hpp"
#include "grelt/arrow/list_columns.hpp"
#include "grelt/bank/query/closed_frame.hpp"
#include "grelt/bank/query/query_fit.hpp"
#include "grelt/bank/query/query_groups.hpp"
#include "grelt/bank/query/query_last_row.hpp"
#include "grelt/bank/closed/pairs.hpp"
#include "grelt/bank/query/query_pairs.hpp"
#include "grelt/bank/query/query_summary.hpp"
#include "testing/numbers.hpp"

namespace tamsel::grelt::bank {
namespace {

using bank_inputs::refusal_of;
using tamsel::testing::kNaN;
using tamsel::testing::kInf;

// ---- Reading frames back ------------------------------------------------

template <class T>
T at(const arrow::Buffer& b, std::int64_t i) {
    T v;
    // The index counts elements, not bytes. Copying the bytes out works whatever the alignment of
    // the buffer for T.
    std::memcpy(&v, static_cast<const char*>(b.data()) + i * static_cast<std::int64_t>(sizeof(T)), sizeof(T));
    return v;
}

// One cell as text: null, a number as the shortest decimal, "text" quoted,
// a list as [a, b].
std::string cell(const arrow::BuiltArray& a, std::int64_t r) {
    // An empty validity buffer means the array has no nulls, so it must be tested before a bit is
    // read from it.
    if (!a.buffers[0].empty() && !arrow::get_bit(static_cast<const std::uint8_t*>(a.buffers[0].data()), r))
        return "null";
    // Doubles go through the stream's default format of six significant digits: 2.0 prints as 2,
    // and two values that differ only beyond those digits give the same cell.
    std::ostringstream o;
    // The format strings are those of the Arrow C data interface; the capital U and +L are the
    // large variants, whose offsets are 64-bit.
    if (a.format == "g") {
        o << at<double>(a.buffers[1], r);
    } else if (a.format == "l") {
        o << at<std::int64_t>(a.buffers[1], r);
    } else if (a.format == "L") {
        o << at<std::uint64_t>(a.buffers[1], r);
    } else if (a.format == "b") {
        o << (arrow::get_bit(static_cast<const std::uint8_t*>(a.buffers[1].data()), r) ? "true" : "false");
    } else if (a.format == "U") {
        // Row r spans offsets r to r + 1, so the offsets buffer holds one entry more than there
        // are rows.
        const auto from = at<std::int64_t>(a.buffers[1], r), to = at<std::int64_t>(a.buffers[1], r + 1);
        o << '"' << std::string(static_cast<const char*>(a.buffers[2].data()) + from, to - from) << '"';
    } else if (a.format == "+L") {
        const auto from = at<std::int64_t>(a.buffers[1], r), to = at<std::int64_t>(a.buffers[1], r + 1);
        o << '[';
        // The offsets are positions in the child array itself, so the child is read at i and not
        // at i - from. The recursion prints the child's own nulls and any deeper lists.
        for (auto i = from; i < to; ++i) o << (i > from ? ", " : "") << cell(a.children.at(0).array, i);
        o << ']';
    } else {
        // A format without a branch fails the test but does not stop it; the cell then comes back
        // as empty text.
        ADD_FAILURE() << "no reader for format " << a.format;
    }
    return o.str();
}

// Keeps the frame's column order, so comparing the result with a list pins the order as well as
// the set of columns.
std::vector<std::string> names(const QueryFrame& f) {
    std::vector<std::string> out;
    for (const arrow::BuiltField& c : f.children) out.push_back(c.name);
    return out;
}

// The reference points into the frame, which must outlive it. A missing column throws, which ends
// the test at that point instead of handing back some other array.
const arrow::BuiltArray& column(const QueryFrame& f, const std::string& name) {
    for (const arrow::BuiltField& c : f.children)
        if (c.name == name) return c.array;
    throw std::runtime_error("no column " + name);
}

// The row count comes from the column's own length, not the frame's, so a column of the wrong
// length shows up in the comparison.
std::vector<std::string> cells(const QueryFrame& f, const std::string& name) {
    const arrow::BuiltArray& a = column(f, name);
    std::vector<std::string> out;
    for (std::int64_t r = 0; r < a.length; ++r) out.push_back(cell(a, r));
    return out;
}

// ---- A bank made by hand ----------------------------------------------------

// The n-th spec of one name is named with n appended.
Bank bank_of(const std::vector<std::string>& specs) {
    std::vector<Spec> list;
    std::map<std::string, int> seen;
    for (const std::string& s : specs) {
        list.push_back(testing::checked_spec(s));
        // The count is looked up under the name as parsed, before the suffix goes on: two specs
        // named m become m and m2. Without the suffix the list would hold the same name twice.
        if (const int n = ++seen[list.back().name]; n > 1) list.back().name += std::to_string(n);
    }
    return Bank::create(std::move(list));
}

// The callback returns the fresh stream unchanged, so the group exists without a row having been
// fed. The reference is to the stream the bank holds: what a test changes through it is what the
// queries then read.
Stream& hold(Bank& b, std::size_t spec, const common::GroupKey& key) {
    return b.restore_group(spec, key, [](const Stream& fresh) { return fresh; });
}

// The spec is an index into the bank's specs, not a name. Fields not set here keep their defaults,
// which is how the frame tests get null cells for a session or a clock.
ClosedRow row_of(std::uint64_t spec, std::optional<std::string> group, double n_eff) {
    ClosedRow r;
    r.spec = spec;
    r.group = std::move(group);
    r.n_eff = n_eff;
    return r;
}

// The null group comes out as nullopt and the group of empty text as "", so the two stay distinct
// in a comparison.
std::vector<std::optional<std::string>> keys_of(const std::vector<GroupRef>& refs) {
    std::vector<std::optional<std::string>> out;
    for (GroupRef r : refs) out.push_back(r->first.text);
    return out;
}

// Two half-lives give each group two model instances, and there is a group column but no
// group_close.
const char* kRidge = R"({"name": "r", "model": {"type": "ew_ridge"}, "targets": ["y"], "features": ["a", "b"],
                         "halflife": [5, 10], "group": "g"})";
// Has neither a group column nor targets, for the cases where a spec keeps a single stream or has
// no count to report.
const char* kCov = R"({"name": "c", "model": {"type": "ew_cov"}, "features": ["a", "b"], "halflife": 5})";

// ---- List builders -----------------------------------------------------------

TEST(ListColumns, NestedListsKeepTheirOffsetsAndEachLevelsNulls) {
    // Three levels: a row is a list of lists of floats. Closing the inner builder ends one inner
    // list, and closing the outer one ends a row made of the inner lists closed since the row
    // before.
    arrow::ListBuilder<arrow::ListBuilder<arrow::FloatItems>> b{
        arrow::ListBuilder<arrow::FloatItems>{arrow::FloatItems(arrow::NullRule::nan)}};
    // Adds one inner list to the row still open; the row itself ends at the next b.close().
    auto inner = [&](std::vector<double> v) {
        b.items().items().push(v);
        b.items().close();
    };
    // The first row gets two inner lists, one with a NaN and one empty. Then come a null row, an
    // empty row, and a row holding a null inner list and a list with an infinity.
    inner({1.0, kNaN});
    inner({});
    b.close();
    b.push_null();
    b.close();  // valid and empty
    b.items().push_null();
    inner({kInf});
    b.close();
    const arrow::BuiltArray a = b.finish();
    EXPECT_EQ(a.format, "+L");
    EXPECT_EQ(a.null_count, 1);
    EXPECT_EQ(a.children.at(0).name, "item");
    std::vector<std::string> got;
    for (std::int64_t r = 0; r < a.length; ++r) got.push_back(cell(a, r));
    EXPECT_EQ(got, (std::vector<std::string>{"[[1, null], []]", "null", "[]", "[null, [inf]]"}));
    // Each level counts its own nulls: the null row above, here the null inner list of the last
    // row, and below it the NaN of the first row.
    EXPECT_EQ(a.children[0].array.null_count, 1);
    EXPECT_EQ(a.children[0].array.children[0].array.null_count, 1);
}

TEST(ListColumns, FloatRulesDecideWhatIsNull) {
    const std::vector<double> v{1.5, kNaN, kInf, -kInf};
    std::vector<std::string> got;
    // The same four values under each rule: none keeps the NaN as a value, nan nulls it alone, and
    // nonfinite nulls both infinities too.
    for (arrow::NullRule rule : {arrow::NullRule::none, arrow::NullRule::nan, arrow::NullRule::nonfinite}) {
        arrow::ListBuilder<arrow::FloatItems> b{arrow::FloatItems(rule)};
        b.items().push(v);
        b.close();
        got.push_back(cell(b.finish(), 0));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"[1.5, nan, inf, -inf]", "[1.5, null, inf, -inf]",
                                             "[1.5, null, null, null]"}));
}

// ---- Key order, selection and drops --------------------------------------------

TEST(GroupSelection, NullFirstThenBytesWithAPrefixFirst) {
    Bank b = bank_of({kRidge, kCov});
    // The keys go in out of order, so the sorted result must come from the query and not from the
    // order of insertion.
    for (const char* k : {"b", "9", "ab", "10", "a", "", "\xc3\xa9", "A"}) hold(b, 0, common::GroupKey::of(k));
    hold(b, 0, common::GroupKey::null());
    using Keys = std::vector<std::optional<std::string>>;
    // The order is by bytes, not by number or alphabet: "10" comes before "9", "A" before "a", and
    // the key starting with byte 0xc3 comes last, which needs the bytes compared as unsigned.
    EXPECT_EQ(keys_of(select_groups(b, 0, std::nullopt)),
              (Keys{std::nullopt, "", "10", "9", "A", "a", "ab", "b", "\xc3\xa9"}));
    // The text must match the whole key: "ab" brings in neither "a" nor "b", and the empty text
    // picks the group named "" and not the null group.
    EXPECT_EQ(keys_of(select_groups(b, 0, "ab")), (Keys{"ab"}));
    EXPECT_EQ(keys_of(select_groups(b, 0, "")), (Keys{""}));
    // The null group prints as "<null group>" but is never selected by text.
    EXPECT_TRUE(select_groups(b, 0, "<null group>").empty());
    // A key nobody holds and a spec without groups both give an empty selection; it takes an index
    // past the last spec to be refused.
    EXPECT_TRUE(select_groups(b, 0, "zz").empty());
    EXPECT_TRUE(select_groups(b, 1, std::nullopt).empty());
    EXPECT_EQ(refusal_of([&] { select_groups(b, 2, std::nullopt); }), "spec index 2 out of range");
    const auto listed = groups(b);
    // One list per spec, by spec index, even for the spec that holds no group. The first has eight
    // text keys and the null key, nine in all, with "9" at position 3 after null, "" and "10".
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].size(), 9u);
    EXPECT_TRUE(listed[0][0].key.is_null());
    EXPECT_EQ(listed[0][3].key.text, "9");
    EXPECT_TRUE(listed[1].empty());
}

TEST(GroupDrops, OnlyTheMapsChangeAndEachMapCountsOnce) {
    Bank b = bank_of({kRidge, kRidge});
    // Both specs hold "a" and the null group; "b" is added to the first alone, so the counts below
    // tell the specs apart.
    for (std::size_t s : {0, 1}) {
        hold(b, s, common::GroupKey::of("a"));
        hold(b, s, common::GroupKey::null());
    }
    hold(b, 0, common::GroupKey::of("b"));
    b.restore_closed({row_of(0, "a", 1.0)});
    b.restore_rows_fed(7);
    const std::vector<common::GroupKey> none;
    EXPECT_EQ(refusal_of([&] { b.drop_groups(none, 2); }), "spec index 2 out of range");
    // An empty list of keys means no groups, not all of them.
    EXPECT_EQ(b.drop_groups(none, 1), 0u);
    const std::vector<common::GroupKey> twice{common::GroupKey::of("a"), common::GroupKey::of("a")};
    // Without a spec index the drop goes over both specs. The key listed twice is gone after its
    // first removal, so the count is 2, one per spec, and not 4.
    EXPECT_EQ(b.drop_groups(twice, std::nullopt), 2u);
    // Limited to the second spec, which still holds the null group but never held "b": one
    // removal, and a missing key is no error.
    EXPECT_EQ(b.drop_groups(std::vector<common::GroupKey>{common::GroupKey::null(), common::GroupKey::of("b")}, 1), 1u);
    // The first spec still has its null group and "b", since the drop before was limited to the
    // other spec.
    EXPECT_EQ(keys_of(select_groups(b, 0, std::nullopt)), (std::vector<std::optional<std::string>>{std::nullopt, "b"}));
    EXPECT_TRUE(b.streams()[1].empty());
    // The closed row of "a" and the count of rows fed outlive the drop of the live group "a".
    EXPECT_EQ(b.closed().size(), 1u);
    EXPECT_EQ(b.rows_fed(), 7u);

    // The notices a fit left wait for the caller whatever is dropped: a
    // constant column leaves its coefficient to the ridge alone.
    Bank n = Bank::create(bank_inputs::specs_of(
        R"([{"name":"s","targets":["y"],"features":["a","b"],"group":"g","halflife":20,)"
        R"("model":{"type":"ew_ridge"}}])"));
    bank_inputs::Col<std::int64_t> g;
    bank_inputs::Col<double> a, c, y;
    // The fixed seed gives the same rows on each run, so the shares named in the notice do not
    // vary.
    std::mt19937_64 rng(9);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (int i = 0; i < 30; ++i) {
        const double x = normal(rng);
        g.push_back(0);
        a.push_back(x);
        // This column is fed as feature b. Being 1 in each row it equals the intercept's column,
        // so the data cannot tell the two coefficients apart.
        c.push_back(1.0);
        y.push_back(1.0 + 2.0 * x + 0.3 * normal(rng));
    }
    bank_inputs::Inputs in(30);
    in.ints("g", g).number("a", a).number("b", c).number("y", y);
    (void)n.fit_chunk(in.in);
    // Taken as a copy before the drop, so that the last comparison is with what was said then and
    // not with the list the bank holds now.
    const std::vector<std::string> said = n.notices();
    ASSERT_EQ(said.size(), 1u);
    // rfind with position 0 tests for a prefix; the rest of the notice's wording is left open.
    EXPECT_EQ(said[0].rfind("spec \"s\" group 0: the coefficient of b is 0.00 data and 1.00 ridge", 0), 0u) << said[0];
    // The integer key 0 of the fed rows is addressed by its text form "0".
    EXPECT_EQ(n.drop_groups(std::vector<common::GroupKey>{common::GroupKey::of("0")}, std::nullopt), 1u);
    EXPECT_EQ(n.notices(), said);
}

TEST(SolveFailures, SumOverAGroupsInstancesAndZeroForKindsWithoutACount) {
    Bank b = bank_of({kRidge, kCov});
    Stream& s = hold(b, 0, common::GroupKey::of("g"));
    ASSERT_EQ(s.instances.size(), 2u);
    // The counts are set by hand, one per half-life, so the group's figure must be their sum, 3 +
    // 4 = 7.
    kinds::get<EwRidge>(s.instances[0].model).solve_failures = 3;
    kinds::get<EwRidge>(s.instances[1].model).solve_failures = 4;
    hold(b, 1, common::GroupKey::of(""));  // the covariance spec keeps one stream
    const auto counts = solve_failures(b);
    ASSERT_EQ(counts.size(), 2u);
    ASSERT_EQ(counts[0].size(), 1u);
    EXPECT_EQ(counts[0][0].count, 7u);
    ASSERT_EQ(counts[1].size(), 1u);
    // A covariance model has no such count, yet its stream still gets an entry, with 0, so the
    // list lines up with the groups held.
    EXPECT_EQ(counts[1][0].count, 0u);
}

// ---- Last rows, summaries, coefficients -------------------------------------------

TEST(LastRowQuery, AStreamWithoutARowIsNull) {
    Bank b = bank_of({kRidge});
    hold(b, 0, common::GroupKey::of("g"));
    LastRows got = last_row(b, 0, std::nullopt);
    ASSERT_EQ(got.keys.size(), 1u);
    // A stream that has seen no row still takes a place in the frame, so rows and keys stay
    // aligned one to one.
    EXPECT_EQ(got.rows.length, 1);
    for (const arrow::BuiltField& f : got.rows.children) EXPECT_EQ(cell(f.array, 0), "null") << f.name;
    // A group that is not held selects nothing, but the columns are the same: they do not depend
    // on the selection.
    EXPECT_EQ(last_row(b, 0, "h").rows.children.size(), got.rows.children.size());
}

TEST(SummaryQuery, AStreamWithoutADataSummaryHasNullCountsAndStatistics) {
    Bank b = bank_of({kRidge});
    // A fresh stream comes with a summary, so the case without one has to be made by removing it.
    hold(b, 0, common::GroupKey::of("g")).summary.reset();
    const QueryFrame s = summary(b, 0, std::nullopt);
    EXPECT_EQ(cells(s, "rows_fed"), std::vector<std::string>{"null"});
    // This count is 0 rather than null because it does not come from the summary that was removed.
    EXPECT_EQ(cells(s, "rows_processed"), std::vector<std::string>{"0"});
    EXPECT_EQ(cells(s, "rows_skipped"), std::vector<std::string>{"null"});
    EXPECT_EQ(cells(s, "weight_sum"), std::vector<std::string>{"null"});
    // The intercept, a and b for the one target. The second half-life does not double the figure.
    EXPECT_EQ(cells(s, "n_coef"), std::vector<std::string>{"3"});
    const QueryFrame d = describe(b, 0, std::nullopt);
    // One row per column of the spec, features before targets, present even when there is nothing
    // to describe.
    EXPECT_EQ(cells(d, "column"), (std::vector<std::string>{"\"a\"", "\"b\"", "\"y\""}));
    for (const char* c : {"count", "null_count", "mean", "std", "min", "max"})
        EXPECT_EQ(cells(d, c), std::vector<std::string>(3, "null")) << c;
    // A summary shorter than the spec's columns describes no further.
    Stream& short_one = hold(b, 0, common::GroupKey::of("h"));
    // Cuts the summary from three columns to one. Column a then counts its single value 2.0, while
    // b and y have no entry and come out null.
    short_one.summary->columns.resize(1);
    short_one.summary->columns[0].add(2.0);
    EXPECT_EQ(cells(describe(b, 0, "h"), "count"), (std::vector<std::string>{"1", "null", "null"}));
}

TEST(CoefQuery, OneRowPerInstanceWithEveryCoefficientRow) {
    Bank b = bank_of({R"({"name": "r", "model": {"type": "ew_ridge"}, "targets": ["y", "z"], "features": ["a"],
                          "halflife": [5, 10]})"});
    // Without a group column the spec's one stream is kept under the empty text.
    Stream& s = hold(b, 0, common::GroupKey::of(""));
    for (ModelInstance& inst : s.instances)
        for (double x : {1.0, 2.0, -1.0, 0.5})
            kinds::update(inst.model, std::vector<double>{x}, std::vector{target_entry(2 * x), target_entry(-x)},
                          1.0, 1.0);
    const auto rows = coef(b, 0, std::nullopt);
    ASSERT_EQ(rows.size(), 2u);
    // Each instance is labelled by its half-life, and the rows come in the order the spec lists
    // them.
    const std::string labels[] = {"@h5", "@h10"};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(rows[i].instance, labels[i]);
        EXPECT_EQ(rows[i].n_eff, kinds::n_eff(s.instances[i].model));
        const auto want = kinds::coef(s.instances[i].model);
        ASSERT_TRUE(want && want->size() == 2u);
        // The query gives one flat list per instance: the coefficients for y first, then those for
        // z. The model's own rows are joined the same way to compare.
        std::vector<double> flat = (*want)[0];
        flat.insert(flat.end(), (*want)[1].begin(), (*want)[1].end());
        EXPECT_EQ(rows[i].coef, flat);
    }
    // Both targets share one accumulator block here.
    EXPECT_EQ(gram(b, 0, std::nullopt).size(), 2u);
}

// ---- Marginal pairs ---------------------------------------------------------------

std::string marginal_spec(const std::string& options) {
    // The options are spliced in right after the type, inside the model object, so they are either
    // empty or start with a comma. The spec closes its groups, so it also brings the pair columns
    // into the closed-groups frame.
    return R"({"name": "m", "model": {"type": "marginal")" + options +
           R"(}, "targets": ["y", "z"], "features": ["a", "b"], "halflife": 5, "group": "g", "group_close": "monotone"})";
}

TEST(MarginalQuery, ColumnsFollowTheSpecsOptionsAndOtherKindsAreRefused) {
    const std::vector<std::string> base{"group", "instance", "feature", "target", "n_eff", "n_kish", "mean_x",
                                        "var_x", "mean_y", "var_y", "cov", "corr", "beta", "t"};
    // Appends to the base columns, which come first in each case.
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> out = base;
        out.insert(out.end(), more.begin(), more.end());
        return out;
    };
    const std::vector<std::string> lags{"lagcorr_xx", "lagcorr_yy", "lagcorr_xy", "lagcorr_yx",
                                        "n_serial",   "t_serial",   "phi_x",      "phi_y"};
    const std::vector<std::string> bins{"bin_edges", "bin_n", "bin_mean_y", "bin_var_y", "split_gain", "split_at",
                                        "split_gain_t"};
    struct Case {
        std::string options;
        std::vector<std::string> columns;
    } cases[] = {
        {"", base},
        {R"(, "lags": [])", base},
        {R"(, "lags": [1, 2])", with(lags)},
        {R"(, "lags": [1, 2], "cross_lags": [])",
         with({"lagcorr_xx", "lagcorr_yy", "n_serial", "t_serial", "phi_x", "phi_y"})},
        {R"(, "lags": [1, 2], "cross_lags": [2])", with(lags)},
        {R"(, "bins": 4)", with(bins)},
    };
    // No group is held, so the frame has no rows and its columns must follow from the spec alone.
    // An empty lags list counts as none. An empty cross_lags removes just the two
    // cross-correlation columns, while a non-empty one gives the same columns as leaving it out.
    for (const Case& c : cases) {
        Bank b = bank_of({marginal_spec(c.options)});
        const QueryFrame f = pairs_frame(b, 0, std::nullopt);
        EXPECT_EQ(names(f), c.columns) << c.options;
        EXPECT_EQ(f.length, 0);
    }
    Bank b = bank_of({kCov, kRidge});
    EXPECT_EQ(refusal_of([&] { pairs_frame(b, 0, std::nullopt); }),
              "spec c has model type ew_cov, not \"marginal\"; its pairs are not kept (an ew_cov's Gram is read "
              "with gram())");
    // The kind is checked whatever the group: "zz" selects nothing here, yet the query is refused
    // rather than answered with an empty frame.
    EXPECT_EQ(refusal_of([&] { pairs_frame(b, 1, "zz"); }),
              "spec r has model type ew_ridge, not \"marginal\"; its pairs are not kept (an ew_cov's Gram is read "
              "with gram())");
    EXPECT_EQ(refusal_of([&] { pairs_frame(b, 2, std::nullopt); }), "spec index 2 out of range");
    // A kind that keeps no pairs has none.
    EXPECT_TRUE(instance_pairs(b.specs()[0], Stream::create(b.specs()[0]).instances[0].model).empty());
}

TEST(MarginalQuery, OneRowPerTargetAndFeatureAndHeldRowsAreRefused) {
    Bank b = bank_of({marginal_spec("")});
    Stream& s = hold(b, 0, common::GroupKey::of("g"));
    // A reference to the model inside the bank's stream, so the updates below are seen by the
    // frame without feeding a chunk.
    Marginal& m = kinds::get<Marginal>(s.instances[0].model);
    // Feature b is the square of a, and the targets are y = 2a and z = 1 - a, so the four pairs
    // differ from one another.
    for (double x : {1.0, 2.0, -1.0, 0.5, 3.0})
        m.update(std::vector<double>{x, x * x}, std::vector{target_entry(2 * x), target_entry(1 - x)}, 1.0, 1.0);
    const QueryFrame f = pairs_frame(b, 0, std::nullopt);
    using Cells = std::vector<std::string>;
    // The target varies slowest: the rows are (y, a), (y, b), (z, a), (z, b). Index 3 is therefore
    // pair (1, 1) and index 0 is y with a.
    EXPECT_EQ(cells(f, "target"), (Cells{"\"y\"", "\"y\"", "\"z\"", "\"z\""}));
    EXPECT_EQ(cells(f, "feature"), (Cells{"\"a\"", "\"b\"", "\"a\"", "\"b\""}));
    EXPECT_EQ(cells(f, "group"), Cells(4, "\"g\""));
    // Row (z, b) holds what the model's pair (target 1, feature 1) says.
    const PairRow p = m.pair_row(1, 1);
    // The expected number is put through a one-cell column and the same reader, so both sides are
    // rounded to text alike.
    EXPECT_EQ(cells(f, "cov")[3], cell(fixed_column<double>(std::vector{p.cov}, [](double v) { return v; }), 0));
    EXPECT_EQ(cells(f, "corr")[0], "1");  // y = 2a: a perfect correlation
    ShardRunner runner;
    // With two shards a pushed row is held back for a later flush instead of being applied at
    // once. The assertion below makes sure that state was reached, since the refusal depends on
    // it.
    runner.shards = 2;
    m.push_row(std::vector<double>{4.0, 16.0}, std::vector{target_entry(8.0), target_entry(-3.0)}, 1.0, 1.0, runner);
    ASSERT_TRUE(m.holds_rows());
    EXPECT_EQ(refusal_of([&] { pairs_frame(b, 0, std::nullopt); }),
              "marginal: rows held for a sharded flush are flushed before a pair is read");
}

// ---- The closed-groups frame ------------------------------------------------------

const std::vector<std::string> kBase{"spec",     "group",        "instance",  "session",   "n_eff",
                                     "n_kish",   "rows_fed",     "rows_learned", "clock_min", "clock_max"};
// These come as a block once a group-closing spec keeps a Gram, as the ridge and covariance cases
// below do; closing marginal and rcov specs do not bring them.
const std::vector<std::string> kGram{"columns",        "means",         "comoments",      "targets",
                                     "target_means",   "target_vars",   "target_weights", "target_n_kish",
                                     "cross_moments",  "means_by_target", "cross_centred"};

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Gram gram_of(std::uint64_t k, std::vector<std::uint64_t> targets) {
    Gram g;
    g.k = k;
    // Each co-moment is its own position in the row-major k × k matrix: with k = 3, entry (1, 2)
    // is 1 * 3 + 2 = 5. An expected cell thus shows which entries were picked.
    for (std::uint64_t i = 0; i < k * k; ++i) g.comoments.push_back(static_cast<double>(i));
    g.means.assign(k, 0.5);
    g.targets = std::move(targets);
    for (std::size_t t = 0; t < g.targets.size(); ++t) {
        // Each target gets its own first value, 1 for the first listed and 2 for the second, and
        // an infinity to see what the frame makes of it.
        g.cross_moments.push_back({1.0 + static_cast<double>(t), kInf});
        g.means_by_target.push_back({2.0});
        g.cross_centred.push_back({});
        g.target_weights.push_back(3.0);
    }
    // Two entries whatever the number of targets, the first unset, so a null inside the list can
    // be told from a null cell.
    g.target_n_kish = std::vector<std::optional<double>>{std::nullopt, 4.0};
    return g;
}

// Sets a NaN and an infinity in the lag lists and a single bin edge. Fields left out, such as the
// split gain, keep their defaults.
PairRow pair_of(std::string feature, double corr) {
    PairRow p;
    p.feature = std::move(feature);
    p.target = "y";
    p.n_eff = 10.0;
    p.corr = corr;
    p.lagcorr_xx = {0.5, kNaN};
    p.lagcorr_xy = {kInf};
    p.bin_edges = {0.0};
    return p;
}

TEST(ClosedFrame, ColumnGroupsFollowTheGroupClosingSpecsOnly) {
    // The tail holds the closing brace, so the spec heads below are left open on purpose and are
    // not valid JSON alone.
    const std::string closing = R"(, "group": "g", "group_close": "monotone"})";
    auto spec_text = [&](const std::string& head) { return head + closing; };
    const std::string ridge =
        R"({"name": "r", "model": {"type": "ew_ridge"}, "targets": ["y"], "features": ["a"], "halflife": 5)";
    // For a covariance an empty lags list still brings the lag columns, unlike the marginal kind,
    // where it counts as none.
    const std::string cov_lags =
        R"({"name": "c", "model": {"type": "ew_cov", "lags": [], "pca": 1}, "features": ["a", "b"], "halflife": 5)";
    const std::string rcov = R"({"name": "v", "model": {"type": "rcov", "kind": "plain"}, "features": ["a", "b"])";
    const std::vector<std::string> rcov_columns{"rcov",  "rcorr",     "rcov_n", "rcov_kind",   "bandwidth_used",
                                                "omega2", "iv_sparse", "iq",     "psd_repaired"};
    const std::vector<std::string> pair_base{"pair_feature", "pair_target", "pair_n_eff", "pair_n_kish",
                                             "pair_mean_x",  "pair_var_x",  "pair_mean_y", "pair_var_y",
                                             "pair_cov",     "pair_corr",   "pair_beta",  "pair_t"};
    struct Case {
        const char* name;
        std::vector<std::string> specs;
        std::vector<std::string> columns;
    } cases[] = {
        {"no closing spec", {kRidge, kCov}, joined({kBase, {"coef"}})},
        {"a closing ridge", {kCov, spec_text(ridge)}, joined({kBase, kGram, {"coef"}})},
        {"lags given empty and pca", {spec_text(cov_lags)},
         joined({kBase, kGram, {"lags", "lag_comoments", "coef", "eig_vals", "eig_vecs"}})},
        {"marginal without options", {marginal_spec("")}, joined({kBase, {"coef"}, pair_base})},
        {"marginal with empty cross lags", {marginal_spec(R"(, "lags": [1], "cross_lags": [])")},
         joined({kBase, {"coef"}, pair_base,
                 {"pair_lagcorr_xx", "pair_lagcorr_yy", "pair_n_serial", "pair_t_serial", "pair_phi_x",
                  "pair_phi_y"}})},
        {"marginal with bin edges", {marginal_spec(R"(, "bin_edges": [[0], [1]])")},
         joined({kBase, {"coef"}, pair_base,
                 {"pair_bin_edges", "pair_bin_n", "pair_bin_mean_y", "pair_bin_var_y", "pair_split_gain",
                  "pair_split_at", "pair_split_gain_t"}})},
        {"rcov", {spec_text(rcov)}, joined({kBase, {"coef"}, rcov_columns})},
    };
    for (const Case& c : cases) {
        const Bank b = bank_of(c.specs);
        // No rows are passed, so the columns can follow from the specs alone. A spec with a group
        // but no group_close adds nothing beyond the base columns and coef.
        const QueryFrame f = closed_frame(b.specs(), {});
        EXPECT_EQ(names(f), c.columns) << c.name;
        EXPECT_EQ(f.length, 0) << c.name;
    }
}

TEST(ClosedFrame, CellsOfGramPairAndPlainRows) {
    // Spec indices: 0 is r, 1 is m with lags and bins, 2 is c, 3 is m2. No row below belongs to
    // spec 1; it is there for the lag columns it adds to the frame.
    Bank b = bank_of({R"({"name": "r", "model": {"type": "ew_ridge"}, "targets": ["y", "z"], "features": ["a", "b"],
                          "halflife": 5, "group": "g", "group_close": "monotone"})",
                      marginal_spec(R"(, "lags": [1, 2], "cross_lags": [2], "bins": 2)"),
                      R"({"name": "c", "model": {"type": "ew_cov", "stats": ["mean"]}, "features": ["a"], "halflife": 5,
                          "group": "g", "group_close": "monotone"})",
                      marginal_spec(R"(, "bins": 2)")});
    // m2: binned, without lags
    ClosedRow ridge = row_of(0, "g1", kInf);
    ridge.rows_fed = 4;
    // Three coordinates for the intercept, a and b, and the one target of index 1, which is z in
    // this spec.
    ridge.gram = gram_of(3, {1});
    ridge.coef = std::vector<double>{1.0, kInf, kNaN};
    ClosedRow pairs = row_of(3, std::nullopt, 2.0);
    pairs.instance = "@h5";
    pairs.session = "s";
    pairs.pairs = {pair_of("a", kNaN), pair_of("b", kInf)};
    ClosedRow cov = row_of(2, "g2", 1.0);
    cov.clock_min = -kInf;
    cov.clock_max = 3.0;
    cov.gram = gram_of(1, {});
    // The row carries lags that its spec does not ask for. No lag columns of the Gram appear in
    // the names below, since the specs decide them and not the rows.
    cov.gram->lags = std::vector<std::uint64_t>{1};
    // The rows are out of spec order, 0, 3, 2, and the frame is expected to keep the order given.
    const std::vector<const ClosedRow*> rows{&ridge, &pairs, &cov};
    const QueryFrame f = closed_frame(b.specs(), rows);
    EXPECT_EQ(names(f), joined({kBase, kGram, {"coef"}, {"pair_feature", "pair_target", "pair_n_eff",
                                "pair_n_kish", "pair_mean_x", "pair_var_x", "pair_mean_y", "pair_var_y",
                                "pair_cov", "pair_corr", "pair_beta", "pair_t", "pair_lagcorr_xx",
                                "pair_lagcorr_yy", "pair_lagcorr_xy", "pair_lagcorr_yx", "pair_n_serial",
                                "pair_t_serial", "pair_phi_x", "pair_phi_y", "pair_bin_edges", "pair_bin_n",
                                "pair_bin_mean_y", "pair_bin_var_y", "pair_split_gain", "pair_split_at",
                                "pair_split_gain_t"}}));
    using Cells = std::vector<std::string>;
    EXPECT_EQ(cells(f, "spec"), (Cells{"\"r\"", "\"m2\"", "\"c\""}));
    EXPECT_EQ(cells(f, "group"), (Cells{"\"g1\"", "null", "\"g2\""}));
    EXPECT_EQ(cells(f, "session"), (Cells{"null", "\"s\"", "null"}));
    // Plain number columns null whatever is not finite: the ridge row's infinite n_eff is null
    // here, and so is the minus infinity of clock_min below.
    EXPECT_EQ(cells(f, "n_eff"), (Cells{"null", "2", "1"}));
    EXPECT_EQ(cells(f, "rows_fed"), (Cells{"4", "null", "null"}));
    EXPECT_EQ(cells(f, "clock_min"), (Cells{"null", "null", "null"}));
    EXPECT_EQ(cells(f, "clock_max"), (Cells{"null", "null", "3"}));
    // The names come from the row's spec. The ridge has an intercept in front, the covariance has
    // none, and the pair row has no Gram and so a null cell.
    EXPECT_EQ(cells(f, "columns"), (Cells{"[\"intercept\", \"a\", \"b\"]", "null", "[\"a\"]"}));
    // The upper triangle, row by row: (0,0) (0,1) (0,2) (1,1) (1,2) (2,2).
    EXPECT_EQ(cells(f, "comoments"), (Cells{"[0, 1, 2, 4, 5, 8]", "null", "[0]"}));
    // A Gram without targets gives an empty list, while a row without a Gram gives null.
    EXPECT_EQ(cells(f, "targets"), (Cells{"[\"z\"]", "null", "[]"}));
    EXPECT_EQ(cells(f, "target_means"), (Cells{"null", "null", "null"}));
    EXPECT_EQ(cells(f, "target_n_kish"), (Cells{"[null, 4]", "null", "[null, 4]"}));
    // The values of all targets go into one flat list per row, not a list per target, and the
    // infinity becomes null.
    EXPECT_EQ(cells(f, "cross_moments"), (Cells{"[1, null]", "null", "[]"}));
    EXPECT_EQ(cells(f, "means_by_target"), (Cells{"[2]", "null", "[]"}));
    EXPECT_EQ(cells(f, "coef"), (Cells{"[1, null, null]", "null", "null"}));
    EXPECT_EQ(cells(f, "pair_feature"), (Cells{"null", "[\"a\", \"b\"]", "null"}));
    // Pair columns null a NaN only; an infinity stays.
    EXPECT_EQ(cells(f, "pair_corr"), (Cells{"null", "[null, inf]", "null"}));
    EXPECT_EQ(cells(f, "pair_n_eff"), (Cells{"null", "[10, 10]", "null"}));
    // The row's own spec decides its sub-groups: another spec's lags show
    // the lag columns, but this row's spec has none.
    EXPECT_EQ(cells(f, "pair_lagcorr_xx"), (Cells{"null", "null", "null"}));
    EXPECT_EQ(cells(f, "pair_n_serial"), (Cells{"null", "null", "null"}));
    EXPECT_EQ(cells(f, "pair_bin_edges"), (Cells{"null", "[[0], [0]]", "null"}));
    // The split gain was not set on either pair: the list still has one entry per pair, each null,
    // and only rows without pairs have a null cell.
    EXPECT_EQ(cells(f, "pair_split_gain"), (Cells{"null", "[null, null]", "null"}));
}

TEST(ClosedFrame, ListsOfListsKeepNaNNullAndInfinities) {
    Bank b = bank_of({marginal_spec(R"(, "lags": [1])")});
    ClosedRow r = row_of(0, "g", 1.0);
    r.pairs = {pair_of("a", 0.25)};
    const std::vector<const ClosedRow*> rows{&r};
    const QueryFrame f = closed_frame(b.specs(), rows);
    EXPECT_EQ(cells(f, "pair_lagcorr_xx"), std::vector<std::string>{"[[0.5, null]]"});
    EXPECT_EQ(cells(f, "pair_lagcorr_xy"), std::vector<std::string>{"[[inf]]"});
    // The outer list has one entry per pair. The pair's yy lags were not filled, which gives an
    // empty inner list and not a null.
    EXPECT_EQ(cells(f, "pair_lagcorr_yy"), std::vector<std::string>{"[[]]"});
}

TEST(ClosedFrame, RowsOfADamagedStateAreRefused) {
    Bank b = bank_of({R"({"name": "r", "model": {"type": "ew_ridge"}, "targets": ["y"], "features": ["a"],
                          "halflife": 5, "group": "g", "group_close": "monotone"})"});
    ClosedRow r = row_of(0, "g", 1.0);
    // Holds a pointer to r, so each change made to r below is what the next call sees.
    const std::vector<const ClosedRow*> rows{&r};
    // Target index 1 is one past the end, as the spec has y alone at index 0.
    r.gram = gram_of(2, {1});
    EXPECT_EQ(refusal_of([&] { closed_frame(b.specs(), rows); }),
              "a closed group of spec r holds a Gram with a target the spec does not have; the state it was "
              "loaded from is damaged");
    // A valid target again, so that the missing co-moment is what gets refused: k = 2 calls for
    // four and three are left.
    r.gram = gram_of(2, {0});
    r.gram->comoments.pop_back();
    EXPECT_EQ(refusal_of([&] { closed_frame(b.specs(), rows); }),
              "a closed group of spec r holds a Gram with fewer co-moments than its coordinates call for; the "
              "state it was loaded from is damaged");
    // The square is 2^66, which wraps to 0 in 64 bits. A plain comparison of that product with the
    // list's length would find enough co-moments.
    r.gram->k = std::uint64_t{1} << 33;  // k × k overflows
    EXPECT_EQ(refusal_of([&] { closed_frame(b.specs(), rows); }),
              "a closed group of spec r holds a Gram with fewer co-moments than its coordinates call for; the "
              "state it was loaded from is damaged");
    // Without a Gram the spec index is the one thing wrong with the row.
    r.gram.reset();
    r.spec = 1;
    EXPECT_EQ(refusal_of([&] { closed_frame(b.specs(), rows); }), "a closed group names spec 1 of a bank of 1 specs");
}

TEST(ClosedGroups, DrainTakesOneSpecsRowsAndKeepsTheRestInOrder) {
    Bank b = bank_of({kRidge, kCov, kCov});
    // Each row's n_eff is the number of rows closed before it, so 0 to 3 serve as tags: spec 0 has
    // 0 and 2, spec 1 has 1 and 3.
    for (std::uint64_t s : {0, 1, 0, 1}) b.restore_closed({row_of(s, "g", static_cast<double>(b.closed().size()))});
    EXPECT_EQ(refusal_of([&] { closed_groups(b, 3, true); }), "spec index 3 out of range");
    // The refused call asked to drain, yet nothing was taken.
    EXPECT_EQ(b.closed().size(), 4u);
    // With false the rows are read and stay in the bank; with true the same frame comes back and
    // its rows are removed.
    const QueryFrame kept = closed_groups(b, 1, false);
    EXPECT_EQ(cells(kept, "n_eff"), (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(b.closed().size(), 4u);
    const QueryFrame taken = closed_groups(b, 1, true);
    EXPECT_EQ(cells(taken, "n_eff"), (std::vector<std::string>{"1", "3"}));
    ASSERT_EQ(b.closed().size(), 2u);
    EXPECT_EQ(b.closed()[0].n_eff, 0.0);
    EXPECT_EQ(b.closed()[1].n_eff, 2.0);
    // A second drain finds nothing left of that spec and gives an empty frame, not a refusal.
    EXPECT_EQ(closed_groups(b, 1, true).length, 0);
    EXPECT_EQ(closed_groups(b, std::nullopt, true).length, 2);
    EXPECT_TRUE(b.closed().empty());
    // With the bank emptied the frame still has its columns; none of these specs closes groups, so
    // they are the base ones and coef.
    EXPECT_EQ(names(closed_groups(b, std::nullopt, true)), joined({kBase, {"coef"}}));
}

TEST(GramColumns, InterceptFirstExceptForCovariance) {
    const Spec ridge = testing::checked_spec(
        R"({"name": "r", "model": {"type": "ew_ridge"}, "targets": ["y", "z"], "features": ["a", "b"], "lam": 0.9})");
    // Asks for an intercept outright, to show that a covariance's Gram names just its features all
    // the same.
    const Spec cov = testing::checked_spec(
        R"({"name": "c", "model": {"type": "ew_cov"}, "features": ["a", "b"], "add_intercept": true, "lam": 0.9})");
    using Names = std::vector<std::string_view>;
    EXPECT_EQ(gram_columns(ridge).columns, (Names{"intercept", "a", "b"}));
    EXPECT_EQ(gram_columns(ridge).targets, (Names{"y", "z"}));
    EXPECT_EQ(gram_columns(cov).columns, (Names{"a", "b"}));
    EXPECT_TRUE(gram_columns(cov).targets.empty());
}

}  // namespace
}  // namespace tamsel::grelt::bank
