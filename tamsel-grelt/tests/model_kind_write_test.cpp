// Writing a model's options as JSON (compact and pretty) and MessagePack:
// literal texts and bytes, and write -> read -> write idempotence for every
// kind with random valid options.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/codec/json_reader.hpp"
#include "core/codec/json_writer.hpp"
#include "core/codec/msgpack_reader.hpp"
#include "core/codec/msgpack_writer.hpp"
#include "grelt/spec/model_kind.hpp"
#include "core/codec/codec.hpp"
#include "grelt/spec/options/form_codecs.hpp"
#include "testing/msgpack_hex.hpp"
#include "testing/numbers.hpp"

namespace tamsel::grelt {
namespace {

namespace options_detail {
// Matches only a plain std::optional and ignores whatever it holds. Randomizer::operator()
// branches on it at compile time, because reset() and emplace() exist only on optional fields.
template <class>
inline constexpr bool is_optional = false;
template <class X>
inline constexpr bool is_optional<std::optional<X>> = true;
}  // namespace options_detail

using tamsel::testing::kInf;
using tamsel::testing::kNaN;

// Compact text through the overload that takes a string. pretty() goes through the overload that
// takes a writer, so between them the tests reach both.
std::string json(const ModelKind& m) {
    std::string out;
    m.write_json(out);
    return out;
}

std::string pretty(const ModelKind& m) {
    std::string out;
    codec::JsonWriter w(out, codec::JsonWriter::Style::pretty);
    m.write_json(w);
    return out;
}

std::vector<std::uint8_t> msgpack(const ModelKind& m) {
    std::vector<std::uint8_t> out;
    codec::MsgpackWriter w(out);
    m.write_msgpack(w);
    return out;
}

ModelKind read_json(const std::string& text) {
    codec::JsonReader r(text);
    return ModelKind::read_json(r);
}

ModelKind read_msgpack(const std::vector<std::uint8_t>& bytes) {
    codec::MsgpackReader r(bytes);
    return ModelKind::read_msgpack(r);
}

// A MessagePack fixstr is one byte, 0xa0 plus the length, followed by the text, so "type" becomes
// a4 74 79 70 65. The form ends at 31 bytes; a longer option name or word in an expected value
// would need another header.
std::vector<std::uint8_t> str(std::string_view s) { return testing::fixstr(s); }

using testing::cat;

// MessagePack's nil, the value expected after the key of an option that is written although it is
// not set.
const std::vector<std::uint8_t> kNil{0xc0};

Span duration(std::string_view text) { return Span::parse_text(text); }

// Most unset options still appear, as null. Marginal is the mixed case: bins, bin_budget and
// shards are missing from the text until they are set, while its three window options are written
// even when unset.
TEST(ModelKindWrite, JsonInDeclarationOrderWithNulls) {
    options::Kalman kalman;
    kalman.coef_halflife = ClockSpan{duration("10m")};
    EXPECT_EQ(json(ModelKind{kalman}),
              R"({"type":"kalman","coef_halflife":"10m","q":null,"obs_var":null,"p0":null,"share_p":false,)"
              R"("revert_halflife":null,"standardize":true})");
    // A ClockSpan with one span writes a bare value, and one with a list writes an array. An
    // infinite span becomes the text "inf" inside that array.
    kalman.coef_halflife = ClockSpan{std::vector<Span>{duration("10m"), Span::number(kInf)}};
    kalman.q = std::vector<double>{1, kInf};
    EXPECT_EQ(json(ModelKind{kalman}),
              R"({"type":"kalman","coef_halflife":["10m","inf"],"q":[1.0,"inf"],"obs_var":null,"p0":null,)"
              R"("share_p":false,"revert_halflife":null,"standardize":true})");

    EXPECT_EQ(json(ModelKind{options::Holt{}}), R"({"type":"holt","level_halflife":null,"trend_halflife":null})");

    options::Marginal marginal;
    // A span made from a number is written as a number, 100.0, not as duration text like "10m".
    marginal.window = Span::number(100);
    EXPECT_EQ(json(ModelKind{marginal}), R"({"type":"marginal","window":100.0,"window_every":null,"window_budget":null})");
    // Clearing the window again leaves shards as the only set option, so the next text shows where
    // shards goes: before the window options.
    marginal.window.reset();
    marginal.shards = Shards::auto_count();
    EXPECT_EQ(json(ModelKind{marginal}),
              R"({"type":"marginal","shards":"auto","window":null,"window_every":null,"window_budget":null})");
    // A fixed count is written as an integer, 4, where the automatic count is the word "auto".
    marginal.shards = Shards::of(4);
    marginal.bin_budget = kInf;
    EXPECT_EQ(json(ModelKind{marginal}),
              R"({"type":"marginal","bin_budget":"inf","shards":4,"window":null,"window_every":null,)"
              R"("window_budget":null})");

    options::EwRidge ridge;
    ridge.ridge = FloatList{std::vector<double>{0.5, kInf}};
    // The budget's alternative becomes the key of an object with one member, so this gives
    // {"refuse":"inf"}.
    ridge.window_budget = WindowRefuse{kInf};
    // A column group is written as a pair, the name and then the array of its columns, not as an
    // object.
    ridge.feature_sets = std::vector<ColumnGroup>{{"a", {"x", "y"}}};
    EXPECT_EQ(json(ModelKind{ridge}),
              R"({"type":"ew_ridge","ridge":[0.5,"inf"],"feature_sets":[["a",["x","y"]]],"standardize":false,)"
              R"("ridge_decay":false,"coef_prior":null,"session_shrink":null,"long_halflife":null,)"
              R"("solve_every":null,"max_rows_between_solves":null,"gram_block_rows":null,)"
              R"("target_gaps":"own_rows","window":null,"window_every":null,"window_budget":{"refuse":"inf"}})");

    // Plain numbers that are not finite have no JSON literal: null.
    options::Huber huber;
    // The two options differ in form: ridge is a plain number, so infinity becomes null, while
    // huber_delta has a text form for infinities and gives "-inf". Null cannot be read back as
    // infinity, which is why Randomizer::finite() supplies the plain numbers in the round trip.
    huber.ridge = kInf;
    huber.huber_delta = -kInf;
    EXPECT_EQ(json(ModelKind{huber}),
              R"({"type":"huber","huber_delta":"-inf","ridge":null,"standardize":false,"solve_every":null,)"
              R"("max_rows_between_solves":null})");
    options::Lasso lasso;
    // NaN inside a list of plain numbers becomes null in its own place, so the list keeps its
    // length.
    lasso.lasso_path = {1, kNaN};
    lasso.target_gaps = TargetGaps::Pairwise;
    EXPECT_TRUE(json(ModelKind{lasso}).starts_with(R"({"type":"lasso","lasso_path":[1.0,null],"l1_ratio":null,)"));

    // Words are written back as the user gave them.
    options::Sgd sgd;
    // This word names no loss, yet it is kept. Its quotes and its newline must come out escaped;
    // in the raw literal below, \" and \n are the two-character JSON escapes.
    sgd.loss = Choice<SgdLossKind>::read("Huber \"x\"\n");
    sgd.coef_min = FloatList{-kInf};
    // In an option with a text form NaN is written as "nan", unlike the null it gives in
    // lasso_path above.
    sgd.clip_gradient = kNaN;
    EXPECT_TRUE(json(ModelKind{sgd}).starts_with(R"({"type":"sgd","loss":"Huber \"x\"\n","huber_delta":null,)"));
    EXPECT_NE(json(ModelKind{sgd}).find(R"("clip_gradient":"nan","scale_features":false,"coef_min":"-inf")"),
              std::string::npos);

    options::KMeans kmeans;
    kmeans.k = 3;
    EXPECT_EQ(json(ModelKind{kmeans}),
              R"({"type":"kmeans","k":3,"warm_rows":null,"seed_rule":null,"seed":null,"update_every":null,)"
              R"("split_merge":null,"split_merge_every":null,"dead_frac":null,"standardize":null,"scale_floor":null})");
}

// Each nesting level indents by two spaces, and a nested list or object puts each of its entries
// on its own line.
TEST(ModelKindWrite, PrettyLayout) {
    options::EwClass cls;
    cls.classes = {"a", "b"};
    cls.precision_prior = 1;
    cls.window_budget = WindowThin{64};
    const std::string text = pretty(ModelKind{cls});
    EXPECT_EQ(text,
              "{\n"
              "  \"type\": \"ew_class\",\n"
              "  \"classes\": [\n"
              "    \"a\",\n"
              "    \"b\"\n"
              "  ],\n"
              "  \"covariance\": null,\n"
              "  \"precision_prior\": 1.0,\n"
              "  \"window\": null,\n"
              "  \"window_every\": null,\n"
              "  \"window_budget\": {\n"
              "    \"thin\": 64.0\n"
              "  }\n"
              "}");
    options::EwCov cov;
    // An empty list that is set stays on one line as [], which also keeps it apart from an unset
    // option, written as null.
    cov.stats = std::vector<std::string>{};
    EXPECT_NE(pretty(ModelKind{cov}).find("\"stats\": [],\n"), std::string::npos);
    // The layout carries no meaning: the indented text reads back to the options it was written
    // from.
    EXPECT_EQ(read_json(text), ModelKind{cls});
}

TEST(ModelKindWrite, MessagePackBytes) {
    options::EwRidge ridge;
    ridge.target_gaps = TargetGaps::Pairwise;
    // 0x8f is a map header with its entry count in the low four bits: type plus 14 options makes
    // 15, the most this one-byte form can hold. 0xc2 is false.
    EXPECT_EQ(msgpack(ModelKind{ridge}),
              cat({{0x8f}, str("type"), str("ew_ridge"), str("ridge"), kNil, str("feature_sets"), kNil,
                   str("standardize"), {0xc2}, str("ridge_decay"), {0xc2}, str("coef_prior"), kNil,
                   str("session_shrink"), kNil, str("long_halflife"), kNil, str("solve_every"), kNil,
                   str("max_rows_between_solves"), kNil, str("gram_block_rows"), kNil, str("target_gaps"),
                   str("pairwise"), str("window"), kNil, str("window_every"), kNil, str("window_budget"), kNil}));

    options::Marginal marginal;
    marginal.bins = 8;
    // The header counts the entries really written: type, bins and the three window options give
    // 0x85. Small integers take a single byte, so 8 is 0x08.
    EXPECT_EQ(msgpack(ModelKind{marginal}), cat({{0x85}, str("type"), str("marginal"), str("bins"), {0x08},
                                                 str("window"), kNil, str("window_every"), kNil,
                                                 str("window_budget"), kNil}));
    marginal.bins.reset();
    marginal.shards = Shards::auto_count();
    EXPECT_EQ(msgpack(ModelKind{marginal}), cat({{0x85}, str("type"), str("marginal"), str("shards"), str("auto"),
                                                 str("window"), kNil, str("window_every"), kNil,
                                                 str("window_budget"), kNil}));
    // With neither bins nor shards set, only type and the three window options remain, so the
    // count in the header drops to 4.
    EXPECT_EQ(msgpack(ModelKind{options::Marginal{}})[0], 0x84);

    options::EwCov cov;
    cov.window_budget = WindowRefuse{256};
    const auto cov_bytes = msgpack(ModelKind{cov});
    // 0xcb starts a big-endian 64-bit float. 256 is 2^8, so its exponent field is 1023 + 8 = 1031
    // = 0x407, which gives the bytes 40 70 followed by zeros.
    const auto refuse256 = cat({{0x81}, str("refuse"), {0xcb, 0x40, 0x70, 0, 0, 0, 0, 0, 0}});
    // window_budget is the last entry of the map, so comparing the tail is enough. An option
    // declared after it would break this check.
    EXPECT_TRUE(std::equal(refuse256.begin(), refuse256.end(), cov_bytes.end() - refuse256.size()));
    cov.window_budget = WindowThin{kInf};
    const auto thin_inf = cat({{0x81}, str("thin"), str("inf")});
    const auto thin_bytes = msgpack(ModelKind{cov});
    EXPECT_TRUE(std::equal(thin_inf.begin(), thin_inf.end(), thin_bytes.end() - thin_inf.size()));

    options::Deco deco;
    deco.blocks = std::vector<ColumnGroup>{{"a", {"x", "y"}}};
    // In blocks, 0x91 is the list of one group, the first 0x92 is the pair of name and columns,
    // and the second 0x92 is the list of two columns.
    EXPECT_EQ(msgpack(ModelKind{deco}),
              cat({{0x85}, str("type"), str("deco"), str("dynamics"), kNil, str("alpha"), kNil, str("beta"), kNil,
                   str("blocks"), {0x91, 0x92}, str("a"), {0x92}, str("x"), str("y")}));

    options::Sgd sgd;
    sgd.coef_min = FloatList{std::vector<double>{0, -kInf}};
    sgd.coef_max = FloatList{-kInf};
    sgd.coef_sum = kInf;
    const auto sgd_bytes = msgpack(ModelKind{sgd});
    // Infinities take two forms here. coef_min and coef_max write them as text, even next to a
    // float in the same list. coef_sum is a plain number and keeps the raw float 7f f0 00.., which
    // MessagePack can hold, so nothing turns into nil as it turns into null in JSON.
    const auto tail = cat({str("coef_min"), {0x92, 0xcb, 0, 0, 0, 0, 0, 0, 0, 0}, str("-inf"), str("coef_max"),
                           str("-inf"), str("coef_sum"), {0xcb, 0x7f, 0xf0, 0, 0, 0, 0, 0, 0}});
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), sgd_bytes.end() - tail.size()));

