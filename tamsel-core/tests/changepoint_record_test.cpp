// The saved records of the change-point model through the generic codec:
// literal bytes of its frame (the failure count left out at 0), of its
// configuration and of a run; the forms each is read from, with their
// defaults and refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codec_fixture.hpp"
#include "core/bocpd.hpp"
#include "core/codec/codec.hpp"
#include "model_test_support.hpp"

namespace tamsel::testing {
namespace {

using codec_fixture::hex;
using codec_fixture::hx;

template <class T>
std::string msgpack_failure(const std::vector<std::uint8_t>& bytes) {
    try {
        codec::from_msgpack<T>(bytes);
    } catch (const Refusal& e) {
        return e.message();
    }
    return "no failure";
}

template <class T>
std::string json_failure(const std::string& text) {
    try {
        codec::from_json<T>(text);
    } catch (const Refusal& e) {
        return e.message();
    }
    return "no failure";
}

// Three columns, everything at its default: twelve entries, the optional
// lists and prior_nu written as nil.
const std::string kCfgHex =
    "8c 'n_features' 01 'hazard' cb 406f400000000000 'hazard_from_row' c2 'emission' 'diag' "
    "'prior_mean' c0 'prior_kappa' cb 3ff0000000000000 'prior_nu' c0 'prior_scale' c0 "
    "'robust_beta' cb 0000000000000000 'prune_below' cb 3eb0c6f7a0b5ed8d 'max_run' cd 2710 "
    "'min_periods' cb 3ff0000000000000";
const std::string kNewRunHex =
    "91 85 'len' cb 0000000000000000 'n' cb 0000000000000000 'mean' 91 cb 0000000000000000 "
    "'m2' 91 cb 0000000000000000 'mean_lo' 91 cb 0000000000000000";

BocpdCfg one_column() {
    BocpdCfg c;
    c.n_features = 1;
    return c;
}

TEST(BocpdRecords, ANewModelLeavesItsFailureCountOut) {
    const Bocpd m(one_column());
    EXPECT_EQ(hex(codec::to_msgpack(m.saved())),
              hex(hx("84 'cfg' " + kCfgHex + " 'runs' " + kNewRunHex + " 'logjoint' 91 cb 0000000000000000 "
                     "'n_eff' cb 0000000000000000")));
    EXPECT_EQ(codec::to_json(m.saved()),
              R"({"cfg":{"n_features":1,"hazard":250.0,"hazard_from_row":false,"emission":"diag",)"
              R"("prior_mean":null,"prior_kappa":1.0,"prior_nu":null,"prior_scale":null,"robust_beta":0.0,)"
              R"("prune_below":1e-6,"max_run":10000,"min_periods":1.0},)"
              R"("runs":[{"len":0.0,"n":0.0,"mean":[0.0],"m2":[0.0],"mean_lo":[0.0]}],"logjoint":[0.0],"n_eff":0.0})");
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
    s.cfg.emission = BocpdEmission::Gaussian;
    s.cfg.prior_nu = 4.5;
    s.cfg.prior_scale = std::vector<double>{2.0};
    s.cfg.hazard_from_row = true;
    const std::string bytes = hex(codec::to_msgpack(s));
    EXPECT_NE(bytes.find(hex(hx("'hazard_from_row' c3 'emission' 'gaussian'"))), std::string::npos);
    EXPECT_NE(bytes.find(hex(hx("'prior_nu' cb 4012000000000000 'prior_scale' 91 cb 4000000000000000"))),
              std::string::npos);
    // An empty run list is an empty array.
    EXPECT_NE(bytes.find(hex(hx("'runs' 90 'logjoint'"))), std::string::npos);
    // A run's length is a float, never an integer.
    tamsel::Run r;
    r.len = 3;
    EXPECT_EQ(hex(codec::to_msgpack(r)),
              hex(hx("85 'len' cb 4008000000000000 'n' cb 0000000000000000 'mean' 90 'm2' 90 'mean_lo' 90")));
    EXPECT_EQ(codec::to_json(r), R"({"len":3.0,"n":0.0,"mean":[],"m2":[],"mean_lo":[]})");
    // Non-finite floats are plain: float 64 in MessagePack, null in JSON.
    s.cfg.hazard = kInf;
    EXPECT_NE(hex(codec::to_msgpack(s)).find(hex(hx("'hazard' cb 7ff0000000000000"))), std::string::npos);
    EXPECT_NE(codec::to_json(s).find(R"("hazard":null)"), std::string::npos);
}

TEST(BocpdRecords, ReadingTheModel) {
    const std::string cfg = "'cfg' " + kCfgHex;
    const std::string rest = "'runs' " + kNewRunHex + " 'logjoint' 91 cb 0000000000000000 'n_eff' 05";
    // Without its failure count, in a map or in an array of four.
    const BocpdState m = codec::from_msgpack<BocpdState>(hx("84 " + cfg + " " + rest));
    EXPECT_EQ(m.solve_failures, 0u);
    EXPECT_EQ(m.n_eff, 5.0);
    const BocpdState a = codec::from_msgpack<BocpdState>(
        hx("94 " + kCfgHex + " " + kNewRunHex + " 91 cb 0000000000000000 05"));
    EXPECT_EQ(codec::to_msgpack(a), codec::to_msgpack(m));
    // Positions as keys; unknown names and positions skipped with their values.
    const BocpdState by_position = codec::from_msgpack<BocpdState>(
        hx("86 00 " + kCfgHex + " 01 " + kNewRunHex + " 09 81 'x' 90 'other' 91 01 02 91 cb 0000000000000000 03 05"));
    EXPECT_EQ(codec::to_msgpack(by_position), codec::to_msgpack(m));

    struct Case {
        const char* what;
        std::string bytes;
        const char* message;
    };
    const std::vector<Case> cases = {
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
    };
    for (const Case& tc : cases) EXPECT_EQ(msgpack_failure<BocpdState>(hx(tc.bytes)), tc.message) << tc.what;
    // An infinite n_eff as a float reads.
    const BocpdState inf = codec::from_msgpack<BocpdState>(
        hx("84 " + cfg + " 'runs' 90 'logjoint' 90 'n_eff' cb 7ff0000000000000"));
    EXPECT_EQ(inf.n_eff, kInf);
    EXPECT_TRUE(inf.runs.empty() && inf.logjoint.empty());
}

TEST(BocpdRecords, ReadingTheConfiguration) {
    // Only the eight required keys: the flag false and three nones.
    const std::string required =
        "88 'n_features' 02 'hazard' 0a 'emission' 01 'prior_kappa' 01 'robust_beta' 00 "
        "'prune_below' 00 'max_run' 05 'min_periods' 00";
    const BocpdCfg least = codec::from_msgpack<BocpdCfg>(hx(required));
    EXPECT_FALSE(least.hazard_from_row);
    EXPECT_FALSE(least.prior_mean || least.prior_nu || least.prior_scale);
    EXPECT_EQ(least.emission, BocpdEmission::Diag);
    EXPECT_EQ(least.hazard, 10.0);
    const BocpdCfg nils = codec::from_msgpack<BocpdCfg>(
        hx("8c 'n_features' 02 'hazard' 0a 'hazard_from_row' c2 'emission' 'diag' 'prior_mean' c0 "
           "'prior_kappa' 01 'prior_nu' c0 'prior_scale' c0 'robust_beta' 00 'prune_below' 00 "
           "'max_run' 05 'min_periods' 00"));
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

    struct Case {
        const char* what;
        std::string bytes;
        const char* message;
    };
    const std::string eight = "01 0a c2 01 c0 01 c0 c0 00 00 05";
    const std::vector<Case> cases = {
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
        {"n_features -1", "91 ff", "invalid value: integer `-1`, expected usize"},
        {"hazard as text", "92 01 a3 696e66", "wrong msgpack marker FixStr(3)"},
    };
    for (const Case& tc : cases) EXPECT_EQ(msgpack_failure<BocpdCfg>(hx(tc.bytes)), tc.message) << tc.what;
    // A positional form of twelve, null in the optional places, reads in JSON;
    // an index is no emission there, and a thirteenth element trails.
    EXPECT_NO_THROW(codec::from_json<BocpdCfg>("[1, 10, false, \"diag\", null, 1, null, null, 0, 0, 5, 0]"));
    EXPECT_EQ(json_failure<BocpdCfg>("[1, 10, false, 1, null, 1, null, null, 0, 0, 5, 0]"),
              "expected value at line 1 column 16");
    EXPECT_EQ(json_failure<BocpdCfg>("[1, 10, false, \"diag\", null, 1, null, null, 0, 0, 5, 0, 0]"),
              "trailing characters at line 1 column 57");
}

TEST(BocpdRecords, ReadingRuns) {
    using Runs = std::vector<tamsel::Run>;
    // Empty in every list form.
    EXPECT_TRUE(codec::from_msgpack<Runs>(hx("90")).empty());
    EXPECT_TRUE(codec::from_msgpack<Runs>(hx("c4 00")).empty());
    EXPECT_TRUE(codec::from_json<Runs>("[]").empty());
    // Without its low parts; an integer length is a float.
    const Runs object = codec::from_json<Runs>(R"([{"len": 3, "n": 2.5, "mean": [0.1], "m2": [0.2]}])");
    ASSERT_EQ(object.size(), 1u);
    EXPECT_EQ(object[0].len, 3.0);
    EXPECT_EQ(object[0].n, 2.5);
    EXPECT_TRUE(object[0].mean_lo.empty());
    const Runs four = codec::from_msgpack<Runs>(hx("91 94 03 cb 4004000000000000 91 01 91 02"));
    EXPECT_EQ(four[0].m2, std::vector<double>{2.0});
    EXPECT_TRUE(four[0].mean_lo.empty());
    // A bin in a list's place reads as its bytes.
    EXPECT_EQ(codec::from_msgpack<Runs>(hx("91 94 00 00 c4 02 05 06 90"))[0].mean, (std::vector<double>{5, 6}));

    const std::vector<std::pair<std::string, std::string>> msgpack_cases = {
        {"91 93 00 00 90", "invalid length 3, expected struct Run with 5 elements"},
        {"91 96 00 00 90 90 90 90", "array had incorrect length, expected 5"},
        {"91 82 'len' 00 'mean' 90", "missing field `n`"},
        {"91 c4 03 01 02 03", "invalid type: integer `3`, expected a sequence"},
        {"91 01", "invalid type: integer `1`, expected struct Run"},
        {"92 94 00 00 90 90 94 00 c0 90 90", "invalid type: unit value, expected f64"},
    };
    for (const auto& [bytes, message] : msgpack_cases) EXPECT_EQ(msgpack_failure<Runs>(hx(bytes)), message) << bytes;
    EXPECT_EQ(json_failure<Runs>(R"([{"len": 1, "n": 1, "mean": [null], "m2": []}])"),
              "invalid type: null, expected f64 at line 1 column 33");
    EXPECT_EQ(json_failure<Runs>(R"({"len": 1})"), "invalid type: map, expected a sequence at line 1 column 0");
}

}  // namespace
}  // namespace tamsel::testing
