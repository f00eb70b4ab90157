// Reading a model's options from the JSON export and the state file, and the
// refusals of every form. Messages are checked byte for byte.
#include "grelt/spec/model_kind.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/codec/json_reader.hpp"
#include "core/codec/json_writer.hpp"
#include "core/codec/msgpack_reader.hpp"
#include "core/codec/value.hpp"
#include "testing/kind_words.hpp"
#include "testing/msgpack_hex.hpp"
#include "core/base/error.hpp"
#include "grelt/spec/path.hpp"
#include "option_test_support.hpp"
#include "core/seed.hpp"
#include "core/sgd.hpp"
#include "core/wire_names.hpp"
#include "testing/numbers.hpp"

namespace tamsel::grelt {
namespace {

using tamsel::testing::kInf;

// Reads one model from the start of the text and lets both error types through. Nothing here asks
// the reader whether text is left over after the model, so a case with trailing text would still
// count as read.
ModelKind from_json(std::string_view text) {
    codec::JsonReader r(text);
    return ModelKind::read_json(r);
}

// The refusal without the JSON reader's position.
std::string json_refusal(std::string_view text) {
    // Syntax faults arrive as codec::JsonError and faults of the model as Refusal. Both are turned
    // into plain text here, so one table can mix broken JSON with well-formed JSON that holds a
    // wrong option.
    try {
        from_json(text);
    } catch (const codec::JsonError& e) {
        return e.bare;
    } catch (const Refusal& e) {
        return e.message();
    }
    // Marks success. The tables compare against this exact word, so a text that should be refused
    // but reads shows up as a mismatch instead of passing quietly.
    return "<read>";
}

// The bytes are a whole model in the state file's encoding. As with the JSON helper, bytes left
// after the model are not checked.
ModelKind from_msgpack(const std::vector<std::uint8_t>& bytes) {
    codec::MsgpackReader r(bytes);
    return ModelKind::read_msgpack(r);
}

// Only Refusal is caught, since the MessagePack reader's own faults, such as a reserved marker,
// are expected as Refusal too. Another exception type leaves the helper and googletest reports the
// test as failed.
std::string msgpack_refusal(const std::vector<std::uint8_t>& bytes) {
    try {
        from_msgpack(bytes);
    } catch (const Refusal& e) {
        return e.message();
    }
    return "<read>";
}

// A MessagePack str of an ASCII text.
std::vector<std::uint8_t> str(std::string_view s) { return testing::fixstr(s); }

// The bytes of an ASCII text, without a header.
std::vector<std::uint8_t> raw(std::string_view s) { return {s.begin(), s.end()}; }

using testing::cat;

// ---- one row per kind: every per-kind test below reads this table -------------

// What null and absence do to an option: unset it (an optional option), be
// refused by its form while absence keeps the initial value, or be refused
// with absence refused too (a required option).
enum class Absent { unset, initial, required };

// An option's name, the expecting text of its form, and its null rule.
struct OptionRow {
    std::string name;
    // The words that follow "expected " in a wrong-type refusal. They are compared whole, so a
    // change of wording in the reader needs the same change here.
    std::string expecting;
    // Decides which answer to null EveryOptionsFormAndNullRule demands, and through
    // first_required() whether a model holding nothing but its kind may be read.
    Absent absent;
};

// One kind as the tests expect it. The row's position in kKinds must equal the kind's variant
// index, and the order of its options gives both their positions in the list form and their
// integer keys in the state file.
struct KindRow {
    std::string type;
    std::string variant;
    // Starts with a comma because callers paste it directly after the quoted kind and add the
    // closing brace themselves: for quantile the result is {"type":"quantile","quantile":0.5}. It
    // stays empty for a kind without required options.
    std::string minimal;  // the required options as JSON members
    std::vector<OptionRow> options;
    // The first required option, or "".
    std::string first_required() const {
        // Walks in declaration order, which is also the order in which the reader reports missing
        // options. For hmm this gives k, although precision_prior is required as well.
        for (const OptionRow& o : options)
            if (o.absent == Absent::required) return o.name;
        // No option has an empty name, so callers can test the result with empty() to learn that
        // the kind has no required option.
        return "";
    }
    // The names as a refusal lists them.
    std::string name_list() const {
        // Two names are joined by "or" without the words "one of"; holt and rls take this branch.
        // Every other kind has more than two options and gets the comma-separated list.
        if (options.size() == 2) return "`" + options[0].name + "` or `" + options[1].name + "`";
        std::string out = "one of ";
        // The first name brings only its opening backtick and each later one brings ", `" before
        // it, so no separator is left at the end of the list.
        for (std::size_t i = 0; i < options.size(); ++i) out += (i ? ", `" : "`") + options[i].name + "`";
        return out;
    }
};

// The expecting texts, shared by the rows of kKinds. kKinds copies them during start-up, which
// works because namespace-scope objects in one source file are initialized in the order of their
// definitions. B has a second use: EveryOptionsFormAndNullRule recognizes flags by comparing an
// option's text with it. SM serves both target_gaps and window_budget, whose null rules differ.
const std::string F = "f64", U = "usize", U32 = "u32", U64 = "u64", B = "a boolean", T = "a string",
                  L = "a sequence", W = "a number or \"inf\"/\"-inf\"",
                  S = "a number of clock units (\"inf\" allowed) or a duration such as \"10m\"",
                  C = "a number of clock units, a duration such as \"10m\", or a list of them (\"inf\" allowed)",
                  FL = "a number or a list of numbers (\"inf\" allowed)", SM = "string or map",
                  H = "a number of shards of at least 1, or \"auto\"";
// Short names that keep the table readable. The rule belongs to the option of one kind, not to its
// name: standardize is D for huber, where null is refused, but N for kmeans and micro, where null
// leaves it unset.
constexpr Absent N = Absent::unset, D = Absent::initial, R = Absent::required;

// The kinds in variant order, each with its options in declaration order.
const std::vector<KindRow> kKinds = {
    {"ew_ridge", "EwRidge", "",
     {{"ridge", FL, N}, {"feature_sets", L, N}, {"standardize", B, D}, {"ridge_decay", B, D},
      {"coef_prior", L, N}, {"session_shrink", F, N}, {"long_halflife", S, N}, {"solve_every", S, N},
      {"max_rows_between_solves", U32, N}, {"gram_block_rows", U, N}, {"target_gaps", SM, D},
      {"window", S, N}, {"window_every", U, N}, {"window_budget", SM, N}}},
    {"lasso", "Lasso", R"(,"lasso_path":[1])",
     {{"lasso_path", L, R}, {"l1_ratio", F, N}, {"select_halflife", S, N}, {"solve_every", S, N},
      {"max_rows_between_solves", U32, N}, {"max_cd_iters", U32, N}, {"cd_tol", F, N},
      {"target_gaps", SM, D}, {"window", S, N}, {"window_every", U, N}, {"window_budget", SM, N}}},
    {"kalman", "Kalman", R"(,"coef_halflife":5)",
     {{"coef_halflife", C, R}, {"q", L, N}, {"obs_var", F, N}, {"p0", F, N}, {"share_p", B, D},
      {"revert_halflife", C, N}, {"standardize", B, D}}},
    {"huber", "Huber", "",
     {{"huber_delta", W, N}, {"ridge", F, N}, {"standardize", B, D}, {"solve_every", S, N},
      {"max_rows_between_solves", U32, N}}},
    {"quantile", "Quantile", R"(,"quantile":0.5)",
     {{"quantile", F, R}, {"ridge", F, N}, {"standardize", B, D}, {"solve_every", S, N},
      {"max_rows_between_solves", U32, N}, {"quantile_eps", F, N}}},
    {"ftrl", "Ftrl", "",
     {{"alpha", F, N}, {"beta", F, N}, {"l1", F, N}, {"l2", F, N}, {"strict_binary", B, D},
      {"loss", T, N}}},
    {"ew_cov", "EwCov", "",
     {{"stats", L, N}, {"precision_prior", F, N}, {"mahal_quantiles", L, N}, {"pca", U, N},
      {"pca_every", U32, N}, {"lags", L, N}, {"window", S, N}, {"window_every", U, N},
      {"window_budget", SM, N}}},
    {"sgd", "Sgd", "",
     {{"loss", T, N}, {"huber_delta", W, N}, {"quantile", F, N}, {"eps", F, N}, {"learning_rate", F, N},
      {"schedule", T, N}, {"power", F, N}, {"l2", F, N}, {"clip_gradient", W, N},
      {"scale_features", B, D}, {"coef_min", FL, N}, {"coef_max", FL, N}, {"coef_sum", F, N}}},
    {"pa", "Pa", "",
     {{"mode", T, N}, {"c", W, N}, {"eps", F, N}, {"coef_min", FL, N}, {"coef_max", FL, N},
      {"coef_sum", F, N}}},
    {"holt", "Holt", "",
     {{"level_halflife", S, N}, {"trend_halflife", S, N}}},
    {"rls", "Rls", "",
     {{"ridge", F, N}, {"coef_prior", L, N}}},
    {"kmeans", "KMeans", R"(,"k":3)",
     {{"k", U, R}, {"warm_rows", U, N}, {"seed_rule", T, N}, {"seed", U64, N}, {"update_every", U32, N},
      {"split_merge", F, N}, {"split_merge_every", U32, N}, {"dead_frac", F, N}, {"standardize", B, N},
      {"scale_floor", F, N}}},
    {"micro", "Micro", R"(,"eps":0.5)",
     {{"eps", F, R}, {"beta_mu", F, N}, {"max_clusters", U, N}, {"prune_every", U32, N},
      {"macro_link", F, N}, {"standardize", B, N}, {"scale_floor", F, N}}},
    {"ew_class", "EwClass", R"(,"classes":["a"],"precision_prior":1)",
     {{"classes", L, R}, {"covariance", T, N}, {"precision_prior", F, R}, {"window", S, N},
      {"window_every", U, N}, {"window_budget", SM, N}}},
    {"seqtest", "SeqTest", "",
     {{"a", T, N}, {"b", T, N}, {"a_suffix", T, N}, {"b_suffix", T, N}}},
    {"marginal", "Marginal", "",
     {{"lags", L, N}, {"serial_rule", T, N}, {"cross_lags", L, N}, {"bins", U, N}, {"bin_rule", T, N},
      {"bin_warm_rows", U, N}, {"bin_edges", L, N}, {"bin_budget", W, N}, {"shards", H, N},
      {"window", S, N}, {"window_every", U, N}, {"window_budget", SM, N}}},
    {"deco", "Deco", "",
     {{"dynamics", T, N}, {"alpha", F, N}, {"beta", F, N}, {"blocks", L, N}}},
    {"rcov", "Rcov", "",
     {{"kind", T, N}, {"kernel", T, N}, {"bandwidth", U, N}, {"jitter", U, N}, {"theta", F, N},
      {"psd", B, N}, {"block_rows", U, N}, {"max_bandwidth", U, N}, {"preavg_rows", U, N},
      {"noise_stride", U, N}, {"iv_stride", U, N}}},
    {"hmm", "Hmm", R"(,"k":2,"precision_prior":1)",
     {{"k", U, R}, {"covariance", T, N}, {"precision_prior", F, R}, {"learn", B, N},
      {"transition_prior", F, N}, {"transition", L, N}, {"means", L, N}, {"covs", L, N},
      {"warm_rows", U, N}, {"seed_rule", T, N}, {"seed", U64, N}, {"exog_tvtp", T, N},
      {"tvtp_coef", L, N}}},
    {"corrchange", "CorrChange", "",
     {{"kind", T, N}, {"span_rows", U, N}, {"alpha", F, N}, {"alpha_adjust", T, N}, {"bandwidth", U, N},
      {"scalar", B, N}, {"crit", F, N}, {"n_perm", U, N}, {"permute_every", U, N}, {"perm_block", U, N},
      {"norm", T, N}, {"seed", U64, N}, {"reset", B, N}}},
    {"bocpd", "Bocpd", "",
     {{"hazard", F, N}, {"hazard_col", T, N}, {"emission", T, N}, {"prior_mean", L, N},
      {"prior_kappa", F, N}, {"prior_nu", F, N}, {"prior_scale", L, N}, {"robust_beta", F, N},
      {"prune_below", F, N}, {"max_run", U, N}}},
};

// ---- the kind list ----------------------------------------------------------

TEST(ModelKind, KindsInVariantOrderWithTheirWireNames) {
    const auto& names = ModelKind::type_names();
    // Must stop the test when it fails, because the loop below uses the same index for both lists
    // and would otherwise run past the end of the shorter one.
    ASSERT_EQ(names.size(), wire::model_kind.size());
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], wire::model_kind.names[i]);
    const ModelKind holt{options::Holt{}};
    // Counted from 0, so holt is the tenth row of kKinds. The state file tests rely on this number
    // when they write the kind as the byte 0x09.
    EXPECT_EQ(holt.index(), 9u);
    EXPECT_EQ(holt.type_name(), "holt");
    EXPECT_EQ(holt.variant_name(), "Holt");
    EXPECT_EQ(ModelKind{options::KMeans{}}.variant_name(), "KMeans");
    // The last kind. With 20 as the highest index there are 21 kinds, which is the bound quoted in
    // the refusal of a variant index further down.
    EXPECT_EQ(ModelKind{options::Bocpd{}}.index(), 20u);
}

