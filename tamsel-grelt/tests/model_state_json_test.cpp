// The saved model read back from the JSON export: the one-key object and its
// variant names, the records under them in either form, the two saved forms
// checked against their configuration, and the exact refusals with their
// places.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/codec/codec.hpp"
#include "grelt/spec.hpp"
#include "grelt/stream/state.hpp"
#include "grelt/stream/state_codec.hpp"
#include "testing/refusal.hpp"

namespace tamsel::grelt {
namespace {

using tamsel::testing::refusal_of;

// The saved model of a fresh stream of the spec, as compact JSON.
std::string saved_model_json(const std::string& spec_json) {
    Spec spec = Spec::from_json(spec_json);
    spec.check();
    return codec::to_json(to_state(Stream::create(spec)).models.at(0).model);
}

std::string read_failure(std::string_view text) {
    return refusal_of([&] { codec::from_json<ModelState>(text); });
}

const std::string kHolt = R"({"Holt":{"cfg":{"n_targets":1,"level_halflife":10.0,"trend_halflife":40.0,)"
                          R"("min_periods":1.0},"level":[0.0],"trend":[0.0],"seen":[false],"w_sum":0.0,"since":[0.0],)"
                          R"("w_level":[0.0],"w_trend":[0.0]}})";

constexpr const char* kVariants =
    "one of `EwCov`, `EwRidge`, `Rls`, `Lasso`, `Kalman`, `Robust`, `Ftrl`, `EwCovModel`, `Sgd`, `Pa`, `Holt`, "
    "`KMeans`, `Micro`, `EwClass`, `SeqTest`, `Marginal`, `Deco`, `Rcov`, `Hmm`, `CorrChange`, `Bocpd`";

TEST(ModelStateJson, TheOneKeyObject) {
    EXPECT_EQ(saved_model_json(R"({"name":"h","model":{"type":"holt"},"targets":["y"],"features":[],"halflife":10})"),
              kHolt);
    struct Case {
        std::string text;
        std::string message;
    };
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
    ASSERT_EQ(kalman.substr(0, 17), R"({"Kalman":{"cfg":)");
    EXPECT_EQ(read_failure(kalman), "no failure");
    std::string short_beta = kalman;
    const std::size_t at = short_beta.find(R"("beta":[[0.0,0.0]])");
    ASSERT_NE(at, std::string::npos);
    short_beta.replace(at, 18, R"("beta":[[0.0]])");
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
    long_beta.replace(b, 18, R"("beta":[[0.0,0.0,0.0]])");
    EXPECT_EQ(read_failure(long_beta),
              "sgd: state has the wrong shape at line 1 column " + std::to_string(long_beta.size() - 1));
}

}  // namespace
}  // namespace tamsel::grelt
