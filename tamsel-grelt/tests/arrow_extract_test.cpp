// A chunk's input columns read by role: the forms each column is read into,
// the dtype refusals with their exact messages, the clock checks, the
// nanosecond clock and the lookups into the result.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arrow_fixture.hpp"
#include "core/base/error.hpp"
#include "grelt/input/chunk_inputs.hpp"
#include "grelt/input/clock_column.hpp"
#include "grelt/input/extract.hpp"
#include "grelt/arrow/input_error.hpp"
#include "grelt/arrow/metadata.hpp"
#include "grelt/kinds/spec_check.hpp"
#include "grelt/spec/spec.hpp"

namespace arrow = tamsel::grelt::arrow;
namespace input = tamsel::grelt::input;
using input::ChunkInputs;
using input::InputValues;
using arrow::Table;
using fixture::Arr;
using fixture::bits;
using fixture::le;
using fixture::primitive;
using tamsel::grelt::Spec;

namespace {

// Parses a JSON array of specs and runs the check on each, so the tests work with specs that have
// passed it. A Refusal from either step goes to the caller.
std::vector<Spec> specs_of(const std::string& json) {
    std::vector<Spec> out = Spec::list_from_json(json);
    for (Spec& s : out) tamsel::grelt::kinds::check_spec(s);
    return out;
}

using fixture::Chunk;
using fixture::chunk_of;

// A float column without a bitmap; its row count is the number of values given.
Arr f64(std::string name, std::initializer_list<double> v) {
    return primitive("g", std::move(name), static_cast<std::int64_t>(v.size()), le<double>(v));
}
// The bitmap and the null count are separate arguments and must agree: nothing here derives one
// from the other.
Arr i64(std::string name, std::initializer_list<std::int64_t> v, fixture::Bytes valid = std::nullopt,
        std::int64_t nulls = 0) {
    return primitive("l", std::move(name), static_cast<std::int64_t>(v.size()), le<std::int64_t>(v),
                     std::move(valid), nulls);
}
// Sixteen zero bytes a row are enough for fixed-width values of up to 128 bits.
Arr typed(std::string format, std::string name, std::int64_t rows) {
    // A column whose values are never read: only its dtype matters.
    return primitive(std::move(format), std::move(name), rows, std::vector<std::uint8_t>(rows * 16, 0));
}

// Runs the extraction for its refusal and drops the result. Only a Refusal is turned into text, so
// an internal error fails the test; row_base shifts the row numbers a message gives.
std::string refusal(const Chunk& c, const std::vector<Spec>& specs, const input::TextCasts& casts = {},
                    std::uint64_t row_base = 0) {
    try {
        input::extract_inputs(*c.table, casts, specs, row_base);
    } catch (const tamsel::Refusal& e) {
        return e.message();
    }
    return "(accepted)";
}

// Lists the columns in the order they were read, with the form each was read into. A name comes
// twice when its column was read in two forms.
std::vector<std::pair<std::string, std::string>> forms_of(const ChunkInputs& in) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const input::InputColumn& c : in.columns) out.emplace_back(c.name, std::string(c.values.form_text()));
    return out;
}

