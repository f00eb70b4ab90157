// The extraction pass: each spec's columns as row buffers in its row order,
// the target reader (labels, relative targets, value checks, absent targets
// when scoring), the clock, session and weight checks with their exact
// messages, the order in which a spec's failures are reported, and the
// parallel road against the serial one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "bank_inputs.hpp"
#include "core/base/error.hpp"
#include "grelt/arrow/input_error.hpp"
#include "grelt/bank/run/spec_rows.hpp"
#include "testing/numbers.hpp"

namespace bank = tamsel::grelt::bank;
namespace arrow = tamsel::grelt::arrow;
using bank::RowOrder;
using bank::SpecRows;
using bank_inputs::Col;
using bank_inputs::Inputs;
using bank_inputs::refusal_of;
using tamsel::testing::checked_spec;
using bank_inputs::specs_of;
using tamsel::grelt::Spec;

namespace {

// NaN marks a missing or unusable value in the extracted double buffers, which have no null bits.
// Expected vectors that hold it go through same(), because NaN never equals itself and a plain
// vector comparison would fail.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
using tamsel::testing::kInf;
// Lets a Col initialiser list mix numbers and missing rows: {1, null, 3} has its row 1 missing.
constexpr auto null = std::nullopt;
using Rows = std::vector<std::uint64_t>;

// Equal values, NaN equal to NaN.
::testing::AssertionResult same(std::span<const double> got, const std::vector<double>& want) {
    // The sizes are compared first, because the loop below indexes `want` by the length of `got`.
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "size " << got.size() << " != " << want.size();
    for (std::size_t i = 0; i < got.size(); ++i) {
        // The wanted side decides which comparison applies. == takes -0.0 and 0.0 as equal, so a
        // test that cares about the sign of a zero needs its own signbit check.
        const bool ok = std::isnan(want[i]) ? std::isnan(got[i]) : got[i] == want[i];
        if (!ok) return ::testing::AssertionFailure() << "at " << i << ": " << got[i] << " != " << want[i];
    }
    return ::testing::AssertionSuccess();
}

// An ew_ridge spec with the given extra settings.
Spec ridge(const std::string& extra = "", const std::string& targets = R"(["y"])",
           const std::string& features = R"(["x"])") {
    // The default halflife is added only when `extra` does not mention one, so that the JSON
    // object never holds the key twice. The temporal clock test relies on this to pass "1h".
    const std::string halflife = extra.find("halflife") == std::string::npos ? R"(, "halflife": 10)" : "";
    // `extra` is appended straight after a complete member, so it has to begin with a comma. The
    // name "s" is why the expected messages start with spec "s".
    return checked_spec(R"({"name": "s", "model": {"type": "ew_ridge"}, "targets": )" + targets + R"(, "features": )" +
                   features + halflife + extra + "}");
}

// One column's values and the refusal they give, or "(accepted)".
struct ColumnCase {
    Col<double> values;
    // The whole message, compared for equality. "(accepted)" is the text refusal_of gives when the
    // call does not throw.
    std::string want;
};

// `values` under `name` beside a column of zeros for each of `zeros`.
Inputs column_and_zeros(const std::string& name, const Col<double>& values, const std::vector<std::string>& zeros,
                        std::uint64_t row_base = 0) {
    // The number of values sets the row count, so no case states its length. row_base shifts the
    // rows named in messages: with a base of 10, the value at index 2 is reported at row 12.
    Inputs in(values.size(), row_base);
    for (const std::string& z : zeros) in.number(z, Col<double>(values.size(), 0.0));
    in.number(name, values);
    return in;
}

// Without an order the rows stay in chunk order, and without `scoring` the call counts as
// learning, where a missing target column or a negative weight is refused.
SpecRows extract(const Spec& s, const Inputs& in, const RowOrder& order = std::nullopt, bool scoring = false) {
    return bank::extract_spec_rows(s, in.in, order, scoring);
}
// Takes the same arguments as extract() but keeps only the refusal text, so one spec and input can
// be checked for both buffers and messages.
std::string refused(const Spec& s, const Inputs& in, const RowOrder& order = std::nullopt, bool scoring = false) {
    return refusal_of([&] { bank::extract_spec_rows(s, in.in, order, scoring); });
}

TEST(ExtractSpecRows, FeaturesRowMajorInTheRowOrderNullAsNan) {
    Inputs in(3);
    in.number("a", {1, null, 3}).number("b", {10, 20, 30}).number("y", {0, 0, 0});
    // The features are listed as b, a while the input holds a, b, so the test can tell the spec's
    // column order from the input's.
    const Spec s = ridge("", R"(["y"])", R"(["b", "a"])");
    const SpecRows chunk_order = extract(s, in);
    EXPECT_EQ(chunk_order.features.n_cols, 2u);
    // Each row's values lie side by side, b before a. Row 1 has b = 20 and a null a, which gives
    // the pair 20, NaN.
    EXPECT_TRUE(same(chunk_order.features.values, {10, 1, 20, kNan, 30, 3}));
    const SpecRows grouped = extract(s, in, Rows{2, 0, 1});
    // Position p holds chunk row order[p]. The order {2, 0, 1} therefore puts row 2's pair 30, 3
    // first, then row 0's and row 1's.
    EXPECT_TRUE(same(grouped.features.values, {30, 3, 10, 1, 20, kNan}));
    // The spec names no clock, session or weight, and those buffers stay empty instead of being
    // filled with defaults.
    EXPECT_TRUE(grouped.clock_f64.empty() && grouped.clock_ns.empty() && grouped.session.empty() &&
                grouped.weights.empty() && grouped.session_text.empty());
}

TEST(ExtractSpecRows, TargetsInTheRowOrder) {
    Inputs in(4);
    in.number("x", {0, 0, 0, 0}).number("y", {1, 2, null, 4}).number("z", {5, 6, 7, 8});
    const SpecRows r = extract(ridge("", R"(["y", "z"])"), in, Rows{3, 1, 0, 2});
    ASSERT_EQ(r.targets.size(), 2u);
    // Targets get one buffer per column, unlike the features, which share one. The order {3, 1, 0,
    // 2} picks y = 4, 2, 1 and then the null of row 2, read as NaN.
    EXPECT_TRUE(same(r.targets[0], {4, 2, 1, kNan}));
    EXPECT_TRUE(same(r.targets[1], {8, 6, 5, 7}));
}

TEST(TargetReader, RelativeRules) {
    // target and reference per row; NaN, magnitudes past 1e100 and, for the
    // two quotient rules, values that are not both positive give NaN
    const Col<double> t{5, 0, -1, 4, 1e101, null, 3, -kInf, 1e100, 8};
    // Pairs with t by index. Index 6 has a null reference beside a usable target, index 3 a zero
    // reference, and index 8 a target of exactly 1e100, which is still within the limit.
    const Col<double> r{2, 2, 2, 0, 1, 1, null, 1, 1, 2};
    struct Case {
        const char* rule;
        std::vector<double> want;
    };
    const double log_2_5 = 0.91629073187415511;  // ln 2.5
    const double log_1e100 = 230.25850929940458;  // ln 1e100
    const double log_4 = 1.3862943611198906;     // ln 4
    // Row 0 pairs 5 with 2: difference 3, ratio 2.5, log ratio ln 2.5. Row 3 pairs 4 with 0: the
    // difference is 4, but both quotient rules give NaN because the reference is not positive. Row
    // 2 pairs -1 with 2 and differs in the same way, since there the target is negative.
    const std::vector<Case> cases{
        {"difference", {3, -2, -3, 4, kNan, kNan, kNan, kNan, 1e100 - 1, 6}},
        {"ratio", {2.5, kNan, kNan, kNan, kNan, kNan, kNan, kNan, 1e100, 4}},
        {"log_ratio", {log_2_5, kNan, kNan, kNan, kNan, kNan, kNan, kNan, log_1e100, log_4}},
    };
    Inputs in(t.size());
    in.number("x", Col<double>(t.size(), 0.0)).number("y", t).number("ref", r);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        const Spec s = ridge("", std::string(R"([{"column": "y", "relative_to": "ref", "relative": ")") + c.rule +
                                     R"("}])");
        const SpecRows rows = extract(s, in);
        ASSERT_EQ(rows.targets.size(), 1u);
        ASSERT_EQ(rows.targets[0].size(), c.want.size());
        // NaN needs its own branch, as EXPECT_NEAR fails on it. The tolerance scales with the
        // wanted value, about 3e-15 for a difference of 3, so that one bound serves both 2.5 and
        // 1e100.
        for (std::size_t i = 0; i < c.want.size(); ++i) {
            if (std::isnan(c.want[i]))
                EXPECT_TRUE(std::isnan(rows.targets[0][i])) << i;
            else
                EXPECT_NEAR(rows.targets[0][i], c.want[i], 1e-15 * std::fabs(c.want[i])) << i;
        }
    }
}