    options::KMeans kmeans;
    kmeans.k = 3;
    // 2^32 is the smallest integer that no longer fits in 32 bits, so it needs the 0xcf form with
    // eight big-endian bytes.
    kmeans.seed = std::uint64_t{1} << 32;
    EXPECT_EQ(msgpack(ModelKind{kmeans}),
              cat({{0x8b}, str("type"), str("kmeans"), str("k"), {0x03}, str("warm_rows"), kNil, str("seed_rule"),
                   kNil, str("seed"), {0xcf, 0, 0, 0, 1, 0, 0, 0, 0}, str("update_every"), kNil, str("split_merge"),
                   kNil, str("split_merge_every"), kNil, str("dead_frac"), kNil, str("standardize"), kNil,
                   str("scale_floor"), kNil}));

    options::Kalman kalman;
    kalman.coef_halflife = ClockSpan{duration("10m")};
    kalman.q = std::vector<double>{1, kInf};
    EXPECT_EQ(msgpack(ModelKind{kalman}),
              cat({{0x88}, str("type"), str("kalman"), str("coef_halflife"), str("10m"), str("q"),
                   {0x92, 0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}, str("inf"), str("obs_var"), kNil, str("p0"), kNil,
                   str("share_p"), {0xc2}, str("revert_halflife"), kNil, str("standardize"), {0xc3}}));
}