TEST(ExtractInputs, ReadsEachColumnOncePerFormInOrderOfFirstUse) {
    // "s" is a's session and b's group: one text form. "g" is a's group (an
    // integer key) and b's session (text, through the library's cast). "u"
    // is an unsigned 64-bit group, kept as it is.
    const auto specs = specs_of(R"([
        {"name": "a", "model": {"type": "ew_ridge"}, "halflife": 50, "targets": ["y"], "features": ["x", "k", "d"],
         "session": "s", "session_gap": "reset", "group": "g"},
        {"name": "b", "model": {"type": "ew_ridge"}, "halflife": 50, "targets": ["y"], "features": ["x"], "session": "g", "session_gap": "reset",
         "group": "s"},
        {"name": "c", "model": {"type": "ew_ridge"}, "halflife": 50, "targets": ["y"], "features": ["absent"], "group": "u"}])");
    // The columns stand in an order unlike that of their first use, so the two orders checked
    // below cannot be confused. "y" has its null at row 1, and "d" has scale 2, so a stored 12345
    // means 123.45.
    Chunk c = chunk_of({
        f64("x", {0.5, -2.0, 1e300}),
        primitive("i", "y", 3, le<std::int32_t>({7, 0, -3}), bits("101"), 1),
        primitive("b", "k", 3, bits("110")),
        primitive("d:10,2", "d", 3, le<__int128>({12345, -1, 10})),
        fixture::utf8("s", {"p", std::nullopt, "q"}),
        i64("g", {5, -6, 7}),
        primitive("L", "u", 3, le<std::uint64_t>({UINT64_MAX, 0, 1})),
        f64("unused", {1, 2, 3}),
    });
    input::TextCasts casts;
    // Stands in for the library's cast: the same three rows of "g" as text, under the same column
    // name.
    Chunk cast = chunk_of({fixture::utf8("g", {"5", "-6", "7"})});
    casts.table = std::move(cast.table);
    // Only "g" needs a cast. "s" is text already, and as group keys "g" and "u" are read as
    // integers; it is b's session that wants "g" as text.
    EXPECT_EQ(input::text_cast_columns(*c.table, specs), std::vector<std::string>{"g"});

    const ChunkInputs in = input::extract_inputs(*c.table, casts, specs, 40);
    using P = std::pair<std::string, std::string>;
    // Within spec a the features come first, then the target, the session and the group. Spec b
    // adds only the text form of "g", since its other columns are already there in the form it
    // needs. "absent" leaves no entry and raises no error here.
    EXPECT_EQ(forms_of(in), (std::vector<P>{{"x", "a number"},
                                            {"k", "a number"},
                                            {"d", "a number"},
                                            {"y", "a number"},
                                            {"s", "text"},
                                            {"g", "an integer key"},
                                            {"g", "text"},
                                            {"u", "an integer key"}}));
    // The names follow the table's order and include columns no spec reads.
    EXPECT_EQ(in.names, (std::vector<std::string>{"x", "y", "k", "d", "s", "g", "u", "unused"}));
    EXPECT_TRUE(in.has_column("unused"));
    EXPECT_FALSE(in.has_column("absent"));
    EXPECT_EQ(in.height, 3u);
    EXPECT_EQ(in.row_base, 40u);
    // The index maps a name to the positions of its forms: 5 is the integer key of "g" and 6 its
    // text.
    EXPECT_EQ(in.index.at("g"), (std::vector<std::size_t>{5, 6}));

    const auto& x = in.columns[0].values.as<InputValues::Number>().values;
    // A float64 column without nulls is used in place, without a copy.
    EXPECT_TRUE(x.borrows());
    EXPECT_EQ(x.values()[2], 1e300);
    const auto& k = in.columns[1].values.as<InputValues::Number>().values;
    // Booleans are read as 1 and 0, here from the bits 110.
    EXPECT_EQ(std::vector<double>(k.values().begin(), k.values().end()), (std::vector<double>{1, 1, 0}));
    const auto& d = in.columns[2].values.as<InputValues::Number>().values;
    EXPECT_EQ(std::vector<double>(d.values().begin(), d.values().end()), (std::vector<double>{123.45, -0.01, 0.1}));
    const auto& y = in.columns[3].values.as<InputValues::Number>().values;
    // The 32-bit integers have to be widened to doubles, so this column owns a copy.
    EXPECT_FALSE(y.borrows());
    EXPECT_EQ(y.values()[0], 7.0);
    EXPECT_FALSE(y.valid(1));
    EXPECT_EQ(y.values()[2], -3.0);
    const auto& s = in.columns[4].values.as<InputValues::Text>().values;
    EXPECT_EQ(s.at(0), "p");
    EXPECT_FALSE(s.valid(1));
    const auto& g = in.columns[5].values.as<InputValues::Int>().values;
    EXPECT_TRUE(g.borrows());
    EXPECT_EQ(g.values()[1], -6);
    EXPECT_EQ(in.columns[6].values.as<InputValues::Text>().values.at(1), "-6");
    // Unsigned 64-bit keys have a form of their own, though it is described in the same words as
    // the signed one: UINT64_MAX does not fit in a signed key.
    const auto& u = in.columns[7].values.as<InputValues::UInt>().values;
    EXPECT_TRUE(u.borrows());
    EXPECT_EQ(u.values()[0], UINT64_MAX);
}

