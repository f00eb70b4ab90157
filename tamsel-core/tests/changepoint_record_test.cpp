// The saved records of the change-point and hidden Markov models through the
// generic codec: literal bytes of their frames (the change-point failure
// count left out at 0), configurations, runs and warm-up rows; the forms
// each is read from, with their defaults and refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codec_fixture.hpp"
#include "core/bocpd.hpp"
#include "core/codec/codec.hpp"
#include "core/hmm.hpp"
#include "model_test_support.hpp"
#include "record_test_support.hpp"

namespace tamsel::testing {
namespace {

using codec_fixture::hex;
using codec_fixture::hx;

// Catches Refusal and gives back its message; an exception of another type passes through and
// fails the test where it was called. Input that is accepted yields "no failure", which then shows
// up as a mismatch against the expected message instead of passing unnoticed.
template <class T>
std::string msgpack_failure(const std::vector<std::uint8_t>& bytes) {
    try {
        codec::from_msgpack<T>(bytes);
    } catch (const Refusal& e) {
        return e.message();
    }
    return "no failure";
}

// A form a reader refuses: its bytes, in the notation of hx, and the message.
struct Refused {
    const char* what;
    // A std::string because most cases are joined at run time from shared pieces such as kCfgHex,
    // with the header byte in front counting the entries by hand.
    std::string bytes;
    // Compared as a whole with the refusal's text, so a change of wording in the codec fails the
    // case as surely as a change of behaviour.
    const char* message;
};

// T cannot be deduced from the cases, so each caller names the record to read. EXPECT_EQ lets the
// remaining cases run after a mismatch, and the case's label tells which one failed.
template <class T>
void expect_refusals(const std::vector<Refused>& cases) {
    for (const Refused& tc : cases) EXPECT_EQ(msgpack_failure<T>(hx(tc.bytes)), tc.message) << tc.what;
}

// Three columns, everything at its default: twelve entries, the optional
// lists and prior_nu written as nil.
const std::string kCfgHex =
    "8c 'n_features' 01 'hazard' cb 406f400000000000 'hazard_from_row' c2 'emission' 'diag' "
    "'prior_mean' c0 'prior_kappa' cb 3ff0000000000000 'prior_nu' c0 'prior_scale' c0 "
    "'robust_beta' cb 0000000000000000 'prune_below' cb 3eb0c6f7a0b5ed8d 'max_run' cd 2710 "
    "'min_periods' cb 3ff0000000000000";
// Holds the list header too, so it stands directly as the value of 'runs': 91 is an array of one
// run and 85 a map of five entries. Each list in the run has one zero because the model has one
// column.
const std::string kNewRunHex =
    "91 85 'len' cb 0000000000000000 'n' cb 0000000000000000 'mean' 91 cb 0000000000000000 "
    "'m2' 91 cb 0000000000000000 'mean_lo' 91 cb 0000000000000000";

// Every other field keeps its default, and kCfgHex spells those defaults out: hazard cb
// 406f400000000000 is 250.0 and max_run cd 2710 is 10000. A changed default must be changed in
// kCfgHex and in the JSON text below.
BocpdCfg one_column() {
    BocpdCfg c;
    c.n_features = 1;
    return c;
}

TEST(BocpdRecords, ANewModelLeavesItsFailureCountOut) {
    const Bocpd m(one_column());
    // Passing the expected text through hx and hex reduces the spaced, quoted notation to the same
    // plain digits as the output. The header 84 counts the entries actually written, so leaving
    // the failure count out has to lower it as well.
    EXPECT_EQ(hex(codec::to_msgpack(m.saved())),
              hex(hx("84 'cfg' " + kCfgHex + " 'runs' " + kNewRunHex + " 'logjoint' 91 cb 0000000000000000 "
                     "'n_eff' cb 0000000000000000")));
    EXPECT_EQ(codec::to_json(m.saved()),
              R"({"cfg":{"n_features":1,"hazard":250.0,"hazard_from_row":false,"emission":"diag",)"
              R"("prior_mean":null,"prior_kappa":1.0,"prior_nu":null,"prior_scale":null,"robust_beta":0.0,)"
              R"("prune_below":1e-6,"max_run":10000,"min_periods":1.0},)"
              R"("runs":[{"len":0.0,"n":0.0,"mean":[0.0],"m2":[0.0],"mean_lo":[0.0]}],"logjoint":[0.0],"n_eff":0.0})");
    // The same state with a count of 3 gains a fifth entry: the header turns from 84 to 85 and the
    // record ends in the key and 03. Checking the end of the bytes also pins the count as the last
    // field.
    BocpdState failed = m.saved();
    failed.solve_failures = 3;
    const std::string bytes = hex(codec::to_msgpack(failed));
    EXPECT_EQ(bytes.substr(0, 2), "85");
    const std::string tail = hex(hx("'solve_failures' 03"));
    EXPECT_EQ(bytes.substr(bytes.size() - tail.size()), tail);
    EXPECT_NE(codec::to_json(failed).find(R"("n_eff":0.0,"solve_failures":3})"), std::string::npos);
}

TEST(BocpdRecords, FloatsAndOptionsAsWritten) {
    BocpdState s = Bocpd(one_column()).saved();
    s.runs[0].len = 3;
    s.runs.push_back(s.runs[0]);
    s.runs.clear();
    s.cfg.edit().emission = BocpdEmission::Gaussian;
    s.cfg.edit().prior_nu = 4.5;
    s.cfg.edit().prior_scale = std::vector<double>{2.0};
    s.cfg.edit().hazard_from_row = true;
    // Encoded once after all the edits above; the later change to hazard is not in these bytes,
    // which is why the state is encoded again for that check.
    const std::string bytes = hex(codec::to_msgpack(s));
    // Searching for two neighbouring keys in one piece pins their order as well as their values;
    // c3 is true, where the default wrote c2.
    EXPECT_NE(bytes.find(hex(hx("'hazard_from_row' c3 'emission' 'gaussian'"))), std::string::npos);
    // A set optional is written as the bare value with no wrapper: 4.5 is cb 4012000000000000, and
    // the list of one 2.0 is 91 followed by its float.
    EXPECT_NE(bytes.find(hex(hx("'prior_nu' cb 4012000000000000 'prior_scale' 91 cb 4000000000000000"))),
              std::string::npos);
    // An empty run list is an empty array.
    EXPECT_NE(bytes.find(hex(hx("'runs' 90 'logjoint'"))), std::string::npos);
    // A run's length is a float, never an integer.
    tamsel::Run r;
    // A Run built on its own has empty lists, hence the three 90s, unlike a run from a model,
    // whose lists have one entry per column. The length 3 is assigned as an integer and written as
    // cb 4008000000000000, which is 3.0.
    r.len = 3;
    EXPECT_EQ(hex(codec::to_msgpack(r)),
              hex(hx("85 'len' cb 4008000000000000 'n' cb 0000000000000000 'mean' 90 'm2' 90 'mean_lo' 90")));
    EXPECT_EQ(codec::to_json(r), R"({"len":3.0,"n":0.0,"mean":[],"m2":[],"mean_lo":[]})");
    // Non-finite floats are plain: float 64 in MessagePack, null in JSON.
    s.cfg.edit().hazard = kInf;
    // Infinity keeps its value in MessagePack but not in JSON, where null takes its place.
    // ReadingRuns shows that a null is refused where a run's mean needs a number, so such a JSON
    // text need not read back.
    EXPECT_NE(hex(codec::to_msgpack(s)).find(hex(hx("'hazard' cb 7ff0000000000000"))), std::string::npos);
    EXPECT_NE(codec::to_json(s).find(R"("hazard":null)"), std::string::npos);
}

TEST(BocpdRecords, ReadingTheModel) {
    // The record is cut into cfg and rest so that the cases below can drop, repeat or replace a
    // piece. With rest holding three entries, the two together need header 84, or 85 once a
    // failure count follows.
    const std::string cfg = "'cfg' " + kCfgHex;
    const std::string rest = "'runs' " + kNewRunHex + " 'logjoint' 91 cb 0000000000000000 'n_eff' 05";
    // Without its failure count, in a map or in an array of four.
    const BocpdState m = codec::from_msgpack<BocpdState>(hx("84 " + cfg + " " + rest));
    EXPECT_EQ(m.solve_failures, 0u);
    // The count was given as the integer 05 and reads as the float 5.0.
    EXPECT_EQ(m.n_eff, 5.0);
    const BocpdState a = codec::from_msgpack<BocpdState>(
        hx("94 " + kCfgHex + " " + kNewRunHex + " 91 cb 0000000000000000 05"));
    // Records are compared by writing both back, which checks every written field at once, the
    // nested configuration and runs included.
    EXPECT_EQ(codec::to_msgpack(a), codec::to_msgpack(m));
    // Positions as keys; unknown names and positions skipped with their values.
    const BocpdState by_position = codec::from_msgpack<BocpdState>(
        hx("86 00 " + kCfgHex + " 01 " + kNewRunHex + " 09 81 'x' 90 'other' 91 01 02 91 cb 0000000000000000 03 05"));
    // Keys 00 to 03 are the positions of cfg, runs, logjoint and n_eff. The unknown keys 09 and
    // 'other' carry a map and a list, so the reader has to step over a whole nested value;
    // stopping inside one would make its contents look like the next key.
    EXPECT_EQ(codec::to_msgpack(by_position), codec::to_msgpack(m));

    // With several fields absent, the first in field order is named, as runs before logjoint. Too
    // short an array reports the length found, while too long a one reports the length expected. A
    // bin reads as a list of small integers, so its first byte lands in the place of cfg. A key's
    // encoding matters too: 01 is position 1, but the same number as the signed d0 01 is refused.
    expect_refusals<BocpdState>({
        {"empty map", "80", "missing field `cfg`"},
        {"no n_eff", "83 " + cfg + " 'runs' 90 'logjoint' 90", "missing field `n_eff`"},
        {"no runs or logjoint", "82 " + cfg + " 'n_eff' 05", "missing field `runs`"},
        {"cfg twice", "85 " + cfg + " " + cfg + " 'runs' 90 'logjoint' 90 'n_eff' 05", "duplicate field `cfg`"},
        {"a negative failure count", "85 " + cfg + " " + rest + " 'solve_failures' ff",
         "invalid value: integer `-1`, expected u64"},
        {"n_eff as the text inf", "84 " + cfg + " 'runs' 90 'logjoint' 90 'n_eff' a3 696e66",
         "wrong msgpack marker FixStr(3)"},
        {"an array of two", "92 " + kCfgHex + " 90", "invalid length 2, expected struct Bocpd with 5 elements"},
        {"an array of six", "96 " + kCfgHex + " 90 90 05 00 00", "array had incorrect length, expected 5"},
        {"an empty bin", "c4 00", "invalid length 0, expected struct Bocpd with 5 elements"},
        {"a bin", "c4 02 01 02", "invalid type: integer `1`, expected struct BocpdCfg"},
        {"nil", "c0", "invalid type: unit value, expected struct Bocpd"},
        {"a signed key", "81 d0 01 05", "invalid type: integer `1`, expected field identifier"},
    });
    // The JSON forms read alike: the failure count may be left out, in an
    // object or an array of four.
    const std::string cfg_json = codec::to_json(Bocpd(one_column()).cfg);
    EXPECT_EQ(codec::from_json<BocpdState>(R"({"cfg":)" + cfg_json + R"(,"runs":[],"logjoint":[],"n_eff":2})").solve_failures,
              0u);
    EXPECT_EQ(codec::from_json<BocpdState>("[" + cfg_json + ",[],[],2]").n_eff, 2.0);
    // The absence is noticed at the closing brace, so the column is the length of the whole text:
    // 7 characters before the configuration, 215 for it and 25 after it make 247. A change to how
    // the configuration is written moves this number.
    EXPECT_EQ(json_failure<BocpdState>(R"({"cfg":)" + cfg_json + R"(,"runs":[],"logjoint":[]})"),
              "missing field `n_eff` at line 1 column 247");
    // An infinite n_eff as a float reads.
    const BocpdState inf = codec::from_msgpack<BocpdState>(
        hx("84 " + cfg + " 'runs' 90 'logjoint' 90 'n_eff' cb 7ff0000000000000"));
    // The float form of infinity is accepted, whereas the text inf in the same place is refused
    // above.
    EXPECT_EQ(inf.n_eff, kInf);
    EXPECT_TRUE(inf.runs.empty() && inf.logjoint.empty());
}

TEST(BocpdRecords, ReadingTheConfiguration) {
    // Only the eight required keys: the flag false and three nones.
    const std::string required =
        "88 'n_features' 02 'hazard' 0a 'emission' 01 'prior_kappa' 01 'robust_beta' 00 "
        "'prune_below' 00 'max_run' 05 'min_periods' 00";
    // The header 88 counts eight keys. The integers 0a and 01 stand where the writer puts a float
    // and a name, and read as hazard 10.0 and, by index, the emission Diag.
    const BocpdCfg least = codec::from_msgpack<BocpdCfg>(hx(required));
    EXPECT_FALSE(least.hazard_from_row);
    EXPECT_FALSE(least.prior_mean || least.prior_nu || least.prior_scale);
    EXPECT_EQ(least.emission, BocpdEmission::Diag);
    EXPECT_EQ(least.hazard, 10.0);
    const BocpdCfg nils = codec::from_msgpack<BocpdCfg>(
        hx("8c 'n_features' 02 'hazard' 0a 'hazard_from_row' c2 'emission' 'diag' 'prior_mean' c0 "
           "'prior_kappa' 01 'prior_nu' c0 'prior_scale' c0 'robust_beta' 00 'prune_below' 00 "
           "'max_run' 05 'min_periods' 00"));
    // A field left out and a field given as nil lead to the same record, so both write the same
    // bytes.
    EXPECT_EQ(codec::to_msgpack(nils), codec::to_msgpack(least));
    // The emission by name, by index, as bytes, or as a one-entry map to nil.
    for (const std::string e : {"'robust'", "02", "c4 06 726f62757374", "81 'robust' c0"}) {
        const BocpdCfg c = codec::from_msgpack<BocpdCfg>(
            hx("88 'n_features' 02 'hazard' 0a 'emission' " + e +
               " 'prior_kappa' 01 'robust_beta' 00 'prune_below' 00 'max_run' 05 'min_periods' 00"));
        EXPECT_EQ(c.emission, BocpdEmission::Robust) << e;
    }
    const BocpdCfg json = codec::from_json<BocpdCfg>(
        R"({"n_features":2,"hazard":10,"emission":{"gaussian":null},"prior_kappa":1,"robust_beta":0,)"
        R"("prune_below":0,"max_run":5,"min_periods":0,"prior_nu":null})");
    EXPECT_EQ(json.emission, BocpdEmission::Gaussian);
    EXPECT_FALSE(json.prior_nu);

    // Eleven positional values, from n_features to max_run. Under header 9b the list is one short
    // of twelve; with two more zeros under 9d it is one too long.
    const std::string eight = "01 0a c2 01 c0 01 c0 c0 00 00 05";
    // The length in a refusal is the position of the first element that could not be left out:
    // arrays of two and of three both stop at 3, the emission. An array of four stops at 4,
    // prior_mean, although a map may omit that field. A repeated key is refused even when both
    // values are nil. The emission cases end at the emission, so its own error comes before the
    // missing length is noticed.
    expect_refusals<BocpdCfg>({
        {"empty map", "80", "missing field `n_features`"},
        {"no emission and no max_run",
         "86 'n_features' 02 'hazard' 0a 'prior_kappa' 01 'robust_beta' 00 'prune_below' 00 'min_periods' 00",
         "missing field `emission`"},
        {"prior_nu twice, both nil", "8a" + required.substr(2) + " 'prior_nu' c0 'prior_nu' c0",
         "duplicate field `prior_nu`"},
        // The flag at position 2 may be cut off, the emission after it may not.
        {"an array of two", "92 01 0a", "invalid length 3, expected struct BocpdCfg with 12 elements"},
        {"an array of three", "93 01 0a c2", "invalid length 3, expected struct BocpdCfg with 12 elements"},
        {"an array of four", "94 01 0a c2 01", "invalid length 4, expected struct BocpdCfg with 12 elements"},
        {"an array of eleven", "9b " + eight, "invalid length 11, expected struct BocpdCfg with 12 elements"},
        {"an array of thirteen", "9d " + eight + " 00 00", "array had incorrect length, expected 12"},
        {"a bin of two bytes", "c4 02 01 0a", "invalid length 3, expected struct BocpdCfg with 12 elements"},
        {"a bin of three bytes", "c4 03 01 0a 00", "invalid type: integer `0`, expected a boolean"},
        {"emission index 3", "94 01 0a c2 03", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {"emission Diag", "94 01 0a c2 'Diag'", "unknown variant `Diag`, expected one of `gaussian`, `diag`, `robust`"},
        {"emission as a map of two", "94 01 0a c2 82 'diag' c0 'robust' c0", "array had incorrect length, expected 2"},
        {"emission mapped to a value", "94 01 0a c2 81 'diag' 01", "wrong msgpack marker FixPos(1)"},
        {"emission as a signed integer", "94 01 0a c2 d0 01", "invalid type: integer `1`, expected variant identifier"},
        {"emission as a float", "94 01 0a c2 cb 3ff0000000000000", "invalid type: floating point `1.0`, expected variant identifier"},
        {"n_features -1", "91 ff", "invalid value: integer `-1`, expected u64"},
        {"hazard as text", "92 01 a3 696e66", "wrong msgpack marker FixStr(3)"},
    });
    // A positional form of twelve, null in the optional places, reads in JSON;
    // an index is no emission there, and a thirteenth element trails.
    EXPECT_NO_THROW(codec::from_json<BocpdCfg>("[1, 10, false, \"diag\", null, 1, null, null, 0, 0, 5, 0]"));
    // Column 16 is the digit standing in the emission's place; MessagePack takes the same index.
    EXPECT_EQ(json_failure<BocpdCfg>("[1, 10, false, 1, null, 1, null, null, 0, 0, 5, 0]"),
              "expected value at line 1 column 16");
    // Column 57 is the thirteenth value itself: the reader has its twelve fields and finds another
    // element where the closing bracket should be.
    EXPECT_EQ(json_failure<BocpdCfg>("[1, 10, false, \"diag\", null, 1, null, null, 0, 0, 5, 0, 0]"),
              "trailing characters at line 1 column 57");
}

TEST(BocpdRecords, ReadingRuns) {
    using Runs = std::vector<tamsel::Run>;
    // Empty in every list form.
    EXPECT_TRUE(codec::from_msgpack<Runs>(hx("90")).empty());
    // A bin of no bytes counts as a list of no elements, whatever the element type.
    EXPECT_TRUE(codec::from_msgpack<Runs>(hx("c4 00")).empty());
    EXPECT_TRUE(codec::from_json<Runs>("[]").empty());
    // Without its low parts; an integer length is a float.
    const Runs object = codec::from_json<Runs>(R"([{"len": 3, "n": 2.5, "mean": [0.1], "m2": [0.2]}])");
    // Stops the test here if the list is empty, since the checks below index into it.
    ASSERT_EQ(object.size(), 1u);
    EXPECT_EQ(object[0].len, 3.0);
    EXPECT_EQ(object[0].n, 2.5);
    // Absent low parts are left as an empty list and are not filled with zeros to the length of
    // mean.
    EXPECT_TRUE(object[0].mean_lo.empty());
    const Runs four = codec::from_msgpack<Runs>(hx("91 94 03 cb 4004000000000000 91 01 91 02"));
    EXPECT_EQ(four[0].m2, std::vector<double>{2.0});
    EXPECT_TRUE(four[0].mean_lo.empty());
    // A bin in a list's place reads as its bytes.
    EXPECT_EQ(codec::from_msgpack<Runs>(hx("91 94 00 00 c4 02 05 06 90"))[0].mean, (std::vector<double>{5, 6}));

    // An array of three lacks m2, which is required, while the run of four above may lack mean_lo.
    // In the bin, bytes 1 and 2 fill len and n and the 3 arrives where the list mean is due. In
    // the last case the first run is sound and the second has nil for n: one bad run refuses the
    // whole list.
    const std::vector<std::pair<std::string, std::string>> msgpack_cases = {
        {"91 93 00 00 90", "invalid length 3, expected struct Run with 5 elements"},
        {"91 96 00 00 90 90 90 90", "array had incorrect length, expected 5"},
        {"91 82 'len' 00 'mean' 90", "missing field `n`"},
        {"91 c4 03 01 02 03", "invalid type: integer `3`, expected a sequence"},
        {"91 01", "invalid type: integer `1`, expected struct Run"},
        {"92 94 00 00 90 90 94 00 c0 90 90", "invalid type: unit value, expected f64"},
    };
    for (const auto& [bytes, message] : msgpack_cases) EXPECT_EQ(msgpack_failure<Runs>(hx(bytes)), message) << bytes;
    // Column 33 is the last letter of null.
    EXPECT_EQ(json_failure<Runs>(R"([{"len": 1, "n": 1, "mean": [null], "m2": []}])"),
              "invalid type: null, expected f64 at line 1 column 33");
    // A wrong kind of value is reported ahead of its first character, hence column 0.
    EXPECT_EQ(json_failure<Runs>(R"({"len": 1})"), "invalid type: map, expected a sequence at line 1 column 0");
}

// Two states of one column, seeded by the farthest rule, no options given.
HmmCfg two_states() {
    // These settings are repeated in kHmmCfgHex and kFreshStateHex, so they must change together:
    // k 2 gives two states, the decay 8.0 is cb 4020000000000000, and the precision prior 0.5
    // appears both in the configuration and in each state.
    HmmCfg c;
    c.n_features = 1;
    c.k = 2;
    c.decay = Halflife{8.0};
    c.precision_prior = 0.5;
    // More rows than the tests here feed, so a model given one row is still warming up.
    c.warm_rows = 10;
    c.seed_rule = SeedRule::Farthest;
    return c;
}

// The header 8f counts fifteen entries, the unset options included as nil. The decay is a map of
// one entry, its kind as the key and its number as the value.
const std::string kHmmCfgHex =
    "8f 'n_features' 01 'k' 02 'decay' 81 'Halflife' cb 4020000000000000 'covariance' 'full' "
    "'precision_prior' cb 3fe0000000000000 'min_periods' cb 0000000000000000 'learn' c3 "
    "'transition_prior' cb 3ff0000000000000 'transition' c0 'means' c0 'covs' c0 'warm_rows' 0a "
    "'seed_rule' 'farthest' 'seed' 00 'tvtp' c0";

// A new state of one column with a precision prior of 0.5: runs off.
const std::string kFreshStateHex =
    "8b 'k' 01 'w_sum' cb 0000000000000000 'q_sum' cb 0000000000000000 'prior_scale' cb 3ff0000000000000 "
    "'m' 91 cb 0000000000000000 'c' 91 cb 0000000000000000 'precision_prior' cb 3fe0000000000000 "
    "'precision_scale' cb 3ff0000000000000 'runs' 83 'x' 90 'start' 90 'off' c3 'rows_learned' 00 "
    "'m_lo' 91 cb 0000000000000000";

TEST(HmmRecords, ANewModelWritesEveryField) {
    const Hmm m(two_states());
    // With k = 2 there are two equal states, two probabilities of 0.5 (3fe0000000000000) and a
    // flat list of 2 * 2 = 4 zeros under 'a'. Unlike the change-point record, this one writes its
    // failure count even at 0.
    EXPECT_EQ(hex(codec::to_msgpack(m.saved())),
              hex(hx("88 'cfg' " + kHmmCfgHex + " 'states' 92 " + kFreshStateHex + " " + kFreshStateHex +
                     " 'p' 92 cb 3fe0000000000000 cb 3fe0000000000000 'a' 94" + std::string(4 * 2, ' ') +
                     "cb 0000000000000000 cb 0000000000000000 cb 0000000000000000 cb 0000000000000000 "
                     "'n_eff' cb 0000000000000000 'buffer' 90 'seeded' c2 'solve_failures' 00")));
    const std::string json = codec::to_json(m.saved());
    EXPECT_EQ(json.substr(0, json.find(R"(,"states")")),
              R"({"cfg":{"n_features":1,"k":2,"decay":{"Halflife":8.0},"covariance":"full","precision_prior":0.5,)"
              R"("min_periods":0.0,"learn":true,"transition_prior":1.0,"transition":null,"means":null,"covs":null,)"
              R"("warm_rows":10,"seed_rule":"farthest","seed":0,"tvtp":null})");
    EXPECT_NE(json.find(R"("buffer":[],"seeded":false,"solve_failures":0})"), std::string::npos);
}

TEST(HmmRecords, WarmUpRowsAndTransitionPairs) {
    Hmm m(two_states());
    // One row is fewer than the ten of warm_rows, so it stays in the buffer and seeded stays
    // false. It is saved as a pair of the row [2.0] and the last argument, 1.5.
    m.update(std::vector<double>{2.0}, {}, 0.0, 1.5);
    const std::string bytes = hex(codec::to_msgpack(m.saved()));
    EXPECT_NE(bytes.find(hex(hx("'buffer' 91 92 91 cb 4000000000000000 cb 3ff8000000000000 'seeded' c2"))),
              std::string::npos);
    EXPECT_NE(codec::to_json(m.saved()).find(R"("buffer":[[[2.0],1.5]])"), std::string::npos);
    HmmCfg c = two_states();
    c.covariance = Covariance::Diagonal;
    c.seed_rule = SeedRule::KMeansPP;
    // The pair is written as an array of two lists; its empty second list becomes 90, not nil.
    c.tvtp = std::pair{std::vector<double>{1.0}, std::vector<double>{}};
    const std::string cfg = hex(codec::to_msgpack(c));
    EXPECT_NE(cfg.find(hex(hx("'covariance' 'diagonal'"))), std::string::npos);
    EXPECT_NE(cfg.find(hex(hx("'seed_rule' 'kmeanspp'"))), std::string::npos);
    EXPECT_NE(cfg.find(hex(hx("'tvtp' 92 91 cb 3ff0000000000000 90"))), std::string::npos);
    EXPECT_NE(codec::to_json(c).find(R"("tvtp":[[1.0],[]])"), std::string::npos);
}

TEST(HmmRecords, ReadingTheModel) {
    const Hmm m(two_states());
    const std::vector<std::uint8_t> whole = codec::to_msgpack(m.saved());
    // Positions as keys, in another order, with an unknown key: the same record.
    const std::string states = "92 " + kFreshStateHex + " " + kFreshStateHex;
    const std::string p = "92 cb 3fe0000000000000 cb 3fe0000000000000";
    // Integers here, although the writer puts floats: the rewritten record equals the original
    // bytes, so they are converted on reading.
    const std::string a = "94 00 00 00 00";
    const HmmState keyed = codec::from_msgpack<HmmState>(
        hx("89 07 00 06 c2 'x' 81 'y' 90 05 90 04 00 03 " + a + " 02 " + p + " 01 " + states + " 00 " + kHmmCfgHex));
    // The eight positions come in reverse with one unknown key among them, hence header 89. Input
    // order has no effect on the record, and writing restores the fixed field order.
    EXPECT_EQ(codec::to_msgpack(keyed), whole);

    const std::string cfg = "'cfg' " + kHmmCfgHex;
    // Four entries, so cfg and rest make five, and the buffer, the seeded flag and the failure
    // count bring the header to 88. Each case below changes one of those last three or the header.
    const std::string rest = "'states' " + states + " 'p' " + p + " 'a' " + a + " 'n_eff' 05";
    // The failure count is required here: an array of seven, complete but for it, is refused,
    // where the change-point record accepts its shorter form. An error inside a warm-up row
    // reports the pair's length and does not name the buffer.
    expect_refusals<HmmState>({
        {"empty map", "80", "missing field `cfg`"},
        {"no buffer", "87 " + cfg + " " + rest + " 'seeded' c2 'solve_failures' 00", "missing field `buffer`"},
        {"seeded twice", "89 " + cfg + " " + rest + " 'buffer' 90 'seeded' c2 'seeded' c2 'solve_failures' 00",
         "duplicate field `seeded`"},
        {"a warm-up row of one element", "88 " + cfg + " " + rest + " 'buffer' 91 91 90 'seeded' c2 'solve_failures' 00",
         "invalid length 1, expected a tuple of size 2"},
        {"a warm-up row of three elements",
         "88 " + cfg + " " + rest + " 'buffer' 91 93 90 01 01 'seeded' c2 'solve_failures' 00",
         "array had incorrect length, expected 2"},
        {"seeded as an integer", "88 " + cfg + " " + rest + " 'buffer' 90 'seeded' 01 'solve_failures' 00",
         "invalid type: integer `1`, expected a boolean"},
        {"a negative failure count", "88 " + cfg + " " + rest + " 'buffer' 90 'seeded' c2 'solve_failures' ff",
         "invalid value: integer `-1`, expected u64"},
        {"an array of seven", "97 " + kHmmCfgHex + " " + states + " " + p + " " + a + " 05 90 c2",
         "invalid length 7, expected struct Hmm with 8 elements"},
        {"an array of nine", "99 " + kHmmCfgHex + " " + states + " " + p + " " + a + " 05 90 c2 00 00",
         "array had incorrect length, expected 8"},
        {"an empty bin", "c4 00", "invalid length 0, expected struct Hmm with 8 elements"},
        {"a bin", "c4 01 05", "invalid type: integer `5`, expected struct HmmCfg"},
        {"text", "a1 78", "invalid type: string \"x\", expected struct Hmm"},
    });
    const std::string json = codec::to_json(m.saved());
    EXPECT_EQ(codec::to_msgpack(codec::from_json<HmmState>(json)), whole);
    const std::string seven = "[" + codec::to_json(m.cfg) + ",[],[],[],0,[],false]";
    // The length is judged at the closing bracket: 1 character, 245 for the configuration and 21
    // after it make column 267.
    EXPECT_EQ(json_failure<HmmState>(seven), "invalid length 7, expected struct Hmm with 8 elements at line 1 column 267");
    // An integer weight is a float; an empty warm-up list reads.
    const HmmState ints = codec::from_msgpack<HmmState>(
        hx("88 " + cfg + " " + rest + " 'buffer' 91 92 91 03 02 'seeded' c3 'solve_failures' 00"));
    // The integers 05 and 02 read as 5.0 and 2.0, and the row 91 03 as a list of one float.
    EXPECT_EQ(ints.n_eff, 5.0);
    ASSERT_EQ(ints.buffer.size(), 1u);
    EXPECT_EQ(ints.buffer[0].second, 2.0);
}

TEST(HmmRecords, ReadingTheConfiguration) {
    // The eleven required fields, in order, each value given.
    const auto required = [](const std::string& prior, const std::string& warm, const std::string& rule,
                             const std::string& seed) {
        // Each argument is hx text placed after its key, so a case can spoil one value and leave
        // the other ten sound. No header is included: the caller puts 8b in front for these
        // eleven, or a higher count when it appends more.
        return "'n_features' 01 'k' 02 'decay' 81 'Halflife' 08 'covariance' 'full' 'precision_prior' " + prior +
               " 'min_periods' 05 'learn' c3 'transition_prior' 01 'warm_rows' " + warm + " 'seed_rule' " + rule +
               " 'seed' " + seed;
    };
    // A precision prior of 0.5, ten warm-up rows, seed rule index 2, which is KMeansPP, and seed
    // 7.
    const std::string eleven = required("cb 3fe0000000000000", "0a", "02", "07");
    // Without the four optional fields, or with them nil: none; an integer
    // min_periods is a float; the integer key 13 is the seed, 15 and a
    // capitalised name are skipped.
    const HmmCfg least = codec::from_msgpack<HmmCfg>(hx("8b " + eleven));
    EXPECT_FALSE(least.transition || least.means || least.covs || least.tvtp);
    EXPECT_EQ(least.min_periods, 5.0);
    EXPECT_EQ(least.seed, 7u);
    EXPECT_EQ(least.seed_rule, SeedRule::KMeansPP);
    const HmmCfg nils =
        codec::from_msgpack<HmmCfg>(hx("8f " + eleven + " 'transition' c0 'means' c0 'covs' c0 'tvtp' c0"));
    EXPECT_EQ(codec::to_msgpack(nils), codec::to_msgpack(least));
    // The closing quote in the search keeps it from stopping at 'seed_rule'. The seed is the last
    // entry, so the cut leaves ten whole ones: 8a in front makes a map without a seed, and 8d
    // leaves room for three more.
    const std::string no_seed = eleven.substr(0, eleven.find(" 'seed' "));
    const HmmCfg positions = codec::from_msgpack<HmmCfg>(hx("8d " + no_seed + " 0d 07 0f 90 'Seed' 03"));
    // Had 'Seed' been taken for the seed, it would have been a duplicate of key 13 or changed the
    // 7 to 3.
    EXPECT_EQ(codec::to_msgpack(positions), codec::to_msgpack(least));

    // The array of fourteen lacks tvtp and is refused, although a map may leave it out. Sixteen
    // elements need the longer header dc 0010, as the one-byte form ends at fifteen. A repeated
    // seed is refused even with an equal value. The bin's two bytes fill n_features and k, and the
    // reading stops at position 2, the decay.
    expect_refusals<HmmCfg>({
        {"empty map", "80", "missing field `n_features`"},
        {"no k", "8a 'n_features' 01 'decay' 81 'Lam' 01 'covariance' 'full' 'precision_prior' 01 'min_periods' 00 "
                 "'learn' c3 'transition_prior' 01 'warm_rows' 0a 'seed_rule' 02 'seed' 00",
         "missing field `k`"},
        {"no seed", "8a " + no_seed, "missing field `seed`"},
        {"seed twice, equal", "8c " + eleven + " 'seed' 07", "duplicate field `seed`"},
        {"an array of fourteen", "9e 01 02 81 'Lam' 01 'full' 01 00 c3 01 c0 c0 c0 0a 02 00",
         "invalid length 14, expected struct HmmCfg with 15 elements"},
        {"an array of sixteen", "dc 0010 01 02 81 'Lam' 01 'full' 01 00 c3 01 c0 c0 c0 0a 02 00 c0 c0",
         "array had incorrect length, expected 15"},
        {"tvtp of three lists", "8c " + eleven + " 'tvtp' 93 90 90 90", "array had incorrect length, expected 2"},
        {"tvtp of one list", "8c " + eleven + " 'tvtp' 91 90", "invalid length 1, expected a tuple of size 2"},
        {"tvtp as a number", "8c " + eleven + " 'tvtp' 01", "invalid type: integer `1`, expected a tuple of size 2"},
        {"an unknown seed rule", "8b " + required("01", "0a", "'kmeans'", "00"),
         "unknown variant `kmeans`, expected one of `first`, `farthest`, `kmeanspp`, `lloyd`"},
        {"a seed rule index past the last", "8b " + required("01", "0a", "04", "00"),
         "invalid value: integer `4`, expected variant index 0 <= i < 4"},
        {"warm_rows -3", "8b " + required("01", "fd", "02", "00"), "invalid value: integer `-3`, expected usize"},
        {"seed -1", "8b " + required("01", "0a", "02", "ff"), "invalid value: integer `-1`, expected u64"},
        {"precision_prior as text", "8b " + required("a3 696e66", "0a", "02", "00"), "wrong msgpack marker FixStr(3)"},
        {"a bin of two bytes", "c4 02 01 02", "invalid length 2, expected struct HmmCfg with 15 elements"},
        {"nil", "c0", "invalid type: unit value, expected struct HmmCfg"},
    });

    // JSON: the optional fields may be left out or null; the array form needs all fifteen.
    const std::string object =
        R"({"n_features":1,"k":2,"decay":{"Lam":1},"covariance":"shared","precision_prior":1,"min_periods":0,)"
        R"("learn":true,"transition_prior":1,"warm_rows":10,"seed_rule":"lloyd","seed":0)";
    // The object text is left open so that each check can add optional fields before closing it.
    const HmmCfg json = codec::from_json<HmmCfg>(object + "}");
    EXPECT_EQ(json.covariance, Covariance::Shared);
    EXPECT_FALSE(json.tvtp);
    EXPECT_EQ(codec::to_msgpack(codec::from_json<HmmCfg>(object + R"(,"means":null,"tvtp":null})")),
              codec::to_msgpack(json));
    // An empty list is a value and not an absent one: a null here would leave means unset and the
    // comparison would fail.
    EXPECT_EQ(codec::from_json<HmmCfg>(object + R"(,"means":[],"tvtp":[[],[]]})").means, std::vector<double>{});
    // The object text takes 175 characters, which puts the closing bracket of tvtp at column 188;
    // that is where the second list is found missing.
    EXPECT_EQ(json_failure<HmmCfg>(object + R"(,"tvtp":[[1]]})"),
              "invalid length 1, expected a tuple of size 2 at line 1 column 188");
    // JSON gives no length in advance, so an extra list is noticed when it begins, at column 191;
    // the MessagePack header gives the same error away as a wrong array length.
    EXPECT_EQ(json_failure<HmmCfg>(object + R"(,"tvtp":[[],[],[]]})"), "trailing characters at line 1 column 191");
    // The transition is a flat list of numbers, so a nested row is refused; column 190 is the
    // outer bracket, just ahead of the inner one.
    EXPECT_EQ(json_failure<HmmCfg>(object + R"(,"transition":[[1]]})"),
              "invalid type: sequence, expected f64 at line 1 column 190");
    // Fourteen values, with tvtp missing at the end; column 61 is the closing bracket.
    EXPECT_EQ(json_failure<HmmCfg>(R"([1,2,{"Lam":1},"full",1,0,true,1,null,null,null,10,"lloyd",0])"),
              "invalid length 14, expected struct HmmCfg with 15 elements at line 1 column 61");
}

}  // namespace
}  // namespace tamsel::testing