// ---- option words ------------------------------------------------------------

// What a word option holds once read: the word as given, and the position
// of the value it names in its enum (none for a word that names none).
struct Held {
    // Kept apart from the value, so that a change of case or a stray blank in the stored word
    // fails the comparison.
    std::string word;
    std::optional<std::size_t> value;
    bool operator==(const Held&) const = default;
};

using HeldOf = std::function<std::optional<Held>(const ModelKind&)>;

// Turns a pointer to a member into a function that looks the option up in any ModelKind. K and E
// are deduced from the pointer, and HeldOf hides them, so one table can mix options of different
// kinds and enums. The model passed in must hold a K.
template <class K, class E>
HeldOf held(std::optional<Choice<E>> K::*member) {
    return [member](const ModelKind& m) -> std::optional<Held> {
        const auto& c = m.as<K>().*member;
        if (!c) return std::nullopt;
        const std::optional<E> v = c->value();
        // The cast compares an enumerator with a position in the table, so the enumerators must
        // count up from 0 in the same order as the words listed in the test.
        return Held{std::string(c->word()), v ? std::optional<std::size_t>(static_cast<std::size_t>(*v)) : std::nullopt};
    };
}

// Every option that takes a word: each accepted word reads into the value of
// its position once, as the spec is read, and any other text reads as given;
// both write back byte for byte, in MessagePack and in JSON, and read again
// to the same options.
TEST(ModelKindWrite, OptionWordsReadIntoTheirEnumsAndWriteBackAsGiven) {
    // The array has the same name as the namespace, but options:: in its initializers still finds
    // the namespace, since a name before :: is never looked up as a variable.
    const struct {
        std::string kind;  // the model's members but the option
        std::string option;
        // The order is part of the check: the index of a word here must equal the number of its
        // enumerator. Swapping two words, or reordering the enum, fails the test.
        std::vector<std::string> words;  // in the order of the values they name
        HeldOf held;
    } options[] = {
        {R"("type":"pa")", "mode", {"pa", "pa1", "pa2"}, held(&options::Pa::mode)},
        {R"("type":"ftrl")", "loss", {"logistic", "squared"}, held(&options::Ftrl::loss)},
        {R"("type":"sgd")", "loss", {"squared", "huber", "quantile", "epsilon_insensitive", "poisson", "logistic"},
         held(&options::Sgd::loss)},
        {R"("type":"sgd")", "schedule", {"constant", "inv_scaling", "adagrad"}, held(&options::Sgd::schedule)},
        {R"("type":"kmeans","k":2)", "seed_rule", {"first", "farthest", "kmeanspp", "lloyd"},
         held(&options::KMeans::seed_rule)},
        {R"("type":"hmm","k":2,"precision_prior":1)", "seed_rule", {"first", "farthest", "kmeanspp", "lloyd"},
         held(&options::Hmm::seed_rule)},
        {R"("type":"hmm","k":2,"precision_prior":1)", "covariance", {"full", "shared", "diagonal"},
         held(&options::Hmm::covariance)},
        {R"("type":"ew_class","classes":["a","b"],"precision_prior":1)", "covariance", {"full", "shared", "diagonal"},
         held(&options::EwClass::covariance)},
        {R"("type":"deco")", "dynamics", {"ew", "linear"}, held(&options::Deco::dynamics)},
        {R"("type":"marginal")", "serial_rule", {"truncated", "geometric"}, held(&options::Marginal::serial_rule)},
        {R"("type":"marginal")", "bin_rule", {"quantile", "fixed"}, held(&options::Marginal::bin_rule)},
        {R"("type":"corrchange")", "kind", {"monitor", "window"}, held(&options::CorrChange::kind)},
        {R"("type":"corrchange")", "alpha_adjust", {"bonferroni", "none"}, held(&options::CorrChange::alpha_adjust)},
        {R"("type":"corrchange")", "norm", {"l1", "linf"}, held(&options::CorrChange::norm)},
        {R"("type":"rcov")", "kind", {"plain", "kernel", "preavg"}, held(&options::Rcov::kind)},
        {R"("type":"rcov")", "kernel", {"parzen"}, held(&options::Rcov::kernel)},
        {R"("type":"bocpd")", "emission", {"gaussian", "diag", "robust"}, held(&options::Bocpd::emission)},
    };
    // Case and blanks count, the saved names that differ from the words are
    // no words, and any text at all is kept.
    const std::vector<std::string> unknown = {"", "Lloyd", "pa1 ", "ada_grad", "l_inf", "lag_corr", "\xc3\xa9"};
    for (const auto& o : options) {
        // Without the option the spec still reads, and the option is unset. That differs from the
        // empty word in the list above, which is set but names no value.
        const ModelKind absent = read_json("{" + o.kind + "}");
        EXPECT_EQ(o.held(absent), std::nullopt) << o.kind;
        // One index runs through the accepted words and then the unknown ones. For "mode" with its
        // three words, i = 1 is "pa1" with value 1, and i = 4 is unknown[1], "Lloyd", with no
        // value.
        for (std::size_t i = 0; i < o.words.size() + unknown.size(); ++i) {
            const bool known = i < o.words.size();
            const std::string& word = known ? o.words[i] : unknown[i - o.words.size()];
            // The word is pasted in without escaping, which works because no word in either list
            // holds a quote, a backslash or a control character. The same string then serves as
            // the text to look for in the compact output.
            const std::string member = "\"" + o.option + "\":\"" + word + "\"";
            const ModelKind m = read_json("{" + o.kind + "," + member + "}");
            EXPECT_EQ(o.held(m), (Held{word, known ? std::optional<std::size_t>(i) : std::nullopt})) << member;
            const std::string text = json(m);
            EXPECT_NE(text.find(member), std::string::npos) << text;
            const auto bytes = msgpack(m);
            // The key and the word are searched for as one run of bytes, so the word is found only
            // as the value of its own option.
            const auto entry = cat({str(o.option), str(word)});
            EXPECT_NE(std::search(bytes.begin(), bytes.end(), entry.begin(), entry.end()), bytes.end()) << member;
            EXPECT_EQ(read_json(text), m) << member;
            EXPECT_EQ(read_msgpack(bytes), m) << member;
        }
    }
}