TEST(ExtractInputs, IntegerKeysOfEveryWidth) {
    const auto specs = specs_of(R"([{"name": "a", "model": {"type": "ew_ridge"}, "halflife": 50, "targets": ["y"],
                                     "features": ["x"], "group": "g"}])");
    struct Case {
        Arr column;
        std::vector<std::optional<std::int64_t>> want;
    };
    // The extremes of each width show how it is widened: 65535 and 4294967295 would come out as -1
    // if the unsigned types were extended by their sign. The 128-bit values reach exactly to the
    // limits of 64 bits.
    const std::vector<Case> cases = {
        {primitive("c", "g", 2, le<std::int8_t>({-128, 127})), {-128, 127}},
        {primitive("S", "g", 2, le<std::uint16_t>({65535, 0})), {65535, 0}},
        {primitive("I", "g", 2, le<std::uint32_t>({4294967295u, 1})), {4294967295, 1}},
        // 128-bit keys within 64 bits
        {primitive("_pli128", "g", 3, le<__int128>({-5, (static_cast<__int128>(1) << 63) - 1, -(static_cast<__int128>(1) << 63)})),
         {-5, INT64_MAX, INT64_MIN}},
        {primitive("_plu128", "g", 2, le<unsigned __int128>({9, (static_cast<unsigned __int128>(1) << 63) - 1})), {9, INT64_MAX}},
    };
    for (const Case& cs : cases) {
        const auto rows = static_cast<std::int64_t>(cs.want.size());
        Chunk c = chunk_of({cs.column, typed("g", "x", rows), typed("g", "y", rows)});
        const ChunkInputs in = input::extract_inputs(*c.table, {}, specs, 0);
        // The lookup goes by role and name, so the test does not depend on where the key column
        // landed.
        const auto& keys = input::key_column(in, specs[0], "group", "g").values.as<InputValues::Int>().values;
        for (std::size_t i = 0; i < cs.want.size(); ++i) {
            EXPECT_EQ(keys.valid(static_cast<std::int64_t>(i)), cs.want[i].has_value()) << cs.column.format << i;
            if (cs.want[i]) {
                EXPECT_EQ(keys.values()[i], *cs.want[i]) << cs.column.format << i;
            }
        }
    }
    // 128-bit keys that 64 bits cannot hold are refused: read as null they
    // would merge distinct groups into the null group.
    const std::vector<std::pair<Arr, std::string>> wide = {
        {primitive("_pli128", "g", 3, le<__int128>({-5, static_cast<__int128>(1) << 64, -(static_cast<__int128>(1) << 63)})), "i128"},
        {primitive("_plu128", "g", 2, le<unsigned __int128>({9, static_cast<unsigned __int128>(1) << 63})), "u128"},
    };
    // In both tables the value that does not fit is at row 1, and with a row_base of 5 it is
    // reported as row 6. The unsigned one is 2^63, just one above the largest signed 64-bit
    // integer.
    for (const auto& [column, dtype] : wide) {
        Chunk c = chunk_of({column, typed("g", "x", column.length), typed("g", "y", column.length)});
        EXPECT_EQ(refusal(c, specs, {}, 5),
                  R"(spec "a": group column "g" has dtype )" + dtype +
                      " and a value at row 6 beyond the 64-bit integer range, which cannot be a key (cast the column "
                      "to String to key by its decimal text)");
    }
}

