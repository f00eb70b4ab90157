// The bank's JSON export: the document's text in both layouts, the value
// forms a state takes through it, the read-back check with its two refusals
// (whose texts show where a value was dropped), and the reading of a bank
// document from JSON with its exact messages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "bank_inputs.hpp"
#include "core/codec/codec.hpp"
#include "grelt/bank/bank.hpp"
#include "grelt/common/group_key.hpp"
#include "grelt/bank/state/json_export.hpp"
#include "grelt/bank/state/save.hpp"
#include "grelt/stream/state_codec.hpp"
#include "testing/refusal.hpp"
#include "testing/numbers.hpp"

namespace tamsel::grelt::bank {
namespace {

using bank_inputs::Inputs;
using codec::JsonWriter;
using tamsel::testing::refusal_of;

using tamsel::testing::kInf;
using tamsel::testing::kNaN;
// Fixed part of the refusal given when the text can be read but yields a different state. The
// tests append " (at " and the field's path, so this has to match the check's message to the
// character.
constexpr std::string_view kMismatch =
    "the JSON export did not read back as the state it came from; a field's human-readable encoding does not "
    "round-trip";
// End of the other refusal, given when the text cannot be read at all. It starts with a full stop
// because it follows the last excerpt line directly.
constexpr std::string_view kDroppedTail =
    ". A non-finite float needs the text \"inf\", \"-inf\" or \"nan\", which the JSON writer gives every float "
    "that is not finite and the read-back takes; the value shown is one the text does not carry back";

// Makes a double from its exact bits, for NaNs that differ only in sign or payload:
// 0xfff8000000000000 is the quiet NaN with its sign set, 0x7ff8000000000001 the quiet NaN with
// payload 1. Copying the bytes avoids reading an integer through a double pointer, which is
// undefined behaviour.
double with_bits(std::uint64_t bits) {
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}

// A ridge bank that has learned a few rows of two groups, one of which never
// saw its target: residual trackers, last rows and summaries are all held.
Bank fed_bank() {
    // Later tests index resid_var[0][0], dereference last_row and summary, and search the compact
    // text for the word given to max_error_inflation. A change of options here must keep all of
    // these in the saved state.
    Bank bank = Bank::create(Spec::list_from_json(
        R"([{"name":"r","model":{"type":"ew_ridge"},"targets":["y"],"features":["x"],"halflife":10,)"
        R"("group":"g","emit_sigma":true,"emit_metrics":true,"conformal":0.9,"emit_drift":true,)"
        R"("emit_autocorr":true,"resid_quantiles":[0.5],"max_error_inflation":"inf"}])"));
    // Group a takes rows 0, 1, 2 and 4, each with a y; group b takes rows 3 and 5, whose y is
    // null. These two rows are the `"count":0,"nulls":2` that a later test looks for.
    Inputs in(6);
    in.number("x", {1.0, 2.0, 0.5, 1.5, 3.0, -1.0})
        .number("y", {2.0, 4.5, 1.0, std::nullopt, 6.5, std::nullopt})
        .text("g", {"a", "a", "a", "b", "a", "b"});
    (void)bank.fit_chunk(in.in);
    return bank;
}

std::string text_of(const BankFile& f, JsonWriter::Style style) {
    return write_json(f, style == JsonWriter::Style::pretty);
}

// Gives the refusal's text, or kNoFailure when the check passes. The text need not come from `f`:
// tests pass altered text to provoke each refusal.
std::string check_failure(const BankFile& f, std::string_view text) {
    return refusal_of([&] { check_json_round_trip(f, text); });
}

// The whole text is pinned, so a new spec field, a changed default or another key order fails
// here. The version values are literals too and have to be edited when they are raised.
TEST(JsonExport, AFreshBankIsTheDocumentOfSevenKeys) {
    // The targets try short and long forms. {"column":"x1"} comes out as plain "x1", a name that
    // differs from its column ("two") is kept, and a name equal to its column ("x3") is dropped
    // while relative_to and relative stay.
    const Bank bank = Bank::create(Spec::list_from_json(
        R"([{"name":"h","model":{"type":"holt"},"features":[],"halflife":10,)"
        R"("targets":["y",{"column":"x1"},{"column":"x2","name":"two"},)"
        R"({"column":"x3","relative_to":"y","relative":"log_ratio","name":"x3"}]}])"));
    // Seven keys remain because lists such as high_water and key_integer are left out while empty.
    // states is not: it holds an empty list for the one spec, as no row has been fed. Floats keep
    // a fraction (halflife 10 becomes 10.0), integers such as coef_every do not.
    const std::string want =
        R"({"magic":"vantrel-bank","format_version":2,"schema_version":19,"package_version":"0.12.0","specs":[)"
        R"({"name":"h","model":{"type":"holt","level_halflife":null,"trend_halflife":null},)"
        R"("targets":["y","x1",{"column":"x2","name":"two"},{"column":"x3","relative_to":"y","relative":"log_ratio"}],)"
        R"("features":[],"add_intercept":true,"clock":null,"halflife":10.0,"lam":null,"max_dclock":null,)"
        R"("on_clock_reset":"error","min_backwards_jump":null,"session":null,"session_gap":null,"weight":null,)"
        R"("min_periods":null,"min_settled_frac":null,"max_error_inflation":null,"emit_error_inflation":false,)"
        R"("coef_every":0,"emit_sigma":false,"emit_resid_z":false,"emit_metrics":false,"conformal":null,)"
        R"("conformal_rate":null,"resid_quantiles":null,"emit_autocorr":false,"resid_autocorr_lag":null,)"
        R"("emit_drift":false,"drift_delta":null,"drift_threshold":null,"drift_action":"flag",)"
        R"("emit_averaged":false,"average_eta":null,"emit_selected":false,"label_delay":null,"group":null,)"
        R"("group_close":null}],"states":[[]],"rows_fed":0})";
    EXPECT_EQ(save_json_string(bank, false), want);
}

TEST(JsonExport, PrettyLayoutOfTheBankFileLists) {
    BankFile f;
    f.magic = "vantrel-bank";
    f.format_version = 3;
    f.schema_version = 19;
    f.package_version = "0.12.0";
    f.rows_fed = 5;
    f.high_water = {{0, common::GroupKey::null()}};
    // 1e16 comes out with a signed exponent, as 1e+16, and 2.0 keeps its .0.
    f.pca_prev = {{1, "x", Pca{{2.0}, 1e16, {}}}};
    f.key_integer = {{1, false}};
    // Two spaces a level, one element per line even inside pairs, an empty list as [] on one line,
    // and no line break after the last brace. `closed`, left empty above, has no key in either
    // layout.
    const std::string want = R"({
  "magic": "vantrel-bank",
  "format_version": 3,
  "schema_version": 19,
  "package_version": "0.12.0",
  "specs": [],
  "states": [],
  "rows_fed": 5,
  "high_water": [
    [
      0,
      null
    ]
  ],
  "pca_prev": [
    [
      1,
      "x",
      {
        "eig": [
          2.0
        ],
        "trace": 1e+16,
        "loadings": []
      }
    ]
  ],
  "key_integer": [
    [
      1,
      false
    ]
  ]
})";
    EXPECT_EQ(text_of(f, JsonWriter::Style::pretty), want);
    EXPECT_EQ(check_failure(f, want), tamsel::testing::kNoFailure);
    EXPECT_EQ(text_of(f, JsonWriter::Style::compact),
              R"({"magic":"vantrel-bank","format_version":3,"schema_version":19,"package_version":"0.12.0",)"
              R"("specs":[],"states":[],"rows_fed":5,"high_water":[[0,null]],"pca_prev":[[1,"x",)"
              R"({"eig":[2.0],"trace":1e+16,"loadings":[]}]],"key_integer":[[1,false]]})");
}