TEST(TargetReader, AbsentColumnsWhenScoringAndWhenLearning) {
    Inputs in(3);
    in.number("x", {1, 2, 3}).number("y", {1, 2, 3});
    const Spec plain = ridge("", R"(["gone"])");
    // A target column missing while scoring still gives a full buffer, one NaN for each of the
    // three rows, so code that indexes targets by row needs no special case.
    EXPECT_TRUE(same(extract(plain, in, std::nullopt, true).targets.at(0), {kNan, kNan, kNan}));
    EXPECT_EQ(refused(plain, in),
              R"(spec "s": target column "gone" not found; the input has columns ["x", "y"])");

    // Here the target column itself is present and only its reference is missing. Without the
    // reference no relative value can be formed, so scoring gives NaN in every row and learning
    // names the relative_to column in its refusal.
    const Spec rel = ridge("", R"([{"column": "y", "relative_to": "gone"}])");
    EXPECT_TRUE(same(extract(rel, in, Rows{2, 1, 0}, true).targets.at(0), {kNan, kNan, kNan}));
    EXPECT_EQ(refused(rel, in), R"(spec "s": relative_to column "gone" not found; the input has columns ["x", "y"])");
    // present when scoring: read as usual
    EXPECT_TRUE(same(extract(ridge(), in, Rows{2, 1, 0}, true).targets.at(0), {3, 2, 1}));
}