// Every kind's option names, in declaration order, as an unknown key lists
// them.
TEST(ModelKind, UnknownOptionListsEveryNameOfTheKind) {
    // Without this check a kind added to the variant but not to the table would escape every test
    // that loops over kKinds.
    ASSERT_EQ(kKinds.size(), ModelKind::count);
    // The reader meets Type_x before it knows the kind, yet the refusal lists the options of that
    // kind. An entry ahead of the tag therefore has to be held until the tag is read and only then
    // checked against the kind's names. The key also shows that the tag's name must match exactly.
    for (const KindRow& k : kKinds) {
        // The unknown key comes first, so no required option is missing yet.
        EXPECT_EQ(json_refusal(R"({"Type_x": 1, "type": ")" + k.type + "\"}"),
                  "unknown field `Type_x`, expected " + k.name_list())
            << k.type;
    }
}

// ---- the kind tag ------------------------------------------------------------

TEST(ModelKind, TagRefusals) {
    // Each refusal of an unknown kind ends with the list of all kind names, so the shared helper
    // supplies it here and in SpecTextPaths.
    const std::string all21 = testing::every_kind_word();
    // The rows also fix which fault wins. An unknown kind is refused before the rest is read, so
    // the broken text after "x": in the zz row goes unreported. A second type is a duplicate even
    // when its value is the integer 5, because the key is judged before the value. A list takes
    // its kind from the first element, so [9] fails as a tag while [] has none.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"type":"Holt"})", "unknown variant `Holt`, expected " + all21},
        {R"({"type":" huber"})", "unknown variant ` huber`, expected " + all21},
        {R"({"type":"zz","x":})", "unknown variant `zz`, expected " + all21},
        {R"({"type":9})", "invalid type: integer `9`, expected variant identifier"},
        {R"({"type":"holt","type":5})", "duplicate field `type`"},
        {R"({"type":"holt","type":"holt"})", "duplicate field `type`"},
        {R"({})", "missing field `type`"},
        {R"({"level_halflife":5})", "missing field `type`"},
        {R"({"zz":1})", "missing field `type`"},
        {R"([])", "missing field `type`"},
        {R"([9])", "invalid type: integer `9`, expected variant identifier"},
        {R"("holt")", "invalid type: string \"holt\", expected internally tagged enum ModelKind"},
        {R"(null)", "invalid type: null, expected internally tagged enum ModelKind"},
        {R"(1.5)", "invalid type: floating point `1.5`, expected internally tagged enum ModelKind"},
        {R"({"type":"kalman"})", "missing field `coef_halflife`"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(json_refusal(text), message) << text;
}

// Only the map form leaves the place of the kind free. In the list form the kind is the first
// element and the options follow by position, so a list cannot be reordered in the same way.
TEST(ModelKind, TypeMayStandAnywhere) {
    const ModelKind a = from_json(R"({"level_halflife":5,"type":"holt"})");
    const ModelKind b = from_json(R"({"type":"holt","level_halflife":5})");
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.as<options::Holt>().level_halflife, Span::number(5));
    EXPECT_EQ(from_json(R"(["holt",5])"), a);
    // A list may end early: options past its end count as absent. Here both halflives stay unset,
    // which equals a default-built Holt.
    EXPECT_EQ(from_json(R"(["holt"])"), ModelKind{options::Holt{}});
}

// ---- the common procedure ----------------------------------------------------