TEST(JsonExport, AFedBankExportsInBothLayoutsAndAStoppedOneStillDoes) {
    Bank bank = fed_bank();
    const std::string pretty = save_json_string(bank, true);
    const std::string compact = save_json_string(bank, false);
    EXPECT_EQ(compact.find('\n'), std::string::npos);
    EXPECT_NE(pretty.back(), '\n');
    // Both read back as the state the bank saves.
    EXPECT_EQ(encode(read_json_export(pretty)), save_bytes(bank));
    // Comparing encoded bytes covers the whole saved state at once, and works for NaNs, which are
    // unequal to themselves under ==.
    EXPECT_EQ(encode(read_json_export(compact)), save_bytes(bank));
    // The group that never saw its target keeps that column's starting bounds.
    EXPECT_NE(compact.find(R"({"count":0,"nulls":2,"mean":0.0,"m2":0.0,"min":"inf","max":"-inf"})"),
              std::string::npos);
    // A spec value keeps its word.
    EXPECT_NE(compact.find(R"("max_error_inflation":"inf",)"), std::string::npos);
    // A stopped bank must still export, and its text must equal the one taken before the stop, so
    // the reason given here does not show in the document.
    bank.stop([] { return std::string("a chunk was refused"); }, "");
    EXPECT_EQ(save_json_string(bank, false), compact);
}

