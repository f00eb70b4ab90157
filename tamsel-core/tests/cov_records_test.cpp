// The saved records of the deco, rcov and corrchange models and their
// sub-records through the generic codec: literal bytes of each record's
// frame, the reading rules particular to each (optional fields, positional
// lengths, bins, keys by position, refused values), and what the JSON form
// cannot carry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "codec_fixture.hpp"
#include "core/codec/codec.hpp"
#include "core/corrchange.hpp"
#include "core/deco.hpp"
#include "core/ewdiag.hpp"
#include "core/rcov.hpp"
#include "corrchange_sample.hpp"
#include "deco_sample.hpp"
#include "model_test_support.hpp"
#include "rcov_sample.hpp"
#include "record_test_support.hpp"

namespace tamsel::testing {
namespace {

// The float 64 marker cb and the bits of a quiet NaN. The leading space lets it be appended
// directly to other hex text.
constexpr const char* kQuietNaN = " cb 7ff8000000000000";

// The bytes of v, to splice into a hand-written record.
template <class T>
std::string bytes_of(const T& v) {
    // Fields taken from a valid saved state are spliced in this way, so each test writes by hand
    // only the part it is about.
    return msgpack_hex(v);
}

// The scaler's record before any row, with m, c and m_lo all zeros. The digit k is pasted into the
// markers (" 9" and k make an array of k entries), so it works only for k up to 9.
std::string fresh_diag(int k) {
    const std::string zeros = " 9" + std::to_string(k) + repeat(kZero, k);
    return "85 'k' 0" + std::to_string(k) + " 'w_sum'" + kZero + " 'm'" + zeros + " 'c'" + zeros + " 'm_lo'" + zeros;
}

TEST(CovRecords, DecoFrame) {
    DecoCfg cfg;
    cfg.n_features = 2;
    const Deco fresh(cfg);
    // In this notation a quoted word stands for a msgpack string with its marker, and hex pairs
    // for raw bytes. The leading 87 is a map of seven entries. The configuration's 'blocks' is
    // empty, while the state's own 'blocks' holds the one block made from it, all columns
    // together: [[0, 1]].
    EXPECT_EQ(msgpack_hex(fresh.saved()),
              hex(hx("87 'cfg' 87 'n_features' 02 'decay' 81 'Lam'" + std::string(kOne) +
                     " 'dynamics' 'ew' 'alpha' c0 'beta' c0 'blocks' 90 'min_periods' cb 4008000000000000 'diag' " +
                     fresh_diag(2) + " 'blocks' 91 92 00 01 'rho' 91" + kQuietNaN + " 'rho_bar' 91" + kQuietNaN +
                     " 'rho_w'" + kZero + " 'rho_bar_lo' 91" + kZero)));
    // The JSON form: a NaN is null, the decay's number a tagged float.
    const std::string json = codec::to_json(fresh.saved());
    // rfind() from position 0 returning 0 means that the text starts with this prefix.
    EXPECT_EQ(json.rfind(R"({"cfg":{"n_features":2,"decay":{"Lam":1.0},"dynamics":"ew","alpha":null,"beta":null,"blocks":[],)"
              R"("min_periods":3.0},)", 0),
              0u);
    // The quiet NaNs of rho and rho_bar come out as null here, whereas the binary form keeps their
    // bits.
    EXPECT_NE(json.find(R"("blocks":[[0,1]],"rho":[null],"rho_bar":[null],"rho_w":0.0,"rho_bar_lo":[0.0]})"),
              std::string::npos)
        << json;
    // ... which the JSON reading refuses: the export cannot hold the state.
    EXPECT_NE(json_failure<DecoState>(json), "no failure");
    // Linear with its weights and named blocks.
    DecoCfg linear = deco::base_cfg();
    linear.dynamics = DecoDynamics::Linear;
    linear.alpha = 0.5;
    linear.beta = 0.25;
    // Compares just the start of the record, up to and including the blocks; min_periods behind
    // them is cut off by the substr(). The halflife 4028000000000000 is 12.0, and the weights are
    // 0.5 and 0.25.
    EXPECT_EQ(msgpack_hex(linear).substr(0, hex(hx("87 'n_features' 04 'decay' 81 'Halflife' cb 4028000000000000 "
                                                   "'dynamics' 'linear' 'alpha' cb 3fe0000000000000 'beta' cb "
                                                   "3fd0000000000000 'blocks' 92 92 00 01 92 02 03"))
                                             .size()),
              hex(hx("87 'n_features' 04 'decay' 81 'Halflife' cb 4028000000000000 'dynamics' 'linear' 'alpha' cb "
                     "3fe0000000000000 'beta' cb 3fd0000000000000 'blocks' 92 92 00 01 92 02 03")));
}

TEST(CovRecords, DecoReading) {
    const DecoState full = KindSample<Deco>::restorable()[deco::kBlocked].saved();
    const std::string cfg = bytes_of(full.cfg), diag = bytes_of(full.diag), blocks = bytes_of(full.blocks),
                      rho = bytes_of(full.rho), bar = bytes_of(full.rho_bar), w = bytes_of(full.rho_w);
    // The first six fields in their order, without the low parts. The same text serves as the body
    // of an array of six (96) and, with 90 90 behind it, of one of eight (98).
    const std::string six = cfg + " " + diag + " " + blocks + " " + rho + " " + bar + " " + w;
    // The low parts are optional: absent from a map or past the end of an array.
    const DecoState from_map = codec::from_msgpack<DecoState>(hx("86 'cfg' " + cfg + " 'diag' " + diag + " 'blocks' " +
                                                                 blocks + " 'rho' " + rho + " 'rho_bar' " + bar +
                                                                 " 'rho_w' " + w));
    EXPECT_TRUE(from_map.rho_bar_lo.empty());
    EXPECT_EQ(from_map.rho, full.rho);
    EXPECT_TRUE(codec::from_msgpack<DecoState>(hx("96 " + six)).rho_bar_lo.empty());
    // The sixth field, rho_w, is required, so five elements are too few although six are enough.
    EXPECT_EQ(read_failure<DecoState>(hx("95 " + cfg + " " + diag + " " + blocks + " " + rho + " " + bar)),
              "invalid length 5, expected struct Deco with 7 elements");
    // The first extra 90 is read as the seventh field, an empty list of low parts; the second has
    // no field left to go to.
    EXPECT_EQ(read_failure<DecoState>(hx("98 " + six + " 90 90")), "array had incorrect length, expected 7");
    EXPECT_EQ(read_failure<DecoState>(hx("80")), "missing field `cfg`");
    // Fields are looked for in their declared order, so diag is named first although rho and
    // others are missing too.
    EXPECT_EQ(read_failure<DecoState>(hx("82 'cfg' " + cfg + " 'blocks' " + blocks)), "missing field `diag`");
    // c4 opens a bin, whose second byte is its length. A bin is read as a sequence of its bytes,
    // so an empty one is a record of length 0, and a single 07 is an integer where the
    // configuration should start.
    EXPECT_EQ(read_failure<DecoState>(hx("c4 00")), "invalid length 0, expected struct Deco with 7 elements");
    EXPECT_EQ(read_failure<DecoState>(hx("c4 01 07")), "invalid type: integer `7`, expected struct DecoCfg");
    EXPECT_EQ(read_failure<DecoState>(hx("c0")), "invalid type: unit value, expected struct Deco");
    // The header promises seven entries but the refusal comes at the second value, so the missing
    // rest is never reached.
    EXPECT_EQ(read_failure<DecoState>(hx("87 'cfg' " + cfg + " 'diag' c0")),
              "invalid type: unit value, expected struct EwDiagWire");
    // Positions as keys; an unknown key skipped with its value.
    const DecoState by_position = codec::from_msgpack<DecoState>(
        hx("87 00 " + cfg + " 01 " + diag + " 02 " + blocks + " 03 " + rho + " 04 " + bar + " 05 " + w +
           " 'extra' 81 'x' 91 01"));
    // Compared through their bytes, which covers each field at once. Both lack the low parts, so
    // both write them as an empty list.
    EXPECT_EQ(codec::to_msgpack(by_position), codec::to_msgpack(from_map));
}

TEST(CovRecords, DecoConfigurationReading) {
    // Four entries, so one more field in front makes a map of five (85). Leaving out alpha and
    // beta is allowed, and the integer 0a has to read as the float 10.0.
    const std::string rest = " 'decay' 81 'Lam' cb 3fefae147ae147ae 'dynamics' 'ew' 'blocks' 91 92 00 01 'min_periods' 0a";
    const DecoCfg c = codec::from_msgpack<DecoCfg>(hx("85 'n_features' 02" + rest));
    EXPECT_EQ(c.n_features, 2u);
    EXPECT_EQ(std::get<Lam>(c.decay.alternatives()).value, 0.99);
    EXPECT_FALSE(c.alpha || c.beta);
    EXPECT_EQ(c.min_periods, 10.0);
    EXPECT_EQ(c.blocks, (DecoBlocks{{0, 1}}));
    // The first alpha is nil, which still counts as given; a field is a duplicate by its key and
    // not by its value.
    EXPECT_EQ(read_failure<DecoCfg>(hx("87 'n_features' 02 'alpha' c0 'alpha' cb 3fb999999999999a" + rest)),
              "duplicate field `alpha`");
    // blocks is missing as well, but dynamics comes before it in the record and is the one named.
    EXPECT_EQ(read_failure<DecoCfg>(hx("83 'n_features' 02 'decay' 81 'Lam' 01 'min_periods' 0a")),
              "missing field `dynamics`");
    // The byte ff is the small negative integer -1 in msgpack, not 255.
    EXPECT_EQ(read_failure<DecoCfg>(hx("85 'n_features' ff" + rest)), "invalid value: integer `-1`, expected usize");
    EXPECT_EQ(read_failure<DecoCfg>(hx("85 'n_features' 02 'decay' 81 'Lam' 01 'dynamics' 'EW' 'blocks' 90 "
                                       "'min_periods' 00")),
              "unknown variant `EW`, expected `ew` or `linear`");
    // An integer may name a variant by its position. There are two variants, so 2 is the first
    // position out of range.
    EXPECT_EQ(read_failure<DecoCfg>(hx("85 'n_features' 02 'decay' 81 'Lam' 01 'dynamics' 02 'blocks' 90 "
                                       "'min_periods' 00")),
              "invalid value: integer `2`, expected variant index 0 <= i < 2");
    EXPECT_EQ(read_failure<DecoCfg>(hx("85 'n_features' 02 'decay' 81 'Lam' 01 'dynamics' 'ew' 'blocks' 90 "
                                       "'min_periods' c0")),
              "invalid type: unit value, expected f64");
    // The linear variant by its one-key map; a block as a bin of positions.
    const DecoCfg bin = codec::from_msgpack<DecoCfg>(
        hx("97 03 81 'Lam' 01 81 'linear' c0 cb 3fb999999999999a c0 91 c4 03 02 00 01 00"));
    // The array form has seven elements: three columns, the decay, the variant as the map
    // {'linear': nil}, alpha as nil or a number, and so on down to min_periods.
    EXPECT_EQ(bin.dynamics, DecoDynamics::Linear);
    // The three bytes of the bin are column numbers, kept in the order written and not sorted.
    EXPECT_EQ(bin.blocks, (DecoBlocks{{2, 0, 1}}));
    EXPECT_EQ(bin.alpha, std::optional<double>(0.1));
    EXPECT_FALSE(bin.beta.has_value());
    EXPECT_EQ(read_failure<DecoCfg>(hx("96 03 81 'Lam' 01 'ew' c0 c0 90")),
              "invalid length 6, expected struct DecoCfg with 7 elements");
    // The one byte reads as n_features and then the sequence ends, hence length 1.
    EXPECT_EQ(read_failure<DecoCfg>(hx("c4 01 02")), "invalid length 1, expected struct DecoCfg with 7 elements");
    // A bin for the whole list: empty reads as none; else its first byte
    // is no block.
    EXPECT_TRUE(codec::from_msgpack<DecoCfg>(hx("97 03 81 'Lam' 01 'ew' c0 c0 c4 00 00")).blocks.empty());
    // The bin counts as the list of blocks and its byte 05 as the first block, which must itself
    // be a sequence.
    EXPECT_EQ(read_failure<DecoCfg>(hx("97 03 81 'Lam' 01 'ew' c0 c0 c4 01 05 00")),
              "invalid type: integer `5`, expected a sequence");
}

TEST(CovRecords, RcovFrame) {
    const Rcov fresh(rcov_sample::base_cfg());
    const std::string bytes = msgpack_hex(fresh.saved());
    const std::string head = hex(hx(
        "8e 'cfg' 8c 'n_features' 03 'kind' 'kernel' 'kernel' 'parzen' 'bandwidth' c0 'jitter' 02 'theta'" +
        std::string(kOne) +
        " 'psd' c3 'block_rows' 28 'max_bandwidth' c0 'preavg_rows' c0 'noise_stride' 02 'iv_stride' 05 'n' 00 "
        "'w_sum'" +
        kZero + " 'raw' 99" + repeat(kZero, 9) + " 'head' 90 'tail' 90 'fin' 90 'gamma' dc 0132"));
    // Only the head is written out byte by byte, up to the marker dc 0132, an array of 0x0132 =
    // 306 entries. The zeros of that array are not compared here.
    EXPECT_EQ(bytes.substr(0, head.size()), head);  // (33 + 1) × 9 = 306 lag sums
    // The fields from emitted to the stride of the sparse record, searched for as one run of
    // bytes. This holds their order as well as their values.
    const std::string end = hex(hx("'emitted' 00 'pre_ring' 90 'pre_sum' 99" + repeat(kZero, 9) +
                                   " 'pre_count' 00 'dense' 87 'stride' 02 'k' 03 'partial' 96" + repeat(kZero, 6) +
                                   " 'rv' 96" + repeat(kZero, 6) + " 'rq' 96" + repeat(kZero, 6) +
                                   " 'counts' 92 00 00 't' 00 'sparse' 87 'stride' 05"));
    EXPECT_NE(bytes.find(end), std::string::npos);
    // Rings are written front first.
    Rcov m = KindSample<Rcov>::restorable()[rcov_sample::kKernel];
    const auto back = codec::from_msgpack<RcovState>(codec::to_msgpack(m.saved()));
    // Checked with ASSERT because the next lines take front() and back(), which need elements to
    // be there.
    ASSERT_EQ(back.fin.size(), m.fin.size());
    EXPECT_EQ(back.fin.front(), m.fin.front());
    EXPECT_EQ(back.tail.back(), m.tail.back());
    RcovCfg plain = rcov_sample::base_cfg();
    plain.kind = RcovKind::Preavg;
    plain.preavg_rows = 3;
    // An emptied optional must still be written, as nil: its key stays, and the map keeps its
    // twelve entries (8c).
    plain.block_rows.reset();
    plain.psd = false;
    EXPECT_EQ(msgpack_hex(plain).substr(0, hex(hx("8c 'n_features' 03 'kind' 'preavg'")).size()),
              hex(hx("8c 'n_features' 03 'kind' 'preavg'")));
    EXPECT_NE(msgpack_hex(plain).find(hex(hx("'psd' c2 'block_rows' c0 'max_bandwidth' c0 'preavg_rows' 03"))),
              std::string::npos);
}

TEST(CovRecords, RcovReading) {
    const RcovState full = KindSample<Rcov>::restorable()[rcov_sample::kKernel].saved();
    // Must list the fields in the order in which each_field() visits them, since names[i] is
    // paired with parts[i]. The size check below catches a field added to the record but not here.
    const char* names[] = {"cfg", "n", "w_sum", "raw", "head", "tail", "fin", "gamma", "emitted",
                           "pre_ring", "pre_sum", "pre_count", "dense", "sparse"};
    std::vector<std::string> parts;
    codec::detail::each_field(full, [&](std::size_t, std::string_view, const auto& f, const auto&...) {
        parts.push_back(bytes_of(f));
    });
    ASSERT_EQ(parts.size(), 14u);
    // Builds a map from the fields that keep() admits, keyed by name or by position. Count and
    // positions stay below 16, so the header is the single byte 0x80 + n and each position key is
    // its own byte.
    const auto map_of = [&](auto keep, bool by_position) {
        std::string body;
        int n = 0;
        for (std::size_t i = 0; i < 14; ++i) {
            if (!keep(i)) continue;
            ++n;
            body += by_position ? " " + hex({static_cast<std::uint8_t>(i)}) + " " : std::string(" '") + names[i] + "' ";
            body += parts[i];
        }
        return hx(hex({static_cast<std::uint8_t>(0x80 + n)}) + body);
    };
    const auto all = [](std::size_t) { return true; };
    const auto bytes = codec::to_msgpack(full);
    // Reading by position and writing again gives the normal form with named keys, byte for byte
    // that of the state itself.
    EXPECT_EQ(codec::to_msgpack(codec::from_msgpack<RcovState>(map_of(all, true))), bytes);
    EXPECT_EQ(read_failure<RcovState>(map_of([](std::size_t i) { return i != 13; }, false)), "missing field `sparse`");
    // Fields 1 and 12 are both left out and the earlier one is named.
    EXPECT_EQ(read_failure<RcovState>(map_of([](std::size_t i) { return i != 1 && i != 12; }, false)),
              "missing field `n`");
    std::string array13 = "9d";
    for (std::size_t i = 0; i < 13; ++i) array13 += " " + parts[i];
    EXPECT_EQ(read_failure<RcovState>(hx(array13)), "invalid length 13, expected struct Rcov with 14 elements");
    // substr(3) drops the header "9d " so that the same thirteen fields can go behind 9f, an array
    // of fifteen with one element too many.
    EXPECT_EQ(read_failure<RcovState>(hx("9f " + array13.substr(3) + " " + parts[13] + " 00")),
              "array had incorrect length, expected 14");
    EXPECT_EQ(read_failure<RcovState>(hx("c4 00")), "invalid length 0, expected struct Rcov with 14 elements");
    EXPECT_EQ(read_failure<RcovState>(hx("c4 01 07")), "invalid type: integer `7`, expected struct RcovCfg");
    // The kernel is an enum of one name, saved by it: any other word is
    // refused as the other enums' are.
    EXPECT_EQ(read_failure<RcovCfg>(hx("81 'kernel' 'bartlett'")), "unknown variant `bartlett`, expected `parzen`");
    EXPECT_EQ(read_failure<RcovCfg>(hx("81 'kernel' 'Parzen'")), "unknown variant `Parzen`, expected `parzen`");
    EXPECT_EQ(read_failure<RcovCfg>(hx("81 'kernel' 01")),
              "invalid value: integer `1`, expected variant index 0 <= i < 1");
    // The second key is enough for the refusal; its nil value plays no part.
    EXPECT_EQ(read_failure<RcovState>(hx("82 'cfg' " + parts[0] + " 'cfg' c0")), "duplicate field `cfg`");
    // Nil for a record that is always present is refused.
    std::vector<std::uint8_t> nil_dense = map_of([](std::size_t i) { return i != 12; }, false);
    // The map was built with thirteen entries. The count in its first byte is raised to fourteen
    // to cover the pair appended below, as otherwise the added bytes would lie outside the map.
    nil_dense[0] = 0x8e;
    const auto tail = hx("'dense' c0");
    nil_dense.insert(nil_dense.end(), tail.begin(), tail.end());
    EXPECT_EQ(read_failure<RcovState>(nil_dense), "invalid type: unit value, expected struct StridedRv");
    // Key 14 and an unknown name are skipped with their values.
    std::vector<std::uint8_t> extra = codec::to_msgpack(full);
    // Two more entries make sixteen, one past what a one-byte map header can hold. The header 8e
    // becomes de with the two-byte count 0010, and the fourteen original entries follow unchanged.
    extra[0] = 0xde;
    extra.insert(extra.begin() + 1, {0x00, 0x10});
    const auto more = hx("0e 81 'a' 91 02 'other' 92 c0 c0");
    extra.insert(extra.end(), more.begin(), more.end());
    EXPECT_EQ(codec::to_msgpack(codec::from_msgpack<RcovState>(extra)), bytes);
    // JSON: a count written as 3.0 is refused; a float written as 3 is 3.0.
    std::string json = codec::to_json(full);
    // The closing comma is part of the searched text, so the whole number is replaced and not just
    // its first digits.
    const std::string n_at = "\"n\":" + std::to_string(full.n) + ",";
    ASSERT_NE(json.find(n_at), std::string::npos);
    std::string as_float = json;
    as_float.replace(as_float.find(n_at), n_at.size(), "\"n\":3.0,");
    EXPECT_NE(json_failure<RcovState>(as_float), "no failure");
    std::string w_int = json;
    const std::string w_at = "\"w_sum\":" + codec::to_json(full.w_sum);
    ASSERT_NE(w_int.find(w_at), std::string::npos) << json.substr(0, 400);
    w_int.replace(w_int.find(w_at), w_at.size(), "\"w_sum\":3");
    // Integers are accepted where a float is stored, in JSON as in the binary form, but not the
    // other way round for counts.
    EXPECT_EQ(codec::from_json<RcovState>(w_int).w_sum, 3.0);
}

TEST(CovRecords, RealisedVarianceRecordsReading) {
    EXPECT_EQ(read_failure<StridedRv>(hx("80")), "missing field `stride`");
    // Six elements lack the last field and eight have one too many: unlike the deco record, this
    // one has no optional end.
    EXPECT_EQ(read_failure<StridedRv>(hx("96 01 01 90 90 90 90")),
              "invalid length 6, expected struct StridedRv with 7 elements");
    EXPECT_EQ(read_failure<StridedRv>(hx("98 01 01 90 90 90 90 00 00")), "array had incorrect length, expected 7");
    // Bins as lists of their bytes; a signed marker holding a count.
    const StridedRv s = codec::from_msgpack<StridedRv>(hx("97 d0 02 01 c4 02 01 02 90 90 c4 02 03 04 00"));
    // d0 is the marker of a signed 8-bit integer. The value behind it is 2, so an unsigned field
    // accepts it; what counts is the value, not the marker.
    EXPECT_EQ(s.stride, 2u);
    EXPECT_EQ(s.partial, (std::vector<double>{1, 2}));
    EXPECT_EQ(s.counts, (std::vector<std::uint64_t>{3, 4}));
    // A nil inside a list of floats is refused, not read as NaN.
    EXPECT_EQ(read_failure<StridedRv>(hx("97 01 01 91 c0 90 90 90 00")), "invalid type: unit value, expected f64");
    EXPECT_EQ(read_failure<RcovCfg>(hx("c4 00")), "invalid length 0, expected struct RcovCfg with 12 elements");
    EXPECT_EQ(read_failure<RcovCfg>(hx("c0")), "invalid type: unit value, expected struct RcovCfg");
    // Six entries, the required fields other than n_features and kind. With both in front the map
    // has eight (88), and without kind seven (87).
    const std::string rest =
        " 'kernel' 'parzen' 'jitter' 02 'theta' 01 'psd' c3 'noise_stride' 01 'iv_stride' 14";
    const RcovCfg c = codec::from_msgpack<RcovCfg>(hx("88 'n_features' 02 'kind' 'plain'" + rest));
    EXPECT_EQ(c.kind, RcovKind::Plain);
    // The four optional settings may be left out altogether; each then reads as none.
    EXPECT_FALSE(c.bandwidth || c.block_rows || c.max_bandwidth || c.preavg_rows);
    EXPECT_EQ(c.theta, 1.0);
    EXPECT_EQ(read_failure<RcovCfg>(hx("88 'n_features' 02 'kind' 'Plain'" + rest)),
              "unknown variant `Plain`, expected one of `plain`, `kernel`, `preavg`");
    EXPECT_EQ(read_failure<RcovCfg>(hx("87 'n_features' 02" + rest)), "missing field `kind`");
}

TEST(CovRecords, CorrChangeFrame) {
    CorrChange m(corr_sample::window_cfg());
    // 2^40 does not fit 32 bits, so the generator's value is written with the 64-bit marker cf and
    // the frame shows all eight of its bytes.
    m.rng.value = std::uint64_t{1} << 40;
    const std::string cfg =
        "8f 'n_features' 03 'kind' 'window' 'span_rows' 06 'alpha' cb 3fa999999999999a 'alpha_adjust' 'bonferroni' "
        "'bandwidth' c0 'scalar' c2 'decay' 81 'Lam'" +
        std::string(kOne) +
        " 'crit' c0 'n_perm' 14 'permute_every' 04 'perm_block' 02 'norm' 'l1' 'seed' 11 'reset' c2";
    // A fresh model has an empty ring, and since_flag and perm_crit are written as nil and not
    // left out.
    EXPECT_EQ(msgpack_hex(m.saved()),
              hex(hx("88 'cfg' " + cfg + " 'ring' 90 'diag' " + fresh_diag(3) + " 'n_eff'" + kZero +
                     " 'since_flag' c0 'perm_crit' c0 'since_perm' 00 'rng' cf 0000010000000000")));
    m.cfg.edit().norm = ChangeNorm::LInf;
    // The largest 64-bit value is not exactly representable as a double, so it comes back from
    // JSON unchanged only if integers are never passed through a float.
    m.rng.value = ~std::uint64_t{0};
    m.since_flag = 3;
    m.perm_crit = 0.5;
    EXPECT_NE(msgpack_hex(m.saved()).find(hex(hx("'norm' 'l_inf'"))), std::string::npos);
    const std::string json = codec::to_json(m.saved());
    EXPECT_NE(json.find(R"("since_flag":3,"perm_crit":0.5,"since_perm":0,"rng":18446744073709551615})"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find(R"("norm":"l_inf")"), std::string::npos);
    EXPECT_EQ(codec::from_json<CorrChangeState>(json).rng.value, ~std::uint64_t{0});
}

TEST(CovRecords, CorrChangeReading) {
    const CorrChangeState full = KindSample<CorrChange>::restorable()[corr_sample::kWindow].saved();
    const std::string cfg = bytes_of(full.cfg), ring = bytes_of(full.ring), diag = bytes_of(full.diag),
                      n_eff = bytes_of(full.n_eff);
    // The six fields that must be there, with 02 and 05 as values of since_perm and rng that are
    // easy to recognise afterwards.
    const std::string required =
        " 'cfg' " + cfg + " 'ring' " + ring + " 'diag' " + diag + " 'n_eff' " + n_eff + " 'since_perm' 02 'rng' 05";
    // The two optionals absent, or nil, read as none.
    const CorrChangeState least = codec::from_msgpack<CorrChangeState>(hx("86" + required));
    EXPECT_FALSE(least.since_flag || least.perm_crit);
    EXPECT_EQ(least.rng.value, 5u);
    EXPECT_EQ(least.ring, full.ring);
    const CorrChangeState nils =
        codec::from_msgpack<CorrChangeState>(hx("88" + required + " 'since_flag' c0 'perm_crit' c0"));
    // Absent and nil lead to the same state, and both are written back as nil.
    EXPECT_EQ(codec::to_msgpack(nils), codec::to_msgpack(least));
    // In an array the optionals cannot be skipped: they hold places five and six as nil, and the
    // two required fields behind them are missing.
    EXPECT_EQ(read_failure<CorrChangeState>(hx("96 " + cfg + " " + ring + " " + diag + " " + n_eff + " c0 c0")),
              "invalid length 6, expected struct CorrChange with 8 elements");
    EXPECT_EQ(read_failure<CorrChangeState>(hx("82 'cfg' " + cfg + " 'ring' " + ring)), "missing field `diag`");
    EXPECT_EQ(read_failure<CorrChangeState>(hx("80")), "missing field `cfg`");
    EXPECT_EQ(read_failure<CorrChangeState>(hx("c4 00")), "invalid length 0, expected struct CorrChange with 8 elements");
    EXPECT_EQ(read_failure<CorrChangeState>(hx("c4 02 03 01")), "invalid type: integer `3`, expected struct CorrChangeCfg");
    EXPECT_EQ(read_failure<CorrChangeState>(hx("'x'")), "invalid type: string \"x\", expected struct CorrChange");
    // The ff is refused as soon as it is read, since a count cannot be -1; the rest of the map
    // does not matter.
    EXPECT_EQ(read_failure<CorrChangeState>(hx("85 'cfg' " + cfg + " 'ring' " + ring + " 'diag' " + diag +
                                               " 'n_eff' 05 'since_perm' ff 'rng' 05")),
              "invalid value: integer `-1`, expected u64");
    // Here the type itself is wrong, an array where an integer belongs, and the message names the
    // marker 91 as it was read.
    EXPECT_EQ(read_failure<CorrChangeState>(hx("86 'cfg' " + cfg + " 'ring' " + ring + " 'diag' " + diag +
                                               " 'n_eff' 05 'since_perm' 00 'rng' 91 05")),
              "wrong msgpack marker FixArray(1)");
    EXPECT_EQ(codec::from_msgpack<CorrChangeState>(hx("86 'cfg' " + cfg + " 'ring' " + ring + " 'diag' " + diag +
                                                      " 'n_eff' 05 'since_perm' 00 'rng' 00"))
                  .n_eff,
              5.0);
}

TEST(CovRecords, CorrChangeConfigurationReading) {
    const std::string cfg = bytes_of(corr_sample::window_cfg());
    // Without bandwidth and crit: both none.
    const CorrChangeCfg c = codec::from_msgpack<CorrChangeCfg>(hx(
        "8d 'n_features' 03 'kind' 'monitor' 'span_rows' 08 'alpha' cb 3fa999999999999a 'alpha_adjust' 'none' "
        "'scalar' c3 'decay' 81 'Halflife' 05 'n_perm' 00 'permute_every' 00 'perm_block' 00 'norm' 'l_inf' 'seed' "
        "0d 'reset' c2"));
    EXPECT_EQ(c.kind, CorrChangeKind::Monitor);
    EXPECT_EQ(c.norm, ChangeNorm::LInf);
    // Left out of the map, unlike the other thirteen settings, which are all given.
    EXPECT_FALSE(c.bandwidth || c.crit);
    EXPECT_EQ(c.seed, 13u);
    EXPECT_EQ(read_failure<CorrChangeCfg>(hx("82 'n_features' 03 'span_rows' 08")), "missing field `kind`");
    EXPECT_EQ(read_failure<CorrChangeCfg>(hx("82 'seed' 00 'seed' 00")), "duplicate field `seed`");
    // The saved name has an underscore. A near spelling is refused and not matched loosely.
    EXPECT_EQ(read_failure<CorrChangeCfg>(hx("81 'norm' 'linf'")), "unknown variant `linf`, expected `l1` or `l_inf`");
    // The adjustment is an enum saved by its name: a word that names none
    // is refused as the other enums' are, and its index reads too.
    EXPECT_EQ(read_failure<CorrChangeCfg>(hx("81 'alpha_adjust' 'holm'")),
              "unknown variant `holm`, expected `bonferroni` or `none`");
    EXPECT_EQ(read_failure<CorrChangeCfg>(hx("81 'alpha_adjust' 'None'")),
              "unknown variant `None`, expected `bonferroni` or `none`");
    EXPECT_EQ(read_failure<CorrChangeCfg>(hx("81 'alpha_adjust' 02")),
              "invalid value: integer `2`, expected variant index 0 <= i < 2");
    EXPECT_EQ(read_failure<CorrChangeCfg>(hx("81 'alpha_adjust' c0")),
              "invalid type: unit value, expected variant identifier");
    std::vector<std::uint8_t> by_index = hx(cfg);
    const std::vector<std::uint8_t> named = hx("'alpha_adjust' 'bonferroni'");
    // Finds the key together with its value, so the edit below cannot hit another place that
    // contains only one of them.
    const auto at = std::search(by_index.begin(), by_index.end(), named.begin(), named.end());
    ASSERT_NE(at, by_index.end());
    // The key takes 13 bytes, one marker and the 12 letters of alpha_adjust. What follows is the
    // name bonferroni with its marker; it gives way to the single byte 01, the position of none.
    by_index.erase(at + 13, at + named.size());
    by_index.insert(at + 13, 0x01);
    EXPECT_EQ(codec::from_msgpack<CorrChangeCfg>(by_index).alpha_adjust, AlphaAdjust::None);
    EXPECT_EQ(read_failure<CorrChangeCfg>(hx("81 'alpha' a3 'inf'")), "wrong msgpack marker FixStr(3)");
    EXPECT_EQ(read_failure<CorrChangeCfg>(hx("c4 01 03")),
              "invalid length 1, expected struct CorrChangeCfg with 15 elements");
    // Only the start of the message is held. The first byte reads as n_features = 3; the second,
    // 0, stands where kind is expected, and a bin's byte is not taken as a variant's position.
    EXPECT_EQ(read_failure<CorrChangeCfg>(hx("c4 02 03 00")).rfind("invalid type: integer `0`", 0), 0u);
    // Key 13 is seed; key 15 is skipped.
    EXPECT_EQ(read_failure<CorrChangeCfg>(hx("81 0d ff")), "invalid value: integer `-1`, expected u64");
    // The unknown key 15 passes without complaint, and the refusal is about the first field that
    // is truly missing.
    EXPECT_EQ(read_failure<CorrChangeCfg>(hx("81 0f 00")), "missing field `n_features`");
    std::vector<std::uint8_t> by_key = hx(cfg);
    // One entry with the key 0f and, as its value, the map {'x': nil}, so that skipping has to
    // pass over a nested value.
    by_key.insert(by_key.end(), {0x0f, 0x81, 0xa1, 'x', 0xc0});
    by_key[0] = 0x10;  // sixteen entries: map 16
    // The byte 8f was overwritten with 10, and de 00 goes in front of it. Together they are a map
    // header with the count 0x0010 = 16.
    by_key.insert(by_key.begin(), {0xde, 0x00});
    // The skipped entry leaves no trace: writing the configuration again gives the original
    // fifteen entries.
    EXPECT_EQ(codec::to_msgpack(codec::from_msgpack<CorrChangeCfg>(by_key)), hx(cfg));
}

// The two configurations read from the JSON export, with the reader's
// position in each refusal.
TEST(CovRecords, ConfigurationsFromJson) {
    // The common end of the two deco texts that follow, closing brace included, so each of them
    // has to open the object and end in a comma.
    const std::string deco_rest = R"("blocks":[[0,1]],"min_periods":10})";
    const DecoCfg linear = codec::from_json<DecoCfg>(
        R"({"n_features":2,"decay":{"Lam":0.99},"dynamics":{"linear":null},"alpha":1,)" + deco_rest);
    EXPECT_EQ(linear.dynamics, DecoDynamics::Linear);
    EXPECT_EQ(linear.alpha, std::optional<double>(1.0));
    EXPECT_FALSE(linear.beta.has_value());
    // Column 59 is the 1 itself, the last character read. For values and keys the position points
    // at their last character, here and in the refusals below.
    EXPECT_EQ(json_failure<DecoCfg>(R"({"n_features":2,"decay":{"Lam":0.99},"dynamics":{"linear":1},)" + deco_rest),
              "invalid type: integer `1`, expected unit at line 1 column 59");
    EXPECT_EQ(json_failure<DecoCfg>(R"({"n_features":2.0})"),
              "invalid type: floating point `2.0`, expected usize at line 1 column 17");
    EXPECT_EQ(json_failure<DecoCfg>(R"({"min_periods":null})"), "invalid type: null, expected f64 at line 1 column 19");
    // Column 21 is the closing quote of the second key, so the repeat is noticed before its value
    // is read.
    EXPECT_EQ(json_failure<DecoCfg>(R"({"alpha":null,"alpha":0.1})"), "duplicate field `alpha` at line 1 column 21");
    // The length is known to be short only at the closing bracket, which is column 39.
    EXPECT_EQ(json_failure<DecoCfg>(R"([2,{"Lam":0.99},"ew",null,null,[[0,1]]])"),
              "invalid length 6, expected struct DecoCfg with 7 elements at line 1 column 39");
    const CorrChangeCfg window = codec::from_json<CorrChangeCfg>(
        R"({"n_features":3,"kind":{"window":null},"span_rows":8,"alpha":0.05,"alpha_adjust":"none","scalar":false,)"
        R"("decay":{"Lam":"inf"},"n_perm":20,"permute_every":1,"perm_block":1,"norm":"l_inf","seed":1,"reset":false,)"
        R"("extra":[1,{"a":2}]})");
    EXPECT_EQ(window.kind, CorrChangeKind::Window);
    EXPECT_FALSE(window.bandwidth || window.crit);
    // The decay accepts the text "inf" for a number JSON cannot write. A plain float such as crit,
    // below, does not.
    EXPECT_EQ(std::get<Lam>(window.decay.alternatives()).value, kInf);
    EXPECT_EQ(json_failure<CorrChangeCfg>(R"({"kind":"Window"})"),
              "unknown variant `Window`, expected `monitor` or `window` at line 1 column 16");
    // In JSON a variant cannot be given by its position, although the binary form allows it.
    EXPECT_EQ(json_failure<CorrChangeCfg>(R"({"norm":0})"), "expected value at line 1 column 9");
    EXPECT_EQ(json_failure<CorrChangeCfg>(R"({"alpha_adjust":"holm"})"),
              "unknown variant `holm`, expected `bonferroni` or `none` at line 1 column 22");
    EXPECT_EQ(json_failure<RcovCfg>(R"({"kernel":"bartlett"})"),
              "unknown variant `bartlett`, expected `parzen` at line 1 column 20");
    EXPECT_EQ(json_failure<CorrChangeCfg>(R"({"crit":"inf"})"),
              "invalid type: string \"inf\", expected f64 at line 1 column 13");
    EXPECT_EQ(json_failure<CorrChangeCfg>(R"({"seed":-1})"), "invalid value: integer `-1`, expected u64 at line 1 column 10");
    EXPECT_EQ(json_failure<CorrChangeCfg>(R"({"span_rows":8.0})"),
              "invalid type: floating point `8.0`, expected usize at line 1 column 16");
    // A missing field shows only when the object ends, so the column is that of the closing brace.
    EXPECT_EQ(json_failure<CorrChangeCfg>(R"({"n_features":3})"), "missing field `kind` at line 1 column 16");
}

TEST(CovRecords, ScalerRecordReading) {
    // The integers 01 to 04 are read as floats, which keeps the hand-written record short.
    const std::string full = "85 'k' 02 'w_sum' 01 'm' 92 01 02 'c' 92 03 04 'm_lo' 92 00 00";
    const EwDiag d = codec::from_msgpack<EwDiag>(hx(full));
    EXPECT_EQ(d.m, (std::vector<double>{1, 2}));
    // The low parts may be absent here too, and an older or shorter record then reads with none.
    EXPECT_TRUE(codec::from_msgpack<EwDiag>(hx("84 'k' 02 'w_sum' 01 'm' 92 01 02 'c' 92 03 04")).m_lo.empty());
    // This record refuses a key it does not know, by name or by position, where the model records
    // above skip it. Names are case-sensitive, so C is not c.
    EXPECT_EQ(read_failure<EwDiag>(hx("85 'k' 02 'w_sum' 01 'm' 92 01 02 'c' 92 03 04 'C' 90")),
              "unknown field `C`, expected one of `k`, `w_sum`, `m`, `c`, `m_lo`");
    EXPECT_EQ(read_failure<EwDiag>(hx("85 'k' 02 'w_sum' 01 'm' 92 01 02 'c' 92 03 04 05 90")),
              "invalid value: integer `5`, expected field index 0 <= i < 5");
    // The fields are all well formed, but k, the means and the variances must agree in length.
    // This is checked after the whole record has been read.
    EXPECT_EQ(read_failure<EwDiag>(hx("84 'k' 03 'w_sum' 01 'm' 93 01 02 03 'c' 92 03 04")),
              "EwDiag: state has the wrong shape (k = 3, 3 means, 2 variances)");
    // Four elements are enough for an array, as only m_lo at its end is optional; what fails is
    // the shape, with one variance for k = 2.
    EXPECT_EQ(read_failure<EwDiag>(hx("94 02 01 92 01 02 91 03")),
              "EwDiag: state has the wrong shape (k = 2, 2 means, 1 variances)");
    EXPECT_EQ(read_failure<EwDiag>(hx("93 02 01 92 01 02")), "invalid length 3, expected struct EwDiagWire with 5 elements");
}

TEST(CovRecords, RealisedCovarianceRowReading) {
    const RcovRow least = codec::from_msgpack<RcovRow>(hx("83 'n' 05 'kind' 'plain' 'psd_repaired' c2"));
    // Of the nine fields only n, kind and psd_repaired are required.
    EXPECT_FALSE(least.rcov || least.rcorr || least.bandwidth_used || least.omega2 || least.iv_sparse || least.iq);
    EXPECT_EQ(least.n, 5);
    const RcovRow positional = codec::from_msgpack<RcovRow>(hx("99 c0 c0 05 'plain' c0 c0 c0 c0 c2"));
    EXPECT_EQ(codec::to_msgpack(positional), codec::to_msgpack(least));
    EXPECT_EQ(msgpack_hex(least), hex(hx("89 'rcov' c0 'rcorr' c0 'n' 05 'kind' 'plain' 'bandwidth_used' c0 "
                                         "'omega2' c0 'iv_sparse' c0 'iq' c0 'psd_repaired' c2")));
    // The last field, psd_repaired, is required, so an array cannot stop at eight even when the
    // optional places before it are nil.
    EXPECT_EQ(read_failure<RcovRow>(hx("98 c0 c0 05 'plain' c0 c0 c0 c0")),
              "invalid length 8, expected struct RcovRow with 9 elements");
    EXPECT_EQ(read_failure<RcovRow>(hx("80")), "missing field `n`");
    EXPECT_EQ(read_failure<RcovRow>(hx("81 'n' 05")), "missing field `kind`");
    EXPECT_EQ(read_failure<RcovRow>(hx("83 'rcov' c0 'rcov' 90 'n' 01")), "duplicate field `rcov`");
    EXPECT_EQ(read_failure<RcovRow>(hx("c4 00")), "invalid length 0, expected struct RcovRow with 9 elements");
    // The first field is an optional one, so the byte 01 is measured against an option and not
    // against a list.
    EXPECT_EQ(read_failure<RcovRow>(hx("c4 01 01")), "invalid type: integer `1`, expected option");
    // A negative count is written and read as it is.
    const RcovRow negative = codec::from_msgpack<RcovRow>(hx("83 'n' ff 'kind' 'x' 'psd_repaired' c3"));
    // n is a signed count in this record, so ff comes through as -1, where the unsigned counts of
    // the states refuse it.
    EXPECT_EQ(negative.n, -1);
    EXPECT_NE(msgpack_hex(negative).find(hex(hx("'n' ff"))), std::string::npos);
    EXPECT_EQ(codec::to_json(least),
              R"({"rcov":null,"rcorr":null,"n":5,"kind":"plain","bandwidth_used":null,"omega2":null,)"
              R"("iv_sparse":null,"iq":null,"psd_repaired":false})");
}

// Runs the sample states of each model through the codec, which reaches the filled rings, blocks
// and sums that the hand-written frames above leave empty or zero.
TEST(CovRecords, DecoSamplesRoundTrip) { expect_round_trips<Deco>(); }
TEST(CovRecords, RcovSamplesRoundTrip) { expect_round_trips<Rcov>(); }
TEST(CovRecords, CorrChangeSamplesRoundTrip) { expect_round_trips<CorrChange>(); }

}  // namespace
}  // namespace tamsel::testing