TEST(ExtractInputs, RefusesDtypesARoleCannotRead) {
    struct Case {
        const char* what;
        std::string specs;
        std::vector<Arr> columns;
        std::string message;
    };
    // No case that uses this fragment has a column "z": a missing target passes the extraction, so
    // the refusal comes from the role under test.
    const std::string ridge = R"("model": {"type": "ew_ridge"}, "halflife": 50, "targets": ["z"])";
    // Both rows have key 0, the single dictionary entry "v".
    Arr categorical = primitive("I", "c", 2, le<std::uint32_t>({0, 0}));
    categorical.dictionary = std::make_shared<Arr>(fixture::utf8("", {"v"}));
    Arr enumeration = categorical;
    // The metadata is the only difference from the categorical column, and it changes the dtype in
    // the message from cat to enum.
    enumeration.metadata = arrow::encode_metadata({{"_PL_ENUM_VALUES", "1;v"}});
    Arr list = typed("+l", "l", 2);
    // The child gives the list its item type, which the message shows as list[f64].
    list.children.push_back(typed("g", "item", 0));
    // In the first case spec b is the one that needs a number, but the message names spec a and
    // its session, the column's first use. In the second the quote in the spec's name is escaped
    // in the message.
    const std::vector<Case> cases = {
        {"a string feature, named first as a session",
         R"([{"name": "a", )" + ridge + R"(, "features": ["y"], "session": "s", "session_gap": "reset"},
             {"name": "b", )" + ridge + R"(, "features": ["s"]}])",
         {f64("y", {1, 2}), fixture::utf8("s", {"p", "q"})},
         R"(spec "a": session column "s" has dtype str; it must be numeric (cast it, e.g. pl.col("s").cast(pl.Float64)))"},
        {"a Categorical target",
         R"([{"name": "a\"q", "model": {"type": "ew_ridge"}, "halflife": 50, "targets": ["c"], "features": ["y"]}])",
         {f64("y", {1, 2}), categorical},
         R"(spec "a\"q": target column "c" has dtype cat; it must be numeric (cast it, e.g. pl.col("c").cast(pl.Float64)))"},
        {"a date weight that is no clock",
         R"([{"name": "a", )" + ridge + R"(, "features": ["y"], "weight": "w"}])",
         {f64("y", {1, 2}), primitive("tdD", "w", 2, le<std::int32_t>({1, 2}))},
         R"(spec "a": weight column "w" has dtype date; it must be numeric (cast it, e.g. pl.col("w").cast(pl.Float64)))"},
        {"a float group closed in order",
         R"([{"name": "a", )" + ridge + R"(, "features": ["y"], "group": "y", "group_close": "monotone"}])",
         {f64("y", {1, 2})},
         R"(spec "a": group_close = "monotone" needs a group column it can order, and "y" is f64; use an integer, String or Categorical key (a float or a temporal column can be cast to one))"},
        {"an Enum group closed in order",
         R"([{"name": "a", )" + ridge + R"(, "features": ["y"], "group": "c", "group_close": "monotone"}])",
         {f64("y", {1, 2}), enumeration},
         R"(spec "a": group_close = "monotone" needs a group column it can order, and "c" is enum; use an integer, String or Categorical key (a float or a temporal column can be cast to one))"},
        {"a list the library cannot cast to text",
         R"([{"name": "a", )" + ridge + R"(, "features": ["y"], "group": "l"}])",
         {f64("y", {1, 2}), list},
         R"(spec "a": group column "l" has dtype list[f64], which cannot be used as a key: cannot cast)"},
        // polars exports a column of Python objects as 8-byte binary, which
        // only its own dtype tells apart.
        {"objects the library cannot cast to text",
         R"([{"name": "a", )" + ridge + R"(, "features": ["y"], "group": "o"}])",
         {f64("y", {1, 2}), primitive("w:8", "o", 2, std::vector<std::uint8_t>(16, 0))},
         R"(spec "a": group column "o" has dtype object, which cannot be used as a key: cannot cast 'Object' type; )"
         R"(convert it to String first, e.g. pl.col("o").map_elements(str, return_dtype=pl.String))"},
    };
    for (const Case& cs : cases) {
        Chunk c = chunk_of(cs.columns);
        input::TextCasts casts;
        // Each case gets both refusals, and they matter only where "l" or "o" is needed as text.
        // The flag set for "o" adds the advice to convert the column first.
        casts.refusals = {{"l", "cannot cast"}, {"o", "cannot cast 'Object' type", true}};
        EXPECT_EQ(refusal(c, specs_of(cs.specs), casts), cs.message) << cs.what;
    }
}

TEST(ExtractInputs, WhatIsNeverReadIsNeverChecked) {
    // A missing feature passes here (the lookup reports it later); a linked
    // seqtest's targets are not read; a column no spec names may be anything.
    const auto specs = specs_of(R"([
        {"name": "a", "model": {"type": "ew_ridge"}, "halflife": 50, "targets": ["y"], "features": ["x", "missing"]},
        {"name": "b", "model": {"type": "ew_ridge"}, "halflife": 50, "targets": ["y"], "features": ["x"]},
        {"name": "t", "model": {"type": "seqtest", "a": "a", "b": "b"}, "targets": ["s"], "features": []}])");
    // "s" is text although spec t has it as a target, and "time" is a time of day: either would be
    // refused if it were read in a numeric role.
    Chunk c = chunk_of({f64("x", {1}), f64("y", {2}), fixture::utf8("s", {"text"}), typed("ttn", "time", 1)});
    const ChunkInputs in = input::extract_inputs(*c.table, {}, specs, 0);
    using P = std::pair<std::string, std::string>;
    // The shared columns "x" and "y" are read once for both models; "missing", "s" and "time" do
    // not appear.
    EXPECT_EQ(forms_of(in), (std::vector<P>{{"x", "a number"}, {"y", "a number"}}));
    try {
        // The extraction let the missing feature pass, so this lookup is where it is reported,
        // with the input's columns listed in table order.
        input::feature_columns(in, specs[0]);
        FAIL() << "a missing feature was found";
    } catch (const arrow::InputError& e) {
        EXPECT_EQ(e.kind, arrow::ErrorKind::not_found);
        EXPECT_EQ(e.message(),
                  R"(spec "a": feature column "missing" not found; the input has columns ["x", "y", "s", "time"])");
        // The displayed form puts the kind of error in front of the same message.
        EXPECT_EQ(arrow::displayed(e), "not found: " + e.message());
    }
}

