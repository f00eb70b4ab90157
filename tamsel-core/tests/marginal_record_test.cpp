// The marginal model's saved records through the generic codec: literal
// bytes of each record's frame (fields left out, fields written as nil,
// rings front first), and the reading rules of each: required fields and
// defaults in the map, array and bin forms, and the exact refusals.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "codec_fixture.hpp"
#include "core/codec/codec.hpp"
#include "core/micro.hpp"
#include "core/ewlagcov.hpp"
#include "core/margbins.hpp"
#include "core/marginal.hpp"
#include "core/marglag.hpp"
#include "core/moments.hpp"
#include "core/window.hpp"
#include "marginal_sample.hpp"
#include "model_test_support.hpp"
#include "testing/refusal.hpp"

namespace tamsel::testing {
namespace {

using codec_fixture::hex;
using codec_fixture::hx;

// MessagePack doubles in the notation hx reads: the marker cb, then the eight big-endian bytes of
// the IEEE value. 3ff0 followed by zeros is 1.0 and 4008 followed by zeros is 3.0.
constexpr const char* kZero = "cb 0000000000000000";
constexpr const char* kOne = "cb 3ff0000000000000";
constexpr const char* kThree = "cb 4008000000000000";

// Goes through hex so that a mismatch prints as readable digits. Expected bytes take the same
// path, hex(hx(...)), which drops the spacing of the literals before the comparison.
template <class T>
std::string msgpack_hex(const T& v) {
    return hex(codec::to_msgpack(v));
}

// T has to be named by the caller, since neither argument carries it. The record read is thrown
// away; only the refusal's text is of interest.
template <class T>
std::string read_failure(const std::vector<std::uint8_t>& bytes) {
    return refusal_of([&] { codec::from_msgpack<T>(bytes); });
}

// The JSON twin of read_failure. Its messages end with the line and column where reading stopped,
// so expected texts depend on the exact spacing of the input.
template <class T>
std::string json_failure(const std::string& text) {
    return refusal_of([&] { codec::from_json<T>(text); });
}

// rfind with position 0 can only match at the front, so this is a prefix test that does not search
// the rest of a long state.
bool starts_with(const std::string& bytes, const std::string& head) { return bytes.rfind(hex(hx(head)), 0) == 0; }
bool holds(const std::string& bytes, const std::string& part) { return bytes.find(hex(hx(part))) != std::string::npos; }

// The first four keys of the base configuration: 3 features, 2 targets, a half-life of 9.0 and a
// minimum of 3.0 for each target. The map header is left to the caller, because the number of keys
// changes with the optional window settings (88, 89 or 8a).
std::string cfg_head() {
    return std::string("'n_features' 03 'n_targets' 02 'decay' 81 'Halflife' cb 4022000000000000 'min_periods' 92 ") +
           kThree + " " + kThree;
}

// Sixteen keys are one more than a one-byte map header can count, so the frame opens with de and a
// two-byte length, 0010. The configuration inside has eight keys and fits the short form 88.
TEST(MarginalRecords, TheStateWithoutAWindowHasSixteenKeys) {
    const std::string bytes = msgpack_hex(Marginal(marg::base_cfg()).saved());
    EXPECT_TRUE(starts_with(bytes, "de 0010 'cfg' 88 " + cfg_head() + " 'lags' 90 'serial_rule' c0 'bins' c0 "
                                   "'cross_lags' c0 'w_sum' " + kZero)) << bytes;
    // An absent lag or bin state is written as nil, while an absent window has no key at all. The
    // 96 opens a list of six, which is 3 features times 2 targets.
    EXPECT_TRUE(holds(bytes, "'lag' c0 'bins' c0 'mx_lo' 96"));
    // Without a window the runs are off and empty.
    EXPECT_TRUE(holds(bytes, "'x_runs' 83 'x' 90 'start' 90 'off' c3 'y_runs' 83 'x' 90 'start' 90 'off' c3 "
                             "'rows_t' 92 00 00"));
    EXPECT_FALSE(holds(bytes, "'win'"));
    const std::string json = codec::to_json(Marginal(marg::base_cfg()).saved());
    EXPECT_EQ(json.find("\"win\""), std::string::npos);
    // The brace straight after cross_lags shows that the configuration leaves out its two window
    // keys as well, where the three optional settings before them are written as null.
    EXPECT_NE(json.find(R"("serial_rule":null,"bins":null,"cross_lags":null},"w_sum")"), std::string::npos) << json;
}

// Both maps grow by one key: the state to 17 (0011) for win and the configuration to nine (89) for
// window. Each new key comes after the existing ones, so the earlier part of the frame keeps its
// order.
TEST(MarginalRecords, AWindowAddsItsKeysLast) {
    MarginalCfg cfg = marg::base_cfg();
    cfg.window = 4.0;
    std::string bytes = msgpack_hex(Marginal(cfg).saved());
    EXPECT_TRUE(starts_with(bytes, "de 0011 'cfg' 89 " + cfg_head() + " 'lags' 90 'serial_rule' c0 'bins' c0 "
                                   "'cross_lags' c0 'window' cb 4010000000000000 'w_sum'")) << bytes;
    // With no cadence configured the snapshots still write every as 1. The since of a window that
    // has seen no row is the largest 64-bit count, which takes the nine-byte cf form.
    EXPECT_TRUE(holds(bytes, "'rows_t' 92 00 00 'win' 82 'clock' " + std::string(kZero) +
                             " 'snaps' 84 'window' cb 4010000000000000 'every' 01 'since' cf ffffffffffffffff 'ring' 90"));
    cfg.window_every = 3;
    // Setting the cadence adds a tenth key to the configuration (8a) and leaves the state at 17,
    // since win was already there.
    bytes = msgpack_hex(Marginal(cfg).saved());
    EXPECT_TRUE(starts_with(bytes, "de 0011 'cfg' 8a")) << bytes;
    EXPECT_TRUE(holds(bytes, "'window' cb 4010000000000000 'window_every' 03 'w_sum'"));
    // Only the cadence: nine keys, no `window`.
    MarginalCfg every = marg::base_cfg();
    // The two window settings are left out independently of each other. A key in ninth place may
    // therefore be window or window_every, and only its name tells them apart.
    every.window_every = 3;
    EXPECT_TRUE(starts_with(msgpack_hex(every), "89 " + cfg_head() + " 'lags' 90 'serial_rule' c0 'bins' c0 "
                                                "'cross_lags' c0 'window_every' 03"));
}

// The two optional settings differ on the wire: absent edges are written as nil, an absent
// budget_mib is not written. The map header follows, 84 without the budget and 85 with it.
TEST(MarginalRecords, BinSettingsLeaveOutAnAbsentBudget) {
    BinCfg b = marg::learned_bins(4, 8);
    EXPECT_EQ(msgpack_hex(b), hex(hx("84 'n_bins' 04 'edges' c0 'rule' 'quantile' 'warm_rows' 08")));
    b.edges = std::vector<std::vector<double>>{{0.5}};
    b.rule = BinRule::Fixed;
    b.budget_mib = 512.0;
    EXPECT_EQ(msgpack_hex(b), hex(hx("85 'n_bins' 04 'edges' 91 91 cb 3fe0000000000000 'rule' 'fixed' 'warm_rows' 08 "
                                     "'budget_mib' cb 4080000000000000")));
    // No bound survives the JSON export, and is read back as text in both encodings.
    b.budget_mib = kInf;
    // JSON has no number for infinity, so the budget goes out as the text "inf". Reading it back
    // must give infinity again, or a saved unlimited budget could not be restored.
    EXPECT_EQ(codec::to_json(b), R"({"n_bins":4,"edges":[[0.5]],"rule":"fixed","warm_rows":8,"budget_mib":"inf"})");
    EXPECT_EQ(codec::from_json<BinCfg>(codec::to_json(b)).budget_mib, kInf);
    EXPECT_EQ(codec::from_msgpack<BinCfg>(hx("85 'n_bins' 04 'edges' c0 'rule' 01 'warm_rows' 08 'budget_mib' 'inf'")).budget_mib,
              kInf);
    // Digits in these literals are hexadecimal, so a warm_rows of 64 reads as 100. Both optional
    // settings may be missing from the map and come back empty.
    const BinCfg least = codec::from_msgpack<BinCfg>(hx("83 'n_bins' 08 'rule' 'quantile' 'warm_rows' 64"));
    EXPECT_FALSE(least.edges || least.budget_mib);
    EXPECT_EQ(least.warm_rows, 100u);
    // In the array form only the fifth element, the budget, is left off here; the absent edges
    // still need their nil to hold the place before rule.
    EXPECT_FALSE(codec::from_msgpack<BinCfg>(hx("94 08 c0 'fixed' 64")).budget_mib.has_value());
    EXPECT_EQ(codec::from_msgpack<BinCfg>(hx("94 08 c0 'fixed' 64")).rule, BinRule::Fixed);
    // A variant without data is also accepted as a map of one entry, its name with a nil value.
    // The next check does the same in JSON with null.
    EXPECT_EQ(codec::from_msgpack<BinCfg>(hx("84 'n_bins' 08 'edges' c0 'rule' 81 'fixed' c0 'warm_rows' 64")).rule,
              BinRule::Fixed);
    EXPECT_EQ(codec::from_json<BinCfg>(R"({"n_bins":8,"rule":{"fixed":null},"warm_rows":100})").rule, BinRule::Fixed);
}

// When several fields are missing, the message names the first in declaration order: n_bins and
// edges alone lack both rule and warm_rows, and rule is reported. Variant names are case
// sensitive, an index must be below the number of variants, and the byte ff is the integer -1,
// which no unsigned field takes.
TEST(MarginalRecords, BinSettingRefusals) {
    const struct {
        const char* bytes;
        const char* message;
    } cases[] = {
        {"82 'n_bins' 08 'edges' c0", "missing field `rule`"},
        {"81 'edges' c0", "missing field `n_bins`"},
        {"82 'n_bins' 08 'rule' 'quantile'", "missing field `warm_rows`"},
        {"91 08", "invalid length 1, expected struct BinCfg with 5 elements"},
        {"96 08 c0 'fixed' 64 c0 00", "array had incorrect length, expected 5"},
        {"94 08 c0 'Quantile' 64", "unknown variant `Quantile`, expected `quantile` or `fixed`"},
        {"94 08 c0 02 64", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {"94 08 c0 c0 64", "invalid type: unit value, expected variant identifier"},
        {"94 ff c0 'fixed' 64", "invalid value: integer `-1`, expected usize"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_failure<BinCfg>(hx(c.bytes)), c.message) << c.bytes;
    // Column 26 is the closing quote of "Fixed": 12 characters up to the first comma, 7 for the
    // key and its colon, then 7 for the quoted name.
    EXPECT_EQ(json_failure<BinCfg>(R"({"n_bins":8,"rule":"Fixed","warm_rows":1})"),
              "unknown variant `Fixed`, expected `quantile` or `fixed` at line 1 column 26");
}

TEST(MarginalRecords, LagMomentsAndTheirRingsFrontFirst) {
    // Lags 1 and 3 are kept but cross terms only for lag 3. So cyy and cxx hold two lists, one per
    // lag, and cxy and cyx hold one.
    MarginalLags l = marglag::make(1, 1, {1, 3}, std::vector<std::uint64_t>{3});
    const std::string zero1 = std::string("91 ") + kZero;
    EXPECT_EQ(msgpack_hex(l), hex(hx("8a 'p' 01 't' 01 'lags' 92 01 03 'cyy' 92 " + zero1 + " " + zero1 + " 'cxx' 92 " +
                                     zero1 + " " + zero1 + " 'cxy' 91 " + zero1 + " 'cyx' 91 " + zero1 +
                                     " 'ring_x' 90 'ring_y' 90 'cross_lags' 91 03")));
    // Rows pushed past the ring's length: written oldest first, the missing target nil.
    const TargetEntry missing{false, 0.0};
    // Four rows go into rings that keep three, as many as the longest lag, so row 1 drops out and
    // 2, 3, 4 remain. Row 3 carries the missing target, which puts the nil in the middle of ring_y
    // and shows the order.
    for (double v : {1.0, 2.0, 3.0, 4.0}) {
        const double x[] = {v};
        const TargetEntry y[] = {v == 3.0 ? missing : TargetEntry{true, v}};
        marglag::push_row(l, x, y);
    }
    const std::string bytes = msgpack_hex(l);
    EXPECT_TRUE(holds(bytes, "'ring_x' 93 91 cb 4000000000000000 91 cb 4008000000000000 91 cb 4010000000000000 "
                             "'ring_y' 93 91 cb 4000000000000000 91 c0 91 cb 4010000000000000"))
        << bytes;
    // Reading must keep the order too: the front is the oldest row left, 2.0, and the missing
    // target comes back as an empty optional and not as the 0.0 its entry carried.
    const MarginalLags back = codec::from_msgpack<MarginalLags>(codec::to_msgpack(l));
    EXPECT_EQ(back.ring_x.front(), std::vector<double>{2.0});
    EXPECT_FALSE(back.ring_y[1][0].has_value());
    // Every lag keeps cross terms: nil.
    EXPECT_TRUE(holds(msgpack_hex(marglag::make(1, 1, {1}, std::nullopt)), "'ring_y' 90 'cross_lags' c0"));
}

TEST(MarginalRecords, LagMomentReading) {
    // Nine elements for one feature, one target and the single lag 1, without the tenth,
    // cross_lags, which may be left off. The whole-number zeros are accepted where doubles are
    // expected.
    const std::string nine = "01 01 91 01 91 91 00 91 91 00 91 91 00 91 91 00 90 90";
    const MarginalLags l = codec::from_msgpack<MarginalLags>(hx("99 " + nine));
    EXPECT_FALSE(l.cross_lags.has_value());
    EXPECT_EQ(l.cxx, (std::vector<std::vector<double>>{{0.0}}));
    // A duplicate key is refused as soon as it is met, before missing fields are looked for: the
    // map with cross_lags twice has no p either. In the bin c4 03 01 01 05 the bytes are taken as
    // fields in turn, so p and t read as 1 and lags meets the integer 5.
    const struct {
        std::string bytes;
        const char* message;
    } cases[] = {
        {"80", "missing field `p`"},
        {"83 'p' 01 't' 01 'lags' 90", "missing field `cyy`"},
        {"98 01 01 91 01 91 91 00 91 91 00 91 91 00 91 91 00 90", "invalid length 8, expected struct MarginalLags with 10 elements"},
        {"9b " + nine + " c0 c0", "array had incorrect length, expected 10"},
        {"82 'cross_lags' c0 'cross_lags' 90", "duplicate field `cross_lags`"},
        {"9a 01 01 91 ff 91 91 00 91 91 00 91 91 00 91 91 00 90 90 c0", "invalid value: integer `-1`, expected usize"},
        {"9a 01 01 91 01 91 91 00 91 91 00 91 91 00 91 91 00 91 91 c0 90 c0", "invalid type: unit value, expected f64"},
        {"c4 03 01 01 05", "invalid type: integer `5`, expected a sequence"},
        {"c4 01 01", "invalid length 1, expected struct MarginalLags with 10 elements"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_failure<MarginalLags>(hx(c.bytes)), c.message) << c.bytes;
    // A missing target is nil in ring_y, and refused in ring_x.
    const MarginalLags y = codec::from_msgpack<MarginalLags>(
        hx("9a 01 02 91 01 91 92 00 00 91 92 00 00 91 92 00 00 91 92 00 00 91 91 02 91 92 cb 3ff8000000000000 c0 c0"));
    // One row with two targets, the first 1.5 and the second nil. The present value keeps its
    // place beside the missing one, so targets do not shift.
    EXPECT_EQ(y.ring_y.front()[0], 1.5);
    EXPECT_FALSE(y.ring_y.front()[1].has_value());
}

TEST(MarginalRecords, BinStateFrames) {
    // A row held during warm-up is written as a map of its own with the four keys x, y, lam and w.
    // Its missing second target is nil, and pending_lam is 1 in a state that has not been changed.
    Binned warming;
    warming.held.push_back({{1.0}, {2.5, std::nullopt}, 0.5, 2.0});
    EXPECT_EQ(msgpack_hex(warming),
              hex(hx("83 'hist' c0 'held' 91 84 'x' 91 " + std::string(kOne) +
                     " 'y' 92 cb 4004000000000000 c0 'lam' cb 3fe0000000000000 'w' cb 4000000000000000 'pending_lam' " +
                     kOne)));
    // One edge splits the feature into two bins, hence off as 0 and 2 and two entries in each of
    // w, mean, m2 and mean_lo. Scale starts at 1 and empty at true (c3).
    const MarginalBins h = margbins::from_edges(1, 1, {{0.0}});
    const std::string zeros2 = std::string("92 ") + kZero + " " + kZero;
    EXPECT_EQ(msgpack_hex(h), hex(hx("8a 'p' 01 'n_targets' 01 'edges' 91 91 " + std::string(kZero) + " 'off' 92 00 02 'w' " +
                                     zeros2 + " 'mean' " + zeros2 + " 'm2' " + zeros2 + " 'scale' " + kOne +
                                     " 'empty' c3 'mean_lo' " + zeros2)));
}

TEST(MarginalRecords, BinStateReading) {
    // hist has a default and held does not, so an empty map is refused for held although hist
    // comes first. The next line supplies held and moves the refusal on to pending_lam.
    EXPECT_EQ(read_failure<Binned>(hx("80")), "missing field `held`");
    EXPECT_EQ(read_failure<Binned>(hx("81 'held' 90")), "missing field `pending_lam`");
    const Binned least = codec::from_msgpack<Binned>(hx("82 'held' 90 'pending_lam' 02"));
    EXPECT_FALSE(least.hist.has_value());
    EXPECT_EQ(least.pending_lam, 2.0);
    EXPECT_EQ(read_failure<Binned>(hx("94 c0 90 01 01")), "array had incorrect length, expected 3");
    // The duplicate is reported although pending_lam is missing as well, because missing fields
    // are only judged once the whole map has been read.
    EXPECT_EQ(read_failure<Binned>(hx("83 'hist' c0 'hist' c0 'held' 90")), "duplicate field `hist`");
    EXPECT_EQ(codec::from_json<Binned>("[null, [], 0.5]").pending_lam, 0.5);
    EXPECT_EQ(json_failure<Binned>("[null, []]"), "invalid length 2, expected struct Binned with 3 elements at line 1 column 10");
    // Text for a number is refused here, unlike the budget of the bin settings, which takes "inf".
    // Which fields accept text is a rule of the single field, not of the encoding.
    EXPECT_EQ(json_failure<Binned>(R"({"held":[],"pending_lam":"nan"})"),
              "invalid type: string \"nan\", expected f64 at line 1 column 30");
    // No edges leave one bin, so off is 0 and 1 and each list has one entry. The tenth element,
    // mean_lo, may be left off and then reads as empty.
    const std::string nine = "01 01 91 90 92 00 01 91 00 91 00 91 00 01 c3";
    EXPECT_TRUE(codec::from_msgpack<MarginalBins>(hx("99 " + nine)).mean_lo.empty());
    // A field with a default may be absent but not nil: mean_lo given as c0 is refused. The last
    // case announces ten entries and supplies one; the wrong type of p is reported before the
    // missing bytes matter.
    const struct {
        std::string bytes;
        const char* message;
    } cases[] = {
        {"80", "missing field `p`"},
        {"98 01 01 91 90 92 00 01 91 00 91 00 91 00 01", "invalid length 8, expected struct MarginalBins with 10 elements"},
        {"9b " + nine + " 90 90", "array had incorrect length, expected 10"},
        {"9a " + nine + " c0", "invalid type: unit value, expected a sequence"},
        {"8a 'p' cb 4004000000000000", "invalid type: floating point `2.5`, expected usize"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_failure<MarginalBins>(hx(c.bytes)), c.message) << c.bytes;
    // The key given as the bytes of its name, or as its position.
    const MarginalBins by_bytes = codec::from_msgpack<MarginalBins>(
        hx("8a 00 01 01 01 02 91 90 03 92 00 01 04 91 00 05 91 00 06 91 00 c4 05 73 63 61 6c 65 cb 3fe0000000000000 08 c2 "
           "0a c0"));
    // The 0.5 must land in scale although its key is a bin among keys given as positions. Position
    // 10 is one past the last field, 9, so that entry is skipped with its nil value.
    EXPECT_EQ(by_bytes.scale, 0.5);
    // Here scale is named by its position, 7, and an unknown text key is skipped along with its
    // list.
    EXPECT_EQ(codec::from_msgpack<MarginalBins>(hx("8b 00 01 01 01 02 91 90 03 92 00 01 04 91 00 05 91 00 06 91 00 "
                                                   "07 cb 3fe0000000000000 08 c2 0a c0 'other' 90"))
                  .scale,
              0.5);
}

TEST(MarginalRecords, HeldRowReading) {
    EXPECT_EQ(read_failure<HeldRow>(hx("95 90 90 01 01 01")), "array had incorrect length, expected 4");
    EXPECT_EQ(read_failure<HeldRow>(hx("82 'x' 90 'y' 90")), "missing field `lam`");
    // A list of numbers may itself be a bin, one number per byte, so x reads as 1, 2, 3. The
    // targets come as an ordinary array, since a byte cannot be the nil that marks a missing one.
    const HeldRow r = codec::from_msgpack<HeldRow>(hx("94 c4 03 01 02 03 93 01 c0 02 01 01"));
    EXPECT_EQ(r.x, (std::vector<double>{1.0, 2.0, 3.0}));
    ASSERT_EQ(r.y.size(), 3u);
    EXPECT_FALSE(r.y[1].has_value());
    // With the bin in place of the whole row, its first byte is offered to x, which needs a list
    // and cannot take the integer 5.
    EXPECT_EQ(read_failure<HeldRow>(hx("c4 01 05")), "invalid type: integer `5`, expected a sequence");
    EXPECT_EQ(json_failure<HeldRow>(R"({"x":[],"y":[],"lam":"inf","w":1})"),
              "invalid type: string \"inf\", expected f64 at line 1 column 26");
}

TEST(MarginalRecords, SnapshotsAndTheirMoments) {
    // Unlike the optional keys of the configuration, rows is written even when absent, as null, so
    // the frame has nine keys in either case.
    MarginalMoments m;
    m.w_sum = 1.0;
    m.wt = {1.0};
    EXPECT_EQ(codec::to_json(m), R"({"w_sum":1.0,"wt":[1.0],"qt":[],"my":[],"syy":[],"mx":[],"sxx":[],"sxy":[],"rows":null})");
    EXPECT_TRUE(starts_with(msgpack_hex(m), "89 'w_sum' " + std::string(kOne)));
    // A window ring of (time, moments) pairs.
    using Ring2 = Ring<std::pair<double, MarginalMoments>>;
    // The eight elements before rows, used below as the second half of a ring entry. Read alone
    // they leave rows empty; with a ninth element rows takes the list 3, 4.
    const std::string eight = "98 01 90 90 90 90 90 90 90";
    EXPECT_FALSE(codec::from_msgpack<Ring2>(hx("91 92 01 " + eight))[0].second.rows.has_value());
    EXPECT_EQ(*codec::from_msgpack<Ring2>(hx("91 92 01 99 01 90 90 90 90 90 90 90 92 03 04"))[0].second.rows,
              (std::vector<std::uint64_t>{3, 4}));
    // Each ring entry is a pair and must be an array of exactly two; a map is refused even with
    // one key and one value. Errors inside the moments come through with their own message,
    // without the place in the ring.
    const struct {
        std::string bytes;
        const char* message;
    } cases[] = {
        {"91 93 01 " + eight + " 00", "array had incorrect length, expected 2"},
        {"91 91 01", "invalid length 1, expected a tuple of size 2"},
        {"91 92 01 97 01 90 90 90 90 90 90", "invalid length 7, expected struct MarginalMoments with 9 elements"},
        {"91 92 01 9a 01 90 90 90 90 90 90 90 c0 c0", "array had incorrect length, expected 9"},
        {"91 92 01 99 01 90 90 90 90 90 90 90 92 01 ff", "invalid value: integer `-1`, expected u64"},
        {"91 92 01 82 'rows' c0 'rows' 90", "duplicate field `rows`"},
        {"91 92 01 80", "missing field `w_sum`"},
        {"91 81 01 02", "invalid type: map, expected a tuple of size 2"},
        {"91 92 01 c0", "invalid type: unit value, expected struct MarginalMoments"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_failure<Ring2>(hx(c.bytes)), c.message) << c.bytes;
}

TEST(MarginalRecords, ConfigurationReading) {
    // The four fields without a default. The lags come back as an empty list and the other five
    // settings as none.
    const MarginalCfg least = codec::from_json<MarginalCfg>(
        R"({"n_features":3,"n_targets":1,"decay":{"Halflife":50},"min_periods":[10.0]})");
    EXPECT_TRUE(least.lags.empty());
    EXPECT_FALSE(least.serial_rule || least.bins || least.cross_lags || least.window || least.window_every);
    // Eight of ten elements, so window and window_every take their defaults. The last one given is
    // an empty list for cross_lags, which must stay distinct from null: the first is a list that
    // names no lag, the second is no list at all.
    const MarginalCfg geometric = codec::from_json<MarginalCfg>(
        R"([3,1,{"Lam":0.5},[1],[1],{"geometric":null},null,[]])");
    EXPECT_EQ(geometric.serial_rule, SerialRule::Geometric);
    EXPECT_EQ(geometric.cross_lags, std::vector<std::uint64_t>{});
    // lags may be left out but not be null, and min_periods must be a list even for one target. An
    // array that is too long is reported in JSON as trailing characters at the first surplus
    // element: the eleventh starts at column 48. A variant's position, accepted in MessagePack, is
    // refused in JSON.
    const struct {
        const char* text;
        const char* message;
    } json[] = {
        {"{}", "missing field `n_features` at line 1 column 2"},
        {R"({"n_features":3,"n_targets":1,"lags":[]})", "missing field `decay` at line 1 column 40"},
        {R"({"n_features":3,"n_targets":1,"decay":{"Lam":1},"min_periods":[1],"lags":null})",
         "invalid type: null, expected a sequence at line 1 column 77"},
        {R"({"n_features":3,"n_targets":1,"decay":{"Lam":1},"min_periods":10})",
         "invalid type: integer `10`, expected a sequence at line 1 column 64"},
        {R"({"n_features":3,"n_targets":1,"decay":{"Lam":1},"min_periods":[1],"window":"inf"})",
         "invalid type: string \"inf\", expected f64 at line 1 column 80"},
        {R"({"n_features":3,"n_targets":1,"decay":{"Lam":1},"min_periods":[1],"window_every":2.5})",
         "invalid type: floating point `2.5`, expected usize at line 1 column 84"},
        {R"({"lags":[],"lags":1})", "duplicate field `lags` at line 1 column 17"},
        {R"([3,1,{"Lam":1}])", "invalid length 3, expected struct MarginalCfg with 10 elements at line 1 column 15"},
        {R"([3,1,{"Lam":1},[1],[],null,null,null,null,null,null])", "trailing characters at line 1 column 48"},
        {R"({"n_features":3,"n_targets":1,"decay":{"Lam":1},"min_periods":[1],"serial_rule":"Truncated"})",
         "unknown variant `Truncated`, expected `truncated` or `geometric` at line 1 column 91"},
        {R"({"n_features":3,"n_targets":1,"decay":{"Lam":1},"min_periods":[1],"serial_rule":1})",
         "expected value at line 1 column 81"},
    };
    for (const auto& c : json) EXPECT_EQ(json_failure<MarginalCfg>(c.text), c.message) << c.text;
    // The same rules in MessagePack, where a surplus element is reported as a wrong array length.
    // A key may be the plain integer 3, but the signed form d0 03 of the same number is no field
    // identifier.
    const struct {
        const char* bytes;
        const char* message;
    } packed[] = {
        {"80", "missing field `n_features`"},
        {"93 03 01 81 'Lam' 01", "invalid length 3, expected struct MarginalCfg with 10 elements"},
        {"9b 03 01 81 'Lam' 01 91 01 90 c0 c0 c0 c0 c0 c0", "array had incorrect length, expected 10"},
        {"c4 03 03 01 05", "invalid type: integer `5`, expected enum Decay"},
        {"c4 02 03 01", "invalid length 2, expected struct MarginalCfg with 10 elements"},
        {"85 00 03 01 01 02 81 'Lam' 01 03 91 01 d0 03 90", "invalid type: integer `3`, expected field identifier"},
        {"85 00 03 01 01 02 81 'Lam' 01 03 91 01 'window' 'inf'", "wrong msgpack marker FixStr(3)"},
        {"85 00 03 01 01 02 81 'Lam' 01 03 91 01 'window_every' ff", "invalid value: integer `-1`, expected usize"},
    };
    for (const auto& c : packed) EXPECT_EQ(read_failure<MarginalCfg>(hx(c.bytes)), c.message) << c.bytes;
    // Keys by position; 10 and past name no field.
    const MarginalCfg by_index =
        codec::from_msgpack<MarginalCfg>(hx("86 00 03 01 01 02 81 'Lam' 01 03 c4 01 14 04 c4 02 01 05 0a 90"));
    // Both lists came as bins: the byte 14 is 20 in decimal and becomes the double 20.0, while 01
    // and 05 become whole lags.
    EXPECT_EQ(by_index.min_periods, std::vector<double>{20.0});
    EXPECT_EQ(by_index.lags, (std::vector<std::uint64_t>{1, 5}));
}

TEST(MarginalRecords, StateReading) {
    // The nine required keys alone.
    const MarginalState full = Marginal(marg::base_cfg()).saved();
    // The map is put together by hand, since saved() writes sixteen keys and could not show which
    // of them are required. The header 89 promises nine entries, so the calls below must add
    // exactly the value of cfg and eight more pairs.
    std::vector<std::uint8_t> nine = hx("89 'cfg'");
    const auto append = [&](const auto& v) {
        const auto b = codec::to_msgpack(v);
        nine.insert(nine.end(), b.begin(), b.end());
    };
    // The quotes make hx write the key as a MessagePack string with its length header, as an
    // encoder would.
    const auto key = [&](const char* k) {
        const auto b = hx(std::string("'") + k + "'");
        nine.insert(nine.end(), b.begin(), b.end());
    };
    append(full.cfg);
    key("w_sum");
    append(full.w_sum);
    // The bytes of wt are used for all four lists, which works because they share one form; the
    // loop below does the same with mx for sxx and sxy.
    for (const char* k : {"wt", "qt", "my", "syy"}) {
        key(k);
        append(full.wt);
    }
    for (const char* k : {"mx", "sxx", "sxy"}) {
        key(k);
        append(full.mx);
    }
    const MarginalState least = codec::from_msgpack<MarginalState>(nine);
    EXPECT_FALSE(least.lag || least.bins || least.win);
    EXPECT_TRUE(least.mx_lo.empty() && least.my_lo.empty() && least.rows_t.empty());
    // The default of off is false, whereas the state saved without a window writes true. A state
    // read from the nine keys is therefore not equal to the one it was built from.
    EXPECT_TRUE(least.x_runs.x().empty() && least.x_runs.start().empty() && !least.x_runs.off);
    EXPECT_TRUE(least.y_runs.x().empty() && !least.y_runs.off);
    // The restore repairs the lists it does not check at the next row.
    Marginal repaired = Marginal::restore(
        SavedState<Marginal>{19, kind_detail::ProbeState<Marginal>(std::in_place_index<15>, least)});
    // The reference for the repair: a new model of the same configuration learns the same ten rows
    // as the restored one, and the pair numbers of the two must then agree.
    Marginal fresh(marg::base_cfg());
    for (const Row& row : marg::make_rows(10, 4)) {
        learn(repaired, row);
        learn(fresh, row);
    }
    EXPECT_TRUE(same_bits(marg::pair_numbers(repaired), marg::pair_numbers(fresh)));
    // An empty array and an empty bin give the same refusal, as both are sequences of no fields.
    // The messages call the record Marginal with 17 elements, counting win, which is not written
    // without a window.
    const struct {
        const char* bytes;
        const char* message;
    } cases[] = {
        {"80", "missing field `cfg`"},
        {"90", "invalid length 0, expected struct Marginal with 17 elements"},
        {"c4 00", "invalid length 0, expected struct Marginal with 17 elements"},
        {"c4 01 05", "invalid type: integer `5`, expected struct MarginalCfg"},
        {"c0", "invalid type: unit value, expected struct Marginal"},
        {"82 'w_sum' 01 'w_sum' 01", "duplicate field `w_sum`"},
        {"81 'cfg' c0", "invalid type: unit value, expected struct MarginalCfg"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_failure<MarginalState>(hx(c.bytes)), c.message) << c.bytes;
    // The array form: nine elements read as the nine keys do; eight are too
    // few, eighteen too many.
    std::vector<std::uint8_t> elements;
    // Gathers the nine required values without keys, so the order of the calls below is the order
    // of the fields: cfg, w_sum, four lists like wt, then three like mx.
    const auto element = [&](const auto& v) {
        const auto b = codec::to_msgpack(v);
        elements.insert(elements.end(), b.begin(), b.end());
    };
    element(full.cfg);
    element(full.w_sum);
    for (int i = 0; i < 4; ++i) element(full.wt);
    for (int i = 0; i < 3; ++i) element(full.mx);
    // Frames the nine gathered elements as an array of n. A one-byte header can count to 15, so
    // from 16 on the marker dc and a two-byte length replace it. The tail has to supply the other
    // n - 9 elements, as nothing here checks the count.
    const auto array_of = [&](std::uint8_t n, const std::string& tail) {
        std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(0x90 + n)};
        if (n >= 16) out = {0xdc, 0x00, n};
        out.insert(out.end(), elements.begin(), elements.end());
        const auto t = hx(tail);
        out.insert(out.end(), t.begin(), t.end());
        return out;
    };
    // Compares by encoding both states again, which covers each written field at once.
    EXPECT_EQ(codec::to_msgpack(codec::from_msgpack<MarginalState>(array_of(9, ""))), codec::to_msgpack(least));
    std::vector<std::uint8_t> eight = array_of(9, "");
    // Only the header is changed, from nine to eight; the ninth element is still in the buffer.
    // The refusal must come from the announced length and not from running out of bytes.
    eight[0] = 0x98;
    EXPECT_EQ(read_failure<MarginalState>(eight), "invalid length 8, expected struct Marginal with 17 elements");
    // The tail adds nine elements to the nine gathered, one more than the seventeen fields. Those
    // before the surplus one have to be readable or another refusal would come first; the 80 is a
    // record of runs given as an empty map.
    EXPECT_EQ(read_failure<MarginalState>(array_of(18, "c0 c0 90 90 83 'x' 90 'start' 90 'off' c2 80 90 c0 c0")),
              "array had incorrect length, expected 17");
}

TEST(MarginalRecords, PairRowDefaultsAreQuietNaN) {
    // Two names and ten numbers are the required fields; the header 8c counts twelve. The loop
    // gives each number the value 1.
    std::string twelve = "8c 'feature' 'x' 'target' 'y'";
    for (const char* k : {"n_eff", "n_kish", "mean_x", "var_x", "mean_y", "var_y", "cov", "corr", "beta", "t"})
        twelve += std::string(" '") + k + "' 01";
    const PairRow r = codec::from_msgpack<PairRow>(hx(twelve));
    // NaN is unequal to itself, so the defaults are compared as bits. This also pins the exact
    // quiet NaN, which matters because saved rows are compared by their bytes.
    for (double v : {r.n_serial, r.t_serial, r.phi_x, r.phi_y, r.split_gain, r.split_at, r.split_gain_t})
        EXPECT_EQ(std::bit_cast<std::uint64_t>(v), 0x7ff8000000000000u);
    EXPECT_TRUE(r.lagcorr_xx.empty() && r.bin_var_y.empty());
    EXPECT_EQ(codec::to_msgpack(codec::from_msgpack<PairRow>(hx("9c 'x' 'y' 01 01 01 01 01 01 01 01 01 01"))),
              codec::to_msgpack(r));
    EXPECT_EQ(read_failure<PairRow>(hx("9b 'x' 'y' 01 01 01 01 01 01 01 01 01")),
              "invalid length 11, expected struct PairRow with 27 elements");
    EXPECT_EQ(read_failure<PairRow>(hx("80")), "missing field `feature`");
    // replace edits twelve in place, turning the header into 8d for thirteen entries, so this
    // check must come after the other uses of the string. A nil is refused for split_at: its
    // default covers a missing key, not an empty value.
    EXPECT_EQ(read_failure<PairRow>(hx(twelve.replace(0, 2, "8d") + " 'split_at' c0")),
              "invalid type: unit value, expected f64");
    // The length 001c is 28, one element more than the 27 fields: 2 names, 10 numbers, then groups
    // of four lists, four numbers, four lists and four numbers.
    const std::string all = "dc 001c 'x' 'y' 01 01 01 01 01 01 01 01 01 01 90 90 90 90 01 01 01 01 90 90 90 90 01 01 01 01";
    EXPECT_EQ(read_failure<PairRow>(hx(all)), "array had incorrect length, expected 27");
}

// A bin where a window, lag, bin or configuration record stands is read byte
// by byte as its fields, and fails at the first that no byte can be; a zero
// byte is not a none and not a variant's position.
TEST(MarginalRecords, WindowLagAndBinRecordsFromBins) {
    // Each entry pairs the refusal received with the one expected. The reads run while the list is
    // built, because every record type needs its own instance of read_failure. In the first case
    // the bytes 0a, 02 and 05 fill three fields and the fourth is missing; in the second the byte
    // 00 stands where the ring should be, and the ff after it is never reached.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {read_failure<Snapshots<Moments>>(hx("c4 03 0a 02 05")),
         "invalid length 3, expected struct Snapshots with 4 elements"},
        {read_failure<Snapshots<MarginalMoments>>(hx("c4 05 0a 02 05 00 ff")),
         "invalid type: integer `0`, expected a sequence"},
        {read_failure<Windowed<MarginalMoments>>(hx("c4 01 01")),
         "invalid length 1, expected struct Windowed with 3 elements"},
        {read_failure<Windowed<Moments>>(hx("c4 02 01 01")), "invalid type: integer `1`, expected struct Snapshots"},
        {read_failure<BinCfg>(hx("c4 01 05")), "invalid length 1, expected struct BinCfg with 5 elements"},
        {read_failure<BinCfg>(hx("c4 02 05 00")), "invalid type: integer `0`, expected option"},
        {read_failure<Binned>(hx("c4 01 00")), "invalid type: integer `0`, expected option"},
        {read_failure<MarginalCfg>(hx("c4 03 03 01 00")), "invalid type: integer `0`, expected enum Decay"},
        {read_failure<MicroCfg>(hx("c4 01 04")), "invalid length 1, expected struct MicroCfg with 10 elements"},
        {read_failure<MicroCfg>(hx("c4 02 04 01")), "invalid type: integer `1`, expected enum Decay"},
        {read_failure<MarginalMoments>(hx("c4 01 01")),
         "invalid length 1, expected struct MarginalMoments with 9 elements"},
        {read_failure<MarginalMoments>(hx("c4 02 01 07")), "invalid type: integer `7`, expected a sequence"},
        {read_failure<EwLagCov>(hx("c4 02 01 07")), "invalid type: integer `7`, expected a sequence"},
        {read_failure<MarginalLags>(hx("c4 02 02 01")),
         "invalid length 2, expected struct MarginalLags with 10 elements"},
        {read_failure<MarginalLags>(hx("c4 03 02 01 03")), "invalid type: integer `3`, expected a sequence"},
        {read_failure<MarginalBins>(hx("c4 02 02 01")),
         "invalid length 2, expected struct MarginalBins with 10 elements"},
        {read_failure<MarginalBins>(hx("c4 03 02 01 03")), "invalid type: integer `3`, expected a sequence"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace tamsel::testing