TEST(ModelKind, MapAndListRules) {
    // The two length refusals count differently. For a missing required option the number is that
    // option's position: ["ew_class",["a","b"]] gives one option, covariance at position 1 may be
    // left out, but precision_prior at position 2 may not, so the text says 2. For surplus
    // elements the number is how many were given after the kind: ["holt",1,2,3] says 3.
    const std::vector<std::pair<std::string, std::string>> cases = {
        // A repeated option fails before its value is looked at, also after null.
        {R"({"type":"pa","c":null,"c":1})", "duplicate field `c`"},
        {R"({"type":"ftrl","loss":"a","loss":3})", "duplicate field `loss`"},
        // The first bad entry in document order wins.
        {R"({"type":"huber","ridge":"x","lags":1})", "invalid type: string \"x\", expected f64"},
        {R"({"type":"huber","lags":1,"ridge":"x"})",
         "unknown field `lags`, expected one of `huber_delta`, `ridge`, `standardize`, `solve_every`, "
         "`max_rows_between_solves`"},
        // Required options, in declaration order, after every entry has read.
        {R"({"type":"hmm","precision_prior":1})", "missing field `k`"},
        {R"({"type":"hmm","k":2})", "missing field `precision_prior`"},
        {R"({"type":"ew_class"})", "missing field `classes`"},
        {R"({"type":"ew_class","classes":["a"]})", "missing field `precision_prior`"},
        {R"({"type":"lasso"})", "missing field `lasso_path`"},
        {R"({"type":"micro"})", "missing field `eps`"},
        // The list form: a required option past the end names its position.
        {R"(["lasso"])", "invalid length 0, expected struct variant ModelKind::Lasso with 11 elements"},
        {R"(["quantile"])", "invalid length 0, expected struct variant ModelKind::Quantile with 6 elements"},
        {R"(["kmeans"])", "invalid length 0, expected struct variant ModelKind::KMeans with 10 elements"},
        {R"(["ew_class",["a","b"]])", "invalid length 2, expected struct variant ModelKind::EwClass with 6 elements"},
        {R"(["hmm",2,"full"])", "invalid length 2, expected struct variant ModelKind::Hmm with 13 elements"},
        {R"(["kalman"])", "invalid length 0, expected struct variant ModelKind::Kalman with 7 elements"},
        // Surplus elements, after the options have read.
        {R"(["holt",1,2,3])", "invalid length 3, expected 2 elements in sequence"},
        {R"(["ftrl",null,null,null,null,false,null,null])", "invalid length 7, expected 6 elements in sequence"},
        {R"(["ftrl",null,null,null,null,true,null,"x"])", "invalid length 7, expected 6 elements in sequence"},
        {R"(["ftrl",null,null,null,"x",null,null,null])", "invalid type: string \"x\", expected f64"},
        {R"(["ftrl",null,null,null,null,null])", "invalid type: null, expected a boolean"},
    };
    // The ftrl rows show the order of the checks. In the row with "x", l2 is refused before the
    // null at strict_binary and before the surplus element are reported. In the last row that null
    // is refused because strict_binary is a plain flag, though the nulls before it merely leave
    // their options unset.
    for (const auto& [text, message] : cases) EXPECT_EQ(json_refusal(text), message) << text;
}

TEST(ModelKind, AbsentOptionsAndTheFewDefaultsTheReaderFills) {
    const auto ridge = from_json(R"({"type":"ew_ridge"})").as<options::EwRidge>();
    // Compares against a default-built struct, so the reader may not fill in anything that differs
    // from the initial values. The checks after it name those values one by one and would catch a
    // changed default, which this comparison alone could not.
    EXPECT_EQ(ridge, options::EwRidge{});
    EXPECT_FALSE(ridge.standardize);
    EXPECT_FALSE(ridge.ridge_decay);
    EXPECT_EQ(ridge.target_gaps, TargetGaps::OwnRows);
    EXPECT_FALSE(ridge.ridge.has_value());
    // The list form reaches absence by running out of elements instead of by a missing key, and
    // must end in the same options.
    EXPECT_EQ(from_json(R"(["ew_ridge"])").as<options::EwRidge>(), ridge);

    const auto kalman = from_json(R"({"type":"kalman","coef_halflife":50})").as<options::Kalman>();
    // A lone number stays a single span. It is not stored as a list of one element, a difference
    // the writer and later code can see.
    EXPECT_EQ(kalman.coef_halflife, ClockSpan{Span::number(50)});
    EXPECT_FALSE(kalman.share_p);
    // The initial value belongs to the kind: standardize starts true for kalman but false for
    // ew_ridge. A reader that filled one common value for every absent flag would break one of the
    // two.
    EXPECT_TRUE(kalman.standardize);
    EXPECT_FALSE(kalman.q.has_value());
    EXPECT_FALSE(kalman.p0.has_value());

    // Optional flags stay unset rather than false.
    EXPECT_FALSE(from_json(R"({"type":"kmeans","k":3})").as<options::KMeans>().standardize.has_value());
    // An unset learn must be told apart from an explicit false, so the test asks has_value() and
    // does not look at the flag itself.
    EXPECT_FALSE(from_json(R"({"type":"hmm","k":3,"precision_prior":1})").as<options::Hmm>().learn.has_value());
    // Null in an optional option is the same as leaving it out.
    EXPECT_EQ(from_json(R"({"type":"huber","ridge":null})"), from_json(R"({"type":"huber"})"));
    // Null holds a place in the list: it fills huber_delta and leaves it unset, which puts 0.5 at
    // the second position, ridge. Without it 0.5 would be read as huber_delta.
    EXPECT_EQ(from_json(R"(["huber",null,0.5])").as<options::Huber>().ridge, 0.5);
    // Empty lists are present, not unset.
    EXPECT_EQ(from_json(R"({"type":"ew_cov","mahal_quantiles":[]})").as<options::EwCov>().mahal_quantiles,
              std::vector<double>{});
    EXPECT_EQ(from_json(R"({"type":"marginal"})"), ModelKind{options::Marginal{}});
    EXPECT_EQ(from_json(R"({"type":"bocpd"})"), ModelKind{options::Bocpd{}});
    // The null stands for b, so "y" lands on a_suffix. The list ends there, which leaves b_suffix
    // unset: absence in the middle needs a null, absence at the end needs nothing.
    EXPECT_EQ(from_json(R"(["seqtest","x",null,"y"])").as<options::SeqTest>(),
              (options::SeqTest{"x", std::nullopt, "y", std::nullopt}));
}

// ---- value forms ---------------------------------------------------------------

struct FormCase {
    std::string model;    // a whole model object
    std::string refusal;  // empty: it reads
};