TEST(TargetReader, ATextColumnWhereANumberIsReadIsASchemaMismatch) {
    struct Case {
        Spec spec;
        std::string want;
    };
    // One text column, "t", is put in turn into each role that reads a number or a clock. The
    // session role needs the opposite mistake and gets the number column "x".
    Inputs in(1);
    in.number("x", {1}).number("y", {1}).text("t", {"a"});
    const std::vector<Case> cases{
        {ridge("", R"(["t"])"), R"(spec "s": target column "t" is given as text, but a target is read as a number)"},
        {ridge("", R"(["y"])", R"(["x", "t"])"),
         R"(spec "s": feature column "t" is given as text, but a feature is read as a number)"},
        {ridge(R"(, "weight": "t")"), R"(spec "s": weight column "t" is given as text, but a weight is read as a number)"},
        {ridge("", R"([{"column": "y", "relative_to": "t"}])"),
         R"(spec "s": relative_to column "t" is given as text, but a relative_to is read as a number)"},
        {ridge(R"(, "clock": "t", "max_dclock": 100)"),
         R"(spec "s": clock column "t" is given as text, but a clock is read as a number or a temporal clock)"},
        {ridge(R"(, "session": "x", "session_gap": "reset")"),
         R"(spec "s": session column "x" is given as a number, but a session is read as text)"},
    };
    // Each case runs twice: once for the message, and once to catch the exception itself, because
    // refusal_of gives back only text. If nothing were thrown the second time the catch would be
    // skipped, but the message check above would already have failed.
    for (const Case& c : cases) {
        EXPECT_EQ(refused(c.spec, in), c.want);
        try {
            extract(c.spec, in);
        } catch (const arrow::InputError& e) {
            EXPECT_EQ(e.kind, arrow::ErrorKind::schema_mismatch) << c.want;
        }
    }
}

// A label's index is its place in `classes`: up is 0, down is 1, flat is 2. The expected buffers
// below depend on this order.
const std::string kClasses = R"({"name": "c", "model": {"type": "ew_class", "classes": ["up", "down", "flat"],
    "precision_prior": 1}, "targets": ["lab"], "features": ["x"], "halflife": 10})";

TEST(TargetReader, LabelsBecomeClassIndices) {
    Inputs in(6);
    in.number("x", Col<double>(6, 0.0)).text("lab", {"down", null, "up", "up", "flat", "down"});
    const Spec s = checked_spec(kClasses);
    EXPECT_TRUE(same(extract(s, in).targets.at(0), {1, kNan, 0, 0, 2, 1}));
    // The order {5, 1, 3, 0, 2, 4} reads down, null, up, down, up, flat, hence 1, NaN, 0, 1, 0, 2.
    // A null label is NaN and is not refused.
    EXPECT_TRUE(same(extract(s, in, Rows{5, 1, 3, 0, 2, 4}).targets.at(0), {1, kNan, 0, 1, 0, 2}));
}

TEST(TargetReader, ALabelOutsideTheClassesFailsAtItsChunkRow) {
    // The base of 300 makes the unknown label at index 1 appear as row 301. "UP" is refused beside
    // the class "up", so labels match by exact case.
    Inputs in(5, 300);
    in.number("x", Col<double>(5, 0.0)).text("lab", {"up", "UP", "up", "", "sideways"});
    const Spec s = checked_spec(kClasses);
    // the first unknown label in chunk order, whatever the row order
    const std::string want =
        R"(spec "c": label column "lab" has the value UP at row 301, which is not one of the classes ["up", )"
        R"("down", "flat"]; list every class the column can hold, or null the rows that should only be scored)";
    EXPECT_EQ(refused(s, in), want);
    // This order visits row 4, "sideways", first, and row 301 is still the one named. The
    // strict_binary check below differs: it reports the first bad row of the row order.
    EXPECT_EQ(refused(s, in, Rows{4, 3, 0, 1, 2}), want);

    Inputs missing(1);
    missing.number("x", {0}).number("lab", {1});
    EXPECT_EQ(refused(s, missing), R"(spec "c": label column "lab" is given as a number, but a label is read as text)");
    Inputs none(1);
    none.number("x", {0});
    EXPECT_EQ(refused(s, none), R"(spec "c": label column "lab" not found; the input has columns ["x"])");
    // With no label column, scoring gives NaN just as for a numeric target; only learning insists
    // on the column.
    EXPECT_TRUE(same(extract(s, none, std::nullopt, true).targets.at(0), {kNan}));
}

