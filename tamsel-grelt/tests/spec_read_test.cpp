// Reading specs from JSON text: every message shape with its path, the
// syntax messages, the defaults of absent fields, and the refusal of text
// after the document.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/base/error.hpp"
#include "grelt/spec/spec.hpp"
#include "grelt/spec/path.hpp"
#include "testing/kind_words.hpp"

namespace tamsel::grelt {
namespace {

// The message a reader refuses the text with, or "(read)".
template <class Read>
std::string error_of(Read read, const std::string& text) {
    // Only a Refusal is turned into text. Another exception type passes through and fails the test
    // that called this.
    try {
        read(text);
    } catch (const Refusal& e) {
        return e.message();
    }
    // Real messages here begin with "invalid spec", so this word cannot match one. A text that is
    // read although a refusal was expected shows up as a plain mismatch.
    return "(read)";
}

// Paths from this reader start at the spec's own field, as in features[1]. Paths from the list
// reader below start with the spec's position, as in [0].targets[1].
std::string read_error(const std::string& text) { return error_of(Spec::from_json, text); }
std::string list_error(const std::string& text) { return error_of(Spec::list_from_json, text); }

// A minimal valid spec with one extra member appended.
std::string with(const std::string& extra) {
    // The extra text is a raw JSON member without its leading comma, and an empty one leaves the
    // base spec. The base already holds name, model, targets and features, so a case that tests
    // one of those writes out its own spec, as repeating the key would be refused as a duplicate.
    // The closing brace is added here, which lets a case append text after a complete spec.
    return R"({"name":"s","model":{"type":"huber"},"targets":["y"],"features":["x"])" +
           (extra.empty() ? std::string() : "," + extra) + "}";
}

// The order matters as well as the names. It is the order in which the unknown-field message lists
// them, and the array form of a spec fills its 37 elements in the same order. A field added to
// Spec needs its place here and in the length messages below.
const std::string kFieldList =
    "one of `name`, `model`, `targets`, `features`, `add_intercept`, `clock`, `halflife`, "
    "`lam`, `max_dclock`, `on_clock_reset`, `min_backwards_jump`, `session`, `session_gap`, "
    "`weight`, `min_periods`, `min_settled_frac`, `max_error_inflation`, "
    "`emit_error_inflation`, `coef_every`, `emit_sigma`, `emit_resid_z`, `emit_metrics`, "
    "`conformal`, `conformal_rate`, `resid_quantiles`, `emit_autocorr`, `resid_autocorr_lag`, "
    "`emit_drift`, `drift_delta`, `drift_threshold`, `drift_action`, `emit_averaged`, "
    "`average_eta`, `emit_selected`, `label_delay`, `group`, `group_close`";

// The kind words come from the shared test helper, so this list follows the helper, while the
// field list above is spelled out by hand.
const std::string kKindList = testing::every_kind_word();

// Wording for a single span. It also applies to an entry inside a halflife list, because such
// lists do not nest: [[1]] is refused at halflife[0] with this text, not with the one for lists
// below.
const std::string kSpanExpect =
    "a number of clock units (\"inf\" allowed) or a duration such as \"10m\"";
const std::string kClockSpanExpect =
    "a number of clock units, a duration such as \"10m\", or a list of them (\"inf\" allowed)";
// Wording for a target entry that is neither text nor an object. Once an object is entered, its
// members are refused with their own messages and a longer path.
const std::string kTargetExpect =
    "a column name, or a table with `column` and optionally `relative_to`, `relative` and "
    "`name`";

// The whole message is compared, prefix and path included, so a change of wording in the reader
// shows up here.
struct Case {
    std::string text;
    std::string message;
};

// The path in a message is where the reader stood when it gave up. In {"name" "s"} the key has
// been read, so the missing colon is reported at name. In {"name":"s",} it fails while looking for
// the next key, so the place is "?". An unknown field is reported under its own name, but a
// missing or duplicate field is reported at the object that should hold it, which for the root
// means no path at all.
TEST(SpecRead, OneSpecMessages) {
    // A value is judged when it is read, before the object is checked for missing fields, so an
    // unknown model type is refused even when the text has no name. Missing fields are named one
    // at a time, name, then model, then features. Missing targets are not an error, since they
    // read as an empty list. Target entries are checked for empty or unmatched settings only after
    // the whole list is read, so in [{"column":""},5] the 5 is reported although it comes later.
    const Case cases[] = {
        // Syntax, at the root and inside values.
        {"", "invalid spec: EOF while parsing a value"},
        {"   \n", "invalid spec: EOF while parsing a value"},
        {"x", "invalid spec: expected value"},
        {"{", "invalid spec: ?: EOF while parsing an object"},
        {R"({"name")", "invalid spec: name: EOF while parsing an object"},
        {R"({"name" "s"})", "invalid spec: name: expected `:`"},
        {R"({"name":"s",})", "invalid spec: ?: trailing comma"},
        {R"({"name":"s" "model":1})", "invalid spec: ?: expected `,` or `}`"},
        {R"({name:"s"})", "invalid spec: ?: key must be a string"},
        {R"({"name":"s)", "invalid spec: name: EOF while parsing a string"},
        {R"({"name":"a\qb"})", "invalid spec: name: invalid escape"},
        {R"({"name":"a\u12"})", "invalid spec: name: invalid escape"},
        {R"({"name":"\ud800\u0041"})", "invalid spec: name: lone leading surrogate in hex escape"},
        {R"({"name":"\ud800"})", "invalid spec: name: unexpected end of hex escape"},
        {"{\"name\":\"a\tb\"}",
         "invalid spec: name: control character (\\u0000-\\u001F) found while parsing a string"},
        {R"({"add_intercept":tru})", "invalid spec: add_intercept: expected ident"},
        {R"({"lam":01})", "invalid spec: lam: invalid number"},
        {R"({"lam":1e999})", "invalid spec: lam: number out of range"},
        {R"({"features":["a" "b"]})", "invalid spec: features: expected `,` or `]`"},
        {R"({"features":["a",]})", "invalid spec: features: trailing comma"},
        {R"({"features":["a")", "invalid spec: features: EOF while parsing a list"},
        {R"({"features":["a",)", "invalid spec: features: EOF while parsing a value"},
        // The spec's own object.
        {R"("abc")", "invalid spec: invalid type: string \"abc\", expected struct Spec"},
        {"5", "invalid spec: invalid type: integer `5`, expected struct Spec"},
        {"null", "invalid spec: invalid type: null, expected struct Spec"},
        {"{}", "invalid spec: missing field `name`"},
        {R"({"name":"s"})", "invalid spec: missing field `model`"},
        {R"({"name":"s","model":{"type":"huber"}})", "invalid spec: missing field `features`"},
        {R"({"Name":"s"})", "invalid spec: Name: unknown field `Name`, expected " + kFieldList},
        {R"({"a at line 3":1})",
         "invalid spec: a at line 3: unknown field `a at line 3`, expected " + kFieldList},
        {with(R"("lam":0.5,"lam":0.5)"), "invalid spec: duplicate field `lam`"},
        // Array form.
        {R"(["a"])", "invalid spec: invalid length 1, expected struct Spec with 37 elements"},
        {"[]", "invalid spec: invalid length 0, expected struct Spec with 37 elements"},
        {R"(["a",{"type":"huber"},["y"]])",
         "invalid spec: invalid length 3, expected struct Spec with 37 elements"},
        {R"(["a",{"type":"huber"},["y"],[],true,null,null,null,null,"error",null,null,null,)"
         R"(null,null,null,null,false,0,false,false,false,null,null,null,false,null,false,)"
         R"(null,null,null,false,null,false,null,null,null,1])",
         "invalid spec: trailing characters"},
        {R"(["a",{"type":"huber"},["y"],[],true,null,null,null,null,"error",null,null,null,)"
         R"(null,null,null,null,false,0,false,false,false,null,null,null,false,null,false,)"
         R"(null,null,null,false,null,false,null,null,null,])",
         "invalid spec: trailing comma"},
        {R"(["a",{"type":"huber"},["y"],[1]])",
         "invalid spec: [3][0]: invalid type: integer `1`, expected a string"},
        {R"(["a",{"type":"huber"},["y"],["x"],null])",
         "invalid spec: [4]: invalid type: null, expected a boolean"},
        // Value forms of the spec's own fields.
        {with(R"("lam":"0.5")"),
         "invalid spec: lam: invalid type: string \"0.5\", expected f64"},
        {with(R"("lam":"inf")"),
         "invalid spec: lam: invalid type: string \"inf\", expected f64"},
        {with(R"("halflife":true)"),
         "invalid spec: halflife: invalid type: boolean `true`, expected " + kClockSpanExpect},
        {with(R"("halflife":{})"),
         "invalid spec: halflife: invalid type: map, expected " + kClockSpanExpect},
        {with(R"("halflife":[[1]])"),
         "invalid spec: halflife[0]: invalid type: sequence, expected " + kSpanExpect},
        {with(R"("halflife":[10,"10x"])"),
         "invalid spec: halflife[1]: \"10x\" is not a duration: unknown unit \"x\"; use ns, "
         "us, ms, s, m, h, d or w"},
        {with(R"("max_dclock":"10")"),
         "invalid spec: max_dclock: \"10\" is not a duration: 10 has no unit; write one, as in "
         "\"10s\" or \"10m\""},
        {with(R"("label_delay":"1.5h")"),
         "invalid spec: label_delay: \"1.5h\" is not a duration: use whole numbers of a smaller "
         "unit, as in \"1h30m\" for an hour and a half"},
        {with(R"("session_gap":"Reset")"),
         "invalid spec: session_gap: \"Reset\" is not a duration: expected a whole number at "
         "\"Reset\"; write a number and a unit, as in \"10m\", or the word \"reset\""},
        {with(R"("session_gap":false)"),
         "invalid spec: session_gap: invalid type: boolean `false`, expected a gap in clock "
         "units (\"inf\" for never), a duration such as \"10m\", or the word \"reset\""},
        {with(R"("resid_quantiles":[0.1,"x"])"),
         "invalid spec: resid_quantiles[1]: invalid type: string \"x\", expected f64"},
        {with(R"("min_periods":[1,"x"])"),
         "invalid spec: min_periods[1]: invalid value: string \"x\", expected a number or "
         "\"inf\"/\"-inf\""},
        {with(R"("min_periods":"x")"),
         "invalid spec: min_periods: invalid value: string \"x\", expected a number or a list "
         "of numbers (\"inf\" allowed)"},
        {with(R"("min_settled_frac":"+nan")"),
         "invalid spec: min_settled_frac: invalid value: string \"+nan\", expected a number or "
         "\"inf\"/\"-inf\""},
        {R"({"name":"s","model":{"type":"huber"},"features":null})",
         "invalid spec: features: invalid type: null, expected a sequence"},
        {R"({"name":"s","model":{"type":"huber"},"features":["a",1]})",
         "invalid spec: features[1]: invalid type: integer `1`, expected a string"},
        {with(R"("add_intercept":null)"),
         "invalid spec: add_intercept: invalid type: null, expected a boolean"},
        {with(R"("coef_every":-1)"),
         "invalid spec: coef_every: invalid value: integer `-1`, expected u32"},
        {with(R"("coef_every":4294967296)"),
         "invalid spec: coef_every: invalid value: integer `4294967296`, expected u32"},
        {with(R"("coef_every":2.5)"),
         "invalid spec: coef_every: invalid type: floating point `2.5`, expected u32"},
        {with(R"("resid_autocorr_lag":-3)"),
         "invalid spec: resid_autocorr_lag: invalid value: integer `-3`, expected usize"},
        {with(R"("on_clock_reset":"Error")"),
         "invalid spec: on_clock_reset: unknown variant `Error`, expected `error` or "
         "`reset_state`"},
        {with(R"("on_clock_reset":null)"), "invalid spec: on_clock_reset: expected value"},
        {with(R"("on_clock_reset":5)"), "invalid spec: on_clock_reset: expected value"},
        {with(R"("on_clock_reset":{})"), "invalid spec: on_clock_reset: expected value"},
        {with(R"("on_clock_reset":{"error":1})"),
         "invalid spec: on_clock_reset.error: invalid type: integer `1`, expected unit"},
        {with(R"("on_clock_reset":{"error":null,"x":null})"),
         "invalid spec: on_clock_reset: expected value"},
        // Targets.
        {R"({"name":"s","model":{"type":"huber"},"targets":null,"features":["x"]})",
         "invalid spec: targets: invalid type: null, expected a sequence"},
        {R"({"name":"s","model":{"type":"huber"},"targets":["y",5],"features":["x"]})",
         "invalid spec: targets[1]: invalid type: integer `5`, expected " + kTargetExpect},
        {R"({"name":"s","model":{"type":"huber"},"targets":[["y"]],"features":["x"]})",
         "invalid spec: targets[0]: invalid type: sequence, expected " + kTargetExpect},
        {R"({"name":"s","model":{"type":"huber"},"targets":[{"column":"y","weight":1}]})",
         "invalid spec: targets[0].weight: unknown field `weight`, expected one of `column`, "
         "`relative_to`, `relative`, `name`"},
        {R"({"name":"s","model":{"type":"huber"},"targets":[{"column":"y","column":"y"}]})",
         "invalid spec: targets[0]: duplicate field `column`"},
        {R"({"name":"s","model":{"type":"huber"},"targets":[{"name":"y"}]})",
         "invalid spec: targets[0]: missing field `column`"},
        {R"({"name":"s","model":{"type":"huber"},"targets":[{"column":1}]})",
         "invalid spec: targets[0].column: invalid type: integer `1`, expected a string"},
        {R"({"name":"s","model":{"type":"huber"},"targets":["a",{"column":"y","relative":"rat"}]})",
         "invalid spec: targets[1].relative: unknown variant `rat`, expected one of "
         "`difference`, `ratio`, `log_ratio`"},
        {R"({"name":"s","model":{"type":"huber"},"targets":[{"column":"y","relative":3}]})",
         "invalid spec: targets[0].relative: expected value"},
        {R"({"name":"s","model":{"type":"huber"},"targets":[{"column":"y","relative":{"ratio":2}}]})",
         "invalid spec: targets[0].relative.ratio: invalid type: integer `2`, expected unit"},
        {R"({"name":"s","model":{"type":"huber"},"targets":[{"column":"y","relative":"ratio"}]})",
         "invalid spec: targets: target \"y\": relative needs relative_to, the column of the "
         "same row the target is taken against"},
        {R"({"name":"s","model":{"type":"huber"},"targets":[{"column":"","name":""}]})",
         "invalid spec: targets: target \"\": column must not be empty"},
        {R"({"name":"s","model":{"type":"huber"},"targets":[{"column":"y","relative":"ratio","relative_to":""}]})",
         "invalid spec: targets: target \"y\": relative_to must not be empty"},
        {R"({"name":"s","model":{"type":"huber"},"targets":[{"column":"y\n","name":""}]})",
         "invalid spec: targets: target \"y\\n\": name must not be empty"},
        // Two bad entries: the first in list order, after the whole list.
        {R"({"name":"s","model":{"type":"huber"},"targets":[{"column":""},{"column":"y","relative":"ratio"}]})",
         "invalid spec: targets: target \"\": column must not be empty"},
        {R"({"name":"s","model":{"type":"huber"},"targets":[{"column":""},5]})",
         "invalid spec: targets[1]: invalid type: integer `5`, expected " + kTargetExpect},
        // The model field, through the kind reader.
        {R"({"name":"s","model":1})",
         "invalid spec: model: invalid type: integer `1`, expected internally tagged enum "
         "ModelKind"},
        {R"({"model":{"type":"ew_ridg"}})",
         "invalid spec: model.type: unknown variant `ew_ridg`, expected " + kKindList},
        // Syntax inside `model`: at an unreadable key of the object it is in, or
        // at the key whose colon is missing, as in the spec's own object.
        {R"({"name":"s","model":{"type":"huber",}})", "invalid spec: model.?: trailing comma"},
        {R"({"name":"s","model":{"type":"huber","ridge":{5:1}}})",
         "invalid spec: model.ridge.?: key must be a string"},
        {R"({"name":"s","model":{"type" "huber"}})", "invalid spec: model.type: expected `:`"},
        {R"({"name":"s","model":{"type":"huber","ridge":{"a" 1}}})",
         "invalid spec: model.ridge.a: expected `:`"},
        // Text after the spec is refused, not dropped.
        {with("") + " {}", "invalid spec: trailing characters"},
        {with("") + "x", "invalid spec: trailing characters"},
        {with("") + "]", "invalid spec: trailing characters"},
    };
    // In the array form, elements are matched to fields by position. Thirty-seven elements fill
    // the spec, so the extra 1 is the 38th and counts as trailing characters, while a lone comma
    // in that place is a trailing comma. Paths into this form are zero-based positions: [4] is
    // add_intercept and [3][0] is the first feature.
    for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

// Faults in the list's own punctuation carry no index. Once the reader is inside an element, the
// path starts with that element's zero-based position, so a bad halflife in the fifth spec is
// reported at [4].halflife.
TEST(SpecRead, ListMessages) {
    const std::string ok = R"({"name":"s","model":{"type":"huber"},"targets":["y"],"features":["x"]})";
    // Where the text stops decides the message: after a complete spec the list is unfinished, but
    // after a comma a value is missing. An element may also be in array form, which gives two
    // indices in a row, as in [0][4].
    const Case cases[] = {
        {"", "invalid spec: EOF while parsing a value"},
        {" ", "invalid spec: EOF while parsing a value"},
        {"{}", "invalid spec: invalid type: map, expected a sequence"},
        {"null", "invalid spec: invalid type: null, expected a sequence"},
        {"5", "invalid spec: invalid type: integer `5`, expected a sequence"},
        {R"("x")", "invalid spec: invalid type: string \"x\", expected a sequence"},
        {"[5]", "invalid spec: [0]: invalid type: integer `5`, expected struct Spec"},
        {"[" + ok + ",]", "invalid spec: trailing comma"},
        {"[" + ok + " " + ok + "]", "invalid spec: expected `,` or `]`"},
        {"[" + ok, "invalid spec: EOF while parsing a list"},
        {"[" + ok + ",", "invalid spec: EOF while parsing a value"},
        {"[" + ok + "]x", "invalid spec: trailing characters"},
        {"[" + ok + "][]", "invalid spec: trailing characters"},
        {R"([{"name":"s"}])", "invalid spec: [0]: missing field `model`"},
        {"[" + ok + R"(,{"name":"s",model:1}])", "invalid spec: [1].?: key must be a string"},
        {"[" + ok + R"(,{"foo":1}])",
         "invalid spec: [1].foo: unknown field `foo`, expected " + kFieldList},
        {"[" + ok + R"(,{"name":"t","model":{"type":"ew_ridg"}}])",
         "invalid spec: [1].model.type: unknown variant `ew_ridg`, expected " + kKindList},
        {"[" + ok + R"(,{"name":"t","model":{"type":"huber","ridge":[{"a":1,}]}}])",
         "invalid spec: [1].model.ridge[0].?: trailing comma"},
        {"[" + ok + "," + ok + "," + ok + "," + ok + R"(,{"halflife":"1x"}])",
         "invalid spec: [4].halflife: \"1x\" is not a duration: unknown unit \"x\"; use ns, us, "
         "ms, s, m, h, d or w"},
        {R"([{"name":"s","model":{"type":"huber"},"targets":["y",{"column":"y","relative":"bad"}]}])",
         "invalid spec: [0].targets[1].relative: unknown variant `bad`, expected one of "
         "`difference`, `ratio`, `log_ratio`"},
        {R"([["a",{"type":"huber"},["y"],["x"],1]])",
         "invalid spec: [0][4]: invalid type: integer `1`, expected a boolean"},
    };
    for (const Case& c : cases) EXPECT_EQ(list_error(c.text), c.message) << c.text;
    // An empty list is a valid bank text with no specs. The same two characters given to
    // Spec::from_json are refused, because there they are a spec in array form with no elements.
    EXPECT_TRUE(Spec::list_from_json("[]").empty());
    // Whitespace before and after the list is not trailing text.
    EXPECT_EQ(Spec::list_from_json(" [" + ok + "," + ok + "] \n").size(), 2u);
}

TEST(SpecRead, PathRendering) {
    using K = codec::JsonPath::Segment::Kind;
    // An index segment uses only the number and leaves the key empty. A key segment does the
    // reverse, and an unreadable one uses neither.
    auto idx = [](std::uint64_t i) { return codec::JsonPath::Segment{K::index, i, {}}; };
    auto key = [](const char* k) { return codec::JsonPath::Segment{K::key, 0, k}; };
    const codec::JsonPath::Segment unread{K::unreadable, 0, {}};
    // A key takes a dot before it unless it comes first, and an index never does, so [2] followed
    // by model gives "[2].model". An empty path renders as ".".
    const std::pair<std::vector<codec::JsonPath::Segment>, std::string> cases[] = {
        {{}, "."},
        {{idx(2)}, "[2]"},
        {{idx(2), key("model")}, "[2].model"},
        {{idx(0), key("targets"), idx(1), key("relative")}, "[0].targets[1].relative"},
        {{idx(0), unread}, "[0].?"},
        {{unread}, "?"},
        {{key("model"), key("lags"), idx(3)}, "model.lags[3]"},
        {{idx(0), idx(5)}, "[0][5]"},
    };
    for (const auto& [segments, text] : cases) {
        codec::JsonPath p;
        // The recorded segments are set directly, so rendering is tested apart from the way a path
        // is collected.
        p.recorded = segments;
        EXPECT_EQ(p.render(), text);
        // The "." of an empty path is dropped from the message. Otherwise a fault at the root
        // would read "invalid spec: .: m".
        EXPECT_EQ(format_spec_error(p, "m"), text == "." ? "invalid spec: m" : "invalid spec: " + text + ": m");
    }
    // Only the first recording counts.
    codec::JsonPath p;
    // The stack is the current position and recorded is the place kept for the message. Recording
    // at a copies the stack, and recording again at b must leave that copy alone, so the path
    // still renders as a.
    p.stack = {key("a")};
    p.record();
    p.stack = {key("b")};
    p.record();
    EXPECT_EQ(p.render(), "a");
}

// At most 127 nested arrays and objects, the spec's own object (and the list
// around it) included; the failure names the innermost list it could not open.
TEST(SpecRead, DepthBudget) {
    // A spec whose `ridge` option nests `arrays` lists.
    auto nested = [](std::size_t arrays) {
        // The lists sit inside one another and the innermost is empty, so the count passed in is
        // exactly the number of levels added below `model`.
        return R"({"name":"s","features":["x"],"model":{"type":"huber","ridge":)" +
               std::string(arrays, '[') + std::string(arrays, ']') + "}}";
    };
    // Builds the path text down through n nested lists, each of them the first element of the one
    // around it.
    auto indices = [](std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += "[0]";
        return out;
    };
    // The spec, `model` and 125 lists: 127 levels are read, and the option's
    // form refuses the value.
    EXPECT_EQ(read_error(nested(125)),
              "invalid spec: model: invalid type: sequence, expected f64");
    // The spec, `model` and 126 lists make 128 levels, one too many. The path has 125 indices and
    // not 126, because the outermost list is the value of ridge itself and only the lists inside
    // it add a "[0]". The case above is refused at `model` instead: the text was read in full, and
    // only then was the option found to have the wrong type.
    EXPECT_EQ(read_error(nested(126)),
              "invalid spec: model.ridge" + indices(125) + ": recursion limit exceeded");
    // In a list the outer list is the first level.
    EXPECT_EQ(list_error("[" + nested(124) + "]"),
              "invalid spec: [0].model: invalid type: sequence, expected f64");
    // The list around the spec uses up one level, so the limit comes one ridge list earlier: list,
    // spec, `model` and 125 lists are 128. The path is one index shorter for the same reason.
    EXPECT_EQ(list_error("[" + nested(125) + "]"),
              "invalid spec: [0].model.ridge" + indices(124) + ": recursion limit exceeded");
}

TEST(SpecRead, AbsentFieldsTakeTheirDefaults) {
    // Targets are left out as well, which leaves the three fields a spec cannot do without.
    const Spec s = Spec::from_json(R"({"name":"s","model":{"type":"huber"},"features":["x"]})");
    EXPECT_EQ(s.name, "s");
    EXPECT_TRUE(s.targets.empty());
    // The flag whose default is true, unlike the emit flags below. Leaving it out is not the same
    // as false.
    EXPECT_TRUE(s.add_intercept);
    EXPECT_EQ(s.on_clock_reset, OnClockReset::error);
    EXPECT_EQ(s.coef_every, 0u);
    EXPECT_FALSE(s.emit_error_inflation || s.emit_sigma || s.emit_resid_z || s.emit_metrics ||
                 s.emit_autocorr || s.emit_drift || s.emit_averaged || s.emit_selected);
    // An absent optional field stays empty and is not filled with a value, so later code can tell
    // "not given" from any number.
    EXPECT_FALSE(s.drift_action || s.clock || s.halflife || s.lam || s.min_periods ||
                 s.session_gap || s.label_delay || s.group || s.group_close);
    // Null in an optional field is the same as leaving it out.
    const Spec n = Spec::from_json(
        R"({"name":"s","model":{"type":"huber"},"features":["x"],"clock":null,"lam":null})");
    // This goes for optional fields only. A null for add_intercept, features or targets is
    // refused, as the message cases show.
    EXPECT_EQ(n, s);
    // The array form with four elements reads; later fields take their defaults.
    const Spec a = Spec::from_json(R"(["s",{"type":"huber"},[],["x"]])");
    // Four elements are the fewest the array form takes, because features is the fourth field and
    // has no default. Targets come before it and so must be written, here as an empty list.
    EXPECT_EQ(a, s);
}

TEST(SpecRead, ValueForms) {
    // Number fields that allow infinity also take it as text, in several spellings and letter
    // cases. Not every number field does: lam refuses "inf" in the message cases.
    const Spec s = Spec::from_json(with(
        R"("halflife":[60," 1h ","inf"],"min_settled_frac":"Infinity","max_error_inflation":)"
        R"("-INF","average_eta":"NaN","session_gap":"reset","on_clock_reset":{"reset_state":null},)"
        R"("min_periods":[2],"max_dclock":"10m","label_delay":1e300)"));
    // std::get throws if the half-life was kept as a single span, so this line also checks that a
    // JSON list stays a list.
    const auto& spans = std::get<std::vector<Span>>(s.halflife->value);
    ASSERT_EQ(spans.size(), 3u);
    EXPECT_EQ(spans[0], Span::number(60));
    EXPECT_EQ(spans[1], Span::parse_text("1h"));
    // The spaces around " 1h " are dropped from the stored text as well as from the parsed value.
    EXPECT_EQ(std::get<Span::Duration>(spans[1].value).text, "1h");
    // The word "inf" becomes a plain number and not a duration, although it was written as text.
    EXPECT_EQ(spans[2], Span::number(std::numeric_limits<double>::infinity()));
    EXPECT_EQ(*s.min_settled_frac, std::numeric_limits<double>::infinity());
    EXPECT_EQ(*s.max_error_inflation, -std::numeric_limits<double>::infinity());
    // NaN does not compare equal to itself, so an equality check could not pass here.
    EXPECT_TRUE(std::isnan(*s.average_eta));
    EXPECT_TRUE(s.session_gap->is_reset());
    // A choice may be written as an object whose single key is the word and whose value is null.
    // It reads the same as the bare word.
    EXPECT_EQ(s.on_clock_reset, OnClockReset::reset_state);
    // A list of one entry is still a list and does not turn into a single number.
    EXPECT_TRUE(s.min_periods->is_list());
    // A duration converts to seconds: 10 minutes x 60 = 600. A plain number, as in label_delay
    // below, comes back unchanged.
    EXPECT_EQ(s.max_dclock->as_f64(), 600.0);
    EXPECT_EQ(s.label_delay->as_f64(), 1e300);

    // A session gap that is no "reset" reads as a span would.
    const std::pair<const char*, Span> gaps[] = {
        {"30", Span::number(30)},
        {R"("-Infinity")", Span::number(-std::numeric_limits<double>::infinity())},
        {R"("10m")", Span::parse_text("10m")},
    };
    for (const auto& [text, span] : gaps) {
        // Each text is raw JSON, so the quotes in the table decide whether the gap is read as a
        // number or as text.
        const Spec g = Spec::from_json(with(std::string(R"("session_gap":)") + text));
        ASSERT_TRUE(g.session_gap) << text;
        // Wrapping the expected span in an optional also checks that the gap is present, without
        // dereferencing it.
        EXPECT_EQ(g.session_gap->gap, std::optional<Span>(span)) << text;
    }

    const Spec t = Spec::from_json(
        R"({"name":"s","model":{"type":"huber"},"features":["x"],"targets":["y",)"
        R"({"column":"y","relative_to":"x","relative":"log_ratio"},)"
        R"({"column":"z","relative_to":"x","relative":{"ratio":null},"name":"zr"},)"
        R"({"column":"w","name":null}]})");
    // Guards the indexing below, which would run past the end if an entry had been dropped.
    ASSERT_EQ(t.targets.size(), 4u);
    // A bare column name reads as a target with nothing else set.
    EXPECT_EQ(t.targets.entries[0], TargetSpec::bare("y"));
    EXPECT_EQ(t.targets.entries[1].relative, Relative::log_ratio);
    // A target without a name takes its column's name, even when it is relative to another column.
    // A null name counts as left out, so the last entry is called w.
    EXPECT_EQ(t.targets.entries[1].name, "y");
    EXPECT_EQ(t.targets.entries[2].relative, Relative::ratio);
    // The names run parallel to the entries, one for each. The two targets on y give the same name
    // twice and the reader lets that pass.
    EXPECT_EQ(t.targets.names, (std::vector<std::string>{"y", "y", "zr", "w"}));
}

// group_close and drift_action read as texts do: a value of another type is
// refused as for any optional text (clock), null reads as absent, and any
// text reads, for the spec's check to judge.
TEST(SpecRead, ChoiceSettingsReadAsTexts) {
    // The expected text is spelled out once here, because the loop below only compares these
    // settings with clock and would not notice if the wording changed for all three.
    EXPECT_EQ(read_error(with(R"("group_close":5)")),
              "invalid spec: group_close: invalid type: integer `5`, expected a string");
    for (const std::string key : {"group_close", "drift_action"})
        for (const std::string value : {"5", "true", "-1.5", "[\"session\"]", "{\"flag\":null}"}) {
            const std::string member = "\"" + key + "\":" + value;
            // The wanted message is the refusal clock gives for the same value, with the field
            // name exchanged.
            std::string want = read_error(with("\"clock\":" + value));
            // Makes the replacement below valid. "invalid spec: " is 14 characters long, so the
            // five letters of clock must start at position 14. If the message had another shape,
            // the replacement would overwrite the wrong text.
            ASSERT_EQ(want.rfind("invalid spec: clock: ", 0), 0u) << want;
            want.replace(std::string("invalid spec: ").size(), 5, key);
            EXPECT_EQ(read_error(with(member)), want) << member;
        }
    const Spec none = Spec::from_json(with(R"("group_close":null,"drift_action":null)"));
    EXPECT_FALSE(none.group_close || none.drift_action);
    // In a raw string the escape reaches the JSON reader as written, and the reader turns it into
    // a NUL character.
    const Spec odd = Spec::from_json(with(R"("group_close":"\u0000x","drift_action":"")"));
    // The length is given because a view made from the bare literal would end at its first
    // character, the NUL, and be empty.
    EXPECT_EQ(odd.group_close->word(), std::string_view("\0x", 2));
    // An empty text is a value and not an absent field, so the setting is present with an empty
    // word.
    EXPECT_EQ(odd.drift_action->word(), "");
}

// A key or name shown as given keeps a NUL, and what follows it, whether the
// refusal came from the JSON reader or from a reader of decoded values.
TEST(SpecRead, MessagesKeepANul) {
    using namespace std::string_literals;
    // The s suffix keeps the full length of a literal. Without it the message would be built from
    // a C string and end at the first NUL, so "a\0b" would shrink to "a" and lose the rest of the
    // sentence. When adding a case, note that a digit from 0 to 7 right after \0 would be taken as
    // part of the escape.
    const Case cases[] = {
        {R"({"name":"s","features":[],"model":{"type":"holt","a\u0000b":1}})",
         "invalid spec: model: unknown field `a\0b`, expected `level_halflife` or `trend_halflife`"s},
        {R"({"name":"s","model":{"type":"holt"},"features":[],"targets":[{"column":"y","w\u0000":1}]})",
         "invalid spec: targets[0].w\0: unknown field `w\0`, expected one of `column`, `relative_to`, "
         "`relative`, `name`"s},
        {R"({"name":"s","model":{"type":"ew_ridge","window_budget":{"th\u0000in":1}}})",
         "invalid spec: model: unknown variant `th\0in`, expected `thin` or `refuse`"s},
        {with(R"("x\u0000":1)"), "invalid spec: x\0: unknown field `x\0`, expected "s + kFieldList},
    };
    // Both sides are std::string, so the comparison runs over the full length and covers what
    // follows the NUL.
    for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

}  // namespace
}  // namespace tamsel::grelt
