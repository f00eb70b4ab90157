// The clustering models' saved records through the generic codec: literal
// bytes of each record's frame and the reading rules particular to each
// (what may be left out, array lengths, bins, number forms, the tagged far
// cut). The samples' round trips are with the other kinds' in
// model_record_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "codec_fixture.hpp"
#include "core/kmeans.hpp"
#include "core/micro.hpp"
#include "core/codec/codec.hpp"
#include "kmeans_sample.hpp"
#include "micro_sample.hpp"
#include "model_test_support.hpp"
#include "testing/refusal.hpp"

namespace tamsel::testing {
namespace {

using codec_fixture::hex;
using codec_fixture::hx;
using Bytes = std::vector<std::uint8_t>;

// Encodes a value and returns the bytes as hex text. The expected side passes through the same
// `hex`, so spacing in the literals does not matter and a mismatch prints as readable text.
template <class T>
std::string msgpack_hex(const T& v) {
    return hex(codec::to_msgpack(v));
}

// Returns the message of the `Refusal` that decoding throws, or `kNoFailure` when the bytes
// decode. An exception of another type is not caught here and fails the calling test. `T` has to
// be named by the caller, since the arguments do not mention it.
template <class T>
std::string msgpack_failure(const Bytes& bytes) {
    try {
        codec::from_msgpack<T>(bytes);
    } catch (const Refusal& e) {
        return e.message();
    }
    return kNoFailure;
}

// The JSON counterpart of `msgpack_failure`. Its messages can end in the reader's line position,
// so callers pass them through `bare` before comparing.
template <class T>
std::string json_failure(const std::string& text) {
    try {
        codec::from_json<T>(text);
    } catch (const Refusal& e) {
        return e.message();
    }
    return kNoFailure;
}

// A message without the JSON reader's position.
std::string bare(std::string m) {
    // Cuts at the first " at line "; a message without it, `kNoFailure` included, comes back
    // unchanged.
    const auto at = m.find(" at line ");
    return at == std::string::npos ? m : m.substr(0, at);
}

// Text for `hx`: cb is the msgpack marker of a 64-bit float, and the eight bytes after it are the
// value, most significant first.
const char* kOneF = "cb 3ff0000000000000";
const char* kZeroF = "cb 0000000000000000";

TEST(ClusterRecords, SummaryFrameAndReading) {
    const ClusterSummary s{2.0, {0.5, -1.0}, 0.25};
    // 83 opens a map of three entries. The whole number 2.0 still takes the full nine-byte float
    // form and is not shortened to an integer.
    EXPECT_EQ(msgpack_hex(s), hex(hx("83 'n' cb 4000000000000000 'c' 92 cb 3fe0000000000000 cb bff0000000000000 "
                                      "'r2' cb 3fd0000000000000")));
    // A whole float keeps its ".0" in JSON, which the reader does not require: the inputs below
    // give it as 2.
    EXPECT_EQ(codec::to_json(s), R"({"n":2.0,"c":[0.5,-1.0],"r2":0.25})");
    for (const char* text : {R"({"n":2,"c":[0.5,-1],"r2":0.25})", R"([2,[0.5,-1],0.25])",
                             R"({"r2":0.25,"zz":{"n":[1]},"c":[0.5,-1],"n":2})"})
        EXPECT_EQ(codec::from_json<ClusterSummary>(text), s) << text;
    // Positions as keys; a bin as the centre; a 32-bit float and a byte as numbers.
    EXPECT_EQ(codec::from_msgpack<ClusterSummary>(hx("83 00 cb 4000000000000000 01 92 ca 3f000000 ff 02 cb 3fd0000000000000")), s);
    // Each byte of the bin (c4, length 03) becomes one element of the centre, so 01 02 03 reads as
    // 1, 2, 3. The weight is an 8-bit unsigned integer and the spread a one-byte 0.
    EXPECT_EQ(codec::from_msgpack<ClusterSummary>(hx("83 'n' cc 02 'c' c4 03 01 02 03 'r2' 00")).c,
              (std::vector<double>{1, 2, 3}));
    struct Case {
        const char* input;
        const char* message;
    };
    // When several fields are absent, the first in declaration order is named: with `n` alone it
    // is `c`, not `r2`. A position key has to be unsigned: 00 is accepted above, while the signed
    // d0 00 is refused. Too few and too many array elements give different messages. A bin stands
    // in for an array, so c4 01 05 supplies `n` = 5 and then runs out at length 1.
    const Case msgpack[] = {
        {"82 'c' 90 'r2' 00", "missing field `n`"},
        {"81 'n' 01", "missing field `c`"},
        {"82 'n' 01 'c' 90", "missing field `r2`"},
        {"84 'n' 01 'c' 90 'r2' 00 'n' 01", "duplicate field `n`"},
        {"83 d0 00 01 'c' 90 'r2' 00", "invalid type: integer `0`, expected field identifier"},
        {"92 01 90", "invalid length 2, expected struct ClusterSummary with 3 elements"},
        {"94 01 90 00 00", "array had incorrect length, expected 3"},
        {"83 'n' c0 'c' 90 'r2' 00", "invalid type: unit value, expected f64"},
        {"83 'n' a3 69 6e 66 'c' 90 'r2' 00", "wrong msgpack marker FixStr(3)"},
        {"c0", "invalid type: unit value, expected struct ClusterSummary"},
        {"c4 01 05", "invalid length 1, expected struct ClusterSummary with 3 elements"},
    };
    for (const Case& c : msgpack) EXPECT_EQ(msgpack_failure<ClusterSummary>(hx(c.input)), c.message) << c.input;
    // Null and "inf" are refused for these plain floats, inside the centre as well. The last input
    // has two of the three elements, and its length is reported as it is in msgpack.
    const Case json[] = {
        {R"({"n":null,"c":[],"r2":0})", "invalid type: null, expected f64"},
        {R"({"n":"inf","c":[],"r2":0})", "invalid type: string \"inf\", expected f64"},
        {R"({"n":1,"c":[null],"r2":0})", "invalid type: null, expected f64"},
        {R"({"n":1,"c":[],"r2":0,"r2":1})", "duplicate field `r2`"},
        {R"([1,[]])", "invalid length 2, expected struct ClusterSummary with 3 elements"},
    };
    for (const Case& c : json) EXPECT_EQ(bare(json_failure<ClusterSummary>(c.input)), c.message) << c.input;
    // An empty centre reads.
    EXPECT_TRUE(codec::from_json<ClusterSummary>(R"({"n":1,"c":[],"r2":0})").c.empty());
}

TEST(ClusterRecords, FeatureMomentsFrameAndReading) {
    // With one feature, each per-feature list has one entry, while `start` and `start_w` have
    // five.
    const FeatureMoments fresh = FeatureMoments::fresh(1);
    const std::string one = std::string(" 91 ") + kZeroF;
    const std::string five = std::string(" 95 ") + kZeroF + " " + kZeroF + " " + kZeroF + " " + kZeroF + " " + kZeroF;
    // 8b opens a map of eleven fields, all written even when they hold zeros. `n_start` holds
    // integers, so its entry is the single byte 00 and not a nine-byte float.
    EXPECT_EQ(msgpack_hex(fresh), hex(hx("8b 'w' " + std::string(kZeroF) + " 'mean'" + one + " 'var'" + one +
                                         " 'mean_lo'" + one + " 'w_long'" + one + " 'mean_long'" + one +
                                         " 'mean_long_lo'" + one + " 'var_long'" + one + " 'start'" + five +
                                         " 'start_w'" + five + " 'n_start' 91 00")));
    // The three required lists alone, by key or by position; the rest empty.
    for (const char* in : {"83 'w' 01 'mean' 91 02 'var' 91 03", "93 01 91 02 91 03"}) {
        // `codec_as` gives the record form, whose lists can then be checked one by one.
        const FeatureMomentsRecord m = codec_as(codec::from_msgpack<FeatureMoments>(hx(in)));
        EXPECT_EQ(m.mean, std::vector<double>{2.0});
        // A list that was left out stays empty; it is not filled with zeros to the length of
        // `mean`.
        EXPECT_TRUE(m.mean_lo.empty() && m.w_long.empty() && m.start.empty() && m.n_start.empty());
    }
    // Elements are assigned in frame order, so the fourth is `mean_lo` and the fifth `w_long`. An
    // array may stop after any of the optional lists reached here, and the rest stay empty.
    const FeatureMomentsRecord five_of = codec_as(codec::from_msgpack<FeatureMoments>(hx("95 01 91 02 91 03 91 04 91 05")));
    EXPECT_EQ(five_of.mean_lo, std::vector<double>{4.0});
    EXPECT_EQ(five_of.w_long, std::vector<double>{5.0});
    EXPECT_TRUE(five_of.mean_long.empty());
    // Counts up to 32 bits in any integer form, 6 included.
    EXPECT_EQ(codec_as(codec::from_json<FeatureMoments>(R"({"w":0,"mean":[],"var":[],"n_start":[5,0,3]})")).n_start,
              (std::vector<std::uint32_t>{5, 0, 3}));
    // 06 is a one-byte integer and d0 03 a signed 8-bit one. A signed form is accepted for a count
    // as long as the value is not negative, though it is refused as a field key.
    EXPECT_EQ(codec_as(codec::from_msgpack<FeatureMoments>(hx("84 'w' 00 'mean' 90 'var' 90 'n_start' 92 06 d0 03"))).n_start,
              (std::vector<std::uint32_t>{6, 3}));
    struct Case {
        const char* input;
        const char* message;
    };
    // 4294967296 is 2^32, one more than a u32 holds. A count written 1.0 is refused even though it
    // is whole. An optional list may be absent, but null does not stand for absence. The array
    // `[0,[]]` ends before the required `var`; its message still names the full 11 elements.
    const Case json[] = {
        {R"({"w":0,"mean":[],"var":[],"n_start":[4294967296]})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"w":0,"mean":[],"var":[],"n_start":[-1]})", "invalid value: integer `-1`, expected u32"},
        {R"({"w":0,"mean":[],"var":[],"n_start":[1.0]})", "invalid type: floating point `1.0`, expected u32"},
        {R"({"w":0,"mean":[],"var":[],"mean_lo":null})", "invalid type: null, expected a sequence"},
        {R"({"w":0,"mean":[],"var":[],"start":[],"start":[]})", "duplicate field `start`"},
        {R"({"w":0,"var":[]})", "missing field `mean`"},
        {R"([0,[]])", "invalid length 2, expected struct FeatureMoments with 11 elements"},
    };
    for (const Case& c : json) EXPECT_EQ(bare(json_failure<FeatureMoments>(c.input)), c.message) << c.input;
    // 9c announces twelve elements, one past the eleven fields. A surplus array element is
    // refused, whereas an unknown map key is skipped.
    EXPECT_EQ(msgpack_failure<FeatureMoments>(hx("9c 00 90 90 90 90 90 90 90 90 90 90 90")),
              "array had incorrect length, expected 11");
    EXPECT_EQ(msgpack_failure<FeatureMoments>(hx("c4 00")),
              "invalid length 0, expected struct FeatureMoments with 11 elements");
    // The first byte is taken as `w` = 1; the second then falls on `mean`, which needs a sequence
    // and not an integer.
    EXPECT_EQ(msgpack_failure<FeatureMoments>(hx("c4 02 01 02")), "invalid type: integer `2`, expected a sequence");
}

// The saved state of the shared sample at `km::kClustered`. The reading test relies on its three
// clusters and on some counters being small enough to encode in one byte.
KMeansState clustered() { return KindSample<KMeans>::restorable()[km::kClustered].saved(); }

TEST(ClusterRecords, KMeansFrame) {
    const KMeans fresh(km::base_cfg());
    const std::string bytes = msgpack_hex(fresh.saved());
    // Eighteen fields exceed the fifteen that a one-byte map header can count, hence the 16-bit
    // form de 0012. The decay is a one-entry map from the alternative's name to its value, and the
    // seed rule is a plain string. The literal stops at the header of `moments`, whose contents
    // the feature moments test spells out.
    const std::string head = hex(hx("de 0012 'cfg' 8d 'n_features' 02 'k' 03 'decay' 81 'Halflife' cb 403e000000000000 "
                                     "'min_periods' cb 4008000000000000 'warm_rows' 0c 'seed_rule' 'lloyd' 'seed' 00 "
                                     "'update_every' 02 'split_merge' cb 3fe0000000000000 'split_merge_every' 0a "
                                     "'dead_frac' cb 3fa999999999999a 'standardize' c3 'scale_floor' cb 3fb999999999999a "
                                     "'moments' 8b"));
    EXPECT_EQ(bytes.substr(0, head.size()), head);
    // No clusters yet, an infinite far cut.
    const std::string tail = hex(hx("'mw' 92 " + std::string(kOneF) + " " + kOneF +
                                    " 'clusters' 90 'rows' 90 'batch' 90 'buf' 90 'buf_w' 90 'far' 90 'far_rows' 90 "
                                    "'far_factor' cb 4014000000000000 'r2_typical' cb 0000000000000000 "
                                    "'far_cut' cb 7ff0000000000000 'window_w' cb 0000000000000000 'since' 00 "
                                    "'since_sm' 00 'n_merges' 00 'n_dead' 00"));
    // Both strings are hex text, so sizes and offsets count hex characters. The bytes between head
    // and tail, the contents of `moments`, are not compared here.
    EXPECT_EQ(bytes.substr(bytes.size() - tail.size()), tail);
    const std::string json = codec::to_json(fresh.saved());
    // JSON has no numeral for infinity, so the far cut is written as the string "inf".
    EXPECT_NE(json.find(R"("far_cut":"inf")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("seed_rule":"lloyd")"), std::string::npos);
    // A NaN spread is a float in the file and null in JSON.
    KMeansState nan = fresh.saved();
    // Changes a copy of the saved state; `fresh` itself is untouched.
    nan.r2_typical = kNaN;
    EXPECT_NE(msgpack_hex(nan).find(hex(hx("'r2_typical' cb 7ff8000000000000"))), std::string::npos);
    EXPECT_NE(codec::to_json(nan).find(R"("r2_typical":null)"), std::string::npos);
}

TEST(ClusterRecords, KMeansReading) {
    const KMeansState s = clustered();
    ASSERT_EQ(s.clusters.size(), 3u);
    const std::string json = codec::to_json(s);
    // Comparing the re-encoded bytes covers every written field at once and requires each float to
    // survive its decimal text exactly.
    EXPECT_EQ(codec::to_msgpack(codec::from_json<KMeansState>(json)), codec::to_msgpack(s));
    // The far cut takes the float texts; no other float does.
    for (const auto& [text, expect] : {std::pair{"\"-inf\"", -kInf}, {"\"inf\"", kInf}}) {
        std::string t = json;
        // The key with its quotes and colon is ten characters long, so `at` is the first character
        // of the value.
        const auto at = t.find(R"("far_cut":)") + 10;
        // Replacing up to the next comma works because the far cut is a single scalar and another
        // field follows it.
        t.replace(at, t.find(',', at) - at, text);
        EXPECT_EQ(codec::from_json<KMeansState>(t).far_cut, expect);
    }
    const Bytes bytes = codec::to_msgpack(s);
    // The bytes with the value after `key` (of `len` bytes) replaced.
    const auto with = [&](const std::string& key, std::size_t len, const std::string& value) {
        // `hx` encodes the quoted name as a msgpack string, length marker included. That keeps a
        // search for `since` (marker a5) from matching inside `since_sm` (marker a8).
        const Bytes k = hx("'" + key + "'"), v = hx(value);
        Bytes out = bytes;
        // Takes the first match and steps past the key to its value. The key has to be present,
        // because a failed search returns the end.
        const auto at = std::search(out.begin(), out.end(), k.begin(), k.end()) + static_cast<std::ptrdiff_t>(k.size());
        // The position is kept as an offset because the erase invalidates `at`; the insert below
        // starts again from `begin()`.
        const auto pos = at - out.begin();
        // `len` must be the exact encoded size of the old value: 9 for a float (marker plus eight
        // bytes), 1 for a small integer. Any other length would shift the fields that follow.
        out.erase(at, at + static_cast<std::ptrdiff_t>(len));
        out.insert(out.begin() + pos, v.begin(), v.end());
        return out;
    };
    // a3 69 6e 66 is the three-character string "inf".
    EXPECT_EQ(codec::from_msgpack<KMeansState>(with("far_cut", 9, "a3 69 6e 66")).far_cut, kInf);
    EXPECT_TRUE(std::isnan(codec::from_msgpack<KMeansState>(with("far_cut", 9, "a3 6e 61 6e")).far_cut));
    // A string that is not one of the accepted texts is quoted back in the message.
    EXPECT_EQ(msgpack_failure<KMeansState>(with("far_cut", 9, "a3 69 6e 67")),
              "expected a number or \"inf\"/\"-inf\"/\"nan\", got \"ing\"");
    // The same bytes that the far cut accepts are refused for `far_factor`, which is a plain
    // float.
    EXPECT_EQ(msgpack_failure<KMeansState>(with("far_factor", 9, "a3 69 6e 66")), "wrong msgpack marker FixStr(3)");
    // The value 2^32 needs one bit more than `since` holds. The next check takes 2^32 − 1, the
    // largest value that fits.
    EXPECT_EQ(msgpack_failure<KMeansState>(with("since", 1, "cf 0000000100000000")),
              "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(codec::from_msgpack<KMeansState>(with("since", 1, "ce ffffffff")).since, 4294967295u);
    // `n_dead` is a 64-bit count, so the largest unsigned 64-bit value reads back whole.
    EXPECT_EQ(codec::from_msgpack<KMeansState>(with("n_dead", 1, "cf ffffffffffffffff")).n_dead,
              18446744073709551615ull);
    EXPECT_EQ(msgpack_failure<KMeansState>(hx("80")), "missing field `cfg`");
    // The bin's one byte is offered to the first field, `cfg`, which needs a struct; the short
    // length is not reached.
    EXPECT_EQ(msgpack_failure<KMeansState>(hx("c4 01 05")), "invalid type: integer `5`, expected struct KMeansCfg");
    EXPECT_EQ(msgpack_failure<KMeansState>(hx("c4 00")), "invalid length 0, expected struct KMeans with 18 elements");
    EXPECT_EQ(bare(json_failure<KMeansState>("[]")), "invalid length 0, expected struct KMeans with 18 elements");
    EXPECT_EQ(bare(json_failure<KMeansState>("null")), "invalid type: null, expected struct KMeans");
    // The array form needs all 18 fields and no more.
    Bytes seq;
    // Appends the first seventeen fields, each encoded on its own. A msgpack array is a header
    // followed by its elements, so concatenation is enough, but the order must match the frame.
    // `n_dead`, the eighteenth, is left to the caller.
    const auto fields17 = [&] {
        for (const auto& b : {codec::to_msgpack(s.cfg), codec::to_msgpack(s.moments), codec::to_msgpack(s.mw),
                              codec::to_msgpack(s.clusters), codec::to_msgpack(s.rows), codec::to_msgpack(s.batch),
                              codec::to_msgpack(s.buf), codec::to_msgpack(s.buf_w), codec::to_msgpack(s.far),
                              codec::to_msgpack(s.far_rows), codec::to_msgpack(s.far_factor),
                              codec::to_msgpack(s.r2_typical), codec::to_msgpack(s.far_cut),
                              codec::to_msgpack(s.window_w), codec::to_msgpack(s.since), codec::to_msgpack(s.since_sm),
                              codec::to_msgpack(s.n_merges)})
            seq.insert(seq.end(), b.begin(), b.end());
    };
    // dc is an array header with a 16-bit length, here 17.
    seq = hx("dc 0011");
    fields17();
    EXPECT_EQ(msgpack_failure<KMeansState>(seq), "invalid length 17, expected struct KMeans with 18 elements");
    seq = hx("dc 0012");
    fields17();
    // Supplies `n_dead` as 0. The comparison below holds because the sample's own count is 0 too.
    seq.push_back(0x00);
    EXPECT_EQ(codec::to_msgpack(codec::from_msgpack<KMeansState>(seq)), codec::to_msgpack(s));
    // Byte 2 is the low byte of the length, so the header goes from 18 to 19, and the extra 00
    // below supplies the nineteenth element.
    seq[2] = 0x13;
    seq.push_back(0x00);
    EXPECT_EQ(msgpack_failure<KMeansState>(seq), "array had incorrect length, expected 18");
}

TEST(ClusterRecords, KMeansConfigReading) {
    const KMeansCfg c = km::base_cfg();
    // Twelve of the thirteen values: `scale_floor` comes last, may be left out even of an array,
    // and reads as 0.
    const std::string twelve =
        R"([2,3,{"Halflife":30},3,12,"lloyd",0,2,0.5,10,0.05,true])";
    const KMeansCfg read = codec::from_json<KMeansCfg>(twelve);
    EXPECT_EQ(read.scale_floor, 0.0);
    EXPECT_EQ(read.k, c.k);
    EXPECT_EQ(read.seed_rule, SeedRule::Lloyd);
    // One value fewer drops `standardize`, which is required, so the array is refused at length
    // 11.
    EXPECT_EQ(bare(json_failure<KMeansCfg>(R"([2,3,{"Halflife":30},3,12,"lloyd",0,2,0.5,10,0.05])")),
              "invalid length 11, expected struct KMeansCfg with 13 elements");
    // The seed rule is given as a map from its name to null, the other accepted form beside the
    // plain string. The last key, `split_merge_ever`, is one letter short of a real field; it is
    // skipped with its nested value and not matched by prefix.
    const std::string keyed =
        R"({"n_features":2,"k":3,"decay":{"Lam":"inf"},"min_periods":3,"warm_rows":12,"seed_rule":{"kmeanspp":null},)"
        R"("seed":18446744073709551615,"update_every":2,"split_merge":0.5,"split_merge_every":10,"dead_frac":0.05,)"
        R"("standardize":false,"split_merge_ever":[1,{"a":2}]})";
    const KMeansCfg k = codec::from_json<KMeansCfg>(keyed);
    EXPECT_EQ(k.seed_rule, SeedRule::KMeansPP);
    EXPECT_EQ(k.seed, 18446744073709551615ull);
    EXPECT_EQ(k.scale_floor, 0.0);
    // `Lam` accepts the text "inf", which `split_merge` refuses in the cases below.
    EXPECT_EQ(std::get<Lam>(k.decay.alternatives()).value, kInf);
    struct Case {
        std::string input;
        const char* message;
    };
    // Replaces the first occurrence of `from` in the keyed text. If `from` no longer occurs there,
    // `replace` throws `std::out_of_range`, so an outdated case fails instead of passing unchanged
    // input.
    const auto with = [&](const std::string& from, const std::string& to) {
        std::string t = keyed;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    // Integers are checked for form before range: 3.0 is refused as a float, -1 for its value.
    // Variant names are case-sensitive, so `KMeansPP` is unknown although `kmeanspp` reads. The
    // keyed text also lacks `scale_floor`, yet removing `warm_rows` names that field, since the
    // other is optional.
    const Case cases[] = {
        {with(R"("k":3)", R"("k":3.0)"), "invalid type: floating point `3.0`, expected usize"},
        {with(R"("n_features":2)", R"("n_features":-1)"), "invalid value: integer `-1`, expected usize"},
        {with(R"("update_every":2)", R"("update_every":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
        {with(R"("split_merge":0.5)", R"("split_merge":"inf")"), "invalid type: string \"inf\", expected f64"},
        {with(R"("standardize":false)", R"("standardize":0)"), "invalid type: integer `0`, expected a boolean"},
        {with(R"({"kmeanspp":null})", R"("KMeansPP")"),
         "unknown variant `KMeansPP`, expected one of `first`, `farthest`, `kmeanspp`, `lloyd`"},
        {with(R"({"kmeanspp":null})", "null"), "expected value"},
        {with(R"("warm_rows":12,)", ""), "missing field `warm_rows`"},
        {"{}", "missing field `n_features`"},
    };
    for (const Case& tc : cases) EXPECT_EQ(bare(json_failure<KMeansCfg>(tc.input)), tc.message) << tc.input;
    EXPECT_EQ(msgpack_failure<KMeansCfg>(hx("c4 02 01 02")), "invalid length 2, expected struct KMeansCfg with 13 elements");
    // Bytes 1 and 2 fill `n_features` and `k`; the third falls on `decay`, which cannot be read
    // from an integer. The two-byte bin above ends just before that field.
    EXPECT_EQ(msgpack_failure<KMeansCfg>(hx("c4 03 01 02 03")), "invalid type: integer `3`, expected enum Decay");
}

TEST(ClusterRecords, MicroFrame) {
    MicroCfg cfg = mic::base_cfg();
    const Micro fresh(cfg);
    const std::string bytes = msgpack_hex(fresh.saved());
    // Eleven fields fit the one-byte map header 8b, unlike the eighteen of `KMeans`. An unset
    // `macro_link` is still written, as nil (c0), so the configuration has ten entries either way.
    const std::string head = hex(hx("8b 'cfg' 8a 'n_features' 03 'decay' 81 'Halflife' cb 4034000000000000 "
                                     "'min_periods' cb 4000000000000000 'eps' cb 3fd999999999999a "
                                     "'beta_mu' cb 4000000000000000 'max_clusters' 0c 'prune_every' 0f "
                                     "'macro_link' c0 'standardize' c3 'scale_floor' cb 3fb999999999999a 'moments' 8b"));
    EXPECT_EQ(bytes.substr(0, head.size()), head);
    // The literal ends at the key `link2`, so that field's value is not checked here.
    EXPECT_NE(bytes.find(hex(hx("'mc' 90 'next_id' 00 'since' 00 'n_clusters' 00 'link2'"))), std::string::npos);
    EXPECT_NE(codec::to_json(fresh.saved()).find(R"("macro_link":null)"), std::string::npos);
    cfg.macro_link = 1.5;
    // Once set, the optional is written as the bare float, with no wrapper around it.
    EXPECT_NE(msgpack_hex(cfg).find(hex(hx("'macro_link' cb 3ff8000000000000"))), std::string::npos);
    EXPECT_NE(codec::to_json(cfg).find(R"("macro_link":1.5)"), std::string::npos);
    const MicroCluster mc{7, {1.0, {2.0}, 0.0}, 3.0, true, 5};
    // The summary is nested as its own map of three inside the map of five, with the same layout
    // as when it is encoded alone.
    EXPECT_EQ(msgpack_hex(mc), hex(hx("85 'id' 07 's' 83 'n' " + std::string(kOneF) +
                                      " 'c' 91 cb 4000000000000000 'r2' " + kZeroF +
                                      " 'age' cb 4008000000000000 'potential' c3 'label' 05")));
}

TEST(ClusterRecords, MicroReading) {
    const MicroState s = KindSample<Micro>::restorable()[mic::kAdaptive].saved();
    // Without at least one micro-cluster, the round trip below would not exercise the entries of
    // the list.
    ASSERT_FALSE(s.mc.empty());
    EXPECT_EQ(codec::to_msgpack(codec::from_json<MicroState>(codec::to_json(s))), codec::to_msgpack(s));
    // The configuration: macro_link may be left out of a map, not of an array.
    const std::string nine = R"([3,{"Lam":0.5},2,0.4,2,12,15,null,true])";
    // The null holds the place of `macro_link`, so `true` lands on `standardize`. The tenth value,
    // `scale_floor`, is left out and reads as 0.
    const MicroCfg c = codec::from_json<MicroCfg>(nine);
    EXPECT_FALSE(c.macro_link.has_value());
    EXPECT_EQ(c.scale_floor, 0.0);
    // Without the null, `true` slides into the place of `macro_link` and is refused as a number.
    EXPECT_EQ(bare(json_failure<MicroCfg>(R"([3,{"Lam":0.5},2,0.4,2,12,15,true])")),
              "invalid type: boolean `true`, expected f64");
    // The array stops just before `macro_link`. By position even this optional has to be supplied,
    // so the length 7 is refused.
    EXPECT_EQ(bare(json_failure<MicroCfg>(R"([3,{"Lam":0.5},2,0.4,2,12,15])")),
              "invalid length 7, expected struct MicroCfg with 10 elements");
    const std::string keyed =
        R"({"n_features":3,"decay":{"Lam":0.5},"min_periods":2,"eps":1,"beta_mu":2,"max_clusters":12,)"
        R"("prune_every":15,"standardize":true})";
    const MicroCfg k = codec::from_json<MicroCfg>(keyed);
    EXPECT_EQ(k.eps, 1.0);
    EXPECT_FALSE(k.macro_link.has_value());
    // A null first value still counts as having seen the field. The duplicate is reported at once,
    // ahead of the required fields that are also absent.
    EXPECT_EQ(bare(json_failure<MicroCfg>(R"({"macro_link":null,"macro_link":1})")), "duplicate field `macro_link`");
    EXPECT_EQ(bare(json_failure<MicroCfg>(R"({"n_features":3,"decay":{"Lam":0.5},"min_periods":2})")),
              "missing field `eps`");
    // Drops the closing brace of the valid text and appends a second `prune_every`.
    EXPECT_EQ(bare(json_failure<MicroCfg>(keyed.substr(0, keyed.size() - 1) + R"(,"prune_every":1})")),
              "duplicate field `prune_every`");
    // The micro-cluster list.
    const std::string one = R"({"label":5,"potential":true,"age":3,"s":{"n":1,"c":[2],"r2":0},"id":7})";
    const MicroCluster want{7, {1.0, {2.0}, 0.0}, 3.0, true, 5};
    // The keys come in reverse order, and the summary inside is a map; the next check gives the
    // same value with both as arrays.
    EXPECT_EQ(codec::from_json<MicroCluster>(one), want);
    EXPECT_EQ(codec::from_json<MicroCluster>(R"([7,[1,[2],0],3,true,5])"), want);
    struct Case {
        const char* input;
        const char* message;
    };
    // The id follows the integer rules of the counts above, with u64 as its range. `potential`
    // takes a JSON boolean and not 1, and `age` is a plain float that refuses "inf".
    const Case json[] = {
        {R"({"id":7,"s":{"n":1,"c":[2],"r2":0},"age":3,"potential":true})", "missing field `label`"},
        {"{}", "missing field `id`"},
        {R"([-1,[1,[2],0],3,true,5])", "invalid value: integer `-1`, expected u64"},
        {R"([7.0,[1,[2],0],3,true,5])", "invalid type: floating point `7.0`, expected u64"},
        {R"([7,[1,[2],0],3,1,5])", "invalid type: integer `1`, expected a boolean"},
        {R"([7,[1,[2],0],"inf",true,5])", "invalid type: string \"inf\", expected f64"},
        {R"([7,[1,[2],0],3,true])", "invalid length 4, expected struct MicroCluster with 5 elements"},
        {"3", "invalid type: integer `3`, expected struct MicroCluster"},
    };
    for (const Case& tc : json) EXPECT_EQ(bare(json_failure<MicroCluster>(tc.input)), tc.message) << tc.input;
    EXPECT_EQ(msgpack_failure<MicroCluster>(hx("96 07 93 01 91 02 00 03 c3 05 05")), "array had incorrect length, expected 5");
    // d3 is a signed 64-bit integer; holding 7, it reads as the unsigned id.
    EXPECT_EQ(codec::from_msgpack<MicroCluster>(hx("95 d3 0000000000000007 93 01 91 02 00 03 c3 05")).id, 7u);
    // Byte 07 becomes the id, and 01 then falls on the summary, which needs a struct.
    EXPECT_EQ(msgpack_failure<MicroCluster>(hx("c4 02 07 01")), "invalid type: integer `1`, expected struct ClusterSummary");
    // For a list, an empty bin means no elements, while for a struct the same bytes are refused
    // just below.
    EXPECT_TRUE(codec::from_msgpack<std::vector<MicroCluster>>(hx("c4 00")).empty());
    // The state's own fields.
    EXPECT_EQ(msgpack_failure<MicroState>(hx("c4 00")), "invalid length 0, expected struct Micro with 11 elements");
    EXPECT_EQ(msgpack_failure<MicroState>(hx("c4 01 07")), "invalid type: integer `7`, expected struct MicroCfg");
    EXPECT_EQ(msgpack_failure<MicroState>(hx("80")), "missing field `cfg`");
}

}  // namespace
}  // namespace tamsel::testing