TEST(TargetReader, StrictBinaryTargets) {
    const Spec s = checked_spec(R"({"name": "f", "model": {"type": "ftrl", "strict_binary": true}, "targets": ["y"],
                               "features": ["x"], "halflife": 10})");
    const std::string tail = ", which is neither 0 nor 1; null the rows that should only be scored, or drop "
                             "strict_binary to clamp them into [0, 1]";
    // -0.0 equals 0 and passes; nulls and infinities are not refused either. The base of 10 puts
    // 0.5, at index 2, on row 12, and the 2 after it is never reported. Numbers in messages are
    // written without an exponent, so 1e-300 becomes "0.", 299 zeros and a 1.
    const std::vector<ColumnCase> cases{
        {{0, 1, -0.0, null, kInf, -kInf, 1}, "(accepted)"},
        {{0, 1, 0.5, 2}, R"(spec "f": strict_binary target column "y" has the value 0.5 at row 12)" + tail},
        {{1, -1}, R"(spec "f": strict_binary target column "y" has the value -1 at row 11)" + tail},
        {{1e-300}, R"(spec "f": strict_binary target column "y" has the value )" + std::string("0.") +
                       std::string(299, '0') + "1 at row 10" + tail},
    };
    for (const ColumnCase& c : cases) EXPECT_EQ(refused(s, column_and_zeros("y", c.values, {"x"}, 10)), c.want);
    // in the row order the first offending position is reported, by its chunk row
    Inputs in(4, 10);
    // Two values offend: 3 at index 1 and 2 at index 3. The reversed order meets index 3 first, so
    // the message names 2 at row 10 + 3 = 13, where chunk order would have named 3 at row 11.
    in.number("x", Col<double>(4, 0.0)).number("y", {0, 3, 1, 2});
    EXPECT_EQ(refused(s, in, Rows{3, 2, 1, 0}),
              R"(spec "f": strict_binary target column "y" has the value 2 at row 13)" + tail);
    // without strict_binary nothing is checked
    EXPECT_EQ(refused(checked_spec(R"({"name": "f", "model": {"type": "ftrl"}, "targets": ["y"], "features": ["x"],
                                  "halflife": 10})"),
                      in),
              "(accepted)");
}

TEST(TargetReader, BocpdHazards) {
    const Spec s = checked_spec(R"({"name": "b", "model": {"type": "bocpd", "hazard_col": "h"}, "features": ["x"]})");
    // The hazard column is carried as the spec's only target, which is why hazards are read and
    // checked by the target reader. The cases below would test nothing if that changed, so it is
    // asserted first.
    ASSERT_EQ(s.targets.names, std::vector<std::string>{"h"});
    const std::string tail = "; a hazard is the expected rows between changepoints and must be > 1 (use null to "
                             "fall back to the spec's own hazard)";
    // The bound is strict: 1.0000001 passes and 1 is refused. Infinities of either sign pass like
    // nulls, so -inf is accepted although -3 is not.
    const std::vector<ColumnCase> cases{
        {{1.0000001, null, 250, kInf, -kInf}, "(accepted)"},
        {{2, 1}, R"(spec "b": hazard column "h" has 1 at row 1)" + tail},
        {{0.5}, R"(spec "b": hazard column "h" has 0.5 at row 0)" + tail},
        {{-3}, R"(spec "b": hazard column "h" has -3 at row 0)" + tail},
    };
    for (const ColumnCase& c : cases) EXPECT_EQ(refused(s, column_and_zeros("h", c.values, {"x"})), c.want);
    // a bocpd spec without hazard_col checks nothing
    Inputs in(1);
    // 0.5 would be refused as a hazard; here it is only a feature value, and the spec has no
    // target to check.
    in.number("x", {0.5});
    EXPECT_EQ(refused(checked_spec(R"({"name": "b", "model": {"type": "bocpd"}, "features": ["x"]})"), in),
              "(accepted)");
}

TEST(TargetReader, ALinkedSeqtestReadsNoTargets) {
    // The spec lists a target "s" that the input below does not have. Extraction runs in learning
    // mode and still succeeds, so the column is never looked up.
    const Spec s = checked_spec(R"({"name": "t", "model": {"type": "seqtest", "a": "p", "b": "q"}, "targets": ["s"],
                               "features": []})");
    Inputs in(2);
    in.declared("z");
    const SpecRows r = extract(s, in);
    EXPECT_TRUE(r.targets.empty());
    EXPECT_EQ(r.features.values.size(), 0u);
}