// Whole records with words, against their literal bytes.
TEST(ModelKindWrite, OptionWordsLiteralBytes) {
    EXPECT_EQ(msgpack(read_json(R"({"type":"pa","mode":"pa2"})")),
              cat({{0x87}, str("type"), str("pa"), str("mode"), str("pa2"), str("c"), kNil, str("eps"), kNil,
                   str("coef_min"), kNil, str("coef_max"), kNil, str("coef_sum"), kNil}));
    // "Holm" is not an accepted alpha_adjust word, yet it is written back unchanged between words
    // that are.
    EXPECT_EQ(msgpack(read_json(R"({"type":"corrchange","kind":"window","alpha_adjust":"Holm","norm":"linf"})")),
              cat({{0x8e}, str("type"), str("corrchange"), str("kind"), str("window"), str("span_rows"), kNil,
                   str("alpha"), kNil, str("alpha_adjust"), str("Holm"), str("bandwidth"), kNil, str("scalar"), kNil,
                   str("crit"), kNil, str("n_perm"), kNil, str("permute_every"), kNil, str("perm_block"), kNil,
                   str("norm"), str("linf"), str("seed"), kNil, str("reset"), kNil}));
    // The input names kernel before kind; the output puts kind first, because the order comes from
    // the declaration and not from the text that was read.
    EXPECT_EQ(json(read_json(R"({"type":"rcov","kernel":"parzen","kind":"preavg"})")),
              R"({"type":"rcov","kind":"preavg","kernel":"parzen","bandwidth":null,"jitter":null,"theta":null,)"
              R"("psd":null,"block_rows":null,"max_bandwidth":null,"preavg_rows":null,"noise_stride":null,)"
              R"("iv_stride":null})");
    EXPECT_EQ(msgpack(read_json(R"({"type":"marginal","serial_rule":"geometric","bin_rule":"even"})")),
              cat({{0x86}, str("type"), str("marginal"), str("serial_rule"), str("geometric"), str("bin_rule"),
                   str("even"), str("window"), kNil, str("window_every"), kNil, str("window_budget"), kNil}));
}

