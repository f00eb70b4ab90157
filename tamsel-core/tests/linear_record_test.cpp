// The saved records of the lasso, rls, robust and ew_class models through the
// generic codec: literal bytes of each record's frame (keys in order, fields
// left out and written as nil, the loss and covariance words), the reading
// rules of each record in its map, array and bin forms with their exact
// messages, and every sample model written and read back in both encodings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/codec/codec.hpp"
#include "core/ewclass.hpp"
#include "core/lasso.hpp"
#include "core/rls.hpp"
#include "core/robust.hpp"
#include "ewclass_sample.hpp"
#include "lasso_sample.hpp"
#include "record_test_support.hpp"
#include "rls_sample.hpp"
#include "robust_sample.hpp"

namespace tamsel::testing {
namespace {

// The bytes of a record's fields from `from` on, given as a key then its
// encoded value, so a test can drop or reorder keys.
std::vector<std::uint8_t> map_of(std::size_t n, const std::vector<std::vector<std::uint8_t>>& parts) {
    // 0x80 to 0x8f is the one-byte msgpack map header, so n may be 15 at most; 16 would give 0x90,
    // which starts an array. The header claims n entries whatever parts holds, so callers pass
    // parts.size(), with one key and its value in each part.
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(0x80 + n)};
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Joins a key, written by hand as a msgpack string, to a value written by the codec itself, giving
// one part for map_of.
template <class T>
std::vector<std::uint8_t> entry(const char* key, const T& value) {
    std::vector<std::uint8_t> out = hx(std::string("'") + key + "'");
    const auto v = codec::to_msgpack(value);
    out.insert(out.end(), v.begin(), v.end());
    return out;
}

// Writes a one-byte array header and the first n parts, so one table of fields in declared order
// can serve for every shorter array too. As with map_of the header has room for 15 at most; longer
// arrays need their header patched by hand.
std::vector<std::uint8_t> array_of(std::size_t n, const std::vector<std::vector<std::uint8_t>>& parts) {
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(0x90 + n)};
    for (std::size_t i = 0; i < n && i < parts.size(); ++i) out.insert(out.end(), parts[i].begin(), parts[i].end());
    return out;
}

template <class T>
std::vector<std::uint8_t> bytes_of(const T& v) {
    return codec::to_msgpack(v);
}

// substr stops at the end of s, so a string shorter than head compares unequal instead of
// throwing.
bool starts_with(const std::string& s, const std::string& head) { return s.substr(0, head.size()) == head; }

// ---- rls ----

TEST(LinearRecords, RlsFrame) {
    // The decay is left at its default, which the frame below shows to be an infinite half-life.
    // With one feature, no intercept and a ridge of 4, r comes out as exactly 2.0, the square root
    // of the ridge, so its bytes can be written out literally.
    RlsCfg cfg;
    cfg.n_features = 1;
    cfg.n_targets = 1;
    cfg.ridge = 4;
    cfg.min_periods = 10;
    const Rls m(cfg);
    // 86 and 87 open maps of six and seven keys. An unset coef_prior is still written, as nil
    // (c0), so the configuration has seven keys with or without a prior. Counts take the shortest
    // integer form, while floats take the full nine bytes starting with cb, even for whole numbers
    // such as 10.
    EXPECT_EQ(msgpack_hex(m.saved()),
              hex(hx("86 'cfg' 87 'n_features' 01 'n_targets' 01 'add_intercept' c2 'decay' 81 'Halflife' cb 7ff0000000000000 "
                     "'ridge' cb 4010000000000000 'coef_prior' c0 'min_periods' cb 4024000000000000 "
                     "'r' 91 cb 4000000000000000 'u' 91 91" + std::string(kZero) + " 'beta' 91 91" + kZero +
                     " 'w_sum'" + kZero + " 'seen' c2")));
    // JSON has no number for infinity, so the half-life becomes the text "inf". Whole floats keep
    // their ".0", which tells them apart from the integer counts.
    EXPECT_EQ(codec::to_json(m.saved()),
              R"({"cfg":{"n_features":1,"n_targets":1,"add_intercept":false,"decay":{"Halflife":"inf"},"ridge":4.0,)"
              R"("coef_prior":null,"min_periods":10.0},"r":[2.0],"u":[[0.0]],"beta":[[0.0]],"w_sum":0.0,"seen":false})");
}

TEST(LinearRecords, RlsReading) {
    const RlsState full = KindSample<Rls>::restorable()[rls::kPrior].saved();
    // Builds a keyed configuration with the prior missing or given as raw bytes. The prior goes
    // after min_periods, not in its declared place, so these reads also depend on keys being
    // accepted in any order.
    const auto cfg = [&](bool with_prior, const std::vector<std::uint8_t>& prior) {
        std::vector<std::vector<std::uint8_t>> parts = {
            entry("n_features", full.cfg->n_features), entry("n_targets", full.cfg->n_targets),
            entry("add_intercept", full.cfg->add_intercept), entry("decay", full.cfg->decay),
            entry("ridge", full.cfg->ridge), entry("min_periods", full.cfg->min_periods)};
        if (with_prior) {
            auto p = hx("'coef_prior'");
            p.insert(p.end(), prior.begin(), prior.end());
            parts.push_back(p);
        }
        return map_of(parts.size(), parts);
    };
    // coef_prior absent or nil is none; an empty list is an empty list.
    EXPECT_FALSE(codec::from_msgpack<RlsCfg>(cfg(false, {})).coef_prior.has_value());
    EXPECT_FALSE(codec::from_msgpack<RlsCfg>(cfg(true, hx("c0"))).coef_prior.has_value());
    // 90 is an array of no elements. It must give an optional that holds an empty list, not an
    // empty optional, or a saved empty prior would turn into no prior when read back.
    const auto empty = codec::from_msgpack<RlsCfg>(cfg(true, hx("90"))).coef_prior;
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    // The nil counts as a first sighting of the key, so the second one is a duplicate. The error
    // comes up while the entries are being read, before the check that would report the required
    // fields this map lacks.
    EXPECT_EQ(read_failure<RlsCfg>(hx("82 'coef_prior' c0 'coef_prior' 90")), "duplicate field `coef_prior`");
    // ridge, coef_prior and min_periods are all absent. The message names ridge, the first
    // required one in declared order; a missing coef_prior alone would be no error.
    EXPECT_EQ(read_failure<RlsCfg>(hx("84 'n_features' 01 'n_targets' 01 'add_intercept' c2 'decay' 81 'Lam' 01")),
              "missing field `ridge`");
    // The positional form needs all seven, the prior included.
    const std::vector<std::vector<std::uint8_t>> fields = {bytes_of(full.cfg->n_features), bytes_of(full.cfg->n_targets),
                                                           bytes_of(full.cfg->add_intercept), bytes_of(full.cfg->decay),
                                                           bytes_of(full.cfg->ridge), hx("c0"), bytes_of(full.cfg->min_periods)};
    // Position 5 holds the prior, here nil. An array has no keys to show a gap, so the nil has to
    // be there to keep min_periods in position 6; the five-element array stops before the prior
    // and the six-element one just after it.
    EXPECT_FALSE(codec::from_msgpack<RlsCfg>(array_of(7, fields)).coef_prior.has_value());
    EXPECT_EQ(read_failure<RlsCfg>(array_of(5, fields)), "invalid length 5, expected struct RlsCfg with 7 elements");
    EXPECT_EQ(read_failure<RlsCfg>(array_of(6, fields)), "invalid length 6, expected struct RlsCfg with 7 elements");
    // The counts are sizes; the ridge takes no float words; the decay does.
    EXPECT_EQ(read_failure<RlsCfg>(hx("81 'n_features' ff")), "invalid value: integer `-1`, expected usize");
    // a3 696e66 is the three-letter string "inf". A plain float field refuses it in msgpack, while
    // the half-life inside a decay accepts it as infinity.
    EXPECT_EQ(read_failure<RlsCfg>(hx("81 'ridge' a3 696e66")), "wrong msgpack marker FixStr(3)");
    EXPECT_EQ(std::get<Halflife>(codec::from_msgpack<Decay>(hx("81 'Halflife' a3 696e66")).alternatives()).value, kInf);
    // c4 03 opens a bin of three bytes, and a record reads these as a sequence of small integers.
    // Bytes 1 and 2 fill the two counts, then 3 reaches add_intercept, which takes no integer.
    EXPECT_EQ(read_failure<RlsCfg>(hx("c4 03 01 02 03")), "invalid type: integer `3`, expected a boolean");
    // The state: every field required, six of them.
    EXPECT_EQ(read_failure<RlsState>(hx("80")), "missing field `cfg`");
    // w_sum is the last value given, so seen is missing. It has no default, even though it is the
    // last field.
    EXPECT_EQ(read_failure<RlsState>(array_of(5, {bytes_of(full.cfg), bytes_of(full.r), bytes_of(full.u),
                                                  bytes_of(full.beta), bytes_of(full.w_sum)})),
              "invalid length 5, expected struct Rls with 6 elements");
    EXPECT_EQ(read_failure<RlsState>(hx("c0")), "invalid type: unit value, expected struct Rls");
}

// ---- lasso ----

TEST(LinearRecords, LassoFrame) {
    const Lasso fresh(lasso::base_cfg());
    // The frame has two ways to show an unset optional: select_halflife and beta are written as
    // nil, while window, window_every and win are left out. That is why the counts here are 9 and
    // 13, not 10 and 15.
    const std::string bytes = msgpack_hex(fresh.saved());
    const std::string head = hex(hx(
        "89 'cfg' 8d 'n_features' 03 'n_targets' 02 'add_intercept' c3 'decay' 81 'Halflife' cb 7ff0000000000000 "
        "'lasso_path' 93 cb 3fe0000000000000 cb 3fb999999999999a cb 0000000000000000 'l1_ratio' cb 3ff0000000000000 "
        "'select_halflife' c0 'min_periods' cb 4010000000000000 'solve_every' cb 0000000000000000 "
        "'max_rows_between_solves' ce ffffffff 'max_cd_iters' 64 'cd_tol' cb 3ddb7cdfd9d7bdbb 'target_gaps' 'own_rows' "
        "'acc' 84"));
    EXPECT_TRUE(starts_with(bytes, head)) << bytes;
    // The sizes follow the configuration: sel_err has two targets of three path entries, and
    // sel_idx starts at 2 for both targets, the last position of a three-entry path. Ending on
    // solve_failures also proves that no win key follows.
    const std::string tail = hex(hx("'beta' c0 'sel_err' 92 93" + repeat(kZero, 3) + " 93" + repeat(kZero, 3) +
                                    " 'sel_w' 92" + repeat(kZero, 2) + " 'sel_idx' 92 02 02 'clock_since_solve'" +
                                    kZero + " 'rows_since_solve' 00 'solve_failures' 00"));
    EXPECT_EQ(bytes.substr(bytes.size() - tail.size()), tail);
    // A window and its cadence: 15 configuration entries, `win` last.
    LassoCfg windowed = lasso::base_cfg();
    // A window alone adds one entry to the configuration (8d to 8e) and the win key to the state
    // (89 to 8a). The cadence set further down brings the configuration to 8f, the largest
    // one-byte map header; a sixteenth entry would need the longer header form.
    windowed.window = 4.0;
    const std::string w = msgpack_hex(Lasso(windowed).saved());
    EXPECT_TRUE(starts_with(w, hex(hx("8a 'cfg' 8e")))) << w;
    EXPECT_NE(w.find(hex(hx("'target_gaps' 'own_rows' 'window' cb 4010000000000000 'acc'"))), std::string::npos);
    EXPECT_NE(w.find(hex(hx("'solve_failures' 00 'win' 82 'clock' cb 0000000000000000 'snaps' 84"))), std::string::npos);
    windowed.window_every = 3;
    EXPECT_TRUE(starts_with(msgpack_hex(Lasso(windowed).saved()), hex(hx("8a 'cfg' 8f"))));
    // JSON: the decay's infinity as text, the optional half-life as null.
    const std::string json = codec::to_json(fresh.saved());
    EXPECT_NE(json.find(R"("decay":{"Halflife":"inf"},"lasso_path":[0.5,0.1,0.0],"l1_ratio":1.0,"select_halflife":null)"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find(R"("beta":null,"sel_err":[[0.0,0.0,0.0],[0.0,0.0,0.0]],"sel_w":[0.0,0.0],"sel_idx":[2,2])"),
              std::string::npos);
    // A solved model writes three levels of coefficient lists.
    const Lasso solved = KindSample<Lasso>::restorable()[lasso::kGood];
    // The nested headers 92 93 94 fit two targets, three path entries and four coefficients, which
    // is three features plus an intercept.
    EXPECT_NE(msgpack_hex(solved.saved()).find(hex(hx("'beta' 92 93 94"))), std::string::npos);
}

TEST(LinearRecords, LassoReading) {
    // The windowed sample is used because win has to hold a value: it is dereferenced below to get
    // the bytes of the tenth field.
    const LassoState full = KindSample<Lasso>::restorable()[lasso::kWindowed].saved();
    const std::vector<std::vector<std::uint8_t>> fields = {
        bytes_of(full.cfg),          bytes_of(full.acc),           bytes_of(full.beta),
        bytes_of(full.sel_err),      bytes_of(full.sel_w),         bytes_of(full.sel_idx),
        bytes_of(full.clock_since_solve), bytes_of(full.rows_since_solve), bytes_of(full.solve_failures),
        bytes_of(*full.win),
    };
    // Must stay in the same order as fields, since keyed uses one index for both. That order is
    // also the record's declared order, on which the positional and integer-key cases below
    // depend.
    const char* names[] = {"cfg", "acc", "beta", "sel_err", "sel_w", "sel_idx", "clock_since_solve",
                           "rows_since_solve", "solve_failures", "win"};
    // Builds a map from the chosen field indexes in the order given, so a call can leave out keys
    // or shuffle them. The header count follows the list.
    const auto keyed = [&](std::vector<std::size_t> which) {
        std::vector<std::vector<std::uint8_t>> parts;
        for (auto i : which) {
            auto p = hx(std::string("'") + names[i] + "'");
            p.insert(p.end(), fields[i].begin(), fields[i].end());
            parts.push_back(p);
        }
        return map_of(parts.size(), parts);
    };
    // The eight required keys alone: no coefficients, no window.
    const LassoState least = codec::from_msgpack<LassoState>(keyed({0, 1, 3, 4, 5, 6, 7, 8}));
    // Indexes 2 and 9, beta and win, were left out of the map; both must come back unset and not
    // raise a missing field.
    EXPECT_FALSE(least.beta || least.win);
    EXPECT_EQ(least.sel_idx, full.sel_idx);
    // The keys go in back to front, yet writing the result must give the same bytes as the
    // original. This shows that reading ignores key order while writing has a fixed one, and it
    // compares every written field at once.
    EXPECT_EQ(codec::to_msgpack(codec::from_msgpack<LassoState>(keyed({9, 8, 7, 6, 5, 4, 3, 2, 1, 0}))),
              codec::to_msgpack(full));
    EXPECT_EQ(read_failure<LassoState>(hx("80")), "missing field `cfg`");
    // Indexes 2, 4, 7 and 9 are left out. Of these, beta and win are optional, so sel_w at 4 is
    // reported ahead of rows_since_solve at 7.
    EXPECT_EQ(read_failure<LassoState>(keyed({0, 1, 3, 5, 6, 8})), "missing field `sel_w`");
    EXPECT_EQ(read_failure<LassoState>(hx("82 'beta' c0 'beta' 90")), "duplicate field `beta`");
    // A key may also be the field's position as an integer. 09 is win, so the two keys name the
    // same field and the second is a duplicate.
    EXPECT_EQ(read_failure<LassoState>(hx("82 09 c0 'win' c0")), "duplicate field `win`");
    // Positions 0 to 8 are required; the window may be left off.
    EXPECT_FALSE(codec::from_msgpack<LassoState>(array_of(9, fields)).win.has_value());
    EXPECT_TRUE(codec::from_msgpack<LassoState>(array_of(10, fields)).win.has_value());
    // Nine elements would be enough, but the message gives the full field count of ten.
    EXPECT_EQ(read_failure<LassoState>(array_of(8, fields)), "invalid length 8, expected struct Lasso with 10 elements");
    EXPECT_EQ(read_failure<LassoState>(hx("90")), "invalid length 0, expected struct Lasso with 10 elements");
    // The header is raised from ten to eleven elements and a nil is added to match. The record
    // reads its ten fields without trouble, and the element left over is then refused with the
    // array reader's own wording, not the record's.
    auto eleven = array_of(10, fields);
    eleven[0] = 0x9b;
    eleven.push_back(0xc0);
    EXPECT_EQ(read_failure<LassoState>(eleven), "array had incorrect length, expected 10");
    // An empty bin is a sequence of no elements, so it fails just as the empty array above does.
    EXPECT_EQ(read_failure<LassoState>(hx("c4 00")), "invalid length 0, expected struct Lasso with 10 elements");
    EXPECT_EQ(read_failure<LassoState>(hx("c4 01 07")), "invalid type: integer `7`, expected struct LassoCfg");
    // cf starts an unsigned 64-bit integer, here 4294967296, one more than a u32 can hold. The
    // range is checked as the value is read, so this error comes before any report of missing
    // fields.
    EXPECT_EQ(read_failure<LassoState>(hx("81 'rows_since_solve' cf 0000000100000000")),
              "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(read_failure<LassoState>(hx("81 'solve_failures' ff")), "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(read_failure<LassoState>(hx("81 'clock_since_solve' a3 696e66")), "wrong msgpack marker FixStr(3)");
    EXPECT_EQ(codec::from_msgpack<LassoState>(keyed({0, 1, 3, 4, 5, 6, 7, 8})).clock_since_solve, full.clock_since_solve);
}

TEST(LinearRecords, LassoConfigurationReading) {
    const LassoCfg c = lasso::base_cfg();
    // All fifteen positions in declared order. The last three hold values that differ from an
    // unset field, so a test can tell a value that was read from a default. Position 6,
    // select_halflife, is nil.
    const std::vector<std::vector<std::uint8_t>> fields = {
        bytes_of(c.n_features), bytes_of(c.n_targets), bytes_of(c.add_intercept), bytes_of(c.decay),
        bytes_of(c.lasso_path), bytes_of(c.l1_ratio),  hx("c0"),                   bytes_of(c.min_periods),
        bytes_of(c.solve_every), bytes_of(c.max_rows_between_solves), bytes_of(c.max_cd_iters), bytes_of(c.cd_tol),
        hx("'pairwise'"),       hx("cb 4008000000000000"), hx("05"),
    };
    // Twelve elements end with cd_tol. The three positions after it may be missing, and
    // target_gaps then falls back to OwnRows.
    const LassoCfg twelve = codec::from_msgpack<LassoCfg>(array_of(12, fields));
    EXPECT_EQ(twelve.target_gaps, TargetGaps::OwnRows);
    EXPECT_FALSE(twelve.window || twelve.window_every || twelve.select_halflife);
    const LassoCfg all = codec::from_msgpack<LassoCfg>(array_of(15, fields));
    EXPECT_EQ(all.target_gaps, TargetGaps::Pairwise);
    EXPECT_EQ(all.window, 3.0);
    EXPECT_EQ(all.window_every, 5u);
    // Each length stops just before a position that must be present: 11 before cd_tol, 6 before
    // select_halflife and 7 before min_periods. select_halflife may be nil, but in an array its
    // place cannot be dropped.
    EXPECT_EQ(read_failure<LassoCfg>(array_of(11, fields)), "invalid length 11, expected struct LassoCfg with 15 elements");
    EXPECT_EQ(read_failure<LassoCfg>(array_of(6, fields)), "invalid length 6, expected struct LassoCfg with 15 elements");
    EXPECT_EQ(read_failure<LassoCfg>(array_of(7, fields)), "invalid length 7, expected struct LassoCfg with 15 elements");
    auto sixteen = array_of(15, fields);
    // Sixteen elements do not fit the one-byte header, so it is replaced by dc and a two-byte
    // big-endian length, 00 10. The nil pushed last is the extra element.
    sixteen[0] = 0xdc;
    sixteen.insert(sixteen.begin() + 1, {0x00, 0x10});
    sixteen.push_back(0xc0);
    EXPECT_EQ(read_failure<LassoCfg>(sixteen), "array had incorrect length, expected 15");
    EXPECT_EQ(read_failure<LassoCfg>(hx("c4 02 03 01")), "invalid length 2, expected struct LassoCfg with 15 elements");
    // Bytes 3 and 1 fill the counts; the 0 is then refused for add_intercept, not read as false.
    // The two-byte bin above ends before that field, so it fails on length instead.
    EXPECT_EQ(read_failure<LassoCfg>(hx("c4 03 03 01 00")), "invalid type: integer `0`, expected a boolean");
    EXPECT_EQ(read_failure<LassoCfg>(hx("80")), "missing field `n_features`");
    EXPECT_EQ(read_failure<LassoCfg>(hx("81 'max_cd_iters' cf 0000000100000000")),
              "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(read_failure<LassoCfg>(hx("81 'target_gaps' 'both'")), "unknown variant `both`, expected `own_rows` or `pairwise`");
    EXPECT_EQ(read_failure<LassoCfg>(hx("81 'cd_tol' a3 696e66")), "wrong msgpack marker FixStr(3)");
    // As with coef_prior, a nil value still marks the key as seen.
    EXPECT_EQ(read_failure<LassoCfg>(hx("82 'window' c0 'window' cb 4008000000000000")), "duplicate field `window`");
}

TEST(LinearRecords, LassoSnapshotReading) {
    const Lasso m = KindSample<Lasso>::restorable()[lasso::kWindowed];
    // s refers into m's ring, so m has to stay alive while s is used, and the sample must hold at
    // least one snapshot for back() to be valid.
    const LassoMoments& s = m.win->snaps.ring.back().second;
    const std::vector<std::vector<std::uint8_t>> fields = {bytes_of(s.acc), bytes_of(s.sel_w), bytes_of(s.sel_err)};
    EXPECT_EQ(codec::to_msgpack(codec::from_msgpack<LassoMoments>(array_of(3, fields))), codec::to_msgpack(s));
    EXPECT_EQ(read_failure<LassoMoments>(array_of(2, fields)), "invalid length 2, expected struct LassoMoments with 3 elements");
    EXPECT_EQ(read_failure<LassoMoments>(map_of(1, {entry("acc", s.acc)})), "missing field `sel_w`");
    EXPECT_EQ(read_failure<LassoMoments>(hx("c4 00")), "invalid length 0, expected struct LassoMoments with 3 elements");
    EXPECT_EQ(read_failure<LassoMoments>(hx("c4 01 05")), "invalid type: integer `5`, expected struct AccSnap");
    using Ring = decltype(m.win->snaps.ring);
    EXPECT_EQ(read_failure<Ring>(hx("80")), "invalid type: map, expected a sequence");
    // The inner array has three elements where a pair needs two, but its second one, nil, is read
    // as the moments record first, so that error wins over the length.
    EXPECT_EQ(read_failure<Ring>(hx("91 93 01 c0 c0")), "invalid type: unit value, expected struct LassoMoments");
    EXPECT_EQ(read_failure<Ring>(hx("91 91 05")), "invalid length 1, expected a tuple of size 2");
    // A bin of no bytes reads as an empty ring, while an empty map is refused above.
    EXPECT_TRUE(codec::from_msgpack<Ring>(hx("c4 00")).empty());
    // A time written as an integer reads as a float.
    std::vector<std::uint8_t> pair = hx("91 92 05");
    const auto rec = codec::to_msgpack(s);
    pair.insert(pair.end(), rec.begin(), rec.end());
    EXPECT_EQ(codec::from_msgpack<Ring>(pair).front().first, 5.0);
}

// ---- robust ----

TEST(LinearRecords, RobustFrameAndLoss) {
    const Robust huber(robust::base_cfg());
    const std::string bytes = msgpack_hex(huber.saved());
    // The loss is a map of one entry from its name to its parameters, so the reader learns from
    // the key which loss follows. 'cov' 92 8b opens two records of eleven keys, matching the two
    // targets; their contents are not spelled out here.
    EXPECT_TRUE(starts_with(bytes, hex(hx("8e 'cfg' 8b 'n_features' 03 'n_targets' 02 'add_intercept' c3 "
                                          "'decay' 81 'Halflife' cb 403e000000000000 "
                                          "'loss' 81 'huber' 81 'delta' cb 3ff8000000000000 'ridge' cb 3eb0c6f7a0b5ed8d "
                                          "'standardize' c2 'min_periods' cb 4010000000000000 'solve_every'" +
                                          std::string(kZero) + " 'max_rows_between_solves' ce ffffffff "
                                          "'quantile_eps' cb 3f50624dd2f1a9fc 'cov' 92 8b"))))
        << bytes;
    EXPECT_NE(bytes.find(hex(hx("'w_raw'" + std::string(kZero) + " 'beta' c0 'clock_since_solve'" + kZero +
                                " 'rows_since_solve' 00 'solve_failures' 00 'ybar_lo' 92" + repeat(kZero, 2)))),
              std::string::npos);
    const Robust quantile(robust::quantile_cfg(0.25));
    // 3fd0000000000000 is 0.25. The search runs on to the ridge key to show that tau is the loss's
    // last parameter.
    EXPECT_NE(msgpack_hex(quantile.saved()).find(hex(hx("'loss' 81 'quantile' 81 'tau' cb 3fd0000000000000 'ridge'"))),
              std::string::npos);
    EXPECT_NE(codec::to_json(quantile.saved()).find(R"("loss":{"quantile":{"tau":0.25}},"ridge")"), std::string::npos);
    EXPECT_NE(codec::to_json(huber.saved()).find(R"("loss":{"huber":{"delta":1.5}})"), std::string::npos);
    // The loss in its other accepted forms.
    const auto tau = [](const char* h) { return std::get<QuantileLoss>(codec::from_msgpack<RobustLoss>(hx(h)).value).tau; };
    // The parameters may come as a one-element array in place of a map, here holding 0.5.
    EXPECT_EQ(tau("81 'quantile' 91 cb 3fe0000000000000"), 0.5);
    // The loss may be named by index, 0 for huber and 1 for quantile, and an integer is accepted
    // where tau is a float.
    EXPECT_EQ(tau("81 01 81 'tau' 01"), 1.0);
    // As a bin, the first byte is tau, so 3 gives 3.0, and the 09 after it is ignored. The array
    // form is stricter: its extra element is refused below.
    EXPECT_EQ(tau("81 'quantile' c4 02 03 09"), 3.0);
    // Key 00 is the position of delta within the loss, in the same way as integer keys work in the
    // records.
    EXPECT_EQ(std::get<HuberLoss>(codec::from_msgpack<RobustLoss>(hx("81 'huber' 81 00 cb 4004000000000000")).value).delta, 2.5);
    EXPECT_EQ(read_failure<RobustLoss>(hx("81 'quantile' 90")),
              "invalid length 0, expected struct variant RobustLoss::Quantile with 1 element");
    EXPECT_EQ(read_failure<RobustLoss>(hx("81 'quantile' 92 01 02")), "array had incorrect length, expected 1");
    EXPECT_EQ(read_failure<RobustLoss>(hx("81 'quantile' 80")), "missing field `tau`");
    // delta is no field of the quantile loss, so it is skipped with its value and the failure is
    // the missing tau. The integer key 01 in the huber case below is skipped likewise, since delta
    // is at 0.
    EXPECT_EQ(read_failure<RobustLoss>(hx("81 'quantile' 81 'delta' 01")), "missing field `tau`");
    EXPECT_EQ(read_failure<RobustLoss>(hx("81 'huber' 81 01 01")), "missing field `delta`");
    EXPECT_EQ(read_failure<RobustLoss>(hx("81 'quantile' 82 'tau' 01 'tau' 02")), "duplicate field `tau`");
    // Variant names are matched with their case, so a capital letter is enough to make one
    // unknown.
    EXPECT_EQ(read_failure<RobustLoss>(hx("81 'Huber' 81 'delta' 01")), "unknown variant `Huber`, expected `huber` or `quantile`");
    EXPECT_EQ(read_failure<RobustLoss>(hx("81 'huber' 81 'delta' a3 696e66")), "wrong msgpack marker FixStr(3)");
    EXPECT_EQ(read_failure<RobustLoss>(hx("81 02 81 'tau' 01")), "invalid value: integer `2`, expected variant index 0 <= i < 2");
    // A loss must be a map of exactly one entry. The 2 in this message is the count found in the
    // header, not the count that would be accepted.
    EXPECT_EQ(read_failure<RobustLoss>(hx("82 'huber' 80 'quantile' 80")), "array had incorrect length, expected 2");
}

TEST(LinearRecords, RobustReading) {
    const RobustState full = KindSample<Robust>::restorable()[robust::kQuantile].saved();
    const std::vector<std::vector<std::uint8_t>> fields = {
        bytes_of(full.cfg),  bytes_of(full.cov),  bytes_of(full.wj),    bytes_of(full.wobs), bytes_of(full.cross),
        bytes_of(full.ybar), bytes_of(full.sig2), bytes_of(full.wsig),  bytes_of(full.w_raw), bytes_of(full.beta),
        bytes_of(full.clock_since_solve), bytes_of(full.rows_since_solve), bytes_of(full.solve_failures),
        bytes_of(full.ybar_lo),
    };
    // The fourteenth field, ybar_lo, may be left off and then reads as an empty list; the other
    // fields are unaffected.
    const auto thirteen = codec::from_msgpack<RobustState>(array_of(13, fields));
    EXPECT_TRUE(thirteen.ybar_lo.empty());
    EXPECT_EQ(thirteen.beta, full.beta);
    EXPECT_EQ(codec::to_msgpack(codec::from_msgpack<RobustState>(array_of(14, fields))), codec::to_msgpack(full));
    // Twelve elements stop before solve_failures, and nine stop before beta, which may be nil but
    // must keep its place.
    EXPECT_EQ(read_failure<RobustState>(array_of(12, fields)), "invalid length 12, expected struct Robust with 14 elements");
    EXPECT_EQ(read_failure<RobustState>(array_of(9, fields)), "invalid length 9, expected struct Robust with 14 elements");
    auto fifteen = array_of(14, fields);
    fifteen[0] = 0x9f;
    fifteen.push_back(0xc0);
    EXPECT_EQ(read_failure<RobustState>(fifteen), "array had incorrect length, expected 14");
    EXPECT_EQ(read_failure<RobustState>(hx("80")), "missing field `cfg`");
    EXPECT_EQ(read_failure<RobustState>(hx("c4 01 05")), "invalid type: integer `5`, expected struct RobustCfg");
    // An absent ybar_lo becomes an empty list, but nil is not a list, so it is refused. This
    // differs from beta, where nil means unset.
    EXPECT_EQ(read_failure<RobustState>(hx("81 'ybar_lo' c0")), "invalid type: unit value, expected a sequence");
    EXPECT_EQ(read_failure<RobustState>(hx("81 'w_raw' a3 696e66")), "wrong msgpack marker FixStr(3)");
    // Key 0d is 13, the position of ybar_lo, and its empty list is accepted, so the failure left
    // to report is the missing cfg. In the next case 09 is the position of beta, which makes it a
    // duplicate.
    EXPECT_EQ(read_failure<RobustState>(hx("82 'beta' c0 0d 90")), "missing field `cfg`");
    EXPECT_EQ(read_failure<RobustState>(hx("82 'beta' c0 09 c0")), "duplicate field `beta`");
    // The configuration has no defaults.
    EXPECT_EQ(read_failure<RobustCfg>(array_of(10, {bytes_of(full.cfg->n_features), bytes_of(full.cfg->n_targets),
                                                    bytes_of(full.cfg->add_intercept), bytes_of(full.cfg->decay),
                                                    bytes_of(full.cfg->loss), bytes_of(full.cfg->ridge),
                                                    bytes_of(full.cfg->standardize), bytes_of(full.cfg->min_periods),
                                                    bytes_of(full.cfg->solve_every),
                                                    bytes_of(full.cfg->max_rows_between_solves)})),
              "invalid length 10, expected struct RobustCfg with 11 elements");
    EXPECT_EQ(read_failure<RobustCfg>(hx("c4 03 01 01 05")), "invalid type: integer `5`, expected a boolean");
}

// ---- ew_class ----

TEST(LinearRecords, ClassFrame) {
    const EwClass fresh(ewclass::base_cfg());
    const std::string bytes = msgpack_hex(fresh.saved());
    // No window is set, so the state has four keys and the configuration six. 'classes' 93 8b
    // opens three records, one for each class, of eleven keys.
    EXPECT_TRUE(starts_with(bytes, hex(hx("84 'cfg' 86 'n_features' 02 'n_classes' 03 'decay' 81 'Halflife' cb 4039000000000000 "
                                          "'min_periods' cb 4008000000000000 'covariance' 'full' "
                                          "'precision_prior' cb 3fa999999999999a 'classes' 93 8b"))))
        << bytes;
    // Both sides are hex text, so the length is that of the expected tail in characters. Ending
    // here shows that win is left out, not written as nil.
    EXPECT_EQ(bytes.substr(bytes.size() - hex(hx("'n_eff' cb 0000000000000000 'solve_failures' 00")).size()),
              hex(hx("'n_eff' cb 0000000000000000 'solve_failures' 00")));
    EwClassCfg windowed = ewclass::base_cfg();
    windowed.covariance = Covariance::Diagonal;
    windowed.window = 8.0;
    windowed.window_every = 2;
    const std::string w = msgpack_hex(EwClass(windowed).saved());
    // The window and its cadence raise the configuration from 86 to 88, and win raises the state
    // from 84 to 85.
    EXPECT_TRUE(starts_with(w, hex(hx("85 'cfg' 88")))) << w;
    EXPECT_NE(w.find(hex(hx("'covariance' 'diagonal' 'precision_prior' cb 3fa999999999999a 'window' cb 4020000000000000 "
                            "'window_every' 02 'classes'"))),
              std::string::npos);
    // A snapshot: the weight, then one Moments record per class.
    const EwClass trained = KindSample<EwClass>::restorable()[ewclass::kWindowed];
    const ClassMoments& snap = trained.win->snaps.ring.back().second;
    EXPECT_TRUE(starts_with(msgpack_hex(snap), hex(hx("82 'n_eff' cb")))) << msgpack_hex(snap);
    // A class in a snapshot is a record of five keys starting with w, much shorter than the
    // eleven-key record of a class in the live state.
    EXPECT_NE(msgpack_hex(snap).find(hex(hx("'classes' 93 85 'w'"))), std::string::npos);
    EXPECT_NE(codec::to_json(fresh.saved()).find(R"("covariance":"full","precision_prior":0.05},"classes":[{)"),
              std::string::npos);
}

TEST(LinearRecords, ClassReading) {
    const EwClassState full = KindSample<EwClass>::restorable()[ewclass::kWindowed].saved();
    const std::vector<std::vector<std::uint8_t>> fields = {bytes_of(full.cfg), bytes_of(full.classes),
                                                           bytes_of(full.n_eff), bytes_of(full.solve_failures),
                                                           bytes_of(*full.win)};
    // Without its fifth element the state reads as one with no window, although the configuration
    // inside it still has one set; reading does not compare the two.
    EXPECT_FALSE(codec::from_msgpack<EwClassState>(array_of(4, fields)).win.has_value());
    EXPECT_EQ(codec::to_msgpack(codec::from_msgpack<EwClassState>(array_of(5, fields))), codec::to_msgpack(full));
    // The message counts six fields, yet the five elements above are enough to bring back the
    // whole windowed state and four are enough to read one.
    EXPECT_EQ(read_failure<EwClassState>(array_of(3, fields)), "invalid length 3, expected struct EwClass with 6 elements");
    EXPECT_EQ(read_failure<EwClassState>(map_of(2, {entry("cfg", full.cfg), entry("solve_failures", full.solve_failures)})),
              "missing field `classes`");
    EXPECT_EQ(read_failure<EwClassState>(hx("c4 01 05")), "invalid type: integer `5`, expected struct EwClassCfg");
    // The configuration: the prior is a required number; the window and its
    // cadence may be left off the end; the covariance by name or index.
    const EwClassCfg& c = *full.cfg;
    // The covariance is given as 02, its index in the order full, shared, diagonal.
    const std::vector<std::vector<std::uint8_t>> cfg = {bytes_of(c.n_features), bytes_of(c.n_classes), bytes_of(c.decay),
                                                        bytes_of(c.min_periods), hx("02"), bytes_of(c.precision_prior)};
    const EwClassCfg six = codec::from_msgpack<EwClassCfg>(array_of(6, cfg));
    EXPECT_EQ(six.covariance, Covariance::Diagonal);
    EXPECT_FALSE(six.window || six.window_every);
    EXPECT_EQ(read_failure<EwClassCfg>(array_of(5, cfg)), "invalid length 5, expected struct EwClassCfg with 8 elements");
    // precision_prior has no unset form, so nil is refused just as leaving out the key is below.
    EXPECT_EQ(read_failure<EwClassCfg>(hx("81 'precision_prior' c0")), "invalid type: unit value, expected f64");
    EXPECT_EQ(read_failure<EwClassCfg>(hx("81 'covariance' 'Full'")),
              "unknown variant `Full`, expected one of `full`, `shared`, `diagonal`");
    EXPECT_EQ(read_failure<EwClassCfg>(hx("85 'n_features' 02 'n_classes' 03 'decay' 81 'Lam' 01 'min_periods' 01 'covariance' 'full'")),
              "missing field `precision_prior`");
    // The snapshot record.
    EXPECT_EQ(codec::from_msgpack<ClassMoments>(hx("82 'classes' 90 'n_eff' 04")).n_eff, 4.0);
    // In an array the weight comes first, then the classes. The integer 4 reads as 4.0, and an
    // empty class list is accepted, since the record alone does not know how many classes the
    // model has.
    EXPECT_EQ(codec::from_msgpack<ClassMoments>(hx("92 04 90")).n_eff, 4.0);
    EXPECT_EQ(read_failure<ClassMoments>(hx("91 04")), "invalid length 1, expected struct ClassMoments with 2 elements");
    EXPECT_EQ(read_failure<ClassMoments>(hx("80")), "missing field `n_eff`");
    // The bin's first byte gives n_eff as 4, and its second, 5, stands where the class list should
    // be. A bin can therefore never carry a whole snapshot.
    EXPECT_EQ(read_failure<ClassMoments>(hx("c4 02 04 05")), "invalid type: integer `5`, expected a sequence");
    EXPECT_EQ(read_failure<ClassMoments>(hx("c4 01 04")), "invalid length 1, expected struct ClassMoments with 2 elements");
    // Infinity is accepted as float bytes, unlike the string "inf" in plain float fields, and an
    // empty bin serves as the empty class list.
    EXPECT_EQ(codec::from_msgpack<ClassMoments>(hx("82 'n_eff' cb 7ff0000000000000 'classes' c4 00")).n_eff, kInf);
    // Here the bin is the class list itself, so its byte 7 stands for one whole Moments record and
    // is refused.
    EXPECT_EQ(read_failure<ClassMoments>(hx("82 'n_eff' 01 'classes' c4 01 07")), "invalid type: integer `7`, expected struct Moments");
}

// Each model type has its own call here, so a new saved model is not covered until a line is added
// for it.
TEST(LinearRecords, SamplesRoundTrip) {
    expect_round_trips<Rls>();
    expect_round_trips<Lasso>();
    expect_round_trips<Robust>();
    expect_round_trips<EwClass>();
}

}  // namespace
}  // namespace tamsel::testing