TEST(ClockRows, NumericClockMustBePresentAndFinite) {
    const Spec s = ridge(R"(, "clock": "t", "max_dclock": 100)");
    // Two bad rows of different kinds, a null at index 7 and a NaN at index 9. Which one is
    // reported depends only on the order in which rows are visited.
    Col<double> t{0, 1, 2, 3, 4, 5, 6, null, 8, kNan};
    Inputs in(10, 1000);
    in.number("x", Col<double>(10, 0.0)).number("y", Col<double>(10, 0.0)).number("t", t);
    EXPECT_EQ(refused(s, in), R"(spec "s": clock column "t" has a null/non-finite value at row 1007)");
    // in group order the first bad row of that order is reported, not the smallest
    EXPECT_EQ(refused(s, in, Rows{9, 0, 1, 2, 3, 4, 5, 6, 7, 8}),
              R"(spec "s": clock column "t" has a null/non-finite value at row 1009)");
    // An infinite clock is refused with the same words as a null one, unlike weights and
    // strict_binary targets, where infinities pass.
    Inputs inf(2);
    inf.number("x", {0, 0}).number("y", {0, 0}).number("t", {1, -kInf});
    EXPECT_EQ(refused(s, inf), R"(spec "s": clock column "t" has a null/non-finite value at row 1)");
    Inputs ok(3);
    ok.number("x", {0, 0, 0}).number("y", {0, 0, 0}).number("t", {1.5, -2, 1e300});
    const SpecRows r = extract(s, ok, Rows{1, 2, 0});
    // The order {1, 2, 0} gives -2, 1e300, 1.5, which steps backwards, and the extraction accepts
    // it. This pass checks only that clock values are present and finite; it does not judge their
    // sequence.
    EXPECT_EQ(r.clock_f64, (std::vector<double>{-2, 1e300, 1.5}));
    EXPECT_TRUE(r.clock_ns.empty());
}

TEST(ClockRows, TemporalClockMustHaveNoNull) {
    // The settings carry their own halflife, "1h", so ridge() leaves out its default of 10.
    const Spec s = ridge(R"(, "clock": "t", "max_dclock": "1m", "halflife": "1h")");
    Inputs bad(4, 5);
    bad.number("x", Col<double>(4, 0.0)).number("y", Col<double>(4, 0.0)).nanos("t", {1, null, 3, null});
    EXPECT_EQ(refused(s, bad), R"(spec "s": clock column "t" has a null/non-finite value at row 6)");
    // The nulls are at indices 1 and 3. This order reaches index 3 first, giving row 5 + 3 = 8,
    // while chunk order gave row 6.
    EXPECT_EQ(refused(s, bad, Rows{0, 2, 3, 1}), R"(spec "s": clock column "t" has a null/non-finite value at row 8)");
    Inputs ok(3);
    // Both ends of the 64-bit range have to come through unchanged. INT64_MIN is an ordinary time
    // here, not a mark for null, and INT64_MAX would be rounded if the clock passed through a
    // double.
    ok.number("x", Col<double>(3, 0.0)).number("y", Col<double>(3, 0.0)).nanos("t", {INT64_MIN, 0, INT64_MAX});
    const SpecRows r = extract(s, ok, Rows{2, 0, 1});
    EXPECT_EQ(r.clock_ns, (std::vector<std::int64_t>{INT64_MAX, INT64_MIN, 0}));
    EXPECT_TRUE(r.clock_f64.empty());
}

// Keeps the 64 bits and reads them as signed, so a constant with its top bit set becomes a
// negative key. The expected keys can then be written as plain hex.
std::int64_t key(std::uint64_t h) { return static_cast<std::int64_t>(h); }

TEST(SessionRows, KeysAreTheHashesOfTheTextsNullHasItsOwn) {
    EXPECT_EQ(bank::session_key(""), key(0xcbf29ce484222325ULL));
    EXPECT_EQ(bank::session_key("a"), key(0xaf63dc4c8601ec8cULL));
    // The null key and its twin are pinned as two distinct values, the twin one higher, so a
    // change to either shows up here.
    EXPECT_EQ(bank::kNullSessionKey, key(0x6ea8b61fa753d612ULL));
    EXPECT_EQ(bank::kNullSessionTwin, key(0x6ea8b61fa753d613ULL));

    const Spec gap = ridge(R"(, "session": "sess", "session_gap": "reset")");
    Inputs in(4);
    in.number("x", Col<double>(4, 0.0)).number("y", Col<double>(4, 0.0)).text("sess", {"a", null, "", "a"});
    const SpecRows r = extract(gap, in, Rows{1, 3, 0, 2});
    // The order {1, 3, 0, 2} reads the null row first, then the two "a" rows. Both of those get
    // the same key, since a key depends on the text alone and not on the row.
    EXPECT_EQ(r.session, (std::vector<std::int64_t>{bank::kNullSessionKey, key(0xaf63dc4c8601ec8cULL),
                                                    key(0xaf63dc4c8601ec8cULL), key(0xcbf29ce484222325ULL)}));
    EXPECT_TRUE(r.session_text.empty());  // texts are kept only to name closed sessions

    const Spec closing = ridge(R"(, "session": "sess", "group": "g", "group_close": "session")");
    // Adds the group column to the same input, so the keys can be compared directly with those of
    // the spec above.
    in.text("g", {"k", "k", "k", "k"});
    const SpecRows c = extract(closing, in, Rows{1, 3, 0, 2});
    EXPECT_EQ(c.session, r.session);
    // The texts follow the row order like the keys do, and a null session stays an empty optional
    // instead of turning into some text.
    EXPECT_EQ(c.session_text, (std::vector<std::optional<std::string>>{null, "a", "a", ""}));
}