TEST(ModelKind, FormRefusals) {
    // These five texts repeat the constants S, C, FL, W and H above. A change of wording has to be
    // made in both places, or one of the two tests fails.
    const std::string span_exp = "a number of clock units (\"inf\" allowed) or a duration such as \"10m\"";
    const std::string clock_exp =
        "a number of clock units, a duration such as \"10m\", or a list of them (\"inf\" allowed)";
    const std::string list_exp = "a number or a list of numbers (\"inf\" allowed)";
    const std::string inf_exp = "a number or \"inf\"/\"-inf\"";
    const std::string shards_exp = "a number of shards of at least 1, or \"auto\"";
    // "Invalid type" means the form takes no value of that sort; "invalid value" means the sort is
    // right but the content is not. Hence quantile "0.5" is an invalid type, as a plain number
    // takes no text, while huber_delta "1.5" is an invalid value, as it takes a few words. Inside
    // a list the element's own form is named: coef_min expects a number or a list, but its null
    // element is told "a number or inf". Counts refuse 3.0 although it is whole.
    const std::vector<FormCase> cases = {
        // number: integers and floats, never text
        {R"({"type":"quantile","quantile":0})", ""},
        {R"({"type":"quantile","quantile":"0.5"})", "invalid type: string \"0.5\", expected f64"},
        {R"({"type":"quantile","quantile":"inf"})", "invalid type: string \"inf\", expected f64"},
        // a text found is shown in quoted form, not with JSON escapes
        {R"({"type":"quantile","quantile":"\"a\tb\u200b\u00e9\u0001"})",
         "invalid type: string \"\\\"a\\tb\\u{200b}\u00e9\\u{1}\", expected f64"},
        {R"({"type":"quantile","quantile":null})", "invalid type: null, expected f64"},
        {R"({"type":"kmeans","k":3,"split_merge":true})", "invalid type: boolean `true`, expected f64"},
        // number or word
        {R"({"type":"huber","huber_delta":"Infinity"})", ""},
        {R"({"type":"huber","huber_delta":"1.5"})", "invalid value: string \"1.5\", expected " + inf_exp},
        {R"({"type":"huber","huber_delta":"+nan"})", "invalid value: string \"+nan\", expected " + inf_exp},
        {R"({"type":"sgd","clip_gradient":[1]})", "invalid type: sequence, expected " + inf_exp},
        // counts
        {R"({"type":"kmeans","k":3.0})", "invalid type: floating point `3.0`, expected usize"},
        {R"({"type":"kmeans","k":"3"})", "invalid type: string \"3\", expected usize"},
        {R"({"type":"kmeans","k":null})", "invalid type: null, expected usize"},
        {R"({"type":"kmeans","k":-1})", "invalid value: integer `-1`, expected usize"},
        {R"({"type":"kmeans","k":1,"seed":18446744073709551615})", ""},
        {R"({"type":"kmeans","k":1,"seed":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"type":"hmm","k":1,"precision_prior":1,"seed":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"type":"kmeans","k":1,"update_every":4294967295})", ""},
        {R"({"type":"kmeans","k":1,"update_every":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"type":"kmeans","k":1,"update_every":10.0})", "invalid type: floating point `10.0`, expected u32"},
        {R"({"type":"ew_cov","window_every":4294967296})", ""},
        {R"({"type":"ew_cov","lags":[1,-2]})", "invalid value: integer `-2`, expected usize"},
        // flag
        {R"({"type":"huber","standardize":null})", "invalid type: null, expected a boolean"},
        {R"({"type":"huber","standardize":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"type":"rcov","psd":"true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"type":"rcov","psd":null})", ""},
        // text
        {R"({"type":"sgd","loss":3})", "invalid type: integer `3`, expected a string"},
        {R"({"type":"ew_cov","stats":"mean"})", "invalid type: string \"mean\", expected a sequence"},
        {R"({"type":"ew_cov","stats":["mean",null]})", "invalid type: null, expected a string"},
        // span and clock span
        {R"({"type":"holt","level_halflife":"1h"})", ""},
        {R"({"type":"holt","level_halflife":"10"})",
         "\"10\" is not a duration: 10 has no unit; write one, as in \"10s\" or \"10m\""},
        {R"({"type":"holt","level_halflife":[1]})", "invalid type: sequence, expected " + span_exp},
        {R"({"type":"holt","level_halflife":true})", "invalid type: boolean `true`, expected " + span_exp},
        {R"({"type":"kalman","coef_halflife":null})", "invalid type: null, expected " + clock_exp},
        {R"({"type":"kalman","coef_halflife":{"a":1}})", "invalid type: map, expected " + clock_exp},
        {R"({"type":"kalman","coef_halflife":[[1]]})", "invalid type: sequence, expected " + span_exp},
        {R"({"type":"kalman","coef_halflife":"10x"})",
         "\"10x\" is not a duration: unknown unit \"x\"; use ns, us, ms, s, m, h, d or w"},
        {R"({"type":"kalman","coef_halflife":1,"q":0.5})", "invalid type: floating point `0.5`, expected a sequence"},
        {R"({"type":"kalman","coef_halflife":1,"q":["x"]})", "invalid value: string \"x\", expected " + inf_exp},
        // float list
        {R"({"type":"sgd","coef_min":"abc"})", "invalid value: string \"abc\", expected " + list_exp},
        {R"({"type":"sgd","coef_min":true})", "invalid type: boolean `true`, expected " + list_exp},
        {R"({"type":"sgd","coef_min":{"a":1}})", "invalid type: map, expected " + list_exp},
        {R"({"type":"sgd","coef_min":[1,null]})", "invalid type: null, expected " + inf_exp},
        {R"({"type":"huber","ridge":[0.1]})", "invalid type: sequence, expected f64"},
        // window budget
        {R"({"type":"ew_ridge","window_budget":"thin"})", "invalid type: unit variant, expected newtype variant"},
        {R"({"type":"ew_ridge","window_budget":"thick"})", "unknown variant `thick`, expected `thin` or `refuse`"},
        {R"({"type":"ew_ridge","window_budget":{"thin":1,"refuse":2}})",
         "invalid value: map, expected map with a single key"},
        {R"({"type":"ew_ridge","window_budget":{}})", "invalid value: map, expected map with a single key"},
        {R"({"type":"ew_ridge","window_budget":{"Thin":1}})", "unknown variant `Thin`, expected `thin` or `refuse`"},
        {R"({"type":"ew_ridge","window_budget":{"thin":null}})", "invalid type: null, expected " + inf_exp},
        {R"({"type":"ew_ridge","window_budget":5})", "invalid type: integer `5`, expected string or map"},
        // shards
        {R"({"type":"marginal","shards":0})", "invalid value: integer `0`, expected " + shards_exp},
        {R"({"type":"marginal","shards":-3})", "invalid value: integer `-3`, expected " + shards_exp},
        {R"({"type":"marginal","shards":"AUTO"})", "invalid value: string \"AUTO\", expected " + shards_exp},
        {R"({"type":"marginal","shards":2.0})", "invalid type: floating point `2.0`, expected " + shards_exp},
        // target gaps
        {R"({"type":"lasso","lasso_path":[],"target_gaps":{"pairwise":null}})", ""},
        {R"({"type":"lasso","lasso_path":[],"target_gaps":null})", "invalid type: null, expected string or map"},
        {R"({"type":"lasso","lasso_path":[],"target_gaps":"both"})",
         "unknown variant `both`, expected `own_rows` or `pairwise`"},
        {R"({"type":"lasso","lasso_path":[],"target_gaps":0})", "invalid type: integer `0`, expected string or map"},
        {R"({"type":"lasso","lasso_path":[],"target_gaps":{"pairwise":1}})",
         "invalid type: integer `1`, expected unit"},
        // column groups
        {R"({"type":"deco","blocks":[["a",[]]]})", ""},
        {R"({"type":"deco","blocks":[["a"]]})", "invalid length 1, expected a tuple of size 2"},
        {R"({"type":"deco","blocks":[[]]})", "invalid length 0, expected a tuple of size 2"},
        {R"({"type":"deco","blocks":[["a",["x"],3]]})", "invalid length 3, expected 2 elements in sequence"},
        {R"({"type":"deco","blocks":[["a",[1],3]]})", "invalid type: integer `1`, expected a string"},
        {R"({"type":"deco","blocks":[{"name":"a"}]})", "invalid type: map, expected a tuple of size 2"},
        {R"({"type":"deco","blocks":[["a","x"]]})", "invalid type: string \"x\", expected a sequence"},
        {R"({"type":"deco","blocks":"a"})", "invalid type: string \"a\", expected a sequence"},
        {R"({"type":"ew_ridge","feature_sets":{"a":["x"]}})", "invalid type: map, expected a sequence"},
        // nested number lists
        {R"({"type":"ew_ridge","coef_prior":[0,0.5]})", "invalid type: integer `0`, expected a sequence"},
        {R"({"type":"ew_ridge","coef_prior":[["inf"]]})", "invalid type: string \"inf\", expected f64"},
        {R"({"type":"hmm","k":1,"precision_prior":1,"transition":[[1]]})", "invalid type: sequence, expected f64"},
        {R"({"type":"hmm","k":1,"precision_prior":1,"tvtp_coef":[0.1]})",
         "invalid type: floating point `0.1`, expected a sequence"},
    };
    // An empty refusal stands for a model that must read, so it is replaced by the success marker
    // before the comparison. The model's text is printed on failure because the rows carry no
    // names.
    for (const FormCase& c : cases) EXPECT_EQ(json_refusal(c.model), c.refusal.empty() ? "<read>" : c.refusal) << c.model;
}