TEST(Lookups, FindEachRoleItsFormOrSayWhyNot) {
    // Spec a uses "n" as both session and group, so it is read as text and as an integer key.
    const auto specs = specs_of(R"([
        {"name": "a", "model": {"type": "ew_ridge"}, "halflife": 50, "targets": ["z"], "features": ["y"], "session": "n", "session_gap": "reset",
         "group": "n"},
        {"name": "b", "model": {"type": "ew_ridge"}, "halflife": 50, "targets": ["z"], "features": ["y"], "group": "k"}])");
    // The -7 in "y" lies under a null bit and must not come out as a value.
    Chunk c = chunk_of({i64("n", {3, 1, 2}), fixture::utf8("k", {"p", "q", "r"}),
                        primitive("g", "y", 3, le<double>({1.5, -7, 2.5}), bits("101"), 1)});
    Chunk cast = chunk_of({fixture::utf8("n", {"3", "1", "2"})});
    input::TextCasts casts;
    casts.table = std::move(cast.table);
    const ChunkInputs in = input::extract_inputs(*c.table, casts, specs, 0);

    // A column read both ways is found as an integer key for the group.
    EXPECT_TRUE(input::key_column(in, specs[0], "group", "n").values.is<InputValues::Int>());
    EXPECT_TRUE(input::key_column(in, specs[1], "group", "k").values.is<InputValues::Text>());

    // No spec here has "y" as its clock: the lookup goes by the name it is handed and returns the
    // number form, marked as not temporal.
    const input::ClockColumn clock = input::clock_column(in, specs[0], "y");
    EXPECT_FALSE(clock.temporal);
    EXPECT_EQ(clock.column->name, "y");

    struct Case {
        std::function<void()> lookup;
        arrow::ErrorKind kind;
        std::string message;
    };
    // The first three find the column in a form the role cannot use, which is a schema mismatch;
    // the last finds no column. "n" is reported as text although it has an integer form too, and
    // the backslash in the missing name is doubled in the message.
    const std::vector<Case> cases = {
        {[&] { input::clock_column(in, specs[1], "k"); }, arrow::ErrorKind::schema_mismatch,
         R"(spec "b": clock column "k" is given as text, but a clock is read as a number or a temporal clock)"},
        {[&] { input::number_column(in, specs[0], "weight", "n", nullptr); }, arrow::ErrorKind::schema_mismatch,
         R"(spec "a": weight column "n" is given as text, but a weight is read as a number)"},
        {[&] { input::key_column(in, specs[0], "group", "y"); }, arrow::ErrorKind::schema_mismatch,
         R"(spec "a": group column "y" is given as a number, but a group is read as text or an integer key)"},
        {[&] { input::number_column(in, specs[0], "target", "z\\", nullptr); }, arrow::ErrorKind::not_found,
         R"(spec "a": target column "z\\" not found; the input has columns ["n", "k", "y"])"},
    };
    for (const Case& cs : cases) {
        try {
            cs.lookup();
            // A lookup that does not throw is recorded as a failure, and the loop goes on to the
            // other cases.
            ADD_FAILURE() << cs.message;
        } catch (const arrow::InputError& e) {
            EXPECT_EQ(e.message(), cs.message);
            EXPECT_EQ(e.kind, cs.kind) << cs.message;
        }
    }

    // Floats with a null: a copy with the quiet NaN there; in a row order.
    const auto& y = input::feature_columns(in, specs[0])[0]->values.as<InputValues::Number>().values;
    // The column borrows its buffer, but the null has to become a NaN and the producer's data must
    // stay as it is, so the view makes a copy.
    const input::FloatView view(y);
    EXPECT_FALSE(view.borrows());
    // The exact bits are compared, as isnan would accept a NaN with another sign or payload.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(view.values()[1]), 0x7ff8000000000000u);
    // Output row i takes stored row order[i]: rows 2, 0 and 1 give 2.5, 1.5 and the null, which is
    // read as NaN.
    const std::vector<std::uint64_t> order = {2, 0, 1};
    const std::vector<double> ordered = input::number_column(in, specs[0], "target", "y", &order);
    EXPECT_EQ(ordered[0], 2.5);
    EXPECT_EQ(ordered[1], 1.5);
    EXPECT_TRUE(std::isnan(ordered[2]));
    // Row 3 is one past the end of a three-row column. A bad row order is the program's own error,
    // hence Internal and not a Refusal.
    const std::vector<std::uint64_t> past = {3};
    EXPECT_THROW(input::number_column(in, specs[0], "target", "y", &past), tamsel::Internal);
}