// One change to the saved document of the fed bank, and what the check makes
// of its export in either layout: no failure, or the mismatch at the first
// field (of the first group's stream) that does not read back.
struct Change {
    const char* what;
    // Runs on each stream of the first spec, in a copy of the base document. An edit may count on
    // what the ASSERT lines below establish: last_row and summary are there, resid_var and columns
    // are not empty.
    std::function<void(StreamState&)> edit;
    // Path expected after "at" in the mismatch message; nullptr means the check must pass.
    const char* lost_at;
};

TEST(JsonExport, WhatAStateCarriesThroughTheText) {
    // The tagged floats, those of last_row's pred, take "inf" and "nan" in an ordinary JSON read
    // as well; plain ones rely on the export's own settings. In the optional clock_min and
    // clock_max, a NaN must stay a held value and not turn into an absent one.
    const std::vector<Change> changes = {
        {"a plain float holding the quiet NaN", [](StreamState& s) { s.resid_var[0][0] = kNaN; }, nullptr},
        // A NaN is a NaN whatever its bits: "nan" carries neither its sign nor
        // its payload, and the state-file bytes keep them.
        {"a plain float holding a NaN with its sign set",
         [](StreamState& s) { s.resid_var[0][0] = with_bits(0xfff8000000000000); }, nullptr},
        {"a plain float holding +inf", [](StreamState& s) { s.resid_var[0][0] = kInf; }, nullptr},
        {"a plain float holding -inf", [](StreamState& s) { s.clock.pending = -kInf; }, nullptr},
        {"a plain float holding -0.0", [](StreamState& s) { s.clock.pending = -0.0; }, nullptr},
        {"a tagged float holding +inf and -inf",
         [](StreamState& s) { s.last_row->pred = {kInf, -kInf}; }, nullptr},
        {"a tagged float holding the quiet NaN", [](StreamState& s) { s.last_row->pred = {kNaN}; }, nullptr},
        {"a tagged float holding a NaN with a payload",
         [](StreamState& s) { s.last_row->pred = {1.0, with_bits(0x7ff8000000000001)}; }, nullptr},
        {"an optional plain float holding NaN", [](StreamState& s) { s.summary->clock_min = kNaN; }, nullptr},
        {"an optional plain float holding -inf", [](StreamState& s) { s.summary->clock_min = -kInf; }, nullptr},
        {"an optional plain float holding a NaN with its sign set",
         [](StreamState& s) { s.summary->clock_max = with_bits(0xfff8000000000000); }, nullptr},
        {"an unseen column's bounds", [](StreamState& s) { s.summary->columns[0] = ColumnStats{}; }, nullptr},
        {"a minimum of -inf", [](StreamState& s) { s.summary->columns[0].min = -kInf; }, nullptr},
        {"a maximum of +inf", [](StreamState& s) { s.summary->columns[0].max = kInf; }, nullptr},
        {"a list element holding the quiet NaN", [](StreamState& s) { s.decay_time = {kNaN, 1.0}; }, nullptr},
    };
    const BankFile base = to_bank_file(fed_bank());
    ASSERT_EQ(base.states[0].size(), 2u);
    // Stops the test before an edit dereferences an empty optional or indexes an empty list, which
    // would be undefined behaviour and not a failed expectation.
    for (const StreamEntry& e : base.states[0]) {
        ASSERT_TRUE(e.second.last_row && e.second.summary);
        ASSERT_FALSE(e.second.resid_var.empty() || e.second.resid_var[0].empty() ||
                     e.second.summary->columns.empty());
    }
    for (const Change& c : changes) {
        BankFile f = base;
        for (StreamEntry& e : f.states[0]) c.edit(e.second);
        const std::string want = c.lost_at ? std::string(kMismatch) + " (at " + c.lost_at + ")"
                                           : std::string(tamsel::testing::kNoFailure);
        for (const auto style : {JsonWriter::Style::compact, JsonWriter::Style::pretty})
            EXPECT_EQ(check_failure(f, text_of(f, style)), want) << c.what;
    }
    // -0.0 == 0.0, so a comparison of doubles cannot tell whether the sign was kept; the text can.
    BankFile zero = base;
    zero.states[0][0].second.clock.pending = -0.0;
    EXPECT_NE(text_of(zero, JsonWriter::Style::compact).find(R"("pending":-0.0,)"), std::string::npos);
    // A float that is not finite is its word, in a plain and in an optional
    // field alike; null stays an absent value.
    BankFile words = base;
    words.states[0][0].second.clock.pending = -kInf;
    words.states[0][0].second.summary->clock_min = kNaN;
    words.states[0][0].second.summary->clock_max.reset();
    const std::string text = text_of(words, JsonWriter::Style::compact);
    EXPECT_NE(text.find(R"("pending":"-inf",)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("clock_min":"nan","clock_max":null)"), std::string::npos) << text;
}