TEST(SessionRows, AMissingSessionColumnIsAbsentOnlyWhenScoring) {
    const Spec s = ridge(R"(, "session": "sess", "session_gap": "reset")");
    Inputs in(2);
    in.number("x", {0, 0}).number("y", {0, 0});
    // An absent session column leaves the buffer empty; it is not filled with the null key. Absent
    // targets are handled differently and come back as full buffers of NaN.
    EXPECT_TRUE(extract(s, in, std::nullopt, true).session.empty());
    EXPECT_EQ(refused(s, in), R"(spec "s": session column "sess" not found; the input has columns ["x", "y"])");
}

TEST(WeightRows, OnlyFiniteNegativeWeightsAreRefused) {
    const Spec s = ridge(R"(, "weight": "w")");
    const std::string neg_tail = "; weights must be >= 0 (use null to skip a row)";
    // The base is 20, so -0.5 at index 3 is row 23. In {-inf, -2} the infinity is passed over and
    // -2 is named at row 21. -0.0 is not below zero and passes.
    const std::vector<ColumnCase> cases{
        {{0, -0.0, null, 2.5, 1e300}, "(accepted)"},
        {{kInf, -kInf, kNan, -0.0, 1}, "(accepted)"},
        {{1, 2, 3, -0.5}, R"(spec "s": weight column "w" has a negative value (-0.5) at row 23)" + neg_tail},
        {{1, kInf, -1}, R"(spec "s": weight column "w" has a negative value (-1) at row 22)" + neg_tail},
        {{-kInf, -2}, R"(spec "s": weight column "w" has a negative value (-2) at row 21)" + neg_tail},
        {{-1e-7, kInf}, R"(spec "s": weight column "w" has a negative value (-0.0000001) at row 20)" + neg_tail},
    };
    for (const ColumnCase& c : cases) {
        const Inputs in = column_and_zeros("w", c.values, {"x", "y"}, 20);
        EXPECT_EQ(refused(s, in), c.want);
        // scoring reads no weights, so nothing is refused
        const SpecRows scored = extract(s, in, std::nullopt, true);
        EXPECT_TRUE(scored.weights.empty());
    }
    Inputs in(3);
    in.number("x", {0, 0, 0}).number("y", {0, 0, 0}).number("w", {0.5, null, 2});
    // Nulls are not refused; they reach the stream as NaN. The order {2, 0, 1} gives 2, 0.5 and
    // then the null of row 1.
    EXPECT_TRUE(same(extract(s, in, Rows{2, 0, 1}).weights, {2, 0.5, kNan}));
    // the weights that pass reach the stream unchanged, the sign of -0 too
    Inputs odd(3);
    odd.number("x", {0, 0, 0}).number("y", {0, 0, 0}).number("w", {kInf, -0.0, -kInf});
    // The weights are copied into a named vector because the extraction result is a temporary, and
    // they are read again two statements later.
    const std::vector<double> w = extract(s, odd, Rows{1, 2, 0}).weights;
    EXPECT_TRUE(same(w, {-0.0, -kInf, kInf}));
    // same() would also accept +0.0 here, so the sign is tested on its own.
    EXPECT_TRUE(std::signbit(w[0]));
}

TEST(WeightRows, RcovTakesZeroOrOne) {
    const Spec s = checked_spec(R"({"name": "r", "model": {"type": "rcov", "block_rows": 50}, "features": ["a"],
                                "group": "g", "group_close": "monotone", "weight": "w"})");
    // In {2, -1} the 2 comes first, yet -1 is reported: the whole column is scanned for negatives
    // before any value is held against 0 or 1. Fractions are refused like larger numbers, as 0.5
    // at row 1 shows.
    const std::vector<ColumnCase> cases{
        {{0, 1, null, -0.0, 1}, "(accepted)"},
        {{1, 2}, R"(spec "r": weight column "w" has 2 at row 1; rcov takes 0 or 1 (a realised covariance is a sum )"
                 R"(over returns, not a weighted mean))"},
        // the negative scan runs first
        {{2, -1}, R"(spec "r": weight column "w" has a negative value (-1) at row 1; weights must be >= 0 (use )"
                  R"(null to skip a row))"},
        // infinities pass both scans: the stream learns nothing from them
        {{1, kInf, -kInf, 0}, "(accepted)"},
        {{-kInf, 0.5}, R"(spec "r": weight column "w" has 0.5 at row 1; rcov takes 0 or 1 (a realised covariance is )"
                       R"(a sum over returns, not a weighted mean))"},
    };
    for (const ColumnCase& c : cases) {
        Inputs in = column_and_zeros("w", c.values, {"a"});
        in.ints("g", Col<std::int64_t>(c.values.size(), 1));
        EXPECT_EQ(refused(s, in), c.want);
    }
}