TEST(Lookups, AFloatColumnWithoutNullsIsItsOwnBuffer) {
    const auto specs = specs_of(R"([{"name": "a", "model": {"type": "ew_ridge"}, "halflife": 50, "targets": ["z"],
                                     "features": ["y"]}])");
    Chunk c = chunk_of({f64("y", {1, 2})});
    const ChunkInputs in = input::extract_inputs(*c.table, {}, specs, 0);
    const input::FloatView view(in.columns[0].values.as<InputValues::Number>().values);
    EXPECT_TRUE(view.borrows());
    // The view must point at the producer's own bytes, so the address is compared and not the
    // values.
    EXPECT_EQ(view.values().data(), reinterpret_cast<const double*>(c.stream->batches[0].children[0].buffers[1]->data()));
}

// ---- Clock columns ---------------------------------------------------------

std::string clock_refusal(const std::string& settings, Arr clock, const std::string& more_specs = "") {
    // The settings complete the first spec's object, and further specs, if given, start with their
    // own comma to continue the array.
    const std::string json = R"([{"name": "a", "model": {"type": "ew_ridge"}, "targets": ["y"], "features": ["x"],
                                  "clock": "t", )" + settings + "}" + more_specs + "]";
    std::vector<Spec> specs;
    try {
        specs = specs_of(json);
    } catch (const tamsel::Refusal& e) {
        // A spec refused before the extraction gets a wrapped text, so it cannot pass for the
        // dtype refusal a case expects.
        return "(spec refused: " + e.message() + ")";
    }
    clock.name = "t";
    Chunk c = chunk_of({f64("x", {1, 2}), f64("y", {1, 2}), clock});
    Chunk text = chunk_of({fixture::utf8("t", {"1", "2"})});  // the library's cast, for a session use
    input::TextCasts casts;
    // The cast of "t" is supplied in each case but is needed only where another spec takes the
    // clock as its session.
    casts.table = std::move(text.table);
    return refusal(c, specs, casts);
}

// Dates are stored as 32-bit counts of days from the epoch, as "tdD" requires.
Arr date(std::initializer_list<std::int32_t> days) {
    return primitive("tdD", "t", static_cast<std::int64_t>(days.size()), le<std::int32_t>(days));
}
// Two rows of 64-bit integers, which fit the timestamp and duration formats alike; the format
// alone gives them their unit and zone.
Arr stamps(const std::string& format) { return primitive(format, "t", 2, le<std::int64_t>({1, 2})); }

