// The saved records of the Kalman, Holt and sequential-test models and of
// the feature scaler through the generic codec: literal bytes of each
// record's frame, their JSON forms, what the readers take and refuse (keys,
// defaults, positional and bin forms, value forms), the shape checks made as
// a Kalman state and a scaler are read, and every sample model written and
// read back, restored, going on exactly as the one it was saved from.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec_fixture.hpp"
#include "core/codec/codec.hpp"
#include "core/ewdiag.hpp"
#include "core/holt.hpp"
#include "core/kalman.hpp"
#include "core/seqtest.hpp"
#include "holt_sample.hpp"
#include "kalman_sample.hpp"
#include "model_test_support.hpp"
#include "seqtest_sample.hpp"
#include "testing/refusal.hpp"

namespace tamsel::testing {
namespace {

using codec_fixture::hex;
using codec_fixture::hx;

// Each constant is one msgpack double in hex notation, the marker cb and then eight bytes with the
// highest first. The leading space lets the pieces be joined to other notation without running two
// bytes together.
const std::string kZero = " cb 0000000000000000";
const std::string kOne = " cb 3ff0000000000000";
const std::string kInfBits = " cb 7ff0000000000000";

// The decimal digit of n doubles as the low hex digit of a short array header, so n must lie in 0
// to 9. zeros(2) gives 92 and two zero doubles; a 10 would yield 910, which is no single header
// byte.
std::string zeros(int n) {
    std::string out = " 9" + std::to_string(n);
    for (int i = 0; i < n; ++i) out += kZero;
    return out;
}

template <class T>
std::string msgpack_refusal(const std::string& input) {
    // The notation is turned into bytes before the checked call, so what refusal_of reports comes
    // from the codec's reading and not from a slip in the test's own hex text.
    const auto bytes = hx(input);
    return refusal_of([&] { codec::from_msgpack<T>(bytes); });
}

template <class T>
std::string json_refusal(std::string_view text) {
    return refusal_of([&] { codec::from_json<T>(text); });
}

// The input is hex notation or JSON text, depending on which of the two helpers below takes the
// list. The message is compared whole, so the position at the end of a JSON message counts too.
struct Case {
    std::string input;
    std::string message;
};

template <class T>
void expect_msgpack_refusals(std::initializer_list<Case> cases) {
    // EXPECT lets the remaining cases run after a mismatch, and the streamed input tells which
    // case failed.
    for (const Case& c : cases) EXPECT_EQ(msgpack_refusal<T>(c.input), c.message) << c.input;
}

template <class T>
void expect_json_refusals(std::initializer_list<Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(json_refusal<T>(c.input), c.message) << c.input;
}

// ---- the scaler ----

TEST(ScalerRecord, BytesAndJson) {
    // An integer field takes the one-byte form (k is 00), while w_sum keeps the nine-byte double
    // even at zero. Empty lists are still written, as 90, so the map header counts five fields.
    EXPECT_EQ(hex(codec::to_msgpack(ewdiag::fresh(0))),
              hex(hx("85 'k' 00 'w_sum'" + kZero + " 'm' 90 'c' 90 'm_lo' 90")));
    EwDiag d{2, 1.5, {0.5, 1.0}, {0.25, 0.0}, {0.0, 0.0}};
    EXPECT_EQ(codec::to_json(d), R"({"k":2,"w_sum":1.5,"m":[0.5,1.0],"c":[0.25,0.0],"m_lo":[0.0,0.0]})");
    // JSON has no NaN, so the writer puts null there. The msgpack form carries the double itself,
    // which is why the round trip on the last line goes through msgpack. NaN equals nothing,
    // itself included, hence the isnan.
    d.w_sum = kNaN;
    EXPECT_EQ(codec::to_json(d).substr(0, 20), R"({"k":2,"w_sum":null,)");
    EXPECT_TRUE(std::isnan(codec::from_msgpack<EwDiag>(codec::to_msgpack(d)).w_sum));
}

TEST(ScalerRecord, Reading) {
    const std::string m1 = "'m' 91" + kOne;
    const std::string c1 = "'c' 91" + kZero;
    // Without m_lo, or with one of any length.
    EXPECT_TRUE(codec::from_msgpack<EwDiag>(hx("84 'k' 01 'w_sum' 01 " + m1 + " " + c1)).m_lo.empty());
    // Five values against k = 1 are taken, because the shape check compares k with the means and
    // the variances but not with m_lo. The plain integers here also show that double fields accept
    // msgpack integers.
    EXPECT_EQ(codec::from_msgpack<EwDiag>(hx("85 'k' 01 'w_sum' 01 " + m1 + " " + c1 + " 'm_lo' 95 01 02 03 04 05"))
                  .m_lo.size(),
              5u);
    EXPECT_TRUE(codec::from_msgpack<EwDiag>(hx("94 01 01 91 01 91 00")).m_lo.empty());
    // When several fields are absent, the first in declared order is named: the second case lacks
    // both k and m and reports k. Unknown names and an index of 5 or more are refused here, unlike
    // in the model records below, which skip them. A positional record needs at least the four
    // fields before m_lo.
    expect_msgpack_refusals<EwDiag>({
        {"83 'k' 01 'm' 90 'c' 90", "missing field `w_sum`"},
        {"82 'w_sum' 01 'c' 90", "missing field `k`"},
        {"85 'k' 00 'w_sum' 01 'm' 90 'c' 90 'n' 00", "unknown field `n`, expected one of `k`, `w_sum`, `m`, `c`, `m_lo`"},
        {"85 'k' 00 'w_sum' 01 'm' 90 'c' 90 'C' 00", "unknown field `C`, expected one of `k`, `w_sum`, `m`, `c`, `m_lo`"},
        {"85 'k' 00 'w_sum' 01 'm' 90 'c' 90 05 00", "invalid value: integer `5`, expected field index 0 <= i < 5"},
        {"84 'k' 03 'w_sum' 01 'm' 92 01 02 'c' 93 01 02 03",
         "EwDiag: state has the wrong shape (k = 3, 2 means, 3 variances)"},
        {"84 'k' 03 'w_sum' 01 'm' 93 01 02 03 'c' 92 01 02",
         "EwDiag: state has the wrong shape (k = 3, 3 means, 2 variances)"},
        {"93 00 01 90", "invalid length 3, expected struct EwDiagWire with 5 elements"},
        {"c0", "invalid type: unit value, expected struct EwDiagWire"},
    });
    // The read-back check of a JSON export refuses a variance the writer
    // turned into null.
    EXPECT_EQ(json_refusal<EwDiag>(R"({"k":1,"w_sum":1,"m":[0],"c":[null]})"),
              "invalid type: null, expected f64 at line 1 column 34");
}

// ---- kalman ----

std::string kalman_cfg_bytes() {
    // The header 8c announces twelve fields. The decay is a map of one entry whose key names the
    // variant, the half-lives are lists even for one value, and an unset q or obs_var is written
    // as c0 and not left out. The doubles are 30 for the decay, 50 for the half-life and 3 for
    // min_periods.
    return "8c 'n_features' 02 'n_targets' 02 'add_intercept' c3 'decay' 81 'Halflife' cb 403e000000000000 "
           "'halflife' 91 cb 4049000000000000 'q' c0 'obs_var' c0 'p0'" + kOne + " 'share_p' c2 'min_periods' cb "
           "4008000000000000 'revert_halflife' 91" + kInfBits + " 'standardize' c3";
}

TEST(KalmanRecord, FrameOfANewModel) {
    // Two features and the intercept make three coefficients per target. That gives k = 3, two
    // beta lists of three and, as share_p is false, one 3 by 3 matrix for each of the two targets.
    const Kalman m(kal::base_cfg());
    // 92 opens the list of two matrices and 99 the nine values of the first, stored flat. A new
    // matrix has p0 = 1 on its diagonal and zeros elsewhere.
    std::string p = " 92 99";
    for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k) p += j == k ? kOne : kZero;
    p += " 99";
    for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k) p += j == k ? kOne : kZero;
    const std::string want = "87 'cfg' " + kalman_cfg_bytes() + " 'stats' 85 'k' 03 'w_sum'" + kZero + " 'm'" +
                             zeros(3) + " 'c'" + zeros(3) + " 'm_lo'" + zeros(3) + " 'beta' 92" + zeros(3) + zeros(3) +
                             " 'p'" + p + " 'sig2'" + zeros(2) + " 'wsig'" + zeros(2) + " 'wj'" + zeros(2);
    EXPECT_EQ(hex(codec::to_msgpack(m.saved())), hex(hx(want)));
    const std::string json = codec::to_json(m.saved());
    // rfind with start position 0 can match only at the very beginning, so this is a prefix test.
    // It pins the order of the keys and stops inside stats, whose first key shows that the
    // configuration ended where expected.
    EXPECT_EQ(json.rfind(
              R"({"cfg":{"n_features":2,"n_targets":2,"add_intercept":true,"decay":{"Halflife":30.0},)"
              R"("halflife":[50.0],"q":null,"obs_var":null,"p0":1.0,"share_p":false,"min_periods":3.0,)"
              R"("revert_halflife":["inf"],"standardize":true},"stats":{"k":3,)", 0),
              0u)
        << json;
}