// A text that reads back as another state is refused, naming the first
// field that parts; NaNs of other bits beside it do not part.
TEST(JsonExport, AReadBackThatPartsNamesItsField) {
    BankFile f = to_bank_file(fed_bank());
    // Written as "nan", this reads back with the sign clear, so the two states differ in bits
    // here. The unchanged text must pass all the same, and the changed one must be refused at
    // rows_fed, not at resid_var.
    f.states[0][0].second.resid_var[0][0] = with_bits(0xfff8000000000000);
    const std::string text = text_of(f, JsonWriter::Style::compact);
    const std::string rows = "\"rows_fed\":" + std::to_string(f.rows_fed);
    // Without a match, replace would get npos and throw std::out_of_range.
    ASSERT_NE(text.find(rows), std::string::npos);
    std::string other = text;
    // One more is still a valid count, so the read succeeds and the comparison has to refuse. The
    // next test instead damages the text so that the read itself fails.
    other.replace(other.find(rows), rows.size(), "\"rows_fed\":" + std::to_string(f.rows_fed + 1));
    EXPECT_EQ(check_failure(f, text), tamsel::testing::kNoFailure);
    EXPECT_EQ(check_failure(f, other), std::string(kMismatch) + " (at rows_fed)");
}

TEST(JsonExport, ADroppedValueIsShownWhereItStands) {
    BankFile f;
    f.magic = "vantrel-bank";
    f.rows_fed = 5;
    const std::string pretty = text_of(f, JsonWriter::Style::pretty);
    // Takes the text by value, so the original stays whole for the next case. `from` has to occur
    // in it, or replace throws.
    auto damaged = [&](std::string text, std::string_view from, std::string_view to) {
        return text.replace(text.find(from), from.size(), to);
    };
    // The error line last, marked, after up to three lines before it.
    EXPECT_EQ(check_failure(f, damaged(pretty, "\"rows_fed\": 5", "\"rows_fed\": 5.5")),
              "the JSON export dropped a value the state holds (invalid type: floating point `5.5`, expected u64 at "
              "line 8 column 17), at:\n"
              "      \"package_version\": \"\",\n"
              "      \"specs\": [],\n"
              "      \"states\": [],\n"
              "  >   \"rows_fed\": 5.5" +
                  std::string(kDroppedTail));
    EXPECT_EQ(check_failure(f, damaged(pretty, "\"magic\": \"vantrel-bank\"", "\"magic\": null")),
              "the JSON export dropped a value the state holds (invalid type: null, expected a string at line 2 "
              "column 15), at:\n"
              "    {\n"
              "  >   \"magic\": null," +
                  std::string(kDroppedTail));
    // One line of compact text is the whole context.
    const std::string compact = text_of(f, JsonWriter::Style::compact);
    // A negative integer is an invalid value for a u64, where 5.5 was an invalid type. Column 119
    // is the end of -5 and moves if a version number earlier in the line gains a digit.
    EXPECT_EQ(check_failure(f, damaged(compact, "\"rows_fed\":5", "\"rows_fed\":-5")),
              "the JSON export dropped a value the state holds (invalid value: integer `-5`, expected u64 at line 1 "
              "column 119), at:\n  > " +
                  damaged(compact, "\"rows_fed\":5", "\"rows_fed\":-5") + std::string(kDroppedTail));
    // Carriage returns and trailing white space leave the shown lines; the
    // indentation stays.
    EXPECT_EQ(check_failure(f, "{\r\n  \"magic\": 7 \t\r\n}"),
              "the JSON export dropped a value the state holds (invalid type: integer `7`, expected a string at line "
              "2 column 12), at:\n    {\n  >   \"magic\": 7" +
                  std::string(kDroppedTail));
}