// ---- write -> read -> write, every kind, random valid options -----------------

class Randomizer {
public:
    // The engine gives the same raw numbers for the same seed, so a failing round can be repeated
    // with the same build.
    explicit Randomizer(unsigned seed) : rng_(seed) {}

    template <class K>
    K kind() {
        K k{};
        // Hands each option of k to operator() below, together with the tags that describe its
        // form.
        fields(*this, k);
        return k;
    }

    // Every option of a kind gets a random valid value of its form; an
    // optional one is left out half of the time unless it is required.
    template <class T, class... O>
    void operator()(std::string_view, T& field, const O&...) {
        constexpr auto flavour = codec::flavour_of<O...>;
        if constexpr (options_detail::is_optional<T>) {
            // Required is tested first, so a required option never tosses the coin and is always
            // filled.
            if (!codec::has_option<codec::Required, O...> && coin()) {
                field.reset();
                return;
            }
            // The argument only picks the value() overload by its type. Its content is ignored, so
            // a default-made value will do when the field is empty.
            field.emplace(value<flavour>(field.value_or(typename T::value_type{})));
        } else {
            field = value<flavour>(field);
        }
    }

private:
    bool coin() { return std::uniform_int_distribution<int>(0, 1)(rng_) == 1; }
    // Gives 0 to n - 1. n must be at least 1, because 0 - 1 wraps to the largest size.
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

