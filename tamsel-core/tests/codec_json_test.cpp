// The generic codec in JSON: compact and pretty output of records, enums and
// floats, and the reading rules with their exact messages and positions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/codec/ring.hpp"
#include "codec_fixture.hpp"
#include "core/pca.hpp"
#include "testing/refusal.hpp"

using namespace tamsel::codec;
using namespace codec_fixture;
using tamsel::testing::refusal_of;

namespace {

// Gives the message of the refusal that reading raises, or "no failure" if the text reads. The
// cast checks the dynamic type: a refusal that is not a JsonError gets the "positionless: "
// prefix, so it cannot match an expected message and the test shows that the position was lost.
template <class T, Flavour F = Flavour::plain>
std::string read_failure(std::string_view text) {
    return refusal_of<tamsel::Refusal>([&] { from_json<T, F>(text); }, [](const tamsel::Refusal& e) {
        return dynamic_cast<const JsonError*>(&e) ? e.message() : "positionless: " + e.message();
    });
}

// One input with the exact message it must fail with; the message "no failure" marks an input that
// must read.
struct Case {
    const char* input;
    const char* message;
};

// The input is streamed into the assertion, since all cases of a table share one source line and
// could not be told apart otherwise.
template <class T, Flavour F = Flavour::plain>
void expect_messages(std::initializer_list<Case> cases) {
    for (const Case& c : cases) EXPECT_EQ((read_failure<T, F>(c.input)), c.message) << c.input;
}

TEST(JsonCodec, PcaCompactAndPretty) {
    const tamsel::Pca pca{{2.0, 0.5}, 2.5, {}};
    EXPECT_EQ(to_json(pca), R"({"eig":[2.0,0.5],"trace":2.5,"loadings":[]})");
    // Pretty style indents by two spaces and puts each element on its own line, but an empty list
    // stays `[]`.
    EXPECT_EQ(to_json(pca, JsonWriter::Style::pretty),
              "{\n  \"eig\": [\n    2.0,\n    0.5\n  ],\n  \"trace\": 2.5,\n  \"loadings\": []\n}");
    const auto back = from_json<tamsel::Pca>(to_json(pca, JsonWriter::Style::pretty));
    EXPECT_EQ(back.eig, pca.eig);
    EXPECT_EQ(back.trace, 2.5);
    // A plain float that is not finite is written as null, which no reader takes back.
    const tamsel::Pca bad{{INFINITY}, NAN, {}};
    EXPECT_EQ(to_json(bad), R"({"eig":[null],"trace":null,"loadings":[]})");
    // The column is that of the last character read: in `{"eig":[null` the bracket is at 8 and
    // `null` fills 9 to 12.
    EXPECT_EQ(read_failure<tamsel::Pca>(to_json(bad)), "invalid type: null, expected f64 at line 1 column 12");
}

TEST(JsonCodec, ValueForms) {
    Mixed m;
    m.k = 7;
    // An infinity here comes out as the text "-inf", and a NaN inside `support` as "nan", unlike
    // the plain floats of Pca, which become null and cannot be read back. That is what lets this
    // record make the round trip.
    m.decay.value.emplace<0>(-INFINITY);
    m.label = "a\nb";
    m.key = {1, "g"};
    // Covers the forms of a finite float: a whole number keeps `.0`, 1e16 and 1e-7 switch to an
    // exponent, and the zero keeps its sign.
    m.five = {1, 2.5, 1e16, 1e-7, -0.0};
    m.ns = -3;
    m.support = {std::nullopt, std::vector<double>{NAN, 1.0}};
    const std::string compact = to_json(m);
    EXPECT_EQ(compact,
              R"({"k":7,"norm":"l1","decay":{"Halflife":"-inf"},"seen":false,"label":"a\nb","key":[1,"g"],)"
              R"("five":[1.0,2.5,1e+16,1e-7,-0.0],"ns":-3,"support":[null,["nan",1.0]]})");
    const Mixed back = from_json<Mixed>(compact);
    // Compared as text and not field by field, because the NaN in `support` is not equal to
    // itself.
    EXPECT_EQ(to_json(back), compact);
    EXPECT_EQ(to_json(from_json<Mixed>(to_json(m, JsonWriter::Style::pretty))), compact);

    SgdLoss loss;
    // The index in `emplace` is the position of the variant: 2 is quantile, written as an object
    // with one key, and 5 is logistic, which has no payload and is written as a bare string.
    loss.value.emplace<2>(Quantile{0.25});
    EXPECT_EQ(to_json(loss), R"({"quantile":{"tau":0.25}})");
    EXPECT_EQ(to_json(loss, JsonWriter::Style::pretty), "{\n  \"quantile\": {\n    \"tau\": 0.25\n  }\n}");
    loss.value.emplace<5>();
    EXPECT_EQ(to_json(loss), R"("logistic")");
    ClockValue cv;
    cv.value.emplace<1>(-5);
    EXPECT_EQ(to_json(cv), R"({"Ns":-5})");
    // A ring entry is a pair, so it becomes a two-element array with the record as its second
    // element.
    const TimedSnapshot<Spread> entry{5.0, {{1.0}, {}}};
    EXPECT_EQ(to_json(entry), R"([5.0,{"w":[1.0],"var":[]}])");
    Cross c;
    // `pending_clock` and `last_session` are left out when unset, while the empty `mj` and `mj_lo`
    // are still written.
    EXPECT_EQ(to_json(c), R"({"w":0.0,"mj":[],"mj_lo":[]})");
}

TEST(JsonCodec, TaggedFloats) {
    const auto list = [](std::string_view t) { return from_json<std::vector<double>, Flavour::tagged>(t); };
    const auto one = [](std::string_view t) { return from_json<double, Flavour::tagged>(t); };
    EXPECT_EQ(one("1"), 1.0);
    EXPECT_EQ(one("1e0"), 1.0);
    // 2^64 - 1 has no exact double, so the literal rounds up to 2^64.
    EXPECT_EQ(one("18446744073709551615"), 18446744073709551616.0);
    EXPECT_EQ(one("\"-inf\""), -INFINITY);
    EXPECT_EQ(one("\"\\u0069nf\""), INFINITY);
    // The bits are compared since a NaN never equals anything; the tag gives a positive quiet NaN
    // with no payload.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(one("\"nan\"")), 0x7ff8000000000000ULL);
    const auto l = list(R"([1, "inf", "nan"])");
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[1], INFINITY);
    EXPECT_TRUE(std::isnan(l[2]));
    using OptLists = std::vector<std::optional<std::vector<double>>>;
    const auto o = from_json<OptLists, Flavour::tagged>("[null, [], [2]]");
    ASSERT_EQ(o.size(), 3u);
    // A null element and an empty list must stay apart: the first is an empty optional, the second
    // an optional holding no numbers.
    EXPECT_FALSE(o[0]);
    EXPECT_TRUE(o[1] && o[1]->empty());
    EXPECT_EQ(*o[2], std::vector<double>{2.0});

