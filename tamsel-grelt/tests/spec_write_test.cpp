// Writing specs as JSON and as the state file's MessagePack record: the
// member order and null rules against literal text and bytes, and write ->
// read -> write over randomised specs of every form.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/codec/msgpack_reader.hpp"
#include "core/codec/msgpack_writer.hpp"
#include "grelt/spec/spec.hpp"

namespace tamsel::grelt {
namespace {

// The input lists its members as features, model, name, and the expected text still starts with
// name, so the written order is fixed by the writer and not taken from the input. Settings left
// out are written too: as null, or with their default where they have one, such as add_intercept
// true, on_clock_reset "error" and coef_every 0.
TEST(SpecWrite, MinimalSpecLiteral) {
    const Spec s = Spec::from_json(R"({"features":["x"],"model":{"type":"huber"},"name":"s"})");
    // The whole text is compared, so adding, renaming or moving a member of the written form fails
    // here until the literal is changed with it.
    EXPECT_EQ(
        s.to_json(),
        R"({"name":"s","model":{"type":"huber","huber_delta":null,"ridge":null,)"
        R"("standardize":false,"solve_every":null,"max_rows_between_solves":null},)"
        R"("targets":[],"features":["x"],"add_intercept":true,"clock":null,"halflife":null,)"
        R"("lam":null,"max_dclock":null,"on_clock_reset":"error","min_backwards_jump":null,)"
        R"("session":null,"session_gap":null,"weight":null,"min_periods":null,)"
        R"("min_settled_frac":null,"max_error_inflation":null,"emit_error_inflation":false,)"
        R"("coef_every":0,"emit_sigma":false,"emit_resid_z":false,"emit_metrics":false,)"
        R"("conformal":null,"conformal_rate":null,"resid_quantiles":null,"emit_autocorr":false,)"
        R"("resid_autocorr_lag":null,"emit_drift":false,"drift_delta":null,)"
        R"("drift_threshold":null,"drift_action":null,"emit_averaged":false,"average_eta":null,)"
        R"("emit_selected":false,"label_delay":null,"group":null,"group_close":null})");
}

// The input gives the members in exactly the reverse of the written order, with each one set, so
// neither the input order nor a default can produce the expected text by accident.
TEST(SpecWrite, EveryFieldLiteral) {
    const Spec s = Spec::from_json(
        R"({"group_close":"monotone","group":"g","label_delay":" 90s ","emit_selected":true,)"
        R"("average_eta":"Infinity","emit_averaged":true,"drift_action":"reset",)"
        R"("drift_threshold":2,"drift_delta":0.5,"emit_drift":true,"resid_autocorr_lag":3,)"
        R"("emit_autocorr":true,"resid_quantiles":[0.1,0.9],"conformal_rate":0.01,)"
        R"("conformal":0.9,"emit_metrics":true,"emit_resid_z":true,"emit_sigma":true,)"
        R"("coef_every":7,"emit_error_inflation":true,"max_error_inflation":"-inf",)"
        R"("min_settled_frac":0.25,"min_periods":[1,"inf"],"weight":"w","session_gap":"reset",)"
        R"("session":"q","min_backwards_jump":0,"on_clock_reset":"reset_state",)"
        R"("max_dclock":"1d","lam":0.5,"halflife":[60,"1h","inf"],"clock":"t",)"
        R"("add_intercept":false,"features":["a","b"],)"
        R"("targets":["y",{"column":"z","name":"zz"},{"column":"v","relative_to":"a","relative":"ratio"}],)"
        R"("model":{"type":"holt","trend_halflife":"inf"},"name":"n\"\u00e9"})");
    EXPECT_EQ(
        s.to_json(),
        "{\"name\":\"n\\\"\u00e9\",\"model\":{\"type\":\"holt\",\"level_halflife\":null,"
        "\"trend_halflife\":\"inf\"},"
        R"("targets":["y",{"column":"z","name":"zz"},{"column":"v","relative_to":"a","relative":"ratio"}],)"
        R"("features":["a","b"],"add_intercept":false,"clock":"t","halflife":[60.0,"1h","inf"],)"
        R"("lam":0.5,"max_dclock":"1d","on_clock_reset":"reset_state","min_backwards_jump":0.0,)"
        R"("session":"q","session_gap":"reset","weight":"w","min_periods":[1.0,"inf"],)"
        R"("min_settled_frac":0.25,"max_error_inflation":"-inf","emit_error_inflation":true,)"
        R"("coef_every":7,"emit_sigma":true,"emit_resid_z":true,"emit_metrics":true,)"
        R"("conformal":0.9,"conformal_rate":0.01,"resid_quantiles":[0.1,0.9],)"
        R"("emit_autocorr":true,"resid_autocorr_lag":3,"emit_drift":true,"drift_delta":0.5,)"
        R"("drift_threshold":2.0,"drift_action":"reset","emit_averaged":true,)"
        R"("average_eta":"inf","emit_selected":true,"label_delay":"90s","group":"g",)"
        R"("group_close":"monotone"})");
}

// Random specs in every form of every field; the models are a sample of
// kinds with options of each form.
class RandomSpec {
public:
    // A fixed seed makes the run repeatable within a build, so a failing text turns up again at
    // the same iteration.
    explicit RandomSpec(unsigned seed) : rng_(seed) {}