    // Mixes whole numbers from -1000 to 1000, fractions, magnitudes from about 2^-1000 to 2^1000,
    // and both zeros. The draw is cast to int before 1000 is taken off, since an unsigned result
    // would wrap. 0.0 == -0.0 holds, so a lost sign can show only when the rewritten text or bytes
    // are compared.
    double finite() {
        switch (below(4)) {
            case 0: return static_cast<double>(static_cast<int>(below(2001)) - 1000);
            case 1: return std::uniform_real_distribution<double>(-1, 1)(rng_);
            case 2: return std::ldexp(std::uniform_real_distribution<double>(1, 2)(rng_), static_cast<int>(below(2000)) - 1000);
            default: return coin() ? 0.0 : -0.0;
        }
    }
    // One draw in three is an infinity. NaN is left out on purpose of the comparison: it is
    // unequal to itself, so a correct round trip would still fail.
    double number_or_word() {
        switch (below(6)) {
            case 0: return kInf;
            case 1: return -kInf;
            default: return finite();
        }
    }
    Span span() {
        if (coin()) return Span::number(number_or_word());
        // The shift clears the top bit, so the draw fits a signed 64-bit integer and can be
        // negated without overflow. Formatting it first gives parse_text a text in duration form.
        return Span::parse_text(format_duration(static_cast<std::int64_t>(rng_() >> 1) * (coin() ? 1 : -1)));
    }
    std::string text() {
        // The pieces bring characters that JSON must escape, a control character, multi-byte UTF-8
        // and one real option word. They are joined whole, so a multi-byte character is never cut.
        static const std::vector<std::string> pieces = {"a", "Z", "\"", "\\", "\n", "\t", "\x01", "é", "☃", " ", "lloyd", "0"};
        std::string out;
        for (std::size_t n = below(6); n > 0; --n) out += pieces[below(pieces.size())];
        return out;
    }