// A spec whose parts fail from a given part on: the one reported is the
// first of session, features, targets, clock, weights, on both roads.
TEST(ExtractSpecRows, FailuresAreReportedSessionFeaturesTargetsClockWeights) {
    const Spec s = ridge(R"(, "clock": "t", "max_dclock": 100, "session": "sess", "session_gap": "reset", "weight": "w")");
    // The enumerators stand in the order in which the checks run, and the comparisons in `inputs`
    // depend on it. `none` has to stay last, since it makes every part valid.
    enum Part { session, features, targets, clock, weights, none };
    // The two sizes lie on either side of the 4096 rows from which the parallel road is taken, so
    // the same part must win on both.
    for (const std::uint64_t n : {std::uint64_t{3}, std::uint64_t{5000}}) {
        SCOPED_TRACE(n);
        const Col<double> zeros(n, 0.0);
        // broken from part `from` on: a missing or mistyped column, a null
        // clock on the last row, a negative weight on the row before it
        const auto inputs = [&](Part from) {
            Inputs in(n);
            // Every part from `from` onwards is broken, not just one. With `from` = targets, x is
            // present, y is missing, and the clock and weights are bad too, so the right message
            // shows that the earlier check wins.
            if (from > features) in.number("x", zeros);
            if (from > targets) in.number("y", zeros);
            Col<double> t(n, 1.0);
            if (from <= clock) t[n - 1] = null;
            in.number("t", t);
            if (from <= session)
                in.number("sess", zeros);
            else
                in.text("sess", Col<std::string>(n, std::string("a")));
            Col<double> w(n, 1.0);
            // The bad weight sits one row before the null clock. A scan that went row by row
            // across columns would meet the weight first, but the clock must still be reported. n
            // has to be at least 2.
            if (from <= weights) w[n - 2] = -2;
            in.number("w", w);
            return in;
        };
        // The column lists in the two "not found" messages follow the order in which `inputs` adds
        // columns, so moving an in.number call changes the expected text.
        const std::vector<std::pair<Part, std::string>> cases{
            {session, R"(spec "s": session column "sess" is given as a number, but a session is read as text)"},
            {features, R"(spec "s": feature column "x" not found; the input has columns ["t", "sess", "w"])"},
            {targets, R"(spec "s": target column "y" not found; the input has columns ["x", "t", "sess", "w"])"},
            {clock, R"(spec "s": clock column "t" has a null/non-finite value at row )" + std::to_string(n - 1)},
            {weights, R"(spec "s": weight column "w" has a negative value (-2) at row )" + std::to_string(n - 2) +
                          "; weights must be >= 0 (use null to skip a row)"},
            {none, "(accepted)"},
        };
        for (const auto& [from, want] : cases) {
            SCOPED_TRACE(from);
            EXPECT_EQ(refused(s, inputs(from)), want);
        }
    }
}

// Every buffer of a spec with features, a relative target, a clock, sessions
// and weights, against values built row by row here; the 4096-row chunk takes
// the parallel road, the 4095-row one the serial road.
TEST(ExtractSpecRows, ParallelAndSerialRoadsGiveTheSameBuffers) {
    const Spec s = ridge(R"(, "clock": "t", "max_dclock": 100, "session": "sess", "session_gap": "reset", "weight": "w")",
                         R"(["y", {"column": "y", "relative_to": "r", "relative": "ratio", "name": "q"}])",
                         R"(["a", "b", "c"])");
    // 4095 and 4096 straddle the switch between the roads, and 9001 goes well past it.
    for (const std::uint64_t n : {std::uint64_t{4095}, std::uint64_t{4096}, std::uint64_t{9001}}) {
        SCOPED_TRACE(n);
        Col<double> a(n), b(n), c(n), y(n), r(n), t(n), w(n);
        Col<std::string> sess(n);
        for (std::uint64_t i = 0; i < n; ++i) {
            // Nulls fall at a different step in each column, 7, 11, 17 and 19, so they rarely
            // coincide and a row mixed up between columns shows. The clock gets none and the
            // weights are never negative, since either would be refused.
            a[i] = i % 7 == 0 ? std::optional<double>() : static_cast<double>(i);
            b[i] = -static_cast<double>(i) * 0.5;
            c[i] = static_cast<double>(i % 13);
            // y runs from -1 to 3 and r from 0 to 2, so the ratio meets zero and negative operands
            // as well as valid ones. Row 8 has y = 2 and r = 2, giving 1; row 3 has r = 0, giving
            // NaN.
            y[i] = i % 11 == 0 ? std::optional<double>() : static_cast<double>(i % 5) - 1.0;
            r[i] = static_cast<double>(i % 3);
            t[i] = static_cast<double>(i / 3);
            w[i] = i % 17 == 0 ? std::optional<double>() : static_cast<double>(i % 4);
            sess[i] = i % 19 == 0 ? std::optional<std::string>() : std::to_string(i / 100);
        }
        // The base of 7 does not touch the row order, whose entries count from the start of the
        // chunk.
        Inputs in(n, 7);
        in.number("a", a).number("b", b).number("c", c).number("y", y).number("r", r).number("t", t).number("w", w);
        in.text("sess", sess);
        // three interleaved groups: rows i % 3 == 2 first, then 0, then 1
        Rows order;
        // Rows keep rising within a group: 2, 5, 8 and so on, then 0, 3, 6. Their clocks i / 3
        // rise by one each time and fall back to 0 where the next group starts.
        for (const std::uint64_t g : {2u, 0u, 1u})
            for (std::uint64_t i = g; i < n; i += 3) order.push_back(i);

        const SpecRows got = extract(s, in, order);
        std::vector<double> feat, y0, q, clock, weights;
        std::vector<std::int64_t> keys;
        const auto v = [](const std::optional<double>& x) { return x ? *x : kNan; };
        for (const std::uint64_t i : order) {
            feat.insert(feat.end(), {v(a[i]), v(b[i]), v(c[i])});
            y0.push_back(v(y[i]));
            // y is tested for null before it is read. r is read without a test because the loop
            // above gives it a value in every row.
            q.push_back(y[i] && *y[i] > 0 && *r[i] > 0 ? *y[i] / *r[i] : kNan);
            clock.push_back(*t[i]);
            weights.push_back(v(w[i]));
            keys.push_back(sess[i] ? bank::session_key(*sess[i]) : bank::kNullSessionKey);
        }
        EXPECT_EQ(got.features.n_cols, 3u);
        // Buffers that can hold NaN go through same(). The clock and the session keys have none,
        // so plain equality is enough for them.
        EXPECT_TRUE(same(got.features.values, feat));
        ASSERT_EQ(got.targets.size(), 2u);
        EXPECT_TRUE(same(got.targets[0], y0));
        EXPECT_TRUE(same(got.targets[1], q));
        EXPECT_EQ(got.clock_f64, clock);
        EXPECT_TRUE(same(got.weights, weights));
        EXPECT_EQ(got.session, keys);
    }
}