TEST(ClockColumns, SettingsAgainstTheClockDtype) {
    // This piece of advice is shared by the messages that ask for a duration.
    const std::string ten = R"(pl.duration(minutes=10), timedelta(minutes=10) or "10m")";
    struct Case {
        const char* what;
        std::string settings;
        Arr clock;
        std::string message;  // "" passes
        // Further specs after the first, used to give the clock column a second role.
        std::string more = "";
    };
    // The limits depend on the clock's unit. A Date moves by whole days, so a cap of 12h is
    // refused, 1d is just accepted, and an hour's halflife passes because it is not a cap. A 500us
    // backward jump is below the millisecond step, but zero is allowed. A lam of 1 and an infinite
    // halflife pass without a unit, while a lam of 0.9 does not.
    const std::vector<Case> cases = {
        {"twelve hours under a Date", R"("max_dclock": "12h", "halflife": "1d")", date({1, 2}),
         R"(spec "a": max_dclock is 12h, less than a day, the smallest step clock column "t" (date) can take: every step would be capped to it, so the clock would count rows rather than measure time)"},
        {"a day under a Date", R"("max_dclock": "1d", "halflife": "1d")", date({1, 2}), ""},
        {"an hour's halflife under a Date", R"("max_dclock": "1d", "halflife": "1h")", date({1, 2}), ""},
        {"a backward jump under a step", R"("max_dclock": "1s", "min_backwards_jump": "500us", "halflife": "1h", "on_clock_reset": "reset_state")", stamps("tsm:"),
         R"(spec "a": min_backwards_jump is 500us, less than a millisecond, the smallest step clock column "t" (datetime[ms]) can take: no step back could be as small, so every one would start the model over, which 0 says directly)"},
        {"a zero backward jump", R"("max_dclock": "1d", "min_backwards_jump": "0s", "halflife": "1h", "on_clock_reset": "reset_state")", date({1, 2}), ""},
        {"lam under a Datetime", R"("max_dclock": 60, "lam": 0.9)", stamps("tsu:UTC"),
         R"(spec "a": clock column "t" has dtype datetime[μs, UTC], a temporal clock, but lam is a rate per clock unit, which has no duration form; leave it out and give halflife as a duration, e.g. )" +
             ten +
             R"(; or cast the clock to the unit you mean, e.g. pl.col("t").dt.epoch("s").cast(pl.Float64), and use that column.)"},
        {"lam 1 under a Datetime", R"("max_dclock": "1m", "lam": 1)", stamps("tsn:"), ""},
        {"a plain halflife under a Duration", R"("halflife": 10, "max_dclock": 60)", stamps("tDn"),
         R"(spec "a": clock column "t" has dtype duration[ns], a temporal clock, but halflife is a plain number, which it cannot read: a number has no unit, and the column's own (e.g. epoch microseconds) would silently become it. Give halflife and the other clock parameters as durations, e.g. )" +
             ten +
             R"(; or cast the clock to the unit you mean, e.g. pl.col("t").dt.total_seconds().cast(pl.Float64), and use that column.)"},
        {"an infinite halflife under a Datetime", R"("max_dclock": "1m", "halflife": "inf")", stamps("tsn:"), ""},
        {"a duration under an integer clock", R"("max_dclock": "5m", "lam": 1)", i64("t", {1, 2}),
         R"(spec "a": max_dclock is a duration, but clock column "t" has dtype i64, which has no unit to measure it in. Use a temporal clock -- a Datetime, Date or Duration column, e.g. pl.from_epoch(pl.col("t"), time_unit="s") -- or give max_dclock as a number of the clock's own units.)"},
        {"a time of day", R"("max_dclock": 5, "halflife": 10)", typed("ttu", "t", 2),
         R"(spec "a": clock column "t" is a time of day, which starts again at midnight, so it cannot be a clock; combine it with its date into a Datetime, e.g. pl.col("date").dt.combine(pl.col("t")))"},
        {"the clock as another spec's feature", R"("max_dclock": "1m", "halflife": "1h")", stamps("tsn:"),
         R"(spec "b\\": column "t" has dtype datetime[ns], and b\ reads it as a feature, which must be numeric; a temporal column can only be a clock (cast it for the other role, e.g. pl.col("t").dt.epoch("s").cast(pl.Float64)))",
         R"(, {"name": "b\\", "model": {"type": "ew_ridge"}, "halflife": 50, "targets": ["y"], "features": ["x", "t"]})"},
        {"the clock as another spec's relative_to", R"("max_dclock": "1m", "halflife": "1h")", stamps("tsn:"),
         R"(spec "b": column "t" has dtype datetime[ns], and b reads it as a relative_to reference, which must be numeric; a temporal column can only be a clock (cast it for the other role, e.g. pl.col("t").dt.epoch("s").cast(pl.Float64)))",
         R"(, {"name": "b", "model": {"type": "ew_ridge"}, "halflife": 50, "targets": [{"column": "y", "relative_to": "t"}], "features": ["x"]})"},
        {"the clock as another spec's session", R"("max_dclock": "1m", "halflife": "1h")", stamps("tsn:"), "",
         R"(, {"name": "b", "model": {"type": "ew_ridge"}, "halflife": 50, "targets": ["y"], "features": ["x"], "session": "t", "session_gap": "reset"})"},
    };
    for (const Case& cs : cases) {
        Arr clock = cs.clock;
        // An empty message stands for acceptance and is turned into the text clock_refusal then
        // returns.
        EXPECT_EQ(clock_refusal(cs.settings, clock, cs.more), cs.message.empty() ? "(accepted)" : cs.message)
            << cs.what;
    }
}

TEST(ClockColumns, KalmanRatesUnderATemporalClock) {
    // Builds a one-row table with a nanosecond clock around the given q and max_dclock. The lam of
    // 1 is accepted under a temporal clock, which leaves q as the rate under test.
    auto kalman = [](const std::string& q, const std::string& dclock) {
        const auto specs = specs_of(R"([{"name": "k", "model": {"type": "kalman", "coef_halflife": "inf", "q": )" +
                                    q + R"(}, "lam": 1, "targets": ["y"], "features": ["x"], "clock": "t", "max_dclock": )" +
                                    dclock + "}]");
        Chunk c = chunk_of({f64("x", {1}), f64("y", {1}), primitive("tsn:", "t", 1, le<std::int64_t>({1}))});
        return refusal(c, specs);
    };
    // Rates that are all zero need no unit and pass. A single 0.5 is refused, and although
    // max_dclock is a plain number there as well, the message is about q.
    EXPECT_EQ(kalman("[0, 0]", R"("1h")"), "(accepted)");
    EXPECT_EQ(kalman("[0, 0.5]", "3600"),
              R"(spec "k": clock column "t" has dtype datetime[ns], a temporal clock, but q is a rate per clock unit, which has no duration form; leave it out and give coef_halflife as a duration, e.g. pl.duration(minutes=10), timedelta(minutes=10) or "10m"; or cast the clock to the unit you mean, e.g. pl.col("t").dt.epoch("s").cast(pl.Float64), and use that column.)");
}