    // Builds one JSON object as text. The name, model and features are put in unconditionally; the
    // other settings go through maybe(), which may leave them out or make them null.
    std::string spec() {
        std::string out = "{";
        member(out, "name", str());
        member(out, "model", model());
        member(out, "features", pick({"[]", R"(["a"])", R"(["a","b","c"])"}));
        maybe(out, "targets", [&] { return targets(); });
        maybe(out, "add_intercept", [&] { return boolean(); });
        maybe(out, "clock", [&] { return str(); });
        maybe(out, "halflife", [&] { return clock_span(); });
        maybe(out, "lam", [&] { return number(); });
        maybe(out, "max_dclock", [&] { return span(); });
        // A choice can be given as a plain word or as a map of one word to null; both forms are
        // drawn so that the reader meets each of them.
        maybe(out, "on_clock_reset", [&] { return pick({R"("error")", R"({"reset_state":null})"}); });
        maybe(out, "min_backwards_jump", [&] { return span(); });
        maybe(out, "session", [&] { return str(); });
        maybe(out, "session_gap", [&] { return coin() ? std::string(R"("reset")") : span(); });
        maybe(out, "weight", [&] { return str(); });
        maybe(out, "min_periods", [&] { return coin() ? inf_number() : list([&] { return inf_number(); }); });
        maybe(out, "min_settled_frac", [&] { return inf_number(); });
        maybe(out, "max_error_inflation", [&] { return inf_number(); });
        maybe(out, "coef_every", [&] { return std::to_string(rng_() % 100); });
        maybe(out, "conformal", [&] { return number(); });
        maybe(out, "resid_quantiles", [&] { return list([&] { return number(); }); });
        // The undivided 32-bit draw gives lags up to 4294967295, so large counts go through the
        // round trip as well as small ones.
        maybe(out, "resid_autocorr_lag", [&] { return std::to_string(rng_()); });
        maybe(out, "drift_action", [&] { return str(); });
        maybe(out, "average_eta", [&] { return inf_number(); });
        maybe(out, "emit_selected", [&] { return boolean(); });
        maybe(out, "label_delay", [&] { return span(); });
        maybe(out, "group", [&] { return str(); });
        // Each member ends in a comma, and the last of these is overwritten by the closing brace.
        // This relies on at least one member having been added, which the three unconditional ones
        // ensure.
        out.back() = '}';
        return out;
    }

private:
    bool coin() { return rng_() % 2 == 0; }
    // The options are finished JSON texts, with their own quotes where the value is a string. The
    // list must not be empty, because its size is the divisor of the remainder.
    std::string pick(std::initializer_list<const char*> options) {
        return *(options.begin() + rng_() % options.size());
    }
    void member(std::string& out, const char* key, const std::string& value) {
        out += '"';
        out += key;
        out += "\":" + value + ",";
    }
    // Takes a callable instead of a finished string, so a value that ends up absent or null uses
    // no draws from the generator beyond the one that decided it.
    template <class F>
    void maybe(std::string& out, const char* key, F value) {
        const unsigned r = rng_() % 4;
        if (r == 0) return;                   // absent
        // These five settings have a default other than null (true, false, "error", 0 and an empty
        // list), so null is not drawn for them. A draw of 1 falls through to a value instead,
        // which makes them present three times in four, against one real value in two for the
        // others.
        if (r == 1 && std::string(key) != "add_intercept" && std::string(key) != "emit_selected" &&
            std::string(key) != "on_clock_reset" && std::string(key) != "coef_every" &&
            std::string(key) != "targets")
            return member(out, key, "null");  // null: the same as absent
        member(out, key, value());
    }
    // Gives zero to three elements, so the empty list is covered too. The callable must return a
    // std::string, since the separator in front of it is a bare character pointer.
    template <class F>
    std::string list(F element) {
        std::string out = "[";
        const unsigned n = rng_() % 4;
        for (unsigned i = 0; i < n; ++i) out += (i ? "," : "") + element();
        return out + "]";
    }
    std::string boolean() { return coin() ? "true" : "false"; }
    std::string str() { return pick({R"("t")", R"("a b")", R"("\u00e9\n\"")", R"("")"}); }
    // Values are drawn for their form and not for their sense: a negative lam or a conformal of
    // 1e300 is read and written like any other, because the round trip involves no range check.
    std::string number() {
        switch (rng_() % 4) {
            case 0: return std::to_string(static_cast<int>(rng_() % 1000) - 500);
            case 1: return "1e300";
            case 2: return "-0.0";
            default: {
                char buf[32];
                // Seventeen significant digits are enough to identify a double exactly. The
                // longest such text, with sign, point and exponent, is 24 characters and fits the
                // buffer.
                std::snprintf(buf, sizeof buf, "%.17g",
                              std::uniform_real_distribution<double>(-1e6, 1e6)(rng_));
                return buf;
            }
        }
    }
    // Mixes numbers with different spellings of infinity, which vary in case, sign and length. NaN
    // is not drawn, because it is unequal to itself and would not suit a comparison of specs;
    // NanReadsBackAsNan handles it with isnan.
    std::string inf_number() {
        return coin() ? number() : pick({R"("inf")", R"("-Infinity")", R"("+INF")"});
    }
    // Adds duration texts to the numbers and infinity words, among them one padded with spaces,
    // one negative and one made of two units.
    std::string span() {
        return coin() ? inf_number() : pick({R"("10m")", R"(" 1h30m ")", R"("-5s")", R"("250ms")"});
    }
    std::string clock_span() { return coin() ? span() : list([&] { return span(); }); }
    // A target is either a bare column name or a map. The map text is left open after the relative
    // value, and the last piece closes it in both branches, with or without a name.
    std::string targets() {
        return list([&] {
            if (coin()) return str();
            return std::string(R"({"column":"c","relative_to":"r","relative":)") +
                   pick({R"("ratio")", R"({"log_ratio":null})", "null"}) +
                   (coin() ? R"(,"name":"nm"})" : "}");
        });
    }
    // Covers differing option shapes: nested lists and maps, a word or a number for the same kind
    // of setting, and a model given as an array of its type and options instead of a map. The hmm
    // seed is 2^64 - 1, which a double cannot hold exactly, so it has to be carried as an integer.
    std::string model() {
        return pick({
            R"({"type":"ew_ridge","ridge":[1,"inf"],"feature_sets":[["s",["a"]]],"window":"1h",)"
            R"("window_budget":{"thin":"inf"},"target_gaps":"pairwise"})",
            R"({"type":"kalman","coef_halflife":["10m","inf"],"q":[1,2]})",
            R"({"type":"marginal","shards":"auto","window":100})",
            R"(["lasso",[3,2,1]])",
            R"({"type":"sgd","loss":"Huber","coef_min":-1})",
            R"({"type":"hmm","k":2,"precision_prior":1,"seed":18446744073709551615})",
        });
    }

    // Shared by all the draws, so each one depends on those before it. Adding or moving a member
    // in spec() changes the texts generated after that point.
    std::mt19937 rng_;
};

TEST(SpecWrite, WriteReadWriteIsIdempotent) {
    RandomSpec gen(20261213);
    for (int i = 0; i < 400; ++i) {
        const std::string text = gen.spec();
        const Spec first = Spec::from_json(text);
        // The generated text itself is not a fair reference, since it may hold padded spans, other
        // spellings of infinity or absent members. Only the text after one write is in the normal
        // form that a second write has to reproduce.
        const std::string written = first.to_json();
        const Spec second = Spec::from_json(written);
        EXPECT_EQ(second.to_json(), written) << text;
        // Comparing texts alone would pass if a value were lost in the first write and stayed lost
        // in the second. Comparing the specs catches that, because first was read from the
        // original text.
        EXPECT_EQ(second, first) << text;
    }
}

TEST(SpecWrite, NanReadsBackAsNan) {
    const Spec s = Spec::from_json(
        R"({"name":"s","model":{"type":"huber"},"features":[],"average_eta":"NaN"})");
    const Spec back = Spec::from_json(s.to_json());
    // JSON has no number for NaN, so it is written as a quoted word, in lower case however it was
    // spelled on input.
    EXPECT_NE(s.to_json().find(R"("average_eta":"nan")"), std::string::npos);
    EXPECT_TRUE(std::isnan(*back.average_eta));
}

// ---- the state file's spec record ----------------------------------------------

using Bytes = std::vector<std::uint8_t>;

// The writer appends to the buffer it was given, so the bytes are complete as soon as
// write_msgpack returns and there is no closing step.
Bytes msgpack(const Spec& s) {
    Bytes out;
    codec::MsgpackWriter w(out);
    s.write_msgpack(w);
    return out;
}

// A fixstr of an ASCII text.
Bytes str(std::string_view t) {
    // The length sits in the low five bits of the header, so this holds for texts of up to 31
    // bytes. At 32 the sum would be 0xc0, which is nil; TextHeaders therefore spells out the
    // header of its longer name by hand.
    Bytes out{static_cast<std::uint8_t>(0xa0 + t.size())};
    out.insert(out.end(), t.begin(), t.end());
    return out;
}

// Joins the parts in order. A part written as {0x90} is a vector holding that one byte, not one of
// that size, because brace initialisation prefers the list of elements.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes kNil{0xc0}, kFalse{0xc2}, kTrue{0xc3};
// 10 is 1.25 * 2^3, so the biased exponent is 1023 + 3 = 0x402 and the fraction 0.25 gives the
// next hex digit 4, hence 0x4024 followed by zeros, high byte first.
const Bytes kTen{0xcb, 0x40, 0x24, 0, 0, 0, 0, 0, 0};  // 10.0 as float 64

// The record's keys in order with the bytes of each value, read back with the
// decoder's skip; the record must be a map16 of the 37 keys.
std::vector<std::pair<std::string, Bytes>> entries(const Bytes& record) {
    codec::MsgpackReader r(record);
    // Each take() moves the reader on by a byte, so these checks must stay in this order. 0xde
    // announces a map with a 16-bit count, and 0x0025 is 37.
    EXPECT_EQ(r.take(), 0xde);
    EXPECT_EQ(r.take(), 0x00);
    EXPECT_EQ(r.take(), 0x25);
    std::vector<std::pair<std::string, Bytes>> out;
    for (int i = 0; i < 37; ++i) {
        const std::uint8_t m = r.take();
        // The non-fatal form is needed because the function returns a value, and gtest's ASSERT
        // macros work only in functions returning void.
        EXPECT_TRUE(m >= 0xa0 && m <= 0xbf) << "keys are fixstr";
        std::string key(r.read_str(m));
        // The offset is noted once the key is consumed, and skip() then passes over one whole
        // value, nested maps and lists included. The slice between the two offsets therefore holds
        // the value's header along with its content.
        const std::size_t start = r.offset();
        r.skip();
        out.emplace_back(std::move(key), Bytes(record.begin() + static_cast<std::ptrdiff_t>(start),
                                               record.begin() + static_cast<std::ptrdiff_t>(r.offset())));
    }
    // Bytes left over after the last value would mean that the count in the header and the content
    // disagree.
    EXPECT_EQ(r.remaining(), 0u);
    return out;
}

// Encodes and splits the whole record on each call, so each lookup also rechecks the header, the
// key form and the length. The entries own copies of their bytes, so they stay valid in the loop
// although the encoded record is a temporary.
Bytes value_of(const Spec& s, std::string_view key) {
    for (auto& [k, v] : entries(msgpack(s)))
        if (k == key) return v;
    // The empty result differs from any encoded value, which takes at least one byte, so the
    // caller's comparison fails as well.
    ADD_FAILURE() << "no key " << key;
    return {};
}

// The extra text is one or more JSON members without a leading comma. It must not repeat name,
// model or features, which are already given.
Spec holt_spec(const std::string& extra) {
    return Spec::from_json(R"({"name":"s","model":{"type":"holt"},"features":[])" +
                           (extra.empty() ? std::string() : "," + extra) + "}");
}

TEST(SpecMsgpack, NoOptionalSettingLiteral) {
    const Bytes holt = cat({{0x83}, str("type"), str("holt"), str("level_halflife"), kNil, str("trend_halflife"), kNil});
    // An unset setting is written as nil and its key is kept, so the record has the same 37
    // entries whatever is set. The order is that of the JSON form.
    const Bytes want = cat({
        {0xde, 0x00, 0x25},
        str("name"), str("s"),
        str("model"), holt,
        str("targets"), {0x90},
        str("features"), {0x90},
        str("add_intercept"), kTrue,
        str("clock"), kNil,
        str("halflife"), kNil,
        str("lam"), kNil,
        str("max_dclock"), kNil,
        str("on_clock_reset"), str("error"),
        str("min_backwards_jump"), kNil,
        str("session"), kNil,
        str("session_gap"), kNil,
        str("weight"), kNil,
        str("min_periods"), kNil,
        str("min_settled_frac"), kNil,
        str("max_error_inflation"), kNil,
        str("emit_error_inflation"), kFalse,
        str("coef_every"), {0x00},
        str("emit_sigma"), kFalse,
        str("emit_resid_z"), kFalse,
        str("emit_metrics"), kFalse,
        str("conformal"), kNil,
        str("conformal_rate"), kNil,
        str("resid_quantiles"), kNil,
        str("emit_autocorr"), kFalse,
        str("resid_autocorr_lag"), kNil,
        str("emit_drift"), kFalse,
        str("drift_delta"), kNil,
        str("drift_threshold"), kNil,
        str("drift_action"), kNil,
        str("emit_averaged"), kFalse,
        str("average_eta"), kNil,
        str("emit_selected"), kFalse,
        str("label_delay"), kNil,
        str("group"), kNil,
        str("group_close"), kNil,
    });
    const Spec s = holt_spec("");
    EXPECT_EQ(msgpack(s), want);
    // Runs the splitting helper on the handwritten bytes, so its key count is confirmed on
    // something the writer did not produce.
    EXPECT_EQ(entries(want).size(), 37u);
    // A pure function of the spec.
    EXPECT_EQ(msgpack(s), msgpack(Spec(s)));
}

TEST(SpecMsgpack, ValueForms) {
    const Bytes inf_text = str("inf");
    // Each case sets its member on the bare holt spec and checks only that key's bytes. Counts
    // show where the width changes: 127 is the single byte 0x7f, 200 takes 0xcc and one byte,
    // 70000 is 0x00011170 and takes 0xce and four, and 4294967296 is 2^32 and needs 0xcf and
    // eight. Real-valued settings are float 64 even when given as an integer, so conformal 1 is
    // stored as 1.0.
    const struct {
        std::string members;  // JSON members of a holt spec
        std::string key;
        Bytes value;
    } cases[] = {
        // Spans: numbers with words, texts as written; lists mixed as held.
        {R"("halflife":[10,"1h"])", "halflife", cat({{0x92}, kTen, str("1h")})},
        {R"("halflife":" 10m ")", "halflife", str("10m")},
        {R"("max_dclock":"1h30m")", "max_dclock", str("1h30m")},
        {R"("max_dclock":2.5)", "max_dclock", {0xcb, 0x40, 0x04, 0, 0, 0, 0, 0, 0}},
        {R"("label_delay":"-inf")", "label_delay", str("-inf")},
        // Numbers with words, and plain numbers with their own bits.
        {R"("min_settled_frac":"inf")", "min_settled_frac", inf_text},
        {R"("average_eta":"NaN")", "average_eta", str("nan")},
        {R"("max_error_inflation":10)", "max_error_inflation", kTen},
        {R"("lam":10)", "lam", kTen},
        {R"("conformal":1)", "conformal", {0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}},
        {R"("resid_quantiles":[10,10])", "resid_quantiles", cat({{0x92}, kTen, kTen})},
        // One number or a list.
        {R"("min_periods":50)", "min_periods", {0xcb, 0x40, 0x49, 0, 0, 0, 0, 0, 0}},
        {R"("min_periods":[20,30])", "min_periods",
         {0x92, 0xcb, 0x40, 0x34, 0, 0, 0, 0, 0, 0, 0xcb, 0x40, 0x3e, 0, 0, 0, 0, 0, 0}},
        {R"("min_periods":["inf"])", "min_periods", cat({{0x91}, inf_text})},
        // The session gap: the reset word, or a span.
        {R"("session_gap":"reset")", "session_gap", {0xa5, 'r', 'e', 's', 'e', 't'}},
        {R"("session_gap":0)", "session_gap", {0xcb, 0, 0, 0, 0, 0, 0, 0, 0}},
        {R"("session_gap":"90s")", "session_gap", str("90s")},
        // Enum words, counts in their shortest form whatever their width.
        {R"("on_clock_reset":"reset_state")", "on_clock_reset", str("reset_state")},
        {R"("coef_every":0)", "coef_every", {0x00}},
        {R"("coef_every":127)", "coef_every", {0x7f}},
        {R"("coef_every":200)", "coef_every", {0xcc, 0xc8}},
        {R"("coef_every":70000)", "coef_every", {0xce, 0x00, 0x01, 0x11, 0x70}},
        {R"("resid_autocorr_lag":4294967296)", "resid_autocorr_lag", {0xcf, 0, 0, 0, 1, 0, 0, 0, 0}},
        // Texts, flags and lists of texts.
        {R"("clock":"t")", "clock", str("t")},
        {R"("add_intercept":false)", "add_intercept", kFalse},
        // Targets: the bare column, or a map of the entries that differ.
        {R"("targets":["y"])", "targets", {0x91, 0xa1, 'y'}},
        {R"("targets":[{"column":"y"}])", "targets", {0x91, 0xa1, 'y'}},
        {R"("targets":[{"column":"y","name":"ret"}])", "targets",
         cat({{0x91, 0x82}, str("column"), str("y"), str("name"), str("ret")})},
        {R"("targets":[{"column":"y","relative_to":"x","relative":"ratio"}])", "targets",
         cat({{0x91, 0x83}, str("column"), str("y"), str("relative_to"), str("x"), str("relative"), str("ratio")})},
        {R"("targets":[{"column":"y","relative_to":"x"}])", "targets",
         cat({{0x91, 0x83}, str("column"), str("y"), str("relative_to"), str("x"), str("relative"),
              str("difference")})},
        {R"("targets":[{"column":"y","relative_to":"x","relative":"log_ratio","name":"r"},"z"])", "targets",
         cat({{0x92, 0x84}, str("column"), str("y"), str("relative_to"), str("x"), str("relative"),
              str("log_ratio"), str("name"), str("r"), str("z")})},
    };
    for (const auto& c : cases) EXPECT_EQ(value_of(holt_spec(c.members), c.key), c.value) << c.members;
    Spec s = holt_spec("");
    // Set on the struct, because holt_spec already writes a features member and a second one would
    // repeat the key.
    s.features = {"a", "bc"};
    EXPECT_EQ(value_of(s, "features"), cat({{0x92}, str("a"), str("bc")}));
}

TEST(SpecMsgpack, NonFiniteNumbersKeepTheirBitsOrWords) {
    Spec s = holt_spec("");
    // JSON has no number for infinity, so the values are assigned directly. lam and drift_delta
    // are written as raw doubles, while min_settled_frac, which can hold an infinity word in JSON,
    // is written as that word.
    s.lam = std::numeric_limits<double>::infinity();
    s.min_settled_frac = std::numeric_limits<double>::infinity();
    s.drift_delta = -std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(value_of(s, "lam"), (Bytes{0xcb, 0x7f, 0xf0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(value_of(s, "min_settled_frac"), str("inf"));
    // The minus sign sets the top bit, turning 0x7ff8 into 0xfff8, so the sign of a NaN has to
    // survive. Comparing bytes makes this checkable, as NaN values never compare equal.
    EXPECT_EQ(value_of(s, "drift_delta"), (Bytes{0xcb, 0xff, 0xf8, 0, 0, 0, 0, 0, 0}));
}

TEST(SpecMsgpack, TextHeaders) {
    Spec s = holt_spec("");
    s.name = std::string(40, 'n');
    // 40 is over the 31 bytes a fixstr can count, so the header becomes 0xd9 followed by the
    // length 0x28. The 31-byte name below is the last to fit in one header byte, 0xa0 + 31 = 0xbf.
    EXPECT_EQ(value_of(s, "name"), cat({{0xd9, 0x28}, Bytes(40, 'n')}));
    s.name = std::string(31, 'n');
    EXPECT_EQ(value_of(s, "name"), cat({{0xbf}, Bytes(31, 'n')}));
    s.name = "\xc3\xa9";  // UTF-8 bytes counted, not characters
    EXPECT_EQ(value_of(s, "name"), (Bytes{0xa2, 0xc3, 0xa9}));
}

// The model's option map is the kind's own writer's.
TEST(SpecMsgpack, ModelIsTheOptionMap) {
    const Spec s = Spec::from_json(
        R"({"name":"s","model":{"type":"marginal","bins":8},"features":["a"],"targets":["y"]})");
    Bytes model;
    codec::MsgpackWriter w(model);
    s.model.write_msgpack(w);
    // The record must embed the model's own bytes unchanged, with no wrapper. The literal below
    // then pins those bytes, since both sides here come from the same writer and could share a
    // mistake.
    EXPECT_EQ(value_of(s, "model"), model);
    EXPECT_EQ(model, cat({{0x85}, str("type"), str("marginal"), str("bins"), {0x08}, str("window"), kNil,
                          str("window_every"), kNil, str("window_budget"), kNil}));
}

// group_close and drift_action are read into their enums once; a word that
// names no value (case and spaces count) reads too, for the check to refuse,
// and every word writes back as given, in the record and in JSON text.
TEST(SpecMsgpack, ChoiceWordsReadIntoEnumsAndWriteBackAsGiven) {
    // An empty close or action means that the word names no value of that enum, or that the case
    // is about the other setting; the key decides which of the two is looked at.
    const struct {
        std::string key, word;
        std::optional<GroupClose> close;
        std::optional<DriftAction> action;
    } cases[] = {
        {"group_close", "monotone", GroupClose::monotone, {}},
        {"group_close", "session", GroupClose::session, {}},
        {"group_close", "Monotone", {}, {}},
        {"group_close", "session ", {}, {}},
        {"group_close", "", {}, {}},
        {"drift_action", "flag", {}, DriftAction::flag},
        {"drift_action", "reset", {}, DriftAction::reset},
        {"drift_action", "RESET", {}, {}},
    };
    for (const auto& c : cases) {
        // Built exactly as the writer prints it, with no space after the colon, because it serves
        // both as input and as the text searched for in the output. The words therefore must not
        // need JSON escapes.
        const std::string member = "\"" + c.key + "\":\"" + c.word + "\"";
        const Spec s = holt_spec(member);
        EXPECT_EQ(value_of(s, c.key), str(c.word)) << member;
        EXPECT_NE(s.to_json().find(member), std::string::npos) << member;
        EXPECT_EQ(Spec::from_json(s.to_json()), s) << member;
        if (c.key == "group_close") {
            // Stops the test if the setting is not held, since the next lines dereference it. An
            // unknown word has to be held as well, with known() false.
            ASSERT_TRUE(s.group_close) << member;
            EXPECT_EQ(s.group_close->known(), c.close.has_value()) << member;
            // word() gives back the original spelling, which is what lets "Monotone" or "session "
            // be written out unchanged.
            EXPECT_EQ(s.group_close->word(), c.word);
            for (const GroupClose g : {GroupClose::monotone, GroupClose::session})
                EXPECT_EQ(s.group_close == g, c.close == g) << member;
        } else {
            ASSERT_TRUE(s.drift_action) << member;
            EXPECT_EQ(s.drift_action->known(), c.action.has_value()) << member;
            EXPECT_EQ(s.drift_action->word(), c.word);
            for (const DriftAction a : {DriftAction::flag, DriftAction::reset})
                EXPECT_EQ(s.drift_action == a, c.action == a) << member;
        }
    }
    // Two specs differ by an unknown word as by a known one.
    EXPECT_NE(holt_spec(R"("group_close":"Monotone")"), holt_spec(R"("group_close":"monotone")"));
    // Neither word is known, yet the specs must differ: equality has to look at the word itself
    // and not treat unknown words as one shared value.
    EXPECT_NE(holt_spec(R"("group_close":"a")"), holt_spec(R"("group_close":"b")"));
}

}  // namespace
}  // namespace tamsel::grelt