TEST(ExtractAll, OneResultPerSpecInSpecOrderFirstFailingSpecWins) {
    const std::vector<Spec> specs = specs_of(R"([
        {"name": "p", "model": {"type": "ew_ridge"}, "halflife": 10, "targets": ["y"], "features": ["x"]},
        {"name": "q", "model": {"type": "ew_ridge"}, "halflife": 10, "targets": ["x"], "features": ["y", "z"]},
        {"name": "bad1", "model": {"type": "ew_ridge"}, "halflife": 10, "targets": ["y"], "features": ["gone"]},
        {"name": "bad2", "model": {"type": "ew_ridge"}, "halflife": 10, "targets": ["gone"], "features": ["x"]}])");
    for (const std::uint64_t n : {std::uint64_t{2}, std::uint64_t{5000}}) {
        Inputs in(n);
        in.number("x", Col<double>(n, 1.0)).number("y", Col<double>(n, 2.0)).number("z", Col<double>(n, 3.0));
        // One order per spec, each left empty to mean chunk order.
        const std::vector<RowOrder> orders(2);
        const auto out = bank::extract_all(std::span(specs).first(2), orders, in.in, false);
        ASSERT_EQ(out.size(), 2u);
        // Spec p has target y, all 2, and spec q has target x, all 1, so results swapped between
        // the specs would show.
        EXPECT_EQ(out[0].targets.at(0), std::vector<double>(n, 2.0));
        EXPECT_EQ(out[1].targets.at(0), std::vector<double>(n, 1.0));
        // Each row of q's features is y, z, that is 2, 3. The vector of zeros only provides
        // something to assign to; the lambda's result replaces it before the comparison.
        EXPECT_EQ(std::vector<double>(out[1].features.values.begin(), out[1].features.values.end()), (std::vector<double>(n * 2, 0.0) = [&] {
                      std::vector<double> v;
                      for (std::uint64_t i = 0; i < n; ++i) v.insert(v.end(), {2.0, 3.0});
                      return v;
                  }()));
        // bad1 and bad2 both fail, in different parts. The earlier spec is reported at both sizes,
        // so the message does not depend on which failure is found first.
        EXPECT_EQ(refusal_of([&] { bank::extract_all(specs, std::vector<RowOrder>(4), in.in, false); }),
                  R"(spec "bad1": feature column "gone" not found; the input has columns ["x", "y", "z"])");
    }
}

TEST(ReorderRows, PutsValuesIntoTheOrder) {
    EXPECT_EQ(bank::reorder_rows({1, 2, 3}, std::nullopt), (std::vector<double>{1, 2, 3}));
    // The result at position p is the value at order[p]: 2, 0, 1 picks 3, 1, 2.
    EXPECT_EQ(bank::reorder_rows({1, 2, 3}, Rows{2, 0, 1}), (std::vector<double>{3, 1, 2}));
    EXPECT_EQ(bank::reorder_rows({}, Rows{}), std::vector<double>{});
    // Index 2 lies past the two values. It raises Internal, an error of the program and not a
    // refusal of the input, instead of reading out of range.
    EXPECT_THROW(bank::reorder_rows({1, 2}, Rows{0, 2}), tamsel::Internal);
}

}  // namespace