    // A value of the field's type, in the form its flavour gives it.
    template <codec::Flavour F>
    double value(double) { return F == codec::Flavour::inf_text ? number_or_word() : finite(); }
    // Half of the draws stay below 100 and half use all 64 bits, so both the one-byte and the long
    // MessagePack integer forms come up.
    template <codec::Flavour F>
    std::uint64_t value(std::uint64_t) { return coin() ? below(100) : rng_(); }
    template <codec::Flavour F>
    std::uint32_t value(std::uint32_t) { return static_cast<std::uint32_t>(rng_()); }
    template <codec::Flavour F>
    bool value(bool) { return coin(); }
    template <codec::Flavour F>
    std::string value(const std::string&) { return text(); }
    template <codec::Flavour F>
    Span value(const Span&) { return span(); }
    // One of the enum's words, or any text.
    template <codec::Flavour F, class E>
    Choice<E> value(const Choice<E>&) {
        // Free text mostly names no value, so words that are only kept and words that are
        // understood both go through the round trip.
        if (coin()) return Choice<E>::read(text());
        return Choice<E>::read(std::string(choice_words<E>[below(choice_words<E>.size())]));
    }
    template <codec::Flavour F>
    ClockSpan value(const ClockSpan&) {
        if (coin()) return ClockSpan{span()};
        std::vector<Span> list;
        // The list may be empty or hold a single span, which must come back as a list and not as a
        // bare span.
        for (std::size_t n = below(4); n > 0; --n) list.push_back(span());
        return ClockSpan{std::move(list)};
    }
    template <codec::Flavour F>
    FloatList value(const FloatList&) {
        if (coin()) return FloatList{number_or_word()};
        std::vector<double> list;
        for (std::size_t n = below(4); n > 0; --n) list.push_back(number_or_word());
        return FloatList{std::move(list)};
    }
    template <codec::Flavour F>
    WindowBudget value(const WindowBudget&) {
        // fabs keeps the budget from being negative; half of the time it is infinite, which takes
        // the "inf" text form.
        const double mib = coin() ? kInf : std::fabs(finite());
        if (coin()) return WindowThin{mib};
        return WindowRefuse{mib};
    }
    // Adding 1 gives counts from 1 to 64, so a count of zero is never asked for.
    template <codec::Flavour F>
    Shards value(const Shards&) { return coin() ? Shards::auto_count() : Shards::of(1 + below(64)); }
    template <codec::Flavour F>
    TargetGaps value(TargetGaps) { return coin() ? TargetGaps::Pairwise : TargetGaps::OwnRows; }
    template <codec::Flavour F>
    ColumnGroup value(const ColumnGroup&) {
        ColumnGroup group{text(), {}};
        for (std::size_t n = below(4); n > 0; --n) group.columns.push_back(text());
        return group;
    }
    template <codec::Flavour F, class E>
    std::vector<E> value(const std::vector<E>&) {
        std::vector<E> list;
        // Passes the flavour on to each element, so a list of plain numbers gets finite values and
        // a list with the text form may also get infinities.
        for (std::size_t n = below(4); n > 0; --n) list.push_back(value<F>(E{}));
        return list;
    }