TEST(ClockColumns, TemporalClocksAreReadAsNanoseconds) {
    const auto specs = specs_of(R"([{"name": "a", "model": {"type": "ew_ridge"}, "halflife": "1h", "targets": ["z"],
                                     "features": ["y"], "clock": "t", "max_dclock": "1d"}])");
    struct Case {
        Arr clock;
        std::vector<std::optional<std::int64_t>> want;
        // Whether the producer's buffer is used as it is, which is expected only of the nanosecond
        // timestamps.
        bool borrowed;
    };
    // 86,400 seconds of 10^9 nanoseconds each.
    const std::int64_t day = 86'400'000'000'000;
    // Day 106751 is the last whole day that fits in 64 bits of nanoseconds. Microseconds are
    // multiplied by 1,000 and milliseconds by 1,000,000, with negative values keeping their sign.
    // In the null case INT64_MAX milliseconds would overflow if they were multiplied.
    const std::vector<Case> cases = {
        {date({0, -1, 106751}), {0, -day, 106751 * day}, false},
        {primitive("tsn:", "t", 3, le<std::int64_t>({INT64_MIN, 5, INT64_MAX})), {INT64_MIN, 5, INT64_MAX}, true},
        {primitive("tsu:", "t", 3, le<std::int64_t>({-2, 0, 3})), {-2000, 0, 3000}, false},
        // A zone is carried along: the stored instant counts.
        {primitive("tsu:Asia/Tokyo", "t", 3, le<std::int64_t>({-2, 0, 3})), {-2000, 0, 3000}, false},
        {primitive("tDm", "t", 3, le<std::int64_t>({7, 0, -1})), {7'000'000, 0, -1'000'000}, false},
        // A null is not multiplied, whatever it holds.
        {primitive("tsm:", "t", 3, le<std::int64_t>({INT64_MAX, 1, 2}), bits("011"), 1), {std::nullopt, 1'000'000, 2'000'000},
         false},
    };
    for (const Case& cs : cases) {
        Chunk c = chunk_of({f64("y", {1, 2, 3}), cs.clock});
        const ChunkInputs in = input::extract_inputs(*c.table, {}, specs, 0);
        const input::ClockColumn clock = input::clock_column(in, specs[0], "t");
        ASSERT_TRUE(clock.temporal) << cs.clock.format;
        const auto& ns = clock.column->values.as<InputValues::Nanos>().values;
        EXPECT_EQ(ns.borrows(), cs.borrowed) << cs.clock.format;
        for (std::size_t i = 0; i < cs.want.size(); ++i) {
            // The value is compared only where the row is valid; what a null slot holds is left
            // open.
            EXPECT_EQ(ns.valid(static_cast<std::int64_t>(i)), cs.want[i].has_value()) << cs.clock.format;
            if (cs.want[i]) {
                EXPECT_EQ(ns.values()[i], *cs.want[i]) << cs.clock.format << " row " << i;
            }
        }
    }
    // An instant past 2262 is refused with its row counted from row_base.
    Chunk far = chunk_of({f64("y", {1, 2, 3}), date({0, 1, 106752})});
    // Day 106752 is one past the last that fits. It is row 2 of this chunk, reported as 1000 + 2.
    EXPECT_EQ(refusal(far, specs, {}, 1000),
              R"(clock column "t" has an instant at row 1002 that nanoseconds cannot hold (before 1677 or after 2262))");
    // INT64_MIN / 1000 rounds toward zero and would still fit when multiplied back; one
    // microsecond earlier it no longer does.
    Chunk early = chunk_of({f64("y", {1, 2, 3}), primitive("tsu:", "t", 3, le<std::int64_t>({0, INT64_MIN / 1000 - 1, 0}))});
    EXPECT_EQ(refusal(early, specs),
              R"(clock column "t" has an instant at row 1 that nanoseconds cannot hold (before 1677 or after 2262))");
    // What clock_values is not given to read.
    Chunk time = chunk_of({typed("ttn", "t", 1)});
    try {
        // Called directly, because the extraction refuses a time of day earlier with a message of
        // its own. This one names no spec or column.
        input::clock_values(time.table->columns()[0], 0);
        ADD_FAILURE();
    } catch (const arrow::InputError& e) {
        EXPECT_EQ(e.message(), "a time column cannot be read as a clock");
    }
}

}  // namespace