TEST(KalmanRecord, ValueFormsOfTheConfiguration) {
    KalmanCfg c = kal::base_cfg();
    // The same infinity goes into halflife and into q to show that the two lists have different
    // JSON forms: halflife writes the text "inf", q writes null. In msgpack both carry the
    // infinite double.
    c.halflife = {kInf};
    c.obs_var = kNaN;
    c.q = std::vector<double>{kInf, 0.5, 0.0};
    // A whole number is assigned on purpose. It must still come out as a double, cb
    // 4024000000000000 in msgpack and 10.0 in JSON, not as an integer.
    c.min_periods = 10;
    const std::string bytes = hex(codec::to_msgpack(c));
    EXPECT_NE(bytes.find(hex(hx("'halflife' 91" + kInfBits))), std::string::npos);
    EXPECT_NE(bytes.find(hex(hx("'q' 93" + kInfBits + " cb 3fe0000000000000" + kZero))), std::string::npos);
    EXPECT_NE(bytes.find(hex(hx("'obs_var' cb 7ff8000000000000"))), std::string::npos);
    EXPECT_NE(bytes.find(hex(hx("'min_periods' cb 4024000000000000"))), std::string::npos);
    const std::string json = codec::to_json(c);
    EXPECT_NE(json.find(R"("halflife":["inf"],"q":[null,0.5,0.0],"obs_var":null,)"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("min_periods":10.0)"), std::string::npos);
}

TEST(KalmanRecord, ConfigurationReading) {
    const std::string head =
        R"("n_features":2,"n_targets":1,"add_intercept":false,"decay":{"Lam":0.5},"halflife":["inf",10,"nan"])";
    // Absent q and obs_var are none, revert_halflife the one infinite value,
    // standardize true.
    const KalmanCfg least = codec::from_json<KalmanCfg>("{" + head + R"(,"p0":2,"share_p":true,"min_periods":0})");
    // A single expectation covers both options: it fails if either of them holds a value.
    EXPECT_FALSE(least.q.has_value() || least.obs_var.has_value());
    EXPECT_EQ(least.revert_halflife, std::vector<double>{kInf});
    EXPECT_TRUE(least.standardize);
    // ASSERT stops the test here, since the lines below index three elements and would read past
    // the end of a shorter list.
    ASSERT_EQ(least.halflife.size(), 3u);
    EXPECT_EQ(least.halflife[0], kInf);
    EXPECT_EQ(least.halflife[1], 10.0);
    EXPECT_TRUE(std::isnan(least.halflife[2]));
    EXPECT_EQ(codec::from_json<KalmanCfg>("{" + head + R"(,"q":[1,2.5],"p0":2,"share_p":true,"min_periods":0})").q,
              (std::vector<double>{1.0, 2.5}));
    // A null for q reads the same as leaving the key out. The refusals below show that
    // revert_halflife differs: its default stands in for an absent key, and a null is an error.
    EXPECT_FALSE(codec::from_json<KalmanCfg>("{" + head + R"(,"q":null,"p0":2,"share_p":true,"min_periods":0})").q);
    // The positional form: 10 elements take both defaults; q and obs_var
    // must stand, null for none.
    const KalmanCfg ten = codec::from_json<KalmanCfg>(R"([2,1,false,{"Lam":0.5},[1],null,null,2,true,0])");
    EXPECT_EQ(ten.revert_halflife, std::vector<double>{kInf});
    EXPECT_TRUE(ten.standardize);
    // Nine positional elements are too few because the tenth, min_periods, has no default. With
    // thirteen, the reader takes twelve and then stops at column 56, the extra element itself. The
    // texts "inf" and "nan" are refused for p0 and obs_var although halflife accepts them, and
    // n_features takes neither a negative nor a fractional number.
    expect_json_refusals<KalmanCfg>({
        {"{}", "missing field `n_features` at line 1 column 2"},
        {R"({"n_features":2,"n_targets":1,"add_intercept":false,"p0":1})", "missing field `decay` at line 1 column 59"},
        {R"([2,1,false,{"Lam":0.5},[1],null,null,2,true])", "invalid length 9, expected struct KalmanCfg with 12 elements at line 1 column 44"},
        {R"([2,1,false,{"Lam":0.5},[1],null,null,2,true,0,[1],true,0])", "trailing characters at line 1 column 56"},
        {"{" + std::string(head) + R"(,"p0":"inf","share_p":true,"min_periods":0})",
         "invalid type: string \"inf\", expected f64 at line 1 column 110"},
        {"{" + std::string(head) + R"(,"q":3,"p0":2,"share_p":true,"min_periods":0})",
         "invalid type: integer `3`, expected a sequence at line 1 column 105"},
        {"{" + std::string(head) + R"(,"revert_halflife":null,"p0":2,"share_p":true,"min_periods":0})",
         "invalid type: null, expected a sequence of numbers or \"inf\" / \"-inf\" / \"nan\" at line 1 column 122"},
        {"{" + std::string(head) + R"(,"obs_var":"nan","p0":2,"share_p":true,"min_periods":0})",
         "invalid type: string \"nan\", expected f64 at line 1 column 115"},
        {R"({"n_features":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 16"},
        {R"({"n_features":2.5})", "invalid type: floating point `2.5`, expected u64 at line 1 column 17"},
        {R"("cfg")", "invalid type: string \"cfg\", expected struct KalmanCfg at line 1 column 5"},
    });
    // A bin (c4 and a length) is read as a sequence whose elements are its bytes: 02 01 07 fills
    // two counts and then offers 7 as the boolean. Integer keys must come in an unsigned form, so
    // d0 03, a signed byte, is refused even though its value is 3.
    expect_msgpack_refusals<KalmanCfg>({
        {"80", "missing field `n_features`"},
        {"9d 02 01 c2 81 'Lam' 01 91 01 c0 c0 01 c3 00 90 c3 00", "array had incorrect length, expected 12"},
        {"c4 00", "invalid length 0, expected struct KalmanCfg with 12 elements"},
        {"c4 03 02 01 07", "invalid type: integer `7`, expected a boolean"},
        {"81 ff 00", "invalid type: integer `-1`, expected field identifier"},
        {"81 d0 03 00", "invalid type: integer `3`, expected field identifier"},
        {"05", "invalid type: integer `5`, expected struct KalmanCfg"},
    });
    // Keys by position; an index past the last field is skipped.
    const KalmanCfg by_index =
        codec::from_msgpack<KalmanCfg>(hx("8b 00 02 01 01 02 c2 03 81 'Lam' 01 04 91 01 07 02 08 c3 09 00 0a 91 01 "
                                          "0b c2 0c 'x'"));
    // The map gives indices 0 to 4 and 7 to 11, leaving out 5 and 6, which are the optional q and
    // obs_var. Index 12 lies past the last field, and its value 'x' is read over without
    // complaint.
    EXPECT_EQ(by_index.revert_halflife, std::vector<double>{1.0});
    EXPECT_FALSE(by_index.standardize);
    EXPECT_TRUE(by_index.share_p);
}

// A saved model of 3 features with an intercept and 2 targets.
KalmanState fitting_state(bool share_p) {
    KalmanCfg c = kal::base_cfg();
    // Three features and the intercept give k = 4. The scaler message and the shape cases further
    // down depend on that number.
    c.n_features = 3;
    c.share_p = share_p;
    Kalman m(c);
    return m.saved();
}

TEST(KalmanRecord, StateReading) {
    const KalmanState full = fitting_state(false);
    const std::vector<std::uint8_t> bytes = codec::to_msgpack(full);
    // States are compared through their written bytes, so one comparison covers each field that
    // the record stores.
    EXPECT_EQ(codec::to_msgpack(codec::from_msgpack<KalmanState>(bytes)), bytes);
    // The array form of the seven fields reads as the map does.
    {
        // 97 is the header of an array of seven. The parts must be added in the record's declared
        // order, since without keys the position alone says which field a value belongs to.
        std::vector<std::uint8_t> seq = hx("97");
        const auto add = [&](const auto& v) {
            const auto b = codec::to_msgpack(v);
            seq.insert(seq.end(), b.begin(), b.end());
        };
        add(full.cfg);
        add(full.stats);
        add(full.beta);
        add(full.p);
        add(full.sig2);
        add(full.wsig);
        add(full.wj);
        EXPECT_EQ(codec::to_msgpack(codec::from_msgpack<KalmanState>(seq)), bytes);
        // The shortened array needs both changes: the header lowered to six, and the bytes of wj,
        // the last part, cut from the end. With just one of them the input would be malformed
        // rather than short.
        std::vector<std::uint8_t> six = seq;
        six[0] = 0x96;
        six.resize(six.size() - codec::to_msgpack(full.wj).size());
        EXPECT_EQ(refusal_of([&] { codec::from_msgpack<KalmanState>(six); }),
                  "invalid length 6, expected struct KalmanV3 with 7 elements");
        // A trailing nil and the header 98 make eight elements. This gives another message than
        // the short array does: the count is found wrong once the seven fields have been read.
        std::vector<std::uint8_t> eight = seq;
        eight[0] = 0x98;
        eight.push_back(0xc0);
        EXPECT_EQ(refusal_of([&] { codec::from_msgpack<KalmanState>(eight); }), "array had incorrect length, expected 7");
    }
    // The repeated beta is reported although cfg is absent too, so duplicates are caught as the
    // keys arrive and missing fields are looked for at the end of the map.
    expect_msgpack_refusals<KalmanState>({
        {"80", "missing field `cfg`"},
        {"82 'beta' 90 'beta' 90", "duplicate field `beta`"},
        {"c4 00", "invalid length 0, expected struct KalmanV3 with 7 elements"},
        {"c4 01 07", "invalid type: integer `7`, expected struct KalmanCfg"},
        {"'abc'", "invalid type: string \"abc\", expected struct KalmanV3"},
    });
    // A key that names no field is skipped; the integer key 3 sets `p`.
    std::vector<std::uint8_t> keyed = bytes;
    // The first byte is the map header, raised from seven entries to eight to cover the pair
    // appended at the end. The result writes back as the original bytes, so the extra entry leaves
    // no trace in the state.
    keyed[0] = 0x88;
    const auto extra = hx("'gain' 92 01 02");
    keyed.insert(keyed.end(), extra.begin(), extra.end());
    EXPECT_EQ(codec::to_msgpack(codec::from_msgpack<KalmanState>(keyed)), bytes);
    // Without `wj`: the last key and its value cut off.
    std::vector<std::uint8_t> no_wj = bytes;
    // This works because wj is written last: the cut removes its key, three bytes, along with its
    // value, and the header drops to six entries.
    no_wj[0] = 0x86;
    no_wj.resize(no_wj.size() - hx("'wj'").size() - codec::to_msgpack(full.wj).size());
    EXPECT_EQ(refusal_of([&] { codec::from_msgpack<KalmanState>(no_wj); }), "missing field `wj`");
    // `p` by its position.
    const std::string p_key = hex(hx("'p'"));
    std::string text = hex(bytes);
    const std::size_t at = text.find(p_key + " 92");
    // Without a match, replace would throw on the npos position, so the test has to stop here.
    ASSERT_NE(at, std::string::npos);
    text.replace(at, p_key.size(), "03");
    EXPECT_EQ(codec::to_msgpack(codec::from_msgpack<KalmanState>(hx(text))), bytes);
    // The scaler's own check comes first.
    KalmanState bad_scaler = full;
    // One mean is dropped, leaving three against k = 4 and four variances. The model's shape check
    // would also have grounds to refuse, but stats is checked while it is being read, before the
    // whole record is.
    bad_scaler.stats.m.pop_back();
    EXPECT_EQ(refusal_of([&] { codec::from_msgpack<KalmanState>(codec::to_msgpack(bad_scaler)); }),
              "EwDiag: state has the wrong shape (k = 4, 3 means, 4 variances)");
}

// Each part against the configuration, as the reader converts the record.
TEST(KalmanRecord, StateShapesTheReaderRefuses) {
    // The flag share_p is the one the state is built with; edit may change the configuration
    // afterwards so that it no longer fits the parts. The edits are plain function pointers, so
    // the lambdas must not capture anything.
    struct Shape {
        const char* what;
        bool share_p;
        void (*edit)(KalmanState&);
        bool reads;
    };
    // With d features, counting the intercept, a state reads when the scaler has k = d, there is
    // one matrix under share_p and otherwise one per target, and the other lists have one entry
    // per target. Removing the intercept asks for d = 3 against k = 4. The scaler from fresh(3)
    // agrees with itself, so it passes its own check and fails the model's.
    const Shape shapes[] = {
        {"as built", false, [](KalmanState&) {}, true},
        {"shared, as built", true, [](KalmanState&) {}, true},
        {"no intercept for k = 4", false, [](KalmanState& s) { s.cfg.edit().add_intercept = false; }, false},
        {"a scaler of d - 1 columns", false, [](KalmanState& s) { s.stats = ewdiag::fresh(3); }, false},
        {"two matrices under share_p", false, [](KalmanState& s) { s.cfg.edit().share_p = true; }, false},
        {"one matrix for two targets", true, [](KalmanState& s) { s.cfg.edit().share_p = false; }, false},
        {"one matrix for one target", true,
         [](KalmanState& s) {
             // A state built with one shared matrix is turned into an unshared one with a single
             // target. Both rules ask for exactly one matrix, so it still reads once each list per
             // target is cut to one entry.
             s.cfg.edit().share_p = false;
             s.cfg.edit().n_targets = 1;
             s.beta.pop_back();
             s.sig2.pop_back();
             s.wsig.pop_back();
             s.wj.pop_back();
         },
         true},
        {"wsig of one value for two targets", false, [](KalmanState& s) { s.wsig.pop_back(); }, false},
        {"a coefficient short", false, [](KalmanState& s) { s.beta[0].pop_back(); }, false},
        {"a matrix short", false, [](KalmanState& s) { s.p[1].pop_back(); }, false},
        {"no targets, no lists", false,
         [](KalmanState& s) {
             // Zero targets without sharing means zero matrices, so p has to be emptied together
             // with the other lists.
             s.cfg.edit().n_targets = 0;
             s.beta.clear();
             s.p.clear();
             s.sig2.clear();
             s.wsig.clear();
             s.wj.clear();
         },
         true},
        {"no targets, one shared matrix", true,
         [](KalmanState& s) {
             // Here p is left alone: under share_p one matrix is expected however many targets
             // there are, even none.
             s.cfg.edit().n_targets = 0;
             s.beta.clear();
             s.sig2.clear();
             s.wsig.clear();
             s.wj.clear();
         },
         true},
    };
    for (const Shape& s : shapes) {
        KalmanState state = fitting_state(s.share_p);
        s.edit(state);
        // Writing happens outside the refusal check, because the writer does not look at shapes.
        // The refusals tested here belong to the reader.
        const auto bytes = codec::to_msgpack(state);
        EXPECT_EQ(refusal_of([&] { codec::from_msgpack<KalmanState>(bytes); }),
                  s.reads ? kNoFailure : "kalman: state has the wrong shape")
            << s.what;
        const std::string json = codec::to_json(state);
        const std::string text = refusal_of([&] { codec::from_json<KalmanState>(json); });
        // The shape message is 33 characters long, and the cut drops whatever the JSON reader puts
        // after it. For a state that reads, npos keeps the whole text, so no failure can hide
        // behind the cut.
        EXPECT_EQ(text.substr(0, s.reads ? std::string::npos : 33), s.reads ? kNoFailure : "kalman: state has the wrong shape")
            << s.what;
    }
}

// ---- holt ----

TEST(HoltRecord, FrameOfANewModel) {
    HoltCfg cfg = holt::base_cfg();
    Holt m(cfg);
    // One flag is set by hand so that the frame shows both boolean bytes, c3 for true and c2 for
    // false.
    m.seen[0] = true;
    const std::string want = "88 'cfg' 84 'n_targets' 02 'level_halflife' cb 4024000000000000 'trend_halflife' cb "
                             "4044000000000000 'min_periods' cb 4000000000000000 'level'" + zeros(2) + " 'trend'" +
                             zeros(2) + " 'seen' 92 c3 c2 'w_sum'" + kZero + " 'since'" + zeros(2) + " 'w_level'" +
                             zeros(2) + " 'w_trend'" + zeros(2);
    EXPECT_EQ(hex(codec::to_msgpack(m.saved())), hex(hx(want)));
    EXPECT_NE(codec::to_json(m.saved()).find(R"("seen":[true,false])"), std::string::npos);
    // Both fields get the same infinity. The msgpack bytes are equal, but in JSON the half-life
    // becomes "inf" and min_periods becomes null.
    cfg.level_halflife = kInf;
    cfg.min_periods = kInf;
    EXPECT_EQ(hex(codec::to_msgpack(cfg)), hex(hx("84 'n_targets' 02 'level_halflife'" + kInfBits +
                                                   " 'trend_halflife' cb 4044000000000000 'min_periods'" + kInfBits)));
    EXPECT_EQ(codec::to_json(cfg), R"({"n_targets":2,"level_halflife":"inf","trend_halflife":40.0,"min_periods":null})");
}

TEST(HoltRecord, Reading) {
    // The half-lives take the texts in both encodings; min_periods does not.
    EXPECT_EQ(codec::from_json<HoltCfg>(R"({"n_targets":1,"level_halflife":"inf","trend_halflife":2,"min_periods":2.5})")
                  .level_halflife,
              kInf);
    EXPECT_EQ(codec::from_msgpack<HoltCfg>(hx("94 01 'inf' 02 03")).level_halflife, kInf);
    // A bin reads its first four bytes as the fields.
    const HoltCfg bin = codec::from_msgpack<HoltCfg>(hx("c4 05 07 08 09 0a 0b"));
    // The bin holds the five bytes 07 08 09 0a 0b. The first gives n_targets, the fourth, 0a,
    // gives min_periods = 10, and the fifth is left unread. An array of five is refused below, so
    // the tolerance belongs to the bin form.
    EXPECT_EQ(bin.n_targets, 7u);
    EXPECT_EQ(bin.min_periods, 10.0);
    expect_json_refusals<HoltCfg>({
        {"{}", "missing field `n_targets` at line 1 column 2"},
        {R"({"n_targets":1,"level_halflife":1,"trend_halflife":2,"min_periods":"inf"})",
         "invalid type: string \"inf\", expected f64 at line 1 column 72"},
        {R"({"n_targets":1,"level_halflife":null})",
         "invalid type: null, expected a number, or \"inf\" / \"-inf\" / \"nan\" at line 1 column 36"},
        {R"({"n_targets":3.0})", "invalid type: floating point `3.0`, expected u64 at line 1 column 16"},
        {R"([1,1,1,1,1])", "trailing characters at line 1 column 10"},
    });
    // A text for min_periods fails on its marker byte, with a message that names neither a field
    // nor an expected type. A bin of three bytes is too short, as the four fields have no
    // defaults.
    expect_msgpack_refusals<HoltCfg>({
        {"94 01 01 01 'inf'", "wrong msgpack marker FixStr(3)"},
        {"c4 03 01 02 03", "invalid length 3, expected struct HoltCfg with 4 elements"},
        {"95 01 01 01 01 01", "array had incorrect length, expected 4"},
        {"81 d0 03 01", "invalid type: integer `3`, expected field identifier"},
    });
    // The integer key 3 sets min_periods; 4 is passed over with its value.
    EXPECT_EQ(codec::from_msgpack<HoltCfg>(hx("85 00 01 01 01 02 01 03 05 04 06")).min_periods, 5.0);

    // The configuration in positional form, with one target. The states below pair it with empty
    // lists and even a level of three values and still read, so list lengths are not held against
    // n_targets here.
    const std::string cfg = "94 01 01 01 01";
    // The last three lists may be left out; a map without them, an array of 5.
    const HoltState five = codec::from_msgpack<HoltState>(hx("95 " + cfg + " 91 01 91 02 91 c3 03"));
    EXPECT_TRUE(five.since.empty() && five.w_level.empty() && five.w_trend.empty());
    EXPECT_EQ(five.seen, std::vector<bool>{true});
    // A bin of three bytes reads as three numbers.
    EXPECT_EQ(codec::from_msgpack<HoltState>(hx("85 'cfg' " + cfg + " 'level' c4 03 01 02 03 'trend' 90 'seen' 90 'w_sum' 00"))
                  .level,
              (std::vector<double>{1, 2, 3}));
    // A default covers an absent key and nothing else: since as nil is refused, and w_level given
    // twice is a duplicate although it may be left out. The flags in seen must be real booleans,
    // so an integer 1 is not taken for true. Four elements are too few because w_sum, the fifth,
    // is required.
    expect_msgpack_refusals<HoltState>({
        {"80", "missing field `cfg`"},
        {"83 'cfg' " + cfg + " 'level' 90 'trend' 90", "missing field `seen`"},
        {"94 " + cfg + " 90 90 90", "invalid length 4, expected struct Holt with 8 elements"},
        {"99 " + cfg + " 90 90 90 00 90 90 90 90", "array had incorrect length, expected 8"},
        {"85 'cfg' " + cfg + " 'level' 90 'trend' 90 'seen' 92 01 00 'w_sum' 00", "invalid type: integer `1`, expected a boolean"},
        {"86 'cfg' " + cfg + " 'level' 90 'trend' 90 'seen' 90 'w_sum' 00 'since' c0",
         "invalid type: unit value, expected a sequence"},
        {"87 'cfg' " + cfg + " 'w_level' 90 'level' 90 'trend' 90 'seen' 90 'w_sum' 00 'w_level' 90",
         "duplicate field `w_level`"},
        {"85 'cfg' " + cfg + " 'level' 90 'trend' 90 'seen' 90 'w_sum' 'inf'", "wrong msgpack marker FixStr(3)"},
        {"c0", "invalid type: unit value, expected struct Holt"},
    });
    // An unknown key with a nested map is passed over.
    EXPECT_EQ(codec::from_msgpack<HoltState>(
                  hx("86 'x' 81 'y' 90 'cfg' " + cfg + " 'level' 90 'trend' 90 'seen' 90 'w_sum' 03"))
                  .w_sum,
              3.0);
}

// ---- seqtest ----

TEST(SeqTestRecord, FrameAndReading) {
    // A new test starts with zeros throughout: two values in each of the four lists and a single
    // w_sum. The map header 86 counts these five fields and the configuration.
    const SeqTest m(seq::base_cfg());
    EXPECT_EQ(hex(codec::to_msgpack(m.saved())),
              hex(hx("86 'cfg' 82 'n_targets' 02 'min_periods' cb 4008000000000000 'n_pos'" + zeros(2) + " 'n_neg'" +
                     zeros(2) + " 'log_e_pos'" + zeros(2) + " 'log_e_neg'" + zeros(2) + " 'w_sum'" + kZero)));
    EXPECT_EQ(codec::to_json(m.saved()),
              R"({"cfg":{"n_targets":2,"min_periods":3.0},"n_pos":[0.0,0.0],"n_neg":[0.0,0.0],)"
              R"("log_e_pos":[0.0,0.0],"log_e_neg":[0.0,0.0],"w_sum":0.0})");
    // One list may mix encodings: n_pos holds the integer 1 and the double 2.5. The lists have
    // two, none, none and two entries for a single target, and the record still reads.
    const SeqTestState read = codec::from_msgpack<SeqTestState>(hx("96 92 01 00 92 01 cb 4004000000000000 90 90 92 01 02 05"));
    EXPECT_EQ(read.n_pos, (std::vector<double>{1.0, 2.5}));
    EXPECT_EQ(read.w_sum, 5.0);
    // No field of this record has a default, so five elements, lacking just w_sum, are refused. In
    // the bin c4 01 07 the byte 7 is offered as cfg, which cannot be made from an integer.
    expect_msgpack_refusals<SeqTestState>({
        {"85 'cfg' 92 01 00 'n_pos' 90 'n_neg' 90 'log_e_pos' 90 'log_e_neg' 90", "missing field `w_sum`"},
        {"95 92 01 00 90 90 90 90", "invalid length 5, expected struct SeqTest with 6 elements"},
        {"c4 00", "invalid length 0, expected struct SeqTest with 6 elements"},
        {"c4 01 07", "invalid type: integer `7`, expected struct SeqTestCfg"},
    });
    expect_msgpack_refusals<SeqTestCfg>({
        {"80", "missing field `n_targets`"},
        {"93 01 00 00", "array had incorrect length, expected 2"},
        {"92 ff 00", "invalid value: integer `-1`, expected u64"},
    });
    // The third byte, 01, is left over after both fields are filled and is ignored, whereas the
    // array of three above is refused.
    const SeqTestCfg bin = codec::from_msgpack<SeqTestCfg>(hx("c4 03 07 09 01"));
    EXPECT_EQ(bin.n_targets, 7u);
    EXPECT_EQ(bin.min_periods, 9.0);
}

}  // namespace
}  // namespace tamsel::testing