    // All draws share this engine, so adding an option or one more draw shifts every value that
    // follows.
    std::mt19937_64 rng_;
};

// Builds one model for each index in I. Choosing the alternative by index ties each model to its
// place in the variant, and the braces make the draws run from left to right.
template <std::size_t... I>
std::vector<ModelKind> random_kinds(Randomizer& r, std::index_sequence<I...>) {
    return {ModelKind{ModelKind::Options(std::in_place_index<I>, r.kind<std::variant_alternative_t<I, ModelKind::Options>>())}...};
}

TEST(ModelKindWrite, EveryKindRoundTripsThroughEveryEncoding) {
    Randomizer r(20261213);
    for (int round = 0; round < 200; ++round) {
        // The sequence is built from ModelKind::count, so a kind added to the variant and counted
        // there is tested without a change here.
        for (const ModelKind& m : random_kinds(r, std::make_index_sequence<ModelKind::count>{})) {
            const std::string text = json(m);
            const ModelKind from_text = read_json(text);
            EXPECT_EQ(from_text, m) << text;
            // Stricter than the comparison above: the text must match character for character,
            // including details that == on the options may pass over.
            EXPECT_EQ(json(from_text), text);

            const ModelKind from_pretty = read_json(pretty(m));
            EXPECT_EQ(from_pretty, m) << pretty(m);

            const auto bytes = msgpack(m);
            const ModelKind from_bytes = read_msgpack(bytes);
            EXPECT_EQ(from_bytes, m) << text;
            // Map order, integer widths and float bytes must all repeat exactly, not just the
            // options they stand for.
            EXPECT_EQ(msgpack(from_bytes), bytes) << text;
        }
    }
}

}  // namespace
}  // namespace tamsel::grelt