TEST(ModelKind, FormValues) {
    // The ridge list mixes an integer, a fraction and a word on purpose: all three have to end up
    // as doubles in one list. "all" with an empty column list must likewise survive as a group of
    // its own.
    const auto ridge = from_json(R"({"type":"ew_ridge","ridge":[1,0.1,"inf"],
        "feature_sets":[["small",["x1","x2"]],["all",[]]],"long_halflife":"inf","solve_every":" 10m ",
        "window_budget":{"thin":"inf"},"target_gaps":"pairwise"})")
                           .as<options::EwRidge>();
    EXPECT_EQ(ridge.ridge, (FloatList{std::vector<double>{1, 0.1, kInf}}));
    ASSERT_TRUE(ridge.feature_sets.has_value());
    EXPECT_EQ(*ridge.feature_sets, (std::vector<ColumnGroup>{{"small", {"x1", "x2"}}, {"all", {}}}));
    // The word becomes an infinite number of clock units, not a duration, so it compares equal to
    // Span::number(kInf).
    EXPECT_EQ(ridge.long_halflife, Span::number(kInf));
    // Spaces around a duration are dropped and the trimmed text is kept beside its length in
    // nanoseconds: 10 minutes are 600 seconds, and 600 times 1,000,000,000 gives 600'000'000'000.
    EXPECT_EQ(ridge.solve_every, (Span{Span::Duration{"10m", 600'000'000'000}}));
    EXPECT_EQ(test::budget_text(ridge.window_budget), "thin inf");
    EXPECT_EQ(ridge.target_gaps, TargetGaps::Pairwise);

    // A single number and a list are different states of FloatList. Here 0.5 stays single, and
    // further down an empty list stays a list; neither may be folded into the other.
    EXPECT_EQ(from_json(R"({"type":"ew_ridge","ridge":0.5})").as<options::EwRidge>().ridge, FloatList{0.5});
    // A word is accepted outside a list too. "-Infinity" is another spelling of "-inf" and gives
    // the same double.
    EXPECT_EQ(from_json(R"({"type":"sgd","coef_min":"-Infinity"})").as<options::Sgd>().coef_min, FloatList{-kInf});
    EXPECT_EQ(from_json(R"({"type":"sgd","coef_min":[]})").as<options::Sgd>().coef_min,
              FloatList{std::vector<double>{}});
    const auto clock =
        from_json(R"({"type":"kalman","coef_halflife":[60,"1h","inf"],"q":["inf",0.5]})").as<options::Kalman>();
    // Each element is read as a span in its own right, so plain units, durations and "inf" can
    // stand side by side. One hour is 3,600 seconds, or 3'600'000'000'000 nanoseconds.
    EXPECT_EQ(clock.coef_halflife, (ClockSpan{std::vector<Span>{Span::number(60),
                                                               Span{Span::Duration{"1h", 3'600'000'000'000}},
                                                               Span::number(kInf)}}));
    // The elements of q may be words, unlike those of coef_prior, where FormRefusals expects "inf"
    // to be refused with "expected f64".
    EXPECT_EQ(clock.q, (std::vector<double>{kInf, 0.5}));
    EXPECT_EQ(from_json(R"({"type":"marginal","shards":"auto"})").as<options::Marginal>().shards,
              Shards::auto_count());
    EXPECT_EQ(from_json(R"({"type":"marginal","shards":4})").as<options::Marginal>().shards, Shards::of(4));
    EXPECT_EQ(from_json(R"({"type":"marginal","bin_budget":"inf"})").as<options::Marginal>().bin_budget, kInf);
    // Reading settles the form, not the range: the integer 2 becomes 2.0 although a quantile level
    // lies between 0 and 1. A caller cannot take a successful read as proof that the value makes
    // sense.
    EXPECT_EQ(from_json(R"({"type":"quantile","quantile":2})").as<options::Quantile>().quantile, 2.0);
    // Words are kept exactly as written, a word that names no value too.
    const auto sgd = from_json(R"({"type":"sgd","loss":" Huber","schedule":"ada_grad"})").as<options::Sgd>();
    // Has to stop the test on failure, as the lines below reach through both optionals.
    ASSERT_TRUE(sgd.loss && sgd.schedule);
    // The leading space is kept, whereas a duration such as " 10m " is trimmed. That one space is
    // enough to make the word unknown.
    EXPECT_EQ(sgd.loss->word(), " Huber");
    EXPECT_FALSE(sgd.loss->known());
    EXPECT_EQ(sgd.schedule->word(), "ada_grad");
    EXPECT_FALSE(sgd.schedule->known());
    const auto named = from_json(R"({"type":"sgd","loss":"huber","schedule":"adagrad"})").as<options::Sgd>();
    // A known word compares equal to its enumerator. Compare "adagrad" here with "ada_grad" above:
    // the underscore alone decides whether the schedule is recognized.
    EXPECT_EQ(named.loss, SgdLossKind::Huber);
    EXPECT_EQ(named.schedule, LearningRateKind::AdaGrad);
    const auto nan = from_json(R"({"type":"pa","c":"NaN"})").as<options::Pa>().c;
    // NaN is unequal to itself, so this value cannot be checked with EXPECT_EQ as the others are.
    // The presence check comes first because isnan needs the optional's content. Note that "NaN"
    // reads while "+nan" is refused above.
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(*nan));
}

// ---- the state file --------------------------------------------------------------

TEST(ModelKind, StateFileKeysAndTags) {
    // Builds a map of two entries: 0x82 opens it, then come the kind and the key under test with
    // the value 5, since a byte up to 0x7f stands for itself. Only the key varies, so a difference
    // in the result comes from how the key was written.
    const auto holt_map = [](std::vector<std::uint8_t> key) {
        return cat({{0x82}, str("type"), str("holt"), key, {0x05}});
    };
    // A name as str or bin, or the position as a positive fixint or uint64.
    const ModelKind five{options::Holt{Span::number(5), std::nullopt}};
    EXPECT_EQ(from_msgpack(holt_map(str("level_halflife"))), five);
    // 0xc4 opens a byte string and the next byte is its length; level_halflife has 14 characters.
    // If the name is changed the length must follow, or the reader takes the wrong bytes as the
    // value.
    EXPECT_EQ(from_msgpack(holt_map(cat({{0xc4, 14}, raw("level_halflife")}))).index(), 9u);
    EXPECT_EQ(from_msgpack(holt_map({0x00})), five);
    // 0xcc introduces an unsigned integer of 8 bits, the second of three accepted ways to write
    // position 0. The line below uses the 64-bit one, whose eight bytes are all zero.
    EXPECT_EQ(from_msgpack(holt_map({0xcc, 0x00})), five);
    EXPECT_EQ(from_msgpack(holt_map({0xcf, 0, 0, 0, 0, 0, 0, 0, 0})), five);
    // Other integer widths are no field identifiers.
    EXPECT_EQ(msgpack_refusal(holt_map({0xcd, 0x00, 0x01})),
              "invalid type: integer `1`, expected field identifier");
    // 0xd0 is a signed 8-bit integer. The value 0 would be a valid position, but a signed key is
    // refused by its type before its value counts.
    EXPECT_EQ(msgpack_refusal(holt_map({0xd0, 0x00})), "invalid type: integer `0`, expected field identifier");
    // holt has two options at positions 0 and 1, so 2 is the first position out of range. The type
    // is accepted here, which is why the text says "invalid value".
    EXPECT_EQ(msgpack_refusal(holt_map({0x02})), "invalid value: integer `2`, expected field index 0 <= i < 2");
    // The byte 0xff never occurs in UTF-8, so the message shows the replacement character U+FFFD
    // in its place, which is EF BF BD in UTF-8. The expected literal is split before the b because
    // a hex escape takes every hex digit that follows, and "\xBDb" would be read as one escape.
    EXPECT_EQ(msgpack_refusal(holt_map(cat({{0xc4, 3}, {'a', 0xff, 'b'}}))),
              "unknown field `a\xEF\xBF\xBD" "b`, expected `level_halflife` or `trend_halflife`");
    // A str that is not UTF-8 reads as the same bytes in a bin would, key or kind.
    EXPECT_EQ(msgpack_refusal(holt_map(cat({{0xa3}, {'a', 0xff, 'b'}}))),
              msgpack_refusal(holt_map(cat({{0xc4, 3}, {'a', 0xff, 'b'}}))));
    // The same holds for the name of the kind. Comparing the two refusals with each other, not
    // with a fixed text, checks just that the marker, 0xa3 or 0xc4, makes no difference.
    EXPECT_EQ(msgpack_refusal(cat({{0x81}, str("type"), {0xa3, 'a', 0xff, 'b'}})),
              msgpack_refusal(cat({{0x81}, str("type"), {0xc4, 3, 'a', 0xff, 'b'}})));
    // The text key and the index of one option are the same option.
    EXPECT_EQ(msgpack_refusal(cat({{0x83}, str("type"), str("holt"), str("level_halflife"), {0x05}, {0x00}, {0x05}})),
              "duplicate field `level_halflife`");

    // The kind: a name, bytes or an index below 21; a bin "type" key too.
    EXPECT_EQ(from_msgpack(cat({{0x81}, str("type"), {0x09}})).index(), 9u);
    // Key and kind are both byte strings of length 4 here. The tag must be recognized by its
    // bytes, or the map would be refused for lacking a type.
    EXPECT_EQ(from_msgpack(cat({{0x81}, {0xc4, 4}, {'t', 'y', 'p', 'e'}, {0xc4, 4}, {'h', 'o', 'l', 't'}})).index(), 9u);
    // 0x15 is 21, one past bocpd at 20.
    EXPECT_EQ(msgpack_refusal(cat({{0x81}, str("type"), {0x15}})),
              "invalid value: integer `21`, expected variant index 0 <= i < 21");
    // 9 is holt's index, and as the single byte 0x09 it is accepted above. Stored as a signed
    // 8-bit integer it is refused for its type.
    EXPECT_EQ(msgpack_refusal(cat({{0x81}, str("type"), {0xd0, 0x09}})),
              "invalid type: integer `9`, expected variant identifier");
    // 0xc0 is nil. Refusals from the state file call it "unit value", while those from JSON say
    // "null", so the expected texts of the two formats cannot be shared for this value.
    EXPECT_EQ(msgpack_refusal(cat({{0x81}, str("type"), {0xc0}})), "invalid type: unit value, expected variant identifier");
    EXPECT_EQ(msgpack_refusal({0xc0}), "invalid type: unit value, expected internally tagged enum ModelKind");
    // A model that is a str: its text, or "byte array" when it is not UTF-8, as a bin.
    EXPECT_EQ(msgpack_refusal(str("holt")), "invalid type: string \"holt\", expected internally tagged enum ModelKind");
    // 0xa2 announces a text of two bytes, and 0xff makes it invalid UTF-8. It is then reported as
    // a byte array, exactly like the real byte string on the next line.
    EXPECT_EQ(msgpack_refusal({0xa2, 'h', 0xff}), "invalid type: byte array, expected internally tagged enum ModelKind");
    EXPECT_EQ(msgpack_refusal({0xc4, 1, 'h'}), "invalid type: byte array, expected internally tagged enum ModelKind");
    EXPECT_EQ(msgpack_refusal({0xcd, 0x01, 0x00}), "invalid type: integer `256`, expected internally tagged enum ModelKind");
    // 0xc1 is the one marker MessagePack never assigns. The reader itself refuses it, so the
    // message says nothing about models.
    EXPECT_EQ(msgpack_refusal({0xc1}), "wrong msgpack marker Reserved");
    EXPECT_EQ(msgpack_refusal(cat({{0x81}, str("type"), {0x91, 0x00}})), "invalid type: sequence, expected variant identifier");
    EXPECT_EQ(msgpack_refusal(cat({{0x81}, str("type"), {0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0}})),
              "invalid type: floating point `1.5`, expected variant identifier");
    EXPECT_EQ(msgpack_refusal({0x90}), "missing field `type`");
    // The list form works in the state file as well: 0x92 opens two elements, 0x09 names holt by
    // index and 0x05 becomes level_halflife.
    EXPECT_EQ(msgpack_refusal(cat({{0x92}, {0x09}, {0x05}})), "<read>");
    EXPECT_EQ(msgpack_refusal({0x80}), "missing field `type`");
}

TEST(ModelKind, StateFileWording) {
    const auto one = [](std::string_view key, std::vector<std::uint8_t> value) {
        // k is always supplied because kmeans requires it; otherwise a value that reads would
        // still end in a missing field. Three entries need the map marker 0x83.
        return cat({{0x83}, str("type"), str("kmeans"), str("k"), {0x01}, str(key), value});
    };
    EXPECT_EQ(msgpack_refusal(one("standardize", {0x01})), "invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(msgpack_refusal(cat({{0x82}, str("type"), str("huber"), str("standardize"), {0xc0}})),
              "invalid type: unit value, expected a boolean");
    // A float found is written out in full, with ".0" on a whole number.
    EXPECT_EQ(msgpack_refusal(one("warm_rows", {0xcb, 0x46, 0x5f, 0x8d, 0xef, 0x88, 0x08, 0xb0, 0x24})),
              "invalid type: floating point `10000000000000000000000000000000.0`, expected usize");
    // The same double as in the state file case above, but JSON refusals show it as 1e31 where the
    // other format writes out all 32 digits and ".0".
    EXPECT_EQ(json_refusal(R"({"type":"kmeans","k":1,"warm_rows":1e31})"),
              "invalid type: floating point `1e31`, expected usize");
    // A text stored as bytes reads when it is UTF-8.
    EXPECT_EQ(from_msgpack(one("seed_rule", cat({{0xc4, 5}, {'l', 'l', 'o', 'y', 'd'}}))).as<options::KMeans>().seed_rule,
              SeedRule::Lloyd);
    // The bytes are taken as text only if they are valid UTF-8. The single byte 0xff is not, and
    // the refusal is about the value, since a byte string as such is accepted here.
    EXPECT_EQ(msgpack_refusal(one("seed_rule", {0xc4, 1, 0xff})), "invalid value: byte array, expected a string");
    // Target gaps and window budgets: in the state file the one-entry map's key
    // may be bytes or an index of 8 or 64 bits, as an option key may; a bare
    // word is a text only.
    const auto gaps = [](std::vector<std::uint8_t> value) {
        // lasso_path is required, so an empty list, the byte 0x90, is put in to let a good
        // target_gaps value read to the end.
        return cat({{0x83}, str("type"), str("lasso"), str("lasso_path"), {0x90}, str("target_gaps"), value});
    };
    const auto gaps_of = [&](std::vector<std::uint8_t> value) {
        return from_msgpack(gaps(std::move(value))).as<options::Lasso>().target_gaps;
    };
    EXPECT_EQ(gaps_of(str("pairwise")), TargetGaps::Pairwise);
    // A map with one entry: index 1 names pairwise, the second of own_rows and pairwise, and nil
    // is the empty payload.
    EXPECT_EQ(gaps_of({0x81, 0x01, 0xc0}), TargetGaps::Pairwise);
    // The index is written in 64 bits, and the payload is an empty map, 0x80, instead of nil. Both
    // payloads count as "nothing"; the integer 1 in their place is refused below.
    EXPECT_EQ(gaps_of({0x81, 0xcf, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x80}), TargetGaps::Pairwise);
    EXPECT_EQ(gaps_of(cat({{0x81, 0xc4, 8}, raw("pairwise"), {0xc0}})), TargetGaps::Pairwise);
    EXPECT_EQ(msgpack_refusal(gaps({0x81, 0x02, 0xc0})), "invalid value: integer `2`, expected variant index 0 <= i < 2");
    EXPECT_EQ(msgpack_refusal(gaps({0x81, 0xcd, 0x00, 0x01, 0xc0})),
              "invalid type: integer `1`, expected variant identifier");
    EXPECT_EQ(msgpack_refusal(gaps({0x81, 0xd0, 0x01, 0xc0})), "invalid type: integer `1`, expected variant identifier");
    // An index is accepted only as the key of a one-entry map. Standing alone, 0 is a plain
    // integer and does not select own_rows.
    EXPECT_EQ(msgpack_refusal(gaps({0x00})), "invalid type: integer `0`, expected string or map");
    EXPECT_EQ(msgpack_refusal(gaps(cat({{0xc4, 8}, raw("pairwise")}))), "invalid type: byte array, expected string or map");
    EXPECT_EQ(msgpack_refusal(gaps({0x80})), "invalid value: map, expected map with a single key");
    // Index 0 selects own_rows correctly; the refusal concerns the payload 1, as this choice
    // carries no data.
    EXPECT_EQ(msgpack_refusal(gaps({0x81, 0x00, 0x01})), "invalid type: integer `1`, expected unit");
    // target_gaps has an initial value and is not optional, so nil cannot mean "unset" and is
    // refused like other wrong types.
    EXPECT_EQ(msgpack_refusal(gaps({0xc0})), "invalid type: unit value, expected string or map");
    // 0xca is a 32-bit float and 3f c0 00 00 encodes 1.5 exactly, so widening it to a double loses
    // nothing and the comparison can be exact.
    EXPECT_EQ(from_msgpack(cat({{0x82}, str("type"), str("holt"), str("level_halflife"), {0xca, 0x3f, 0xc0, 0x00, 0x00}}))
                  .as<options::Holt>()
                  .level_halflife,
              Span::number(1.5));
    const auto budget = [](std::vector<std::uint8_t> value) {
        // ew_cov has no required options, so two entries are enough to make a complete model.
        return cat({{0x82}, str("type"), str("ew_cov"), str("window_budget"), value});
    };
    // Index 1 selects refuse, the second of thin and refuse. The byte 0x40 is the integer 64,
    // which becomes the amount.
    EXPECT_EQ(test::budget_text(from_msgpack(budget({0x81, 0x01, 0x40})).as<options::EwCov>().window_budget),
              "refuse 64");
    EXPECT_EQ(test::budget_text(from_msgpack(budget(cat({{0x81, 0xc4, 4}, raw("thin"), {0xa3}, raw("inf")})))
                                    .as<options::EwCov>()
                                    .window_budget),
              "thin inf");
    EXPECT_EQ(msgpack_refusal(budget({0x81, 0x02, 0x40})), "invalid value: integer `2`, expected variant index 0 <= i < 2");
    EXPECT_EQ(msgpack_refusal(budget({0x81, 0xcd, 0x00, 0x00, 0x40})),
              "invalid type: integer `0`, expected variant identifier");
    // 32-bit indexes are refused as 16-bit ones are: as the key of this map only 8 and 64 bits are
    // accepted, although 1 would be in range.
    EXPECT_EQ(msgpack_refusal(budget({0x81, 0xce, 0x00, 0x00, 0x00, 0x01, 0x40})),
              "invalid type: integer `1`, expected variant identifier");
    EXPECT_EQ(msgpack_refusal(budget(cat({{0xc4, 4}, raw("thin")}))), "invalid type: byte array, expected string or map");
    // Unlike target_gaps, a budget needs an amount. The bare word is recognized as thin but has
    // nothing to carry, which gives the refusal about a unit variant instead of an unknown one.
    EXPECT_EQ(msgpack_refusal(budget(str("thin"))), "invalid type: unit variant, expected newtype variant");
    // The kind itself is read from the stream, where an index may come in any unsigned width.
    EXPECT_EQ(from_msgpack(cat({{0x81}, str("type"), {0xce, 0, 0, 0, 20}})).index(), 20u);
    // A boolean is no identifier at all. The fault is found at the key, so the amount 0x40 behind
    // it plays no part.
    EXPECT_EQ(msgpack_refusal(cat({{0x82}, str("type"), str("ew_cov"), str("window_budget"), {0x81, 0xc2, 0x40}})),
              "invalid type: boolean `false`, expected variant identifier");
}

// Option values keep the width they were stored with; every width reads alike.
TEST(ModelKind, StateFileValueWidths) {
    const auto kmeans = [](std::string_view key, std::vector<std::uint8_t> value) {
        // Supplies the required k so that the option under test alone decides whether the model
        // reads.
        return cat({{0x83}, str("type"), str("kmeans"), str("k"), {0x02}, str(key), value});
    };
    const auto read = [&](std::string_view key, std::vector<std::uint8_t> value) {
        return from_msgpack(kmeans(key, std::move(value))).as<options::KMeans>();
    };
    EXPECT_EQ(read("warm_rows", {0xd0, 0x05}).warm_rows, 5u);              // int8
    EXPECT_EQ(read("warm_rows", {0xcd, 0x01, 0x00}).warm_rows, 256u);      // uint16
    EXPECT_EQ(read("warm_rows", {0xd3, 0, 0, 0, 0, 0, 0, 0, 7}).warm_rows, 7u);  // int64
    EXPECT_EQ(read("seed", {0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}).seed, 18446744073709551615u);
    EXPECT_EQ(read("update_every", {0xce, 0xff, 0xff, 0xff, 0xff}).update_every, 4294967295u);
    // 0xff 0xfe in 16 bits is -2 in two's complement. A number option takes integers of either
    // sign and turns them into a double; that split_merge is negative does not matter to the
    // reader.
    EXPECT_EQ(read("split_merge", {0xd1, 0xff, 0xfe}).split_merge, -2.0);   // int16
    EXPECT_EQ(read("split_merge", {0xca, 0x3e, 0x80, 0x00, 0x00}).split_merge, 0.25);  // float32
    // 0xff as a marker is the one-byte integer -1. The type is fine for a count, the sign is not,
    // so this is an invalid value.
    EXPECT_EQ(msgpack_refusal(kmeans("warm_rows", {0xff})), "invalid value: integer `-1`, expected usize");
    // The fourth of the eight bytes is 1, which is worth 2 to the power of 32, or 4294967296: one
    // more than a u32 holds. The value sets the limit, not the stored width.
    EXPECT_EQ(msgpack_refusal(kmeans("update_every", {0xcf, 0, 0, 0, 1, 0, 0, 0, 0})),
              "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(msgpack_refusal(kmeans("seed", {0xd2, 0xff, 0xff, 0xff, 0xfe})), "invalid value: integer `-2`, expected u64");
    // A float is refused for a count even when it is whole, as 3.0 is in JSON. The message adds
    // ".0" to show that a float was found.
    EXPECT_EQ(msgpack_refusal(kmeans("warm_rows", {0xca, 0x3f, 0x80, 0x00, 0x00})),
              "invalid type: floating point `1.0`, expected usize");
    EXPECT_EQ(msgpack_refusal(kmeans("scale_floor", str("inf"))), "invalid type: string \"inf\", expected f64");
    // Nil leaves an optional number unset, while the word "inf" just above is refused because
    // scale_floor is a plain number.
    EXPECT_FALSE(read("scale_floor", {0xc0}).scale_floor.has_value());
}

// ---- every option's form and null rule ------------------------------------------------

// Each option's expecting text, and whether null leaves it unset. A boolean
// (or, for flags, the integer 1) is a wrong type for every form.
TEST(ModelKind, EveryOptionsFormAndNullRule) {
    std::size_t checked = 0;
    for (const KindRow& k : kKinds) {
        for (const OptionRow& o : k.options) {
            SCOPED_TRACE(k.type + "." + o.name);
            // Ends right after the colon, so each check adds its value and the closing brace, as
            // in {"type":"holt","level_halflife":true}. Required options are left out: a wrong
            // form is reported before missing options are.
            const std::string head = R"({"type":")" + k.type + R"(",")" + o.name + R"(":)";
            // true is a valid flag, so flags need another wrong value and get the integer 1. They
            // are told apart by their expecting text alone.
            const bool flag = o.expecting == B;
            EXPECT_EQ(json_refusal(head + (flag ? "1}" : "true}")),
                      std::string("invalid type: ") + (flag ? "integer `1`" : "boolean `true`") + ", expected " +
                          o.expecting);
            // For an optional option null is accepted, but the model may then fail for a different
            // reason: lasso with a null l1_ratio still lacks lasso_path. That is why "missing
            // field" passes below as well. Required options and those with an initial value must
            // be refused by their own form.
            const std::string null_read = json_refusal(head + "null}");
            if (o.absent == Absent::unset)
                EXPECT_TRUE(null_read == "<read>" || null_read.starts_with("missing field")) << null_read;
            else
                EXPECT_EQ(null_read, "invalid type: null, expected " + o.expecting);
            ++checked;
        }
    }
    // The sum of all option counts in kKinds. It guards against rows being dropped from the table,
    // and must be adjusted whenever an option is added or removed.
    EXPECT_EQ(checked, 171u);
}

// A value decoded whole reads as the same value read from the stream.
TEST(ModelKind, DecodedValues) {
    const auto decoded = [](const std::vector<std::uint8_t>& bytes) {
        codec::MsgpackReader r(bytes);
        // Texts that are not valid UTF-8 are kept as bytes here, so the decoded value can still
        // give the refusals that reading from the stream gives for them.
        return codec::read_value(r, codec::BadUtf8::as_bytes);
    };
    const auto value_refusal = [&](const std::vector<std::uint8_t>& bytes) {
        try {
            // The dialect is passed along because a decoded value no longer tells which format it
            // came from, while some wordings depend on it, such as "unit value" against "null".
            ModelKind::read_value(decoded(bytes), codec::Dialect::msgpack);
        } catch (const Refusal& e) {
            return e.message();
        }
        return std::string("<read>");
    };
    // The option precedes the kind, so the decoded path has to find the tag at any place in the
    // map too. The eight bytes after 0xcb are the double 5.0, which must equal Span::number(5).
    const auto holt = cat({{0x82}, str("level_halflife"), {0xcb, 0x40, 0x14, 0, 0, 0, 0, 0, 0}, str("type"), str("holt")});
    EXPECT_EQ(ModelKind::read_value(decoded(holt), codec::Dialect::msgpack), from_msgpack(holt));
    EXPECT_EQ(from_msgpack(holt).as<options::Holt>().level_halflife, Span::number(5));
    const auto list = cat({{0x92}, {0x09}, str("1h")});
    EXPECT_EQ(ModelKind::read_value(decoded(list), codec::Dialect::msgpack), from_msgpack(list));
    // One sample for each way the outer layer can fail: a repeated tag, an empty map, an empty
    // list, a kind stored as a signed integer, a value that is neither map nor list, and an
    // unknown name. Both paths must produce the same text.
    for (const auto& bytes : {cat({{0x82}, str("type"), str("holt"), str("type"), {0x05}}), cat({{0x80}}),
                              cat({{0x90}}), cat({{0x81}, str("type"), {0xd0, 0x09}}), cat({{0xc2}}),
                              cat({{0x81}, str("type"), str("Holt")})})
        EXPECT_EQ(value_refusal(bytes), msgpack_refusal(bytes));

    codec::JsonReader r(R"({"ridge":[1,"inf"],"type":"ew_ridge"})");
    // The JSON counterpart: the options stand before the kind and the value is decoded first, yet
    // the result must equal the usual order read directly.
    EXPECT_EQ(ModelKind::read_value(codec::read_value(r), codec::Dialect::json),
              from_json(R"({"type":"ew_ridge","ridge":[1,"inf"]})"));
}

// ---- each kind's own texts ----------------------------------------------------------

// The kind's minimal valid options written out, as the list form with one
// element more than the kind has options.
std::string surplus_list(const KindRow& k) {
    std::string written;
    // Writing the model out yields a valid value for each option without a second table. minimal
    // is needed because a kind with required options cannot be read without them.
    from_json(R"({"type":")" + k.type + "\"" + k.minimal + "}").write_json(written);
    codec::JsonReader r(written);
    const codec::Value map = codec::read_value(r);
    std::string list = "[\"" + k.type + "\"";
    // Starts at 1 because entry 0 is the kind, which already opens the list. This relies on the
    // writer putting type first.
    for (std::size_t e = 1; e < map.entries.size(); ++e) {
        std::string value;
        // Every kind writes all its options but marginal, whose absent ones
        // are made up below as nulls.
        const codec::Value& v = map.entries[e].second;
        // Only the sort of value matters, so that each option reads and the surplus element is the
        // first fault met. Numbers become 0.5 whatever they were, and a list is cut to one sample
        // element chosen by whether its first one is a text.
        if (v.is_null()) value = "null";
        else if (v.kind == codec::Value::Kind::boolean) value = v.b ? "true" : "false";
        else if (v.kind == codec::Value::Kind::uint) value = std::to_string(v.u);
        else if (v.kind == codec::Value::Kind::f64) value = "0.5";
        else if (v.kind == codec::Value::Kind::text) value = "\"" + v.s + "\"";
        else if (v.kind == codec::Value::Kind::list)
            value = v.items.empty() ? "[]" : v.items[0].kind == codec::Value::Kind::text ? "[\"a\"]" : "[0.5]";
        list += "," + value;
    }
    // entries.size() - 1 is the number of options written, so the loop pads with nulls up to the
    // kind's full count.
    for (std::size_t i = map.entries.size() - 1; i < k.options.size(); ++i) list += ",null";
    // This last null is the one element too many. For holt the result is ["holt",null,null,null]:
    // three elements for two options.
    return list + ",null]";
}

TEST(ModelKind, EachKindsOwnTexts) {
    ASSERT_EQ(kKinds.size(), ModelKind::count);
    for (std::size_t i = 0; i < kKinds.size(); ++i) {
        const KindRow& k = kKinds[i];
        const std::size_t count = k.options.size();
        SCOPED_TRACE(k.type);
        const ModelKind minimal = from_json(R"({"type":")" + k.type + "\"" + k.minimal + "}");
        // Ties the row's position to the variant index; read_options below is called with i and
        // depends on it.
        EXPECT_EQ(minimal.index(), i);
        EXPECT_EQ(minimal.variant_name(), k.variant);
        // Content that is neither map nor list.
        EXPECT_EQ([&] {
            // Calls the options reader directly with the kind already chosen, which gets past the
            // tag. A text model read the usual way would be refused earlier, with the wording
            // about the tagged enum.
            try {
                ModelKind::read_options(i, codec::Value::of_text("x"), codec::Dialect::msgpack);
            } catch (const Refusal& e) {
                return e.message();
            }
            return std::string("<read>");
        }(),
                  "invalid type: string \"x\", expected struct variant ModelKind::" + k.variant);
        // An integer key names a position below the option count.
        std::vector<std::uint8_t> key_at_count = cat({{0x82}, str("type"), str(k.type), {static_cast<std::uint8_t>(count)}, {0xc0}});
        // Positions run from 0 to count - 1, so count itself is the first one refused. The largest
        // count is 14, for ew_ridge, so the key fits in a single byte that stands for itself. The
        // nil behind it is never the reason for the refusal, nor is a missing required option.
        EXPECT_EQ(msgpack_refusal(key_at_count),
                  "invalid value: integer `" + std::to_string(count) + "`, expected field index 0 <= i < " +
                      std::to_string(count));
        // More elements than options.
        EXPECT_EQ(json_refusal(surplus_list(k)), "invalid length " + std::to_string(count + 1) + ", expected " +
                                                     std::to_string(count) + " elements in sequence");
        // The first required option, in both forms.
        if (k.first_required().empty()) {
            // Without required options the kind alone is a complete model, and both forms must
            // then give equal results.
            EXPECT_EQ(from_json(R"({"type":")" + k.type + "\"}"), from_json("[\"" + k.type + "\"]"));
        } else {
            EXPECT_EQ(json_refusal(R"({"type":")" + k.type + "\"}"), "missing field `" + k.first_required() + "`");
            // The length is always 0 here because in every row that has a required option the
            // first one is also the first option declared. A kind whose first required option came
            // later would need that option's position instead.
            EXPECT_EQ(json_refusal("[\"" + k.type + "\"]"),
                      "invalid length 0, expected struct variant ModelKind::" + k.variant + " with " +
                          std::to_string(count) + " elements");
        }
    }
}

