// The saved model read back from the JSON export: the one-key object and its
// variant names, the records under them in either form, the two saved forms
// checked against their configuration, the linear learners' records, and the
// exact refusals with their places.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/codec/codec.hpp"
#include "grelt/kinds/model_variant.hpp"
#include "grelt/kinds/spec_check.hpp"
#include "grelt/spec/spec.hpp"
#include "grelt/stream/state.hpp"
#include "grelt/stream/state_codec.hpp"
#include "testing/refusal.hpp"

namespace tamsel::grelt {
namespace {

using tamsel::testing::refusal_of;

// The saved model of a fresh stream of the spec, as compact JSON.
std::string saved_model_json(const std::string& spec_json) {
    Spec spec = Spec::from_json(spec_json);
    kinds::check_spec(spec);
    RowShapes shapes(spec);
    // The stream, its facts and the row shapes all come from the one spec, after `check_spec` has
    // passed over it. Only the first saved model is taken; `at` throws where the stream has none.
    return codec::to_json(to_state(Stream::create(spec), StreamFacts::for_spec(spec), shapes).models.at(0).model);
}

// The value read is thrown away: a text that reads gives "no failure", any other gives the
// reader's message with its line and column. Cases that care what was read call `from_json` again
// themselves.
std::string read_failure(std::string_view text) {
    return refusal_of([&] { codec::from_json<ModelState>(text); });
}

// One line without blanks, so that a column can be worked out from the text's length. It has all
// eight members of the record; a spec halflife of 10 is saved as a level halflife of 10.0 and a
// trend halflife of 40.0.
const std::string kHolt = R"({"Holt":{"cfg":{"n_targets":1,"level_halflife":10.0,"trend_halflife":40.0,)"
                          R"("min_periods":1.0},"level":[0.0],"trend":[0.0],"seen":[false],"w_sum":0.0,"since":[0.0],)"
                          R"("w_level":[0.0],"w_trend":[0.0]}})";

// The tail of the unknown variant message. It is compared as text, so the names must stand here in
// the order in which the reader lists them, and a new variant has to be added in its place.
constexpr const char* kVariants =
    "one of `EwCov`, `EwRidge`, `Rls`, `Lasso`, `Kalman`, `Robust`, `Ftrl`, `EwCovModel`, `Sgd`, `Pa`, `Holt`, "
    "`KMeans`, `Micro`, `EwClass`, `SeqTest`, `Marginal`, `Deco`, `Rcov`, `Hmm`, `CorrChange`, `Bocpd`";

TEST(ModelStateJson, TheOneKeyObject) {
    // Pins what the writer makes before the same text is used as input below, so the reader is
    // tried on a real export and not only on a text typed by hand.
    EXPECT_EQ(saved_model_json(R"({"name":"h","model":{"type":"holt"},"targets":["y"],"features":[],"halflife":10})"),
              kHolt);
    struct Case {
        std::string text;
        std::string message;
    };
    // Columns count from 1 and name the last character the reader took: in `{"Holt":5}` the 5 is
    // column 9, and in `{"Holt":null}` the last l is column 12. `kHolt.substr(8)` drops
    // `{"Holt":`, eight characters, to put another spelling of the key before the same record. The
    // two cases cut from `kHolt` both stop at the record's own closing brace, column size - 1, and
    // differ only in message: a comma follows in one, the end of the text in the other.
    const std::vector<Case> cases = {
        {kHolt, "no failure"},
        // Whitespace between any two tokens, as the pretty export has it.
        {" {\n  \"Holt\" :\r\n\t{\"cfg\": [1, 10, 40, 1], \"level\": [0], \"trend\": [0], \"seen\": [false], "
         "\"w_sum\": 0}\n}",
         "no failure"},
        // A key whose escapes decode to a variant's name is that variant.
        {R"({"\u0048olt":)" + kHolt.substr(8), "no failure"},
        // The array form of a record.
        {R"({"Holt":[[1,10.0,40.0,1.0],[0.0],[0.0],[false],0.0]})", "no failure"},
        {"{}", "expected value at line 1 column 2"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"Holt")", "EOF while parsing an object at line 1 column 7"},
        {R"({"Holt":)", "EOF while parsing a value at line 1 column 8"},
        {R"({5:{}})", "key must be a string at line 1 column 2"},
        {R"({"holt":{}})", std::string("unknown variant `holt`, expected ") + kVariants + " at line 1 column 7"},
        {R"("Nope")", std::string("unknown variant `Nope`, expected ") + kVariants + " at line 1 column 6"},
        {R"("Holt")", "invalid type: unit variant, expected newtype variant at line 1 column 6"},
        {R"({"Holt" {}})", "expected `:` at line 1 column 9"},
        {R"({"Holt":5})", "invalid type: integer `5`, expected struct Holt at line 1 column 9"},
        {R"({"Holt":null})", "invalid type: null, expected struct Holt at line 1 column 12"},
        {R"({"Holt":"x"})", "invalid type: string \"x\", expected struct Holt at line 1 column 11"},
        {R"({"Kalman":true})", "invalid type: boolean `true`, expected struct KalmanV3 at line 1 column 14"},
        {R"({"Holt":[]})", "invalid length 0, expected struct Holt with 8 elements at line 1 column 10"},
        // Exactly one key: what follows the record is refused after it.
        {kHolt.substr(0, kHolt.size() - 1) + R"(,"Rls":{}})",
         "expected value at line 1 column " + std::to_string(kHolt.size() - 1)},
        {kHolt.substr(0, kHolt.size() - 1),
         "EOF while parsing an object at line 1 column " + std::to_string(kHolt.size() - 1)},
        // The optional tail of a record may be left off its array form.
        {R"({"Holt":[[1,10.0,40.0,1.0],[0.0],[0.0],[false]]})",
         "invalid length 4, expected struct Holt with 8 elements at line 1 column 47"},
        {"5", "expected value at line 1 column 1"},
        {"[]", "expected value at line 1 column 1"},
    };
    for (const Case& c : cases) EXPECT_EQ(read_failure(c.text), c.message) << c.text;
}

TEST(ModelStateJson, TheSavedFormsAreCheckedAgainstTheirConfiguration) {
    const std::string kalman = saved_model_json(
        R"({"name":"k","model":{"type":"kalman","coef_halflife":50},"targets":["y"],"features":["x"],"halflife":10})");
    // Seventeen characters up to the start of the configuration. A changed key or member order
    // shows here rather than as a puzzling column further down.
    ASSERT_EQ(kalman.substr(0, 17), R"({"Kalman":{"cfg":)");
    EXPECT_EQ(read_failure(kalman), "no failure");
    std::string short_beta = kalman;
    const std::size_t at = short_beta.find(R"("beta":[[0.0,0.0]])");
    ASSERT_NE(at, std::string::npos);
    // The needle is 18 characters long, so exactly the whole member is replaced. The fresh row has
    // two values; one is taken away, which still parses as a list of lists and can fail only the
    // shape check.
    short_beta.replace(at, 18, R"("beta":[[0.0]])");
    // The shape can be checked only when the whole record has been read, so the failure stands at
    // the record's closing brace, the last character but one, and not at `beta`.
    EXPECT_EQ(read_failure(short_beta), "kalman: state has the wrong shape at line 1 column " +
                                            std::to_string(short_beta.size() - 1));

    const std::string sgd = saved_model_json(
        R"({"name":"s","model":{"type":"sgd"},"targets":["y"],"features":["x"],"halflife":10})");
    ASSERT_EQ(sgd.substr(0, 14), R"({"Sgd":{"cfg":)");
    EXPECT_EQ(read_failure(sgd), "no failure");
    EXPECT_EQ(read_failure(R"({"Sgd":7})"), "invalid type: integer `7`, expected struct SgdV3 at line 1 column 8");
    std::string long_beta = sgd;
    const std::size_t b = long_beta.find(R"("beta":[[0.0,0.0]])");
    ASSERT_NE(b, std::string::npos);
    // One value too many this time: with the short row above, this shows that the row length has
    // to match and is not merely a minimum.
    long_beta.replace(b, 18, R"("beta":[[0.0,0.0,0.0]])");
    EXPECT_EQ(read_failure(long_beta),
              "sgd: state has the wrong shape at line 1 column " + std::to_string(long_beta.size() - 1));
}

// The 1-based column of the last character of `needle`'s first (or, with
// `last`, final) occurrence in `text`: where the reader stands when it fails
// on that token.
std::string at(const std::string& text, std::string_view needle, bool last = false) {
    const std::size_t i = last ? text.rfind(needle) : text.find(needle);
    // EXPECT and not ASSERT, since ASSERT returns nothing from the function it stands in and this
    // one returns a string. A needle that is not found has then failed the test already, whatever
    // column comes out.
    EXPECT_NE(i, std::string::npos) << needle;
    // The 0-based start plus the needle's length is the 1-based column of its last character. In
    // `{"Rls":{"seen":1}}` the needle `:1` starts at 14, which gives column 16, where the 1
    // stands.
    return " at line 1 column " + std::to_string(i + needle.size());
}

TEST(ModelStateJson, TheLinearLearnersRecords) {
    const std::string rls_cfg = R"({"n_features":1,"n_targets":1,"add_intercept":true,"decay":{"Lam":0.99},)"
                                R"("ridge":1.0,"coef_prior":null,"min_periods":2.0})";
    const std::string rls = R"({"Rls":{"cfg":)" + rls_cfg + R"(,"r":[1.0,0.0,1.0],"u":[[0.0,0.0]],)"
                            R"("beta":[[0.0,0.0]],"w_sum":2.0,"seen":true}})";
    // Members are matched by name: here they come in another order with `cfg` last, an unknown
    // `extra` with a nested value is passed over, and whole numbers such as 2 are read where the
    // export writes 2.0.
    const std::string reordered = "{ \"Rls\" : {\n  \"seen\": true,\n  \"w_sum\": 2,\n  \"extra\": [{\"x\": null}],\n"
                                  "  \"beta\": [[0, 0]], \"u\": [[0, 0]], \"r\": [1, 0, 1],\n  \"cfg\": " +
                                  rls_cfg + "\n}\n}";
    // A missing member is known only at the end of the record, so its column is that of the
    // closing brace. The two texts after this one lack `cfg` too, yet are refused earlier, at the
    // wrong value and at the repeated key.
    const std::string no_seen = R"({"Rls":{"cfg":)" + rls_cfg + R"(,"r":[],"u":[],"beta":[],"w_sum":2.0}})";
    const std::string seen_one = R"({"Rls":{"seen":1}})";
    const std::string twice = R"({"Rls":{"w_sum":1.0,"w_sum":2.0}})";
    // Five of the six values, without `seen`. Unlike the tail of Holt's record, this last value is
    // required.
    const std::string five = R"({"Rls":[)" + rls_cfg + R"(,[],[],[],2.0]})";
    const std::string w_null = R"({"Rls":{"w_sum":null}})";
    const std::string ftrl_cfg = R"({"n_features":1,"n_targets":1,"add_intercept":true,"decay":{"Halflife":10.0},)"
                                 R"("alpha":0.1,"beta":1.0,"l1":0.0,"l2":1.0,"min_periods":2.0,"strict_binary":false})";
    const std::string ftrl_no_prox = R"({"Ftrl":{"cfg":)" + ftrl_cfg + R"(,"n":[[0.0,0.0]],"zz":[[0.0,0.0]],"w_sum":1.0}})";
    const std::string ftrl_four = R"({"Ftrl":[)" + ftrl_cfg + R"(,[],[],[]]})";
    // Three values are given, yet the message says length 4. The fourth place, `prox`, may be
    // absent and is passed over; the fifth, `w_sum`, may not. The number is thus the 0-based place
    // of the first required value that is missing, not the count given.
    const std::string ftrl_three = R"({"Ftrl":[)" + ftrl_cfg + R"(,[],[]]})";
    const std::string sgd = saved_model_json(
        R"({"name":"s","model":{"type":"sgd"},"targets":["y"],"features":["x"],"halflife":10})");
    // The configuration's text alone: from behind the 14 characters of the opening up to
    // `,"scaler"`, the member saved right after it.
    const std::string sgd_cfg = sgd.substr(14, sgd.find(R"(,"scaler")") - 14);
    const std::string sgd_one = R"({"Sgd":[)" + sgd_cfg + "]}";
    // The null fills the second place, which may also be absent, so this text and the one with the
    // configuration alone both fail at the third place, as length 2.
    const std::string sgd_two = R"({"Sgd":[)" + sgd_cfg + ",null]}";
    const std::string cls = saved_model_json(R"({"name":"c","model":{"type":"ew_class","classes":["a","b"],)"
                                             R"("precision_prior":0.1},"targets":["y"],"features":["x"],"halflife":10})");
    ASSERT_EQ(cls.substr(0, 18), R"({"EwClass":{"cfg":)");
    const std::size_t fields = cls.find(R"(,"classes")");
    // `cls` is cut into its opening of 18 characters, the configuration, and the rest without the
    // two closing braces. Joined again in that order the pieces give `cls` back, so a case can
    // alter one of them and keep the others.
    const std::string cls_cfg = cls.substr(18, fields - 18);
    // Without a window the record has four keys, `win` left out.
    const std::string cls_rest = cls.substr(fields, cls.size() - 2 - fields);
    ASSERT_EQ(cls_rest.find(R"("win")"), std::string::npos);
    const std::string cls_four = R"({"EwClass":[)" + cls_cfg + ",[],0.0,0]}";
    std::string cls_minus = R"({"EwClass":{"cfg":)" + cls_cfg + cls_rest + "}}";
    const std::size_t sf = cls_minus.find(R"("solve_failures":0)");
    ASSERT_NE(sf, std::string::npos);
    // Copied before `cls_minus` is changed, so that the position `sf` holds for both. The 18
    // characters replaced are the member with its 0.
    std::string cls_frac = cls_minus;
    // The two bad counts are refused in different words: -1 is an integer outside the range of a
    // u64, an invalid value, while 1.5 is a number of the wrong type.
    cls_minus.replace(sf, 18, R"("solve_failures":-1)");
    cls_frac.replace(sf, 18, R"("solve_failures":1.5)");

    struct Case {
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {rls, "no failure"},
        {reordered, "no failure"},
        {no_seen, "missing field `seen` at line 1 column " + std::to_string(no_seen.size() - 1)},
        {seen_one, "invalid type: integer `1`, expected a boolean" + at(seen_one, ":1")},
        {twice, "duplicate field `w_sum`" + at(twice, R"("w_sum")", true)},
        {five, "invalid length 5, expected struct Rls with 6 elements" + at(five, "]", true)},
        {w_null, "invalid type: null, expected f64" + at(w_null, "null")},
        {R"({"Rls":{}})", "missing field `cfg` at line 1 column 9"},
        {R"({"Ftrl":{}})", "missing field `cfg` at line 1 column 10"},
        {R"({"Sgd":{}})", "missing field `cfg` at line 1 column 9"},
        {R"({"EwClass":{}})", "missing field `cfg` at line 1 column 13"},
        {R"({"EwRidge":{}})", "missing field `cfg` at line 1 column 13"},
        {ftrl_no_prox, "no failure"},
        {ftrl_four, "invalid length 4, expected struct Ftrl with 5 elements" + at(ftrl_four, "]", true)},
        {ftrl_three, "invalid length 4, expected struct Ftrl with 5 elements" + at(ftrl_three, "]", true)},
        {sgd_one, "invalid length 2, expected struct SgdV3 with 5 elements" + at(sgd_one, "]", true)},
        {sgd_two, "invalid length 2, expected struct SgdV3 with 5 elements" + at(sgd_two, "]", true)},
        {cls, "no failure"},
        {cls_four, "no failure"},
        {R"({"EwClass":{"cfg":)" + cls_cfg + cls_rest + "}}", "no failure"},
        {R"({"EwClass":{"cfg":)" + cls_cfg + cls_rest + R"(,"win":null}})", "no failure"},
        {cls_minus, "invalid value: integer `-1`, expected u64" + at(cls_minus, "-1")},
        {cls_frac, "invalid type: floating point `1.5`, expected u64" + at(cls_frac, "1.5")},
    };
    for (const Case& c : cases) EXPECT_EQ(read_failure(c.text), c.message) << c.text;
    // The optional windows are none; the missing list is empty.
    const ModelState four = codec::from_json<ModelState>(cls_four);
    // The table above sees only that a text reads. What the reader puts in place of a member left
    // out has to be looked at on the value itself.
    EXPECT_FALSE(std::get<EwClassState>(saved_variant(four)).win.has_value());
    EXPECT_TRUE(std::get<FtrlState>(saved_variant(codec::from_json<ModelState>(ftrl_no_prox))).prox.empty());
}

// The members of a compact JSON object, key and value text, found by
// counting brackets outside strings.
std::vector<std::pair<std::string, std::string>> members(std::string_view object) {
    // Needs compact JSON with both braces and keys without escapes: a quote inside a key would end
    // it early. The members come out in the order of the text, and `{}` gives none.
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t i = 1;
    while (i < object.size() - 1) {
        const std::size_t key_end = object.find('"', i + 1);
        std::string key(object.substr(i + 1, key_end - i - 1));
        // Past the key's closing quote and the colon, to the first character of the value.
        std::size_t j = key_end + 2;
        int depth = 0;
        bool in_text = false;
        for (; j < object.size() - 1; ++j) {
            const char c = object[j];
            if (in_text) {
                // Skips the character after a backslash, so that an escaped quote does not end the
                // string and brackets or commas after it are not counted.
                if (c == '\\') ++j;
                else if (c == '"') in_text = false;
            } else if (c == '"') {
                in_text = true;
            } else if (c == '[' || c == '{') {
                ++depth;
            } else if (c == ']' || c == '}') {
                --depth;
            } else if (c == ',' && depth == 0) {
                // Only a comma outside all brackets ends a value; the last value ends at the
                // object's closing brace, through the loop's bound.
                break;
            }
        }
        // For `{"a":[1,2],"b":3}` the first key ends at 3 and the scan stops at the comma at 10,
        // passing the one at 7 because the depth there is 1. The value is the 5 characters from 5,
        // `[1,2]`, and the next member starts at 11.
        out.emplace_back(std::move(key), std::string(object.substr(key_end + 2, j - key_end - 2)));
        i = j + 1;
    }
    return out;
}

// A fresh stream's saved model of the spec, as its variant's name and the
// record's members.
struct Saved {
    std::string variant;
    std::vector<std::pair<std::string, std::string>> fields;

