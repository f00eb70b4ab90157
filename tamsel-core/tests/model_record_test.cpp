// The saved records of the models through the generic
// codec: literal bytes of the accumulator records and of each record's frame
// (fields left out and written as nil), the reading defaults of the records,
// and every sample model of every kind written and read back in both
// encodings, restored, going on exactly as the model it was saved from.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bocpd_sample.hpp"
#include "codec_fixture.hpp"
#include "core/codec/codec.hpp"
#include "core/ewcov_model.hpp"
#include "core/ewridge.hpp"
#include "ewcov_model_sample.hpp"
#include "ewridge_sample.hpp"
#include "ftrl_sample.hpp"
#include "hmm_sample.hpp"
#include "holt_sample.hpp"
#include "kalman_sample.hpp"
#include "kmeans_sample.hpp"
#include "marginal_sample.hpp"
#include "micro_sample.hpp"
#include "model_test_support.hpp"
#include "pa_sample.hpp"
#include "record_test_support.hpp"
#include "seqtest_sample.hpp"
#include "sgd_sample.hpp"

namespace tamsel::testing {
namespace {

// A new accumulator of 3 columns with runs off: 11 keys, no `pending`.
std::string fresh_block_3() {
    // The lead byte 8b is a MessagePack map of 11 entries. Three columns give 3 values each in `m`
    // and `m_lo` (93) and 3 x 3 = 9 in `c`, which is one flat list (99) and not a list of rows.
    return "8b 'k' 03 'w_sum'" + std::string(kZero) + " 'q_sum'" + kZero + " 'prior_scale'" + kOne +
           " 'm' 93" + repeat(kZero, 3) + " 'c' 99" + repeat(kZero, 9) + " 'precision_prior'" + kZero +
           " 'precision_scale'" + kOne + " 'runs' 83 'x' 90 'start' 90 'off' c3 'rows_learned' 00 'm_lo' 93" +
           repeat(kZero, 3);
}

// One gram block serves both targets here: `grams` holds a single entry and `of` points at index 0
// twice. The cross moments `mj` and `c` keep one list of 3 per target, while `m` is a single list
// of 3.
TEST(SavedRecords, ANewGramAccumulator) {
    const Acc a = acc::make(2, 3, 0, false);
    const std::string zeros_2 = " 92" + repeat(kZero, 2);
    const std::string zeros_3 = " 93" + repeat(kZero, 3);
    // The literal fixes the order of the keys as well as their values, since the comparison is on
    // the whole encoding. Moving a field in the record breaks this test even if it would still
    // read back.
    const std::string expected =
        "84 'grams' 82 'grams' 91 " + fresh_block_3() + " 'of' 92 00 00 'wj'" + zeros_2 +
        " 'cross' 88 'w'" + kZero + " 'm'" + zeros_3 + " 'mj' 92" + zeros_3 + zeros_3 + " 'my'" + zeros_2 +
        " 'c' 92" + zeros_3 + zeros_3 + " 'm_lo'" + zeros_3 + " 'my_lo'" + zeros_2 + " 'mj_lo' 92" +
        zeros_3 + zeros_3 + " 'tm' 84 'mean'" + zeros_2 + " 'var'" + zeros_2 + " 'q'" + zeros_2 +
        " 'mean_lo'" + zeros_2;
    EXPECT_EQ(msgpack_hex(a), hex(hx(expected)));
    // The outer and the inner key are both "grams".
    EXPECT_EQ(codec::to_json(a).substr(0, 20), R"({"grams":{"grams":[{)");
}

// Three variants of a one-column accumulator show which fields change the number of keys:
// `pending` is left out when absent, whereas an absent `q_sum` keeps its key.
TEST(SavedRecords, CoMomentAccumulatorFrame) {
    // Runs on: no run begun is the largest unsigned value.
    EwCov runs_on = ewcov::fresh(1);
    const std::string bytes = msgpack_hex(runs_on);
    // cf marks an unsigned 64-bit integer, so the 8 bytes after it are the maximum value. A signed
    // or floating encoding of the same marker value would not match.
    EXPECT_NE(bytes.find(hex(hx("'start' 91 cf ffffffffffffffff 'off' c2"))), std::string::npos) << bytes;
    EXPECT_EQ(bytes.substr(0, 2), "8b");
    // A block size writes `pending` even while nothing is held back.
    EwCov blocked = ewcov::fresh(1);
    // `get_or_make` brings `pending` into being, and the block size is then the only thing set in
    // it: the lists stay empty and the open weight is 0.
    blocked.pending.get_or_make().block_rows = 64;
    const std::string b = msgpack_hex(blocked);
    // One entry more than the 8b of the unblocked accumulator: 12 instead of 11.
    EXPECT_EQ(b.substr(0, 2), "8c");
    // `pending` has to be the last key, so the test compares the tail of the encoding. The length
    // to cut is taken from the expected hex itself, two characters per byte.
    EXPECT_EQ(b.substr(b.size() - hex(hx("'pending' 85 'block_rows' 40 'x' 90 'lam' 90 'w' 90 'w_open' cb 0000000000000000")).size()),
              hex(hx("'pending' 85 'block_rows' 40 'x' 90 'lam' 90 'w' 90 'w_open' cb 0000000000000000")));
    // An absent q_sum is written as nil and reads back absent.
    EwCov untracked = ewcov::fresh(1);
    untracked.q_sum.reset();
    EXPECT_NE(msgpack_hex(untracked).find(hex(hx("'q_sum' c0"))), std::string::npos);
    EXPECT_FALSE(codec::from_msgpack<EwCov>(codec::to_msgpack(untracked)).q_sum.has_value());
    EXPECT_NE(codec::to_json(untracked).find(R"("q_sum":null)"), std::string::npos);
}

TEST(SavedRecords, CoMomentAccumulatorReading) {
    // These are four map entries (`k`, `w_sum`, `prior_scale`, `m`), so the count byte in front of
    // each use must be 80 plus 4 plus the entries added: 85 with `c`, 87 with three more.
    const std::string head = "'k' 01 'w_sum' cb 4000000000000000 'prior_scale' cb 3ff0000000000000 'm' 91 cb 0000000000000000";
    // The least a map may hold: the other fields take their defaults, and a
    // missing precision_scale is 0, not the 1 a new accumulator starts with.
    const EwCov least = codec::from_msgpack<EwCov>(hx("85 " + head + " 'c' 91 cb 3ff0000000000000"));
    EXPECT_EQ(least.w_sum, 2.0);
    EXPECT_EQ(least.precision_prior, 0.0);
    EXPECT_EQ(least.precision_scale, 0.0);
    EXPECT_FALSE(least.q_sum.has_value());
    EXPECT_TRUE(least.runs.x().empty() && least.runs.start().empty() && !least.runs.off);
    EXPECT_EQ(least.rows_learned, 0u);
    EXPECT_TRUE(least.m_lo.empty());
    EXPECT_EQ(least.pending_or_none().block_rows, 0u);
    // Writing the record again puts the defaulted fields back: 5 keys were read, 11 are written.
    // `q_sum` counts among them as nil, and `pending` stays out.
    EXPECT_EQ(hex(codec::to_msgpack(least)).substr(0, 2), "8b");
    // Older names of three fields.
    const EwCov old = codec::from_msgpack<EwCov>(
        hx("87 " + head + " 's' 91 cb 3ff0000000000000 'inv_prior' cb 4008000000000000 'inv_scale' cb 3fe0000000000000"));
    // The old keys map as `s` to `c`, `inv_prior` to `precision_prior` and `inv_scale` to
    // `precision_scale`; the bytes 4008... and 3fe0... are 3.0 and 0.5.
    EXPECT_EQ(old.c, std::vector<double>{1.0});
    EXPECT_EQ(old.precision_prior, 3.0);
    EXPECT_EQ(old.precision_scale, 0.5);
    // An old and a current name of one field count as the same key, so a map holding both is
    // refused and not settled by whichever comes last. The message uses the current name.
    EXPECT_EQ(read_failure<EwCov>(hx("86 " + head + " 'c' 90 's' 90")), "duplicate field `c`");
    // Missing fields are reported one at a time in the record's order. With `k` and `w_sum` given,
    // `prior_scale` is named; once that is there too, the message moves on to `m`, although `c` is
    // missing as well.
    EXPECT_EQ(read_failure<EwCov>(hx("82 'k' 01 'w_sum' cb 0000000000000000")), "missing field `prior_scale`");
    EXPECT_EQ(read_failure<EwCov>(hx("83 'k' 01 'w_sum' cb 0000000000000000 'prior_scale' cb 0000000000000000")),
              "missing field `m`");
}

TEST(SavedRecords, CrossAndTargetMomentsReading) {
    // The values are small integers on purpose: fields that hold doubles accept MessagePack
    // integers, as the 7 read as 7.0 below shows.
    const std::string d3 = "93 01 02 03";
    // `d` names `mj`; the compensation lists may be absent.
    const Cross c = codec::from_msgpack<Cross>(
        hx("85 'w' 01 'm' 91 05 'd' 91 91 07 'my' 91 02 'c' 91 91 03"));
    EXPECT_EQ(c.mj, (std::vector<std::vector<double>>{{7.0}}));
    EXPECT_TRUE(c.m_lo.empty() && c.my_lo.empty() && c.mj_lo.empty());
    EXPECT_EQ(read_failure<Cross>(hx("82 'mj' 90 'd' 90")), "duplicate field `mj`");
    EXPECT_EQ(read_failure<Cross>(hx("80")), "missing field `w`");
    // A record may also come as a list of its fields in order. The four elements fill `w`, `m`,
    // `mj` and `my`, and reading stops at index 4, the required `c`; the message still gives the
    // full count of 8.
    EXPECT_EQ(read_failure<Cross>(hx("94 01 90 90 90")), "invalid length 4, expected struct Cross with 8 elements");
    // Three elements fill `mean`, `var` and `q`. The list may end there because the fourth field,
    // `mean_lo`, has a default, unlike the fifth field of `Cross` above.
    const TargetMoments tm = codec::from_msgpack<TargetMoments>(hx("93 " + d3 + " " + d3 + " " + d3));
    EXPECT_TRUE(tm.mean_lo.empty());
    // A list that is too long is refused as well: `Grams` has the two fields `grams` and `of`, and
    // three elements are given.
    EXPECT_EQ(read_failure<Grams>(hx("93 90 90 90")), "array had incorrect length, expected 2");
}

TEST(SavedRecords, SnapshotsOfAWindowAndTheirMoments) {
    // A window saved before any row: clock 0, no snapshot yet, none taken.
    const auto w = window::make<Moments>(4.0, 1);
    EXPECT_EQ(msgpack_hex(w), hex(hx("82 'clock' cb 0000000000000000 'snaps' 84 'window' cb 4010000000000000 "
                                     "'every' 01 'since' cf ffffffffffffffff 'ring' 90")));
    // The two optional fields behave differently when absent: `rows` is written as null, while `q`
    // is left out. That is why the map has 4 entries here and 5 once `q` is set.
    Moments m{2.5, {1.0}, {0.0}, std::nullopt, std::nullopt};
    EXPECT_EQ(codec::to_json(m), R"({"w":2.5,"m":[1.0],"c":[0.0],"rows":null})");
    EXPECT_EQ(msgpack_hex(m).substr(0, 2), "84");
    // 200 is above 127, the largest integer that fits in a single MessagePack byte, so it needs
    // the cc marker and then c8.
    m.rows = 200;
    m.q = 1.0;
    EXPECT_EQ(msgpack_hex(m), hex(hx("85 'w' cb 4004000000000000 'm' 91 cb 3ff0000000000000 'c' 91 cb 0000000000000000 "
                                     "'rows' cc c8 'q' cb 3ff0000000000000")));
    // Ring entries are (time, snapshot) pairs, oldest first.
    Windowed<Moments> held = window::make<Moments>(4.0, 2);
    // The front is dropped between pushes so that the ring no longer starts with its first entry.
    // Times 1, 2, 3 go in, 1 goes out, and 2 and 3 must come back in that order.
    held.snaps.ring.push_back({1.0, m});
    held.snaps.ring.push_back({2.0, m});
    held.snaps.ring.pop_front();
    held.snaps.ring.push_back({3.0, m});
    const auto back = codec::from_msgpack<Windowed<Moments>>(codec::to_msgpack(held));
    ASSERT_EQ(back.snaps.ring.size(), 2u);
    EXPECT_EQ(back.snaps.ring[0].first, 2.0);
    EXPECT_EQ(back.snaps.ring[1].first, 3.0);
    EXPECT_EQ(back.snaps.every, 2u);
}

TEST(SavedRecords, QuantileMarkers) {
    P2Quantile q = P2Quantile::create(0.5);
    for (double x : {3.0, 1.0, 2.0}) q.push(x);
    // The total size stands in for the literal bytes. It holds for a count of 3, which takes one
    // byte; the 200 set next would make the record one byte longer.
    EXPECT_EQ(codec::to_msgpack(q).size(), 213u);
    q.count = 200;
    // `count` must be the last key for this tail comparison to hold.
    EXPECT_EQ(msgpack_hex(q).substr(msgpack_hex(q).size() - hex(hx("'count' cc c8")).size()), hex(hx("'count' cc c8")));
    const P2Quantile back = codec::from_msgpack<P2Quantile>(codec::to_msgpack(q));
    EXPECT_EQ(back.q, q.q);
    EXPECT_EQ(back.dn, q.dn);
    EXPECT_EQ(back.count, 200u);
}

TEST(SavedRecords, RidgeRecordFrame) {
    EwRidgeCfg cfg = ridge::base_cfg();
    cfg.feature_sets = {{"a", {0}}};
    const EwRidge plain(cfg);
    // No window is configured, which gives the smallest frame: 11 entries outside, and 16 in the
    // configuration. A one-byte map header stops at 15 entries, hence the longer form de 0010.
    const std::string bytes = msgpack_hex(plain.saved());
    const std::string head = hex(hx("8b 'cfg' de 0010 'n_features' 03 'n_targets' 02 'add_intercept' c3 "
                                     "'decay' 81 'Halflife' cb 7ff0000000000000 'ridge' 91 cb 3fb999999999999a "
                                     "'feature_sets' 91 92 'a' 91 00 'standardize' c2 'ridge_decay' c2 "
                                     "'coef_prior' c0 'session_shrink' c0 'long_halflife' c0"));
    EXPECT_EQ(bytes.substr(0, head.size()), head);
    // The quoted key is encoded with its length byte in front, so this looks for a key of exactly
    // three letters and would not be met by the longer `window`.
    EXPECT_EQ(bytes.find(hex(hx("'win'"))), std::string::npos);
    // `target_gaps` is followed directly by `acc`, which shows that the configuration ends there
    // and nothing about a window comes between.
    EXPECT_NE(bytes.find(hex(hx("'target_gaps' 'own_rows' 'acc' 84"))), std::string::npos);
    EXPECT_NE(bytes.find(hex(hx("'beta' c0 'slow' c0"))), std::string::npos);
    const std::string json = codec::to_json(plain.saved());
    // JSON has no literal for infinity, so the infinite half-life becomes the text "inf"; in
    // MessagePack above it is the ordinary float 7ff0....
    EXPECT_NE(json.find(R"("decay":{"Halflife":"inf"})"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("feature_sets":[["a",[0]]])"), std::string::npos);
    // The closing quote is left off the searched text so that it rules out every key beginning
    // with `window`, not just that one.
    EXPECT_EQ(json.find(R"("window)"), std::string::npos);
    // A window with its cadence: 18 configuration entries, `win` last;
    // without the cadence, 17 and `window` right after `target_gaps`.
    cfg.window = 4.0;
    // A window adds an entry at both levels: `win` takes the outer map from 11 to 12 (8c), and
    // `window` takes the configuration from 16 to 17 (0011).
    EXPECT_EQ(msgpack_hex(EwRidge(cfg).saved()).substr(0, hex(hx("8c 'cfg' de 0011")).size()),
              hex(hx("8c 'cfg' de 0011")));
    EXPECT_NE(msgpack_hex(EwRidge(cfg).saved()).find(hex(hx("'target_gaps' 'own_rows' 'window' cb 4010000000000000 'acc'"))),
              std::string::npos);
    cfg.window_every = 2;
    EXPECT_EQ(msgpack_hex(EwRidge(cfg).saved()).substr(0, hex(hx("8c 'cfg' de 0012")).size()),
              hex(hx("8c 'cfg' de 0012")));
}

TEST(SavedRecords, ReadinessFiguresAreTaggedFloats) {
    Readiness r;
    r.edf = {kNaN, 2.5};
    r.support = {{kInf, 0.5}};
    r.systems = {std::nullopt, System{{1.0}, {0}, {1.0}, {0.0}, true, 1.0, 0}};
    r.system_of = {1, kNoSystem};
    // `kNoSystem` is the largest 64-bit unsigned value and must appear with all its digits: a trip
    // through a double would round it to 18446744073709551616.
    EXPECT_EQ(codec::to_json(r),
              R"({"edf":["nan",2.5],"support":[["inf",0.5]],"systems":[null,{"a":[1.0],"z":[0],"s":[1.0],)"
              R"("mean":[0.0],"centred":true,"scale":1.0,"gram":0}],"system_of":[1,18446744073709551615]})");
    const Readiness back = codec::from_json<Readiness>(codec::to_json(r));
    // NaN compares unequal to itself, so it needs its own check instead of EXPECT_EQ.
    EXPECT_TRUE(std::isnan(back.edf[0]));
    EXPECT_EQ(back.support[0][0], kInf);
    EXPECT_FALSE(back.systems[0].has_value());
    EXPECT_EQ(back.system_of[1], kNoSystem);
    // `systems` and `system_of` are required; an empty map is refused.
    EXPECT_EQ(read_failure<Readiness>(hx("80")), "missing field `systems`");
}

TEST(SavedRecords, RidgeRecordReading) {
    // The sample has to be one without a window. `least` keeps whatever `win` it holds, but the
    // hand-written map has no such key, and the two encodings are compared at the end.
    const EwRidgeState full = KindSample<EwRidge>::restorable()[ridge::kGood].saved();
    // Only the seven required keys: none, an empty readiness, false.
    EwRidgeState least = full;
    least.beta.reset();
    least.slow.reset();
    least.ready = {};
    least.keep_factor = false;
    std::vector<std::uint8_t> bytes = codec::to_msgpack(least);
    // Drop `beta`, `slow`, `ready` and `keep_factor` from the map: write the
    // seven required ones by hand around the encoded parts.
    std::vector<std::uint8_t> seven = hx("87 'cfg'");
    // Each part is encoded on its own and joined on. This works because a MessagePack map is just
    // its header followed by keys and values, with no total length to correct.
    const auto append = [&](const auto& v) {
        const auto b = codec::to_msgpack(v);
        seven.insert(seven.end(), b.begin(), b.end());
    };
    append(full.cfg);
    // The count in the header, 87, was fixed before any key was added, so exactly seven key and
    // value pairs must follow, `cfg` included.
    const auto key = [&](const char* k) {
        const auto b = hx(std::string("'") + k + "'");
        seven.insert(seven.end(), b.begin(), b.end());
    };
    key("acc");
    append(full.acc);
    key("wsig");
    append(full.wsig);
    key("sig2");
    append(full.sig2);
    key("clock_since_solve");
    append(full.clock_since_solve);
    key("rows_since_solve");
    append(full.rows_since_solve);
    key("solve_failures");
    append(full.solve_failures);
    const EwRidgeState read = codec::from_msgpack<EwRidgeState>(seven);
    EXPECT_FALSE(read.beta || read.slow || read.win || read.keep_factor);
    EXPECT_TRUE(read.ready.edf.empty() && read.ready.systems.empty());
    // The defaults for absent keys must equal the values cleared by hand in `least`: written
    // again, the seven-key record gives the same bytes as the full frame.
    EXPECT_EQ(codec::to_msgpack(read), bytes);
    EXPECT_EQ(read_failure<EwRidgeState>(hx("80")), "missing field `cfg`");
    // Five elements are too few, but the first one is decoded before the length matters, so the
    // nil in place of `cfg` is what gets reported.
    EXPECT_EQ(read_failure<EwRidgeState>(hx("95 c0 c0 c0 c0 c0")),
              "invalid type: unit value, expected struct EwRidgeCfg");
    EXPECT_EQ(read_failure<EwRidgeCfg>(hx("80")), "missing field `n_features`");
    // The same absence reads differently by layout: an empty map names the first required field,
    // an empty list gives the length reached.
    EXPECT_EQ(read_failure<EwRidgeCfg>(hx("90")), "invalid length 0, expected struct EwRidgeCfg with 18 elements");
}

TEST(SavedRecords, CovarianceRecordFrame) {
    const EwCovModel plain(cov::base_cfg(2));
    const std::string bytes = msgpack_hex(plain.saved());
    // The head runs through all 9 configuration entries (89) up to the nested `cov`, whose 8b is
    // the 11-key frame of the accumulator with nothing pending.
    const std::string head = hex(hx("86 'cfg' 89 'n_features' 02 'decay' 81 'Halflife' cb 401c000000000000 "
                                     "'stats' 93 'mean' 'std' 'corr' 'min_periods' cb 4000000000000000 "
                                     "'precision_prior' c0 'mahal_quantiles' 90 'pca' 00 'pca_every' 01 'lags' 90 'cov' 8b"));
    EXPECT_EQ(bytes.substr(0, head.size()), head);
    EXPECT_NE(bytes.find(hex(hx("'mahal_q' 90 'pca' c0 'since_pca' 00 'lag' c0"))), std::string::npos);
    EXPECT_EQ(bytes.find(hex(hx("'win'"))), std::string::npos);
    EwCovCfg windowed = cov::base_cfg(2);
    windowed.window = 4.0;
    // Both maps grow by one, from 86 to 87 and from 89 to 8a. The window's cadence is not set and
    // adds no entry.
    EXPECT_EQ(msgpack_hex(EwCovModel(windowed).saved()).substr(0, hex(hx("87 'cfg' 8a")).size()),
              hex(hx("87 'cfg' 8a")));
    // A configuration read from a map of its four required keys: an absent
    // pca_every is 0, not the 1 a new configuration holds.
    const EwCovCfg least = codec::from_msgpack<EwCovCfg>(
        hx("84 'n_features' 02 'decay' 81 'Lam' cb 3fe0000000000000 'stats' 91 'lag_corr' 'min_periods' 02"));
    EXPECT_EQ(least.pca_every, 0u);
    // The statistics are saved by name, so `lag_corr` has to map to `LagCorr` whatever the order
    // of the enumeration.
    EXPECT_EQ(least.stats, std::vector<EwCovStat>{EwCovStat::LagCorr});
    EXPECT_EQ(std::get<Lam>(least.decay.alternatives()).value, 0.5);
    EXPECT_EQ(read_failure<EwCovCfg>(hx("83 'n_features' 02 'decay' 81 'Lam' 01 'min_periods' 02")),
              "missing field `stats`");
}

// The round trips run under separate test names, so a failure already tells which kind's record is
// at fault; only the three online learners share one.
TEST(SavedRecords, RidgeSamplesRoundTrip) { expect_round_trips<EwRidge>(); }
TEST(SavedRecords, CovarianceSamplesRoundTrip) { expect_round_trips<EwCovModel>(); }
TEST(SavedRecords, ChangePointSamplesRoundTrip) { expect_round_trips<Bocpd>(); }
TEST(SavedRecords, HiddenMarkovSamplesRoundTrip) { expect_round_trips<Hmm>(); }
TEST(SavedRecords, KalmanSamplesRoundTrip) { expect_round_trips<Kalman>(); }
TEST(SavedRecords, HoltSamplesRoundTrip) { expect_round_trips<Holt>(); }
TEST(SavedRecords, SequentialTestSamplesRoundTrip) { expect_round_trips<SeqTest>(); }
TEST(SavedRecords, KMeansSamplesRoundTrip) { expect_round_trips<KMeans>(); }
TEST(SavedRecords, MicroSamplesRoundTrip) { expect_round_trips<Micro>(); }
TEST(SavedRecords, OnlineLearnerSamplesRoundTrip) {
    expect_round_trips<Sgd>();
    expect_round_trips<Pa>();
    expect_round_trips<Ftrl>();
}
TEST(SavedRecords, MarginalSamplesRoundTrip) { expect_round_trips<Marginal>(); }

}  // namespace
}  // namespace tamsel::testing