// ---- spec JSON text: the failing field's path -------------------------------------

// The message of a spec whose `model` value is `model`, as the spec reader
// shapes it around the path recorded below `model`.
std::string spec_refusal(std::string_view model) {
    // The order of the steps matters: the reader must follow the path before the place "model" is
    // entered, and both before reading, or the message would lack its beginning. path lives
    // outside the try block because the handlers need it. place is destroyed before they run, yet
    // the path they format still names where the reading failed.
    codec::JsonReader r(model);
    codec::JsonPath path;
    r.follow(path);
    try {
        codec::JsonPlace place(r, "model");
        ModelKind::read_json(r);
    } catch (const codec::JsonError& e) {
        // The bare message is used because the path already says where the fault is; the reader's
        // own position would be a second one.
        return format_spec_error(path, e.bare);
    } catch (const Refusal& e) {
        return format_spec_error(path, e.message());
    }
    return "<read>";
}

TEST(ModelKind, SpecTextPaths) {
    const std::string all21 = testing::every_kind_word();
    // Depth of the path depends on the fault. A wrong kind is placed at model.type or model[0],
    // and broken JSON inside an option at its exact element, such as model.lasso_path[2]. A
    // well-formed option of the wrong form, an unknown name or a missing field is reported at
    // model alone. New rows need the path that fits their sort of fault.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"type": 3})", "model.type: invalid type: integer `3`, expected variant identifier"},
        {R"({"type": "Huber"})", "model.type: unknown variant `Huber`, expected " + all21},
        {R"(["Huber"])", "model[0]: unknown variant `Huber`, expected " + all21},
        {R"({"type": "Huber", "x": [)", "model.type: unknown variant `Huber`, expected " + all21},
        {R"({})", "model: missing field `type`"},
        {R"([])", "model: missing field `type`"},
        {R"({"type": "huber", "type": "huber"})", "model: duplicate field `type`"},
        {R"("huber")", "model: invalid type: string \"huber\", expected internally tagged enum ModelKind"},
        {R"({"type": "holt", "level_halflife": 10, "ridge": 1})",
         "model: unknown field `ridge`, expected `level_halflife` or `trend_halflife`"},
        {R"({"type": "huber", "ridge": "x", "lags": 1})", "model: invalid type: string \"x\", expected f64"},
        {R"({"type": "ew_ridge", "feature_sets": [{"a": ["x"]}]})",
         "model: invalid type: map, expected a tuple of size 2"},
        {R"({"type": "lasso", "lasso_path": [1, 2, x]})", "model.lasso_path[2]: expected value"},
        {R"({"type": "lasso", "lasso_path": [1, 2)", "model.lasso_path: EOF while parsing a list"},
        {R"(["lasso", [1, }])", "model[1][1]: expected value"},
        {R"({"type": "lasso", "lasso_path": [{"a": x}]})", "model.lasso_path[0].a: expected value"},
        // A fault where a key is due stands at an unreadable key of the object
        // it is in; a missing colon at the key before it; a fault between list
        // elements at the list itself.
        {R"({"type": "huber" "x": 1})", "model.?: expected `,` or `}`"},
        {R"({"type": "huber", "x": 1)", "model.?: EOF while parsing an object"},
        {R"({"type": "huber",})", "model.?: trailing comma"},
        {R"({5: 1})", "model.?: key must be a string"},
        {R"({"type": "huber", "ri\qdge": 1})", "model.?: invalid escape"},
        {R"({"type": "huber", "rid)", "model.?: EOF while parsing a string"},
        {R"({"type" "huber"})", "model.type: expected `:`"},
        {R"({"type")", "model.type: EOF while parsing an object"},
        {R"({"type": "huber", "ridge" 1})", "model.ridge: expected `:`"},
        {R"({"type": "huber", "ridge": {5: 1}})", "model.ridge.?: key must be a string"},
        {R"({"type": "huber", "ridge": {"a": 1,}})", "model.ridge.?: trailing comma"},
        {R"({"type": "huber", "ridge": {"a": 1 "b": 2}})", "model.ridge.?: expected `,` or `}`"},
        {R"({"type": "huber", "ridge": {"a" 1}})", "model.ridge.a: expected `:`"},
        {R"({"type": "huber", "ridge": {"a": {"b" 1}}})", "model.ridge.a.b: expected `:`"},
        {R"({"type": "huber", "ridge": [{"a": [{1: 2}]}]})", "model.ridge[0].a[0].?: key must be a string"},
        {R"({"type": "lasso", "lasso_path": [1,]})", "model.lasso_path: trailing comma"},
        {R"(["huber", {"a" 1}])", "model[1].a: expected `:`"},
        {R"(["huber", {"a": 1,}])", "model[1].?: trailing comma"},
        {R"(["huber", 1,])", "model: trailing comma"},
        {R"()", "model: EOF while parsing a value"},
        {R"({"type": "huber", "ridge": 1})", "<read>"},
    };
    // The rows leave out "invalid spec: ", which every refusal begins with, and it is added here.
    // The success marker is compared as it stands.
    for (const auto& [text, message] : cases)
        EXPECT_EQ(spec_refusal(text), message == "<read>" ? message : "invalid spec: " + message) << text;
}

TEST(ModelKind, SpecTextLeavesTheReaderAfterTheValue) {
    // The text goes on after the model, as it would inside a larger document. This first reader
    // only shows that the refusal is thrown; its position afterwards is not examined.
    codec::JsonReader r(R"({"type": "holt", "level_halflife": [1, 2]}, "after")");
    EXPECT_THROW(ModelKind::read_json(r), Refusal);  // a list is no span
    codec::JsonReader ok(R"(["holt", "1h"] , "after")");
    EXPECT_EQ(ModelKind::read_json(ok).as<options::Holt>().level_halflife,
              (Span{Span::Duration{"1h", 3'600'000'000'000}}));
    // The model must be consumed up to its closing bracket and no further, so that a caller can go
    // on with the next value. The space before the comma is skipped by the time peek answers.
    EXPECT_EQ(ok.peek(), ',');
}

}  // namespace
}  // namespace tamsel::grelt