TEST(JsonExport, TheBankDocumentReadBack) {
    struct Case {
        std::string text;
        const char* message;
    };
    // 76 characters without braces, so a case can add keys on either side. The columns follow: the
    // brace and head take 77, a comma 78, and a second "magic" ends at 85, where the duplicate is
    // refused before its value is read.
    const std::string head = R"("magic":"m","schema_version":19,"package_version":"p","specs":[],"states":[])";
    // A struct may come as an array in field order. The length in a refusal is the position, from
    // 0, of the first needed element that is absent: ["m"] says 2 because format_version, at 1,
    // has a default and schema_version, at 2, has none. Six elements are enough, and a thirteenth
    // is trailing characters. The nested case stops at column 214, its 124th bracket, which opens
    // level 128 counting the document, the specs list, the spec and its model.
    const std::vector<Case> cases = {
        {"{" + head + "}", "no failure"},
        {"[\"m\",3,19,\"p\",[],[]]", "no failure"},
        {R"({"unknown":[[{"deep":[]}]],)" + head + "}", "no failure"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {" \n\t", "EOF while parsing a value at line 2 column 1"},
        {"7", "invalid type: integer `7`, expected struct BankFile at line 1 column 1"},
        {"\"vantrel-bank\"", "invalid type: string \"vantrel-bank\", expected struct BankFile at line 1 column 14"},
        {"{}", "missing field `magic` at line 1 column 2"},
        {R"({"magic":"m","package_version":"p","specs":[],"states":[]})",
         "missing field `schema_version` at line 1 column 58"},
        {R"({"magic":"m","schema_version":19,"specs":[],"states":[]})",
         "missing field `package_version` at line 1 column 56"},
        {"{" + head + ",\"magic\":\"m\"}", "duplicate field `magic` at line 1 column 85"},
        {"[]", "invalid length 0, expected struct BankFile with 12 elements at line 1 column 2"},
        {"[\"m\"]", "invalid length 2, expected struct BankFile with 12 elements at line 1 column 5"},
        {"[\"m\",3,19,\"p\",[]]", "invalid length 5, expected struct BankFile with 12 elements at line 1 column 17"},
        {"[\"m\",3,19,\"p\",[],[],0,[],[],[],[],[],0]", "trailing characters at line 1 column 38"},
        {"{" + head + "} x", "trailing characters at line 1 column 80"},
        {"{" + head + ",\"rows_fed\":1.0}", "invalid type: floating point `1.0`, expected u64 at line 1 column 92"},
        {R"({"magic":"m","schema_version":19,"package_version":"p","specs":[],"states":[[[null,{}]]]})",
         "missing field `clock` at line 1 column 85"},
        {R"({"magic":"m","schema_version":19,"package_version":"p","specs":[],"states":[[[1,{}]]]})",
         "invalid type: integer `1`, expected a string at line 1 column 79"},
        {R"({"magic":"m","schema_version":4294967296,"package_version":"p","specs":[],"states":[]})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 40"},
        {R"({"magic":"m","schema_version":19,"package_version":"p","specs":[7],"states":[]})",
         "invalid type: integer `7`, expected struct Spec at line 1 column 65"},
        {"{" + head + ",\"key_integer\":[[0,1]]}", "invalid type: integer `1`, expected a boolean at line 1 column 97"},
        {R"({"magic":"m","schema_version":19,"package_version":"p","states":[],"specs":[{"model":{"x":)" +
             std::string(130, '[') + std::string(130, ']') + "}}]}",
         "recursion limit exceeded at line 1 column 214"},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal_of([&] { read_json_export(c.text); }), c.message) << c.text;
    // Absent lists and counts take their defaults.
    const BankFile f = read_json_export("{" + head + "}");
    // A document without the key counts as version 1, not as the version 2 that a fresh bank
    // writes.
    EXPECT_EQ(f.format_version, 1u);
    EXPECT_EQ(f.rows_fed, 0u);
    // An absent list reads as an empty one, which is what lets the writer leave empty ones out.
    EXPECT_TRUE(f.closed.empty() && f.high_water.empty() && f.pca_prev.empty() && f.key_integer.empty());
}

}  // namespace
}  // namespace tamsel::grelt::bank