    // The record under its key as an object of the members named (all when
    // none is); without some; as an array of the first `n` values; with one
    // member's value replaced.
    std::string object(const std::vector<std::string>& keys = {}) const {
        // The members keep their saved order whatever the order of `keys`, and a name the record
        // lacks is ignored. An empty list means all, so `without` has to leave at least one
        // member: taking every one away would give the whole record.
        std::string out;
        for (const auto& [k, v] : fields)
            if (keys.empty() || std::find(keys.begin(), keys.end(), k) != keys.end())
                out += (out.empty() ? "" : ",") + ("\"" + k + "\":" + v);
        return "{\"" + variant + "\":{" + out + "}}";
    }
    std::string without(std::initializer_list<std::string> gone) const {
        std::vector<std::string> keys;
        for (const auto& [k, v] : fields)
            if (std::find(gone.begin(), gone.end(), k) == gone.end()) keys.push_back(k);
        return object(keys);
    }
    std::string array(std::size_t n) const {
        std::string out;
        // Relies on `fields` being in the order of the record's places, with no member left out
        // before the n-th. `at` throws when n is more than there are.
        for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + fields.at(i).second;
        return "{\"" + variant + "\":[" + out + "]}";
    }
    std::string with(const std::string& key, const std::string& value) const {
        // Works on a copy, so one saved record serves many cases.
        Saved s = *this;
        bool found = false;
        for (auto& [k, v] : s.fields) {
            if (k == key) {
                v = value;
                found = true;
            }
        }
        // A misspelt key would change nothing, and the case would then try the untouched record.
        EXPECT_TRUE(found) << key;
        return s.object();
    }
};

Saved saved(const std::string& model, const std::string& rest) {
    const std::string text = saved_model_json(R"({"name":"m","model":)" + model + "," + rest + "}");
    const std::size_t colon = text.find(':');
    // In `{"Holt":{...}}` the first colon is at 7, so the name is the 4 characters from 2. The
    // record runs from behind the colon up to, but without, the outer closing brace. `members`
    // copies its pieces, so nothing returned points into `text`.
    return {text.substr(2, colon - 3), members(std::string_view(text).substr(colon + 1, text.size() - colon - 2))};
}

TEST(ModelStateJson, StateSpaceChangePointAndCovarianceRecords) {
    const std::string xy = R"("targets":["y","z"],"features":["x"],"halflife":10)";
    const std::string cols = R"("features":["x","y","z"],"halflife":10)";
    const Saved holt = saved(R"({"type":"holt"})", R"("targets":["y"],"features":[],"halflife":10)");
    const Saved kalman = saved(R"({"type":"kalman","coef_halflife":50,"share_p":true})", xy);
    Saved bocpd = saved(R"({"type":"bocpd"})", R"("features":["x"])");
    // No failure yet, so the count is left out; given, it is read.
    ASSERT_EQ(bocpd.fields.size(), 4u);
    // Appended as the fifth member, so `array(4)` is the record without its count and `with` has a
    // count to replace. The check before it makes sure the key is not there already.
    bocpd.fields.emplace_back("solve_failures", "0");
    const Saved hmm = saved(R"({"type":"hmm","k":2,"precision_prior":0.1})", cols);
    const Saved cov = saved(R"({"type":"ew_cov"})", cols);
    Saved deco = saved(R"({"type":"deco"})", cols);
    // A fresh block's correlations are not available: NaN, which plain JSON
    // writes as null; finite values here, so that the records read whole.
    ASSERT_EQ(deco.fields.at(3).second, "[null]");
    deco.fields.at(3).second = deco.fields.at(4).second = "[0.5]";
    const Saved cc = saved(R"({"type":"corrchange","span_rows":20})", R"("features":["x","y","z"])");
    ASSERT_EQ(cc.fields.size(), 8u);
    // Makes sure that `array(4)` ends just before `since_flag`. That member may be left out by
    // name, but the array form is refused without it, as length 4.
    ASSERT_EQ(cc.fields[4].first, "since_flag");

    // The opening `{"EwCovModel":{` is 15 characters, so the pair goes in as the record's first
    // members. The second key is refused as such, though both values are null.
    const std::string cov_pca_twice = cov.object({"cfg", "cov"}).insert(15, R"("pca":null,"pca":null,)");
    const std::string bocpd_nulls = bocpd.with("n_eff", "null");
    struct Case {
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {holt.without({"since", "w_level", "w_trend"}), "no failure"},
        {holt.array(5), "no failure"},
        {holt.array(4), "invalid length 4, expected struct Holt with 8 elements" + at(holt.array(4), "]", true)},
        {holt.with("seen", "[0]"),
         "invalid type: integer `0`, expected a boolean" + at(holt.with("seen", "[0]"), R"("seen":[0)")},
        {bocpd.without({"solve_failures"}), "no failure"},
        {bocpd.array(4), "no failure"},
        {bocpd.without({"n_eff"}), "missing field `n_eff` at line 1 column " +
                                       std::to_string(bocpd.without({"n_eff"}).size() - 1)},
        {bocpd.with("solve_failures", "-2"), "invalid value: integer `-2`, expected u64" +
                                                 at(bocpd.with("solve_failures", "-2"), "-2")},
        {bocpd.with("solve_failures", "0.5"), "invalid type: floating point `0.5`, expected u64" +
                                                  at(bocpd.with("solve_failures", "0.5"), "0.5")},
        {bocpd_nulls, "invalid type: null, expected f64" + at(bocpd_nulls, R"("n_eff":null)")},
        {kalman.without({"wj"}), "missing field `wj` at line 1 column " +
                                     std::to_string(kalman.without({"wj"}).size() - 1)},
        {kalman.object(), "no failure"},
        // Shared covariance, one per target: the record reads, its shape not.
        {kalman.with("p", R"([[1.0,0.0,0.0,1.0],[1.0,0.0,0.0,1.0]])"),
         "kalman: state has the wrong shape at line 1 column " +
             std::to_string(kalman.with("p", R"([[1.0,0.0,0.0,1.0],[1.0,0.0,0.0,1.0]])").size() - 1)},
        {hmm.array(7), "invalid length 7, expected struct Hmm with 8 elements" + at(hmm.array(7), "]", true)},
        {R"({"EwCovModel":{}})", "missing field `cfg` at line 1 column 16"},
        {R"({"Deco":{}})", "missing field `cfg` at line 1 column 10"},
        {R"({"CorrChange":{}})", "missing field `cfg` at line 1 column 16"},
        {cov.object({"cfg", "cov"}), "no failure"},
        {cov.array(2), "no failure"},
        {cov.array(1), "invalid length 1, expected struct EwCovModel with 7 elements" + at(cov.array(1), "]", true)},
        {cov_pca_twice, "duplicate field `pca`" + at(cov_pca_twice, R"("pca":null,"pca")")},
        {deco.without({"rho_bar_lo"}), "no failure"},
        {deco.without({"rho_w"}), "missing field `rho_w` at line 1 column " +
                                      std::to_string(deco.without({"rho_w"}).size() - 1)},
        {deco.array(6), "no failure"},
        {deco.array(5), "invalid length 5, expected struct Deco with 7 elements" + at(deco.array(5), "]", true)},
        {deco.with("diag", "null"), "invalid type: null, expected struct EwDiagWire" +
                                        at(deco.with("diag", "null"), R"("diag":null)")},
        {cc.without({"since_flag", "perm_crit"}), "no failure"},
        {cc.array(7), "invalid length 7, expected struct CorrChange with 8 elements" + at(cc.array(7), "]", true)},
        {cc.array(4), "invalid length 4, expected struct CorrChange with 8 elements" + at(cc.array(4), "]", true)},
    };
    for (const Case& c : cases) EXPECT_EQ(read_failure(c.text), c.message) << c.text;

    const ModelState m = codec::from_json<ModelState>(cov.object({"cfg", "cov"}));
    const auto& c = std::get<EwCovModelState>(saved_variant(m));
    // The five members left out beside `cfg` and `cov` read as empty, zero or none. `c` refers
    // into `m`, which is why the model read is kept under a name.
    EXPECT_TRUE(c.mahal_q.empty() && !c.pca && c.since_pca == 0 && !c.lag && !c.win);
    EXPECT_EQ(std::get<BocpdState>(saved_variant(codec::from_json<ModelState>(bocpd.array(4)))).solve_failures, 0u);
    // The largest u64, 2^64 - 1. A double cannot hold it, so a reader that went through one would
    // write back another number. Comparing the whole text also shows that the other members come
    // back as they were.
    const std::string rng = cc.with("rng", "18446744073709551615");
    EXPECT_EQ(codec::to_json(codec::from_json<ModelState>(rng)), rng);
}

}  // namespace
}  // namespace tamsel::grelt