    // Tags must match exactly, so "Infinity" and "NaN" are refused even though they name the same
    // values. A string that is no tag is quoted back with its escapes, at the column of its
    // closing quote, while a value of another type gets the "invalid type" wording. Empty input
    // reports column 0, as no character was read.
    expect_messages<double, Flavour::tagged>({
        {"\"Infinity\"", "expected a number or \"inf\"/\"-inf\"/\"nan\", got \"Infinity\" at line 1 column 10"},
        {"\"NaN\"", "expected a number or \"inf\"/\"-inf\"/\"nan\", got \"NaN\" at line 1 column 5"},
        {"\"\"", "expected a number or \"inf\"/\"-inf\"/\"nan\", got \"\" at line 1 column 2"},
        {"\"a\\tb\"", "expected a number or \"inf\"/\"-inf\"/\"nan\", got \"a\\tb\" at line 1 column 6"},
        {"null", "invalid type: null, expected a number, or \"inf\" / \"-inf\" / \"nan\" at line 1 column 4"},
        {"true", "invalid type: boolean `true`, expected a number, or \"inf\" / \"-inf\" / \"nan\" at line 1 column 4"},
        {"{}", "invalid type: map, expected a number, or \"inf\" / \"-inf\" / \"nan\" at line 1 column 2"},
        {"[1]", "invalid type: sequence, expected a number, or \"inf\" / \"-inf\" / \"nan\" at line 1 column 1"},
        {"x", "expected value at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
    });
    // The wording tells which level refused the null: an element that should be a number, or the
    // list itself.
    expect_messages<std::vector<double>, Flavour::tagged>({
        {"[1, null]",
         "invalid type: null, expected a number, or \"inf\" / \"-inf\" / \"nan\" at line 1 column 8"},
        {"null", "invalid type: null, expected a sequence of numbers or \"inf\" / \"-inf\" / \"nan\" at line 1 column 4"},
    });
    expect_messages<std::vector<std::vector<double>>, Flavour::tagged>({
        {"[[1], null]",
         "invalid type: null, expected a sequence of numbers or \"inf\" / \"-inf\" / \"nan\" at line 1 column 10"},
    });
    // `[nul]` fails at column 5, the bracket found where the last letter of `null` was due.
    expect_messages<OptLists, Flavour::tagged>({
        {"null", "invalid type: null, expected a sequence of nulls or sequences of numbers or tags at line 1 column 4"},
        {"[nul]", "expected ident at line 1 column 5"},
    });
}

TEST(JsonCodec, RecordReadingMessages) {
    // Object keys may come in any order and unknown ones are skipped; "0" is such a key, since a
    // JSON key is not read as a field index. `sum` may be missing from an object, but the array
    // form needs all three elements. A missing field is reported at the closing brace, a repeated
    // one at the end of its second key: in `{"lo":[],"lo":[]}` that is column 13. The literal
    // 1.5e400 is beyond the largest double, about 1.8e308.
    expect_messages<Constraint>({
        {R"({"sum":null,"hi":[],"lo":[1]})", "no failure"},
        {R"({"lo":[],"hi":[],"0":{"deep":[[[]]]}})", "no failure"},
        {"\"ab\"", "invalid type: string \"ab\", expected struct Constraint at line 1 column 4"},
        {"null", "invalid type: null, expected struct Constraint at line 1 column 4"},
        {"5", "invalid type: integer `5`, expected struct Constraint at line 1 column 1"},
        {R"({"lo":[null],"hi":[]})", "invalid type: null, expected f64 at line 1 column 11"},
        {R"({"lo":["inf"],"hi":[]})", "invalid type: string \"inf\", expected f64 at line 1 column 12"},
        {R"({"sum":null})", "missing field `lo` at line 1 column 12"},
        {R"({"lo":[],"lo":[]})", "duplicate field `lo` at line 1 column 13"},
        {R"({"lo":[] ,"hi":[]})", "no failure"},
        {"[[],[]]", "invalid length 2, expected struct Constraint with 3 elements at line 1 column 7"},
        {"[[],[],null]", "no failure"},
        {"[[],[],null,1]", "trailing characters at line 1 column 13"},
        {"[[],[],null,]", "trailing comma at line 1 column 13"},
        {"[[],[],null", "EOF while parsing a list at line 1 column 11"},
        {R"({"lo":[],"hi":[])", "EOF while parsing an object at line 1 column 16"},
        {R"({"lo":[],"hi":[]} x)", "trailing characters at line 1 column 19"},
        {R"({"lo":[1.5e400],"hi":[]})", "number out of range at line 1 column 14"},
    });
    // Only a literal without fraction or exponent counts as an integer, so 2.0 and 1e3 are refused
    // although their values are whole, and `-0` is read as the float -0.0. The last case shows
    // that the halflives take the infinity tags.
    expect_messages<HoltCfg>({
        {R"({"n_targets":-1,"level_halflife":1,"trend_halflife":1,"min_periods":1})",
         "invalid value: integer `-1`, expected usize at line 1 column 15"},
        {R"({"n_targets":2.0,"level_halflife":1,"trend_halflife":1,"min_periods":1})",
         "invalid type: floating point `2.0`, expected usize at line 1 column 16"},
        {R"({"n_targets":1e3,"level_halflife":1,"trend_halflife":1,"min_periods":1})",
         "invalid type: floating point `1000.0`, expected usize at line 1 column 16"},
        {R"({"n_targets":-0,"level_halflife":1,"trend_halflife":1,"min_periods":1})",
         "invalid type: floating point `-0.0`, expected usize at line 1 column 15"},
        // An integer literal beyond 64 bits is a float to the JSON reader.
        {R"({"n_targets":18446744073709551616,"level_halflife":1,"trend_halflife":1,"min_periods":1})",
         "invalid type: floating point `1.8446744073709552e19`, expected usize at line 1 column 33"},
        {R"([1,"inf","-inf",4])", "no failure"},
    });
    // The length reported for `["m"]` is 2, not 1: the second field, `format_version`, is filled
    // by its default, and the third is the first that cannot be. 4294967296 is one more than a u32
    // can hold.
    expect_messages<BankHeader>({
        {R"(["m"])", "invalid length 2, expected struct BankHeader with 3 elements at line 1 column 5"},
        {R"({"schema_version":4294967296,"magic":"m"})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
        {R"({"schema_version":19,"magic":null})", "invalid type: null, expected a string at line 1 column 33"},
    });
    EXPECT_EQ(from_json<BankHeader>(R"({"schema_version":19,"magic":"m"})").format_version, 1u);
    EXPECT_EQ(read_failure<bool>("1"), "invalid type: integer `1`, expected a boolean at line 1 column 1");
    // 2^63 is one more than the largest i64, so it is out of range as a value and not of the wrong
    // type.
    EXPECT_EQ(read_failure<std::int64_t>("9223372036854775808"),
              "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
    EXPECT_EQ((read_failure<std::pair<std::uint64_t, double>>("[1]")),
              "invalid length 1, expected a tuple of size 2 at line 1 column 3");
    // Reading stops after five elements; the sixth, at column 12, counts as trailing.
    EXPECT_EQ((read_failure<std::array<double, 5>>("[1,2,3,4,5,6]")), "trailing characters at line 1 column 12");
}

TEST(JsonCodec, EnumReadingMessages) {
    // A variant with fields needs an object with exactly one key, whose payload may be an object
    // or an array; a variant without fields is a bare string or a key with null. In
    // `{"huber":{"delta":1},"x":1}` the second key is refused at column 20, where the payload
    // ends. Names are case-sensitive, so `Squared` is unknown.
    expect_messages<SgdLoss>({
        {R"({"huber":{"delta":1.35}})", "no failure"},
        {R"({"huber":[1.35]})", "no failure"},
        {R"("squared")", "no failure"},
        {R"({"squared":null})", "no failure"},
        {R"("huber")", "invalid type: unit variant, expected struct variant at line 1 column 7"},
        {R"({"huber":{}})", "missing field `delta` at line 1 column 11"},
        {R"({"huber":[]})", "invalid length 0, expected struct variant SgdLoss::Huber with 1 element at line 1 column 11"},
        {R"({"huber":{"delta":1},"x":1})", "expected value at line 1 column 20"},
        {R"({})", "expected value at line 1 column 2"},
        {R"({1:2})", "key must be a string at line 1 column 2"},
        {R"(5)", "expected value at line 1 column 1"},
        {R"([])", "expected value at line 1 column 1"},
        {R"({"squared":1})", "invalid type: integer `1`, expected unit at line 1 column 12"},
        {R"("Squared")",
         "unknown variant `Squared`, expected one of `squared`, `huber`, `quantile`, `epsilon_insensitive`, "
         "`poisson`, `logistic` at line 1 column 9"},
        {R"({"huber":{"delta":1})", "EOF while parsing an object at line 1 column 20"},
        {R"({)", "EOF while parsing an object at line 1 column 1"},
        {R"({"huber")", "EOF while parsing an object at line 1 column 8"},
    });
    EXPECT_EQ(read_failure<ClockValue>(R"("F64")"), "invalid type: unit variant, expected newtype variant at line 1 column 5");
    EXPECT_EQ(read_failure<Decay>(R"({"Halflife":"Inf"})"),
              "expected a number or \"inf\"/\"-inf\"/\"nan\", got \"Inf\" at line 1 column 17");
    // Two variants are listed as "a or b"; the "one of" wording belongs to longer lists such as
    // that of SgdLoss.
    EXPECT_EQ(read_failure<ChangeNorm>(R"("l2")"), "unknown variant `l2`, expected `l1` or `l_inf` at line 1 column 4");
    EXPECT_EQ(from_json<ChangeNorm>(R"({"l_inf":null})"), ChangeNorm::l_inf);
}

TEST(JsonCodec, UnknownKeysRefusedAndPostReadCheck) {
    // The bounds check runs once the whole record has been read, so its error stands at the
    // closing brace, column 26, and not at either value. An unknown key is refused at column 14,
    // ahead of its colon and value.
    expect_messages<Strict>({
        {R"({"lo":1,"hi":2,"name":"a"})", "no failure"},
        {R"({"lo":3,"hi":2,"name":"a"})", "lo must not exceed hi at line 1 column 26"},
        {R"({"lo":1,"nam" :1})", "unknown field `nam`, expected one of `lo`, `hi`, `name` at line 1 column 14"},
    });
}

std::string nested_records(int levels) {
    // Constraint's `lo` holds lists nested `levels` deep below the record.
    std::string s = "{\"lo\":[],\"hi\":[],\"x\":";
    // The nested lists go under `x`, a key Constraint does not have, so they are skipped and not
    // read; `lo` and `hi` are there only to make the record complete. Two levels give
    // `{"lo":[],"hi":[],"x":[[]]}`.
    s += std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
    return s + "}";
}

TEST(JsonCodec, DepthBudget) {
    // A skipped value takes no budget, however deep.
    EXPECT_EQ(read_failure<Constraint>(nested_records(200)), "no failure");
    using Deep = std::vector<std::vector<std::vector<double>>>;
    std::string lists = std::string(127, '[') + std::string(127, ']');
    // Deep has three list levels, so the fourth bracket stands where a number is due and the type
    // error comes out, not a depth error.
    EXPECT_EQ(read_failure<Deep>(lists), "invalid type: sequence, expected f64 at line 1 column 3");
    EXPECT_EQ(read_failure<Deep>("[[[1]]]"), "no failure");
    // An enum object takes a level of its own, as does its payload record.
    const std::string text = R"([{"huber":{"delta":1}}])";
    // Three levels are open at the innermost point: the list, the enum object and the payload. A
    // budget of 4 lets them through; with 3 the payload's brace at column 11 is refused.
    EXPECT_EQ((from_json<std::vector<SgdLoss>>(text, 4).size()), 1u);
    EXPECT_EQ(refusal_of<JsonError>([&] { from_json<std::vector<SgdLoss>>(text, 3); }),
              "recursion limit exceeded at line 1 column 11");
}

// The full text ends with the brace that closes the record, so no shorter prefix is a complete
// document, and each must fail as an early end of input and not as some other error. The values
// put cuts inside an escape, a null and a tag.
TEST(JsonHostile, TruncatedAtEveryByte) {
    Mixed m;
    m.decay.value.emplace<1>(0.5);
    m.label = "x\"y";
    m.key = {12, std::nullopt};
    m.support = {std::vector<double>{1.25, INFINITY}, std::nullopt};
    for (const auto style : {JsonWriter::Style::compact, JsonWriter::Style::pretty}) {
        const std::string full = to_json(m, style);
        for (std::size_t n = 0; n < full.size(); ++n) {
            const std::string msg = read_failure<Mixed>(full.substr(0, n));
            EXPECT_NE(msg.find("EOF while parsing"), std::string::npos) << n << ": " << msg;
        }
        // Guards the loop above: if the full text did not read either, failing prefixes would
        // prove nothing.
        EXPECT_EQ(read_failure<Mixed>(full), "no failure");
    }
}

}  // namespace
