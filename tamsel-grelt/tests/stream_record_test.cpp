// The saved records of a stream and of a closed group, byte by byte: which
// keys each writes and leaves out, the value forms of their fields, and what
// their readers take, default and refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "../../tamsel-core/tests/codec_fixture.hpp"
#include "core/codec/codec.hpp"
#include "core/base/error.hpp"
#include "grelt/bank/state/bank_file.hpp"
#include "grelt/bank/closed/closed_row.hpp"
#include "grelt/common/group_key.hpp"
#include "grelt/stream/state_codec.hpp"
#include "testing/numbers.hpp"

namespace tamsel::grelt {
namespace {

using codec_fixture::hex;
using codec_fixture::hx;
using Bytes = std::vector<std::uint8_t>;
using tamsel::testing::kNaN;
using tamsel::testing::kInf;

// Gives the saved bytes as text, two digits per byte with spaces between. Expected and actual text
// are both built that way, so a substring search cannot match in the middle of a byte.
template <class T>
std::string written(const T& v) {
    return hex(codec::to_msgpack(v));
}

// Returns the message of the Refusal, or "(read)" when the bytes were accepted, so an unexpected
// success shows up as a plain text mismatch. Any other exception passes through and fails the
// test.
template <class T>
std::string refusal(const Bytes& bytes) {
    try {
        codec::from_msgpack<T>(bytes);
    } catch (const Refusal& e) {
        return e.message();
    }
    return "(read)";
}

// The keys of a map written at the front of `bytes`, in order.
std::vector<std::string> keys_of(const Bytes& bytes) {
    // Reads the marker and then the entry count from it, which covers both the one-byte map head
    // and the longer one. Each value is skipped whole, nested maps and lists included, so only the
    // outer keys are collected.
    codec::MsgpackReader r(bytes);
    const std::uint8_t m = r.take();
    const std::uint32_t n = r.read_length(m);
    std::vector<std::string> out;
    for (std::uint32_t i = 0; i < n; ++i) {
        out.emplace_back(r.read_str(r.take()));
        r.skip();
    }
    return out;
}

// Spells out a double as msgpack stores it: the marker cb, then eight bytes with the highest
// first. The bits are copied rather than converted, so a NaN keeps its exact pattern. For 1.5 the
// text starts with cb 3f f8.
std::string double_bytes(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    Bytes b{0xcb};
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    return hex(b);
}

// The keys a stream state writes even when empty, in file order. The order matters, since the
// tests compare whole lists.
const std::vector<std::string> kFixedKeys{"clock",     "models",  "rows_seen", "resid_var", "resid_w",
                                          "drift",     "resid_q", "autocorr",  "metrics",   "conformal",
                                          "last_row",  "summary", "decay_time", "notified"};

TEST(StreamStateBytes, OptionalKeysAreWrittenOnlyWhenTheyHoldSomething) {
    StreamState s;
    // Two outer entries that are both empty still count as holding nothing, so neither key may
    // appear.
    s.score_pred = {{}, {}};
    s.resid_win = {std::nullopt, std::nullopt};
    Bytes b = codec::to_msgpack(s);
    // A map of up to 15 entries has a one-byte head, 0x80 plus the count, and 0x8e means the
    // fourteen fixed keys.
    EXPECT_EQ(b[0], 0x8e);
    EXPECT_EQ(keys_of(b), kFixedKeys);

    s.pending_clock = {0.5};
    s.pending = {PendingRow{}};
    // One non-empty entry is enough to write the whole outer list, with the empty one kept in its
    // place so that positions still match the instances.
    s.score_pred = {{}, {{}}};
    ResidWindow w;
    s.resid_win = {std::nullopt, w};
    s.last_session = "s";
    b = codec::to_msgpack(s);
    // Fourteen fixed keys and five optional ones make 19, or 0x13, which no longer fits the
    // one-byte head and takes the form de with a two-byte count.
    EXPECT_EQ(hex(Bytes(b.begin(), b.begin() + 3)), "de 00 13");
    auto keys = kFixedKeys;
    // This key does not join the others at the end: position 13 puts it between decay_time and
    // notified.
    keys.insert(keys.begin() + 13, "pending_clock");
    keys.insert(keys.end(), {"pending", "score_pred", "resid_win", "last_session"});
    EXPECT_EQ(keys_of(b), keys);
    const std::string all = hex(b);
    // Reads as a list of two, of which the first is empty and the second holds one empty list.
    EXPECT_NE(all.find(hex(hx("'score_pred' 92 90 91 90"))), std::string::npos);
    EXPECT_NE(all.find(hex(hx("'resid_win' 92 c0 82 'clock'"))), std::string::npos);
}

TEST(StreamStateBytes, ClockStateAndItsValues) {
    ClockState c;
    EXPECT_EQ(written(c), hex(hx("84 'prev_clock' c0 'prev_session' c0 'pending' cb 0000000000000000 'started' c2")));
    // A clock value is saved as a map of one entry whose key names the alternative, so an integer
    // and a double stay distinct. The index picks the integer alternative explicitly. Integers
    // take their shortest form, one byte for -5 and cd 012c for 300, while a double always takes
    // nine bytes.
    c.prev_clock = ClockValue(std::in_place_index<1>, std::int64_t{-5});
    EXPECT_EQ(written(*c.prev_clock), hex(hx("81 'Ns' fb")));
    c.prev_clock = ClockValue(std::in_place_index<1>, std::int64_t{300});
    EXPECT_EQ(written(*c.prev_clock), hex(hx("81 'Ns' cd 012c")));
    c.prev_clock = ClockValue(2.0);
    EXPECT_EQ(written(*c.prev_clock), hex(hx("81 'F64' cb 4000000000000000")));
}

// Session keys are hashes held signed; the file holds their bits unsigned.
TEST(StreamStateBytes, ASessionKeyIsSavedAsItsUnsignedBits) {
    ClockState c;
    // As unsigned bits -2 is fffffffffffffffe, written with the marker cf, and reading must turn
    // it back into -2.
    c.prev_session = -2;
    const Bytes b = codec::to_msgpack(c);
    EXPECT_NE(hex(b).find(hex(hx("'prev_session' cf fffffffffffffffe"))), std::string::npos);
    EXPECT_EQ(codec::from_msgpack<ClockState>(b).prev_session, -2);
    // The byte ff is msgpack's small negative -1. The reader wants the unsigned form and refuses
    // it, although the value in memory is signed.
    EXPECT_EQ(refusal<ClockState>(hx("84 'prev_session' ff 'prev_clock' c0 'pending' 00 'started' c2")),
              "invalid value: integer `-1`, expected u64");
}

TEST(StreamStateBytes, TrackerLiterals) {
    P2Quantile q;
    q.count = 200;
    const Bytes qb = codec::to_msgpack(q);
    EXPECT_EQ(qb.size(), 214u);  // 213 with a count below 128, one more for 0xcc
    // The key 'count' takes six bytes and the value two, so these eight bytes also prove that
    // count is written last.
    EXPECT_EQ(hex(Bytes(qb.end() - 8, qb.end())), hex(hx("'count' cc c8")));
    PageHinkley ph;
    ph.n = 3;
    // This counter is saved as a double, unlike the integer count of the quantile above.
    EXPECT_NE(written(ph).find(hex(hx("'n' cb 4008000000000000"))), std::string::npos);
    EwAutoCorr ac;
    EXPECT_NE(written(ac).find(hex(hx("'buf' 90"))), std::string::npos);
    const SavedModel state{19, ModelState()};  // a fresh saved model holds an empty accumulator
    // Schema version 19 is 0x13, and the model sits in a map of one entry whose key names its
    // kind. Only the front is compared, up to the first of the model's eleven fields.
    const std::string frame = hex(hx("82 'schema_version' 13 'model' 81 'EwCov' 8b 'k' 00"));
    EXPECT_EQ(written(state).substr(0, frame.size()), frame);
    Conformal c;
    c.q = kNaN;
    // The saved bytes must carry the very bits of kNaN, which is why they are built by
    // double_bytes and not written out.
    EXPECT_NE(written(c).find(hex(hx("'q'")) + " " + double_bytes(kNaN)), std::string::npos);
}

TEST(StreamStateBytes, PendingRowTargetsAreNumbersOrNil) {
    PendingRow p;
    // A NaN target is not usable and is written as nil, so after reading it comes back as unusable
    // and not as a number.
    p.ys = {target_entry(1.5), target_entry(kNaN)};
    EXPECT_NE(written(p).find(hex(hx("'ys' 92 cb 3ff8000000000000 c0"))), std::string::npos);
    const PendingRow back = codec::from_msgpack<PendingRow>(codec::to_msgpack(p));
    ASSERT_EQ(back.ys.size(), 2u);
    EXPECT_TRUE(back.ys[0].usable);
    EXPECT_EQ(back.ys[0].value, 1.5);
    EXPECT_FALSE(back.ys[1].usable);
}

TEST(LastRowBytes, AnEmptyRowWritesAllSixteenKeys) {
    const Bytes b = codec::to_msgpack(LastRow{});
    // Sixteen keys are one too many for the one-byte map head, hence de 00 10.
    EXPECT_EQ(hex(Bytes(b.begin(), b.begin() + 3)), "de 00 10");
    EXPECT_EQ(keys_of(b), (std::vector<std::string>{"pred", "resid", "sigma", "resid_z", "autocorr", "metrics",
                                                    "conformal", "resid_q", "drift", "n_eff", "lam_selected", "coef",
                                                    "settled", "reason", "inflation", "support_coef"}));
}

TEST(LastRowBytes, ValueForms) {
    LastRow r;
    // Both lists hold bytes in memory, but drift is written as booleans, c3 and c2, and reason as
    // integers, where 200 needs the two bytes cc c8.
    r.drift = {1, 0};
    r.reason = {3, 200};
    // The three states of a coefficient entry must stay apart in the file: a list with values, a
    // missing one as nil and an empty one as 90.
    r.coef = {std::vector<double>{1.0}, std::nullopt, std::vector<double>{}};
    r.pred = {kNaN};
    const std::string b = written(r);
    EXPECT_NE(b.find(hex(hx("'drift' 92 c3 c2"))), std::string::npos);
    EXPECT_NE(b.find(hex(hx("'reason' 92 03 cc c8"))), std::string::npos);
    EXPECT_NE(b.find(hex(hx("'coef' 93 91 cb 3ff0000000000000 c0 90"))), std::string::npos);
    EXPECT_NE(b.find(hex(hx("'pred' 91")) + " " + double_bytes(kNaN)), std::string::npos);
    // The tagged lists write tags only as text; the state file keeps doubles.
    EXPECT_EQ(codec::to_json(r).find(R"("pred":["nan"])") != std::string::npos, true);
}

TEST(LastRowRead, FormsAndDefaults) {
    // These are the twelve keys a last row cannot do without; the four that may follow default to
    // empty lists. The number lists also accept the texts 'nan' and '-inf'.
    const std::string first12 =
        "'pred' 91 'nan' 'resid' 90 'sigma' 90 'resid_z' 90 'autocorr' 90 'metrics' 90 'conformal' 90 "
        "'resid_q' 90 'drift' 92 c3 c2 'n_eff' 91 '-inf' 'lam_selected' 90 'coef' 91 c0";
    const LastRow r = codec::from_msgpack<LastRow>(hx("8c " + first12));
    EXPECT_TRUE(std::isnan(r.pred[0]));
    EXPECT_EQ(r.n_eff[0], -kInf);
    EXPECT_EQ(r.drift, (std::vector<std::uint8_t>{1, 0}));
    EXPECT_TRUE(r.settled.empty() && r.reason.empty() && r.inflation.empty() && r.support_coef.empty());
    // A row may also be read as a plain list by position. Twelve entries suffice, and eleven are
    // refused with a message that names the full sixteen.
    EXPECT_EQ(codec::from_msgpack<LastRow>(hx("9c 90 90 90 90 90 90 90 90 90 90 90 90")).coef.size(), 0u);
    EXPECT_EQ(refusal<LastRow>(hx("9b 90 90 90 90 90 90 90 90 90 90 90")),
              "invalid length 11, expected struct LastRow with 16 elements");
    // The text is cut just before coef, which leaves eleven keys, and reason makes up the twelfth.
    // The count in the head stays right, so the refusal can only come from the missing coef.
    EXPECT_EQ(refusal<LastRow>(hx("8c " + first12.substr(0, first12.find("'coef'")) + "'reason' 90")),
              "missing field `coef`");
    // A run of raw bytes is accepted for reason, one entry per byte.
    EXPECT_EQ(codec::from_msgpack<LastRow>(hx("8d " + first12 + " 'reason' c4 02 00 02")).reason,
              (std::vector<std::uint8_t>{0, 2}));
    // Unlike pred, the inner lists of coef take no text for a number, so 'nan' is refused here.
    EXPECT_EQ(refusal<LastRow>(hx("81 'coef' 91 91 'nan'")), "wrong msgpack marker FixStr(3)");
    // Only true booleans are taken for drift. The integer 1 is refused in a list and equally in
    // raw bytes.
    EXPECT_EQ(refusal<LastRow>(hx("81 'drift' 91 01")), "invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(refusal<LastRow>(hx("81 'drift' c4 01 01")), "invalid type: integer `1`, expected a boolean");
    // The accepted texts are matched exactly, so a capital letter is enough for a refusal.
    EXPECT_EQ(refusal<LastRow>(hx("81 'pred' 91 'Inf'")), R"(expected a number or "inf"/"-inf"/"nan", got "Inf")");
}

TEST(StreamStateRead, RequiredFieldsDefaultsAndPositions) {
    const std::string clock = "84 'prev_clock' c0 'prev_session' c0 'pending' 00 'started' c2";
    // The clock, the models and rows_seen are all that a reader needs; every other field takes its
    // default.
    const StreamState s = codec::from_msgpack<StreamState>(hx("83 'clock' " + clock + " 'models' 90 'rows_seen' 05"));
    EXPECT_EQ(s.rows_seen, 5u);
    EXPECT_TRUE(s.resid_win.empty() && s.score_pred.empty() && !s.last_row && !s.summary && !s.last_session);
    EXPECT_EQ(refusal<StreamState>(hx("81 'rows_seen' 05")), "missing field `clock`");
    // The same three fields read by position: a list of three is enough, and one of two stops at
    // the absent rows_seen and reports length 2.
    EXPECT_EQ(codec::from_msgpack<StreamState>(hx("93 " + clock + " 90 05")).rows_seen, 5u);
    EXPECT_EQ(refusal<StreamState>(hx("92 " + clock + " 90")),
              "invalid length 2, expected struct StreamState with 19 elements");
    // A repeated key is refused even though both values are the same empty list.
    EXPECT_EQ(refusal<StreamState>(hx("85 'clock' " + clock + " 'models' 90 'rows_seen' 05 'score_pred' 90 'score_pred' 90")),
              "duplicate field `score_pred`");
    EXPECT_EQ(refusal<StreamState>(hx("84 'clock' " + clock + " 'models' 90 'rows_seen' 05 'last_session' 07")),
              "invalid type: integer `7`, expected a string");
    // Raw bytes are taken field by field, so the byte 0 stands where the clock should begin.
    EXPECT_EQ(refusal<StreamState>(hx("c4 01 00")), "invalid type: integer `0`, expected struct ClockState");
}

TEST(ClockStateRead, RequiredFieldsAndKeys) {
    // The first complaint is about pending, not the two keys before it in the file, because
    // prev_clock and prev_session may be left out.
    EXPECT_EQ(refusal<ClockState>(hx("80")), "missing field `pending`");
    EXPECT_EQ(refusal<ClockState>(hx("81 'pending' 00")), "missing field `started`");
    EXPECT_EQ(refusal<ClockState>(hx("84 'prev_session' c0 'prev_session' 01 'pending' 00 'started' c2")),
              "duplicate field `prev_session`");
    // A field may be named by its index, but only as an unsigned integer. The marker d0 makes this
    // 2 a signed one, which is refused.
    EXPECT_EQ(refusal<ClockState>(hx("82 d0 02 00 03 c2")), "invalid type: integer `2`, expected field identifier");
    // Keys 2 and 3 are pending and started by index, and the integer 3 is read as 3.0. Key 9 names
    // no field, so its nested value is skipped whole.
    const ClockState c = codec::from_msgpack<ClockState>(hx("83 02 03 03 c3 09 91 90"));
    EXPECT_EQ(c.pending, 3.0);
    EXPECT_TRUE(c.started);
    EXPECT_EQ(refusal<ClockState>(hx("93 c0 c0 00")), "invalid length 3, expected struct ClockState with 4 elements");
    // A list with too many entries is refused as well, with a different message from one that is
    // too short.
    EXPECT_EQ(refusal<ClockState>(hx("95 c0 c0 00 c2 00")), "array had incorrect length, expected 4");
    EXPECT_EQ(refusal<ClockState>(hx("82 'pending' 00 'started' 01")), "invalid type: integer `1`, expected a boolean");
}

TEST(DataSummaryBytes, OptionalClockRangeAndCounts) {
    DataSummary d;
    d.rows_fed = 100000;
    ColumnStats c;
    c.count = 255;
    d.columns = {c};
    const std::string b = written(d);
    EXPECT_EQ(b.substr(0, 2), "8a");
    // 100000 is 0x186a0, too large for two bytes, so it takes the marker ce and four.
    EXPECT_NE(b.find(hex(hx("'rows_fed' ce 000186a0"))), std::string::npos);
    EXPECT_NE(b.find(hex(hx("'clock_min' c0 'clock_max' c0"))), std::string::npos);
    EXPECT_NE(b.find(hex(hx("86 'count' cc ff"))), std::string::npos);
    // A column without a usable value keeps its infinite bounds, null in JSON.
    EXPECT_NE(codec::to_json(c).find(R"("min":null,"max":null)"), std::string::npos);
    EXPECT_EQ(refusal<DataSummary>(hx("80")), "missing field `rows_fed`");
    EXPECT_EQ(refusal<ColumnStats>(hx("95 00 00 00 00 00")), "invalid length 5, expected struct ColumnStats with 6 elements");
}

TEST(ClosedRowBytes, KeysByPresence) {
    bank::ClosedRow r;
    r.instance = "i";
    // An empty closed row writes four keys. The group is among them even when it is null, while
    // gram, pairs and the other optional parts are left out.
    EXPECT_EQ(written(r), hex(hx("84 'spec' 00 'group' c0 'instance' 'i' 'n_eff' cb 0000000000000000")));
    Gram g;
    const std::string gb = written(g);
    // The head 8f says fifteen keys, and a missing n_kish is still written, as nil.
    const std::string null_group = hex(hx("8f 'group' c0"));
    EXPECT_EQ(gb.substr(0, null_group.size()), null_group);
    EXPECT_NE(gb.find(hex(hx("'n_kish' c0"))), std::string::npos);
    g.target_n_kish = std::vector<std::optional<double>>{1.5, std::nullopt};
    EXPECT_NE(written(g).find(hex(hx("'target_n_kish' 92 cb 3ff8000000000000 c0"))), std::string::npos);
    g.lags = std::vector<std::uint64_t>{1};
    // With both lists set the count is sixteen, one more than before, which pushes the head to its
    // longer form.
    EXPECT_EQ(written(g).substr(0, 8), "de 00 10");
    bank::RcovRow rc;
    rc.n = 1000;
    EXPECT_NE(written(rc).find(hex(hx("'n' cd 03e8"))), std::string::npos);
    // The count n is signed: -3 becomes the single byte fd, directly followed by the next key.
    rc.n = -3;
    EXPECT_NE(written(rc).find(hex(hx("'n' fd 'kind'"))), std::string::npos);
    EXPECT_NE(written(rc).find(hex(hx("'bandwidth_used' c0"))), std::string::npos);
    bank::PairRow p;
    r.pairs = {p};
    r.gram = g;
    const Bytes rb = codec::to_msgpack(r);
    EXPECT_EQ(rb[0], 0x86);
    // The file order is fixed by the record and not by the order of assignment: gram comes before
    // pairs although pairs was set first.
    EXPECT_EQ(keys_of(rb), (std::vector<std::string>{"spec", "group", "instance", "n_eff", "gram", "pairs"}));
}

TEST(ClosedRowRead, RequiredFieldsAndPositions) {
    // The group may be null but must be present, so leaving out its key is refused.
    EXPECT_EQ(refusal<bank::ClosedRow>(hx("83 'spec' 00 'instance' 'i' 'n_eff' 00")), "missing field `group`");
    // The list ends after the instance. The session comes next and may be absent, so the reader
    // passes it and fails at n_eff, which is why the message says length 4 for a list of three.
    EXPECT_EQ(refusal<bank::ClosedRow>(hx("93 00 c0 'i'")),
              "invalid length 4, expected struct ClosedRow with 16 elements");
    const bank::ClosedRow r = codec::from_msgpack<bank::ClosedRow>(hx("95 00 c0 'i' 's' 02"));
    EXPECT_EQ(r.session, "s");
    EXPECT_EQ(r.n_eff, 2.0);
    EXPECT_EQ(refusal<bank::ClosedRow>(hx("c4 02 03 07")), "invalid type: integer `7`, expected tuple struct GroupKey");
    // Pairs may be left out, but a null in their place is refused.
    EXPECT_EQ(refusal<bank::ClosedRow>(hx("85 'spec' 00 'group' c0 'instance' 'i' 'n_eff' 00 'pairs' c0")),
              "invalid type: unit value, expected a sequence");
    EXPECT_EQ(refusal<Gram>(hx("c4 01 00")), "invalid type: integer `0`, expected tuple struct GroupKey");
    std::string fifteen = "9f c0 'i' 00 00 c0 90 90 90 90 90 90 90 c0 c0 c0";
    EXPECT_EQ(codec::from_msgpack<Gram>(hx(fifteen)).instance, "i");
    // Swaps the head 9f for 9e and drops the last three characters, a space and c0, which leaves
    // fourteen entries, one fewer than the reader needs.
    EXPECT_EQ(refusal<Gram>(hx("9e" + fifteen.substr(2, fifteen.size() - 5))),
              "invalid length 14, expected struct Gram with 17 elements");
    // The later pair statistics default to NaN with no payload.
    const bank::PairRow p =
        codec::from_msgpack<bank::PairRow>(hx("9c 'f' 't' 00 00 00 00 00 00 00 00 00 00"));
    std::uint64_t bits;
    // The bits are compared instead of using isnan, because only they show that the default is the
    // plain quiet NaN.
    std::memcpy(&bits, &p.split_at, 8);
    EXPECT_EQ(bits, 0x7ff8000000000000u);
    // The first twelve of the 27 fields are required, so eleven fall one short.
    EXPECT_EQ(refusal<bank::PairRow>(hx("9b 'f' 't' 00 00 00 00 00 00 00 00 00")),
              "invalid length 11, expected struct PairRow with 27 elements");
}

// A bin where a record stands is read byte by byte as its fields; every
// record here begins, or goes on after one number, with a field no byte can
// be, and bytes after the failing one are never looked at.
TEST(RecordsFromBins, EachFailsAtItsFirstFieldThatIsNoNumber) {
    // The marker c5 has a two-byte length, and 012c is 300: the bytes 3 and 7 and then 298 of ff.
    // The 3 is read as the spec number and the 7 fails as the group key.
    std::string long_bin = "c5 012c 03 07";
    for (int i = 0; i < 298; ++i) long_bin += " ff";
    // Each case wraps its call in a function, since refusal takes the record type as a template
    // argument and a table cannot hold types.
    struct Case {
        std::string what;
        std::function<std::string()> read;
        std::string message;
    };
    // Empty bytes fail with length 0 at the first field. A single byte is either refused by a
    // first field that is no number, as the 5 is for a header, or used up by a numeric one, as the
    // 3 is for a closed row, which then reports length 1 at its group.
    const std::vector<Case> cases = {
        {"empty header", [] { return refusal<bank::BankHeader>(hx("c4 00")); },
         "invalid length 0, expected struct BankHeader with 3 elements"},
        {"header", [] { return refusal<bank::BankHeader>(hx("c4 01 05")); },
         "invalid type: integer `5`, expected a string"},
        {"empty bank file", [] { return refusal<bank::BankFile>(hx("c4 00")); },
         "invalid length 0, expected struct BankFile with 12 elements"},
        {"bank file", [] { return refusal<bank::BankFile>(hx("c4 02 05 01")); },
         "invalid type: integer `5`, expected a string"},
        {"empty stream", [] { return refusal<StreamState>(hx("c4 00")); },
         "invalid length 0, expected struct StreamState with 19 elements"},
        {"empty last row", [] { return refusal<LastRow>(hx("c4 00")); },
         "invalid length 0, expected struct LastRow with 16 elements"},
        {"last row", [] { return refusal<LastRow>(hx("c4 01 00")); },
         "invalid type: integer `0`, expected a sequence of numbers or \"inf\" / \"-inf\" / \"nan\""},
        {"empty closed row", [] { return refusal<bank::ClosedRow>(hx("c4 00")); },
         "invalid length 0, expected struct ClosedRow with 16 elements"},
        {"closed row of one byte", [] { return refusal<bank::ClosedRow>(hx("c4 01 03")); },
         "invalid length 1, expected struct ClosedRow with 16 elements"},
        {"closed row of 300 bytes", [&] { return refusal<bank::ClosedRow>(hx(long_bin)); },
         "invalid type: integer `7`, expected tuple struct GroupKey"},
        {"empty gram", [] { return refusal<Gram>(hx("c4 00")); },
         "invalid length 0, expected struct Gram with 17 elements"},
        {"empty pair row", [] { return refusal<bank::PairRow>(hx("c4 00")); },
         "invalid length 0, expected struct PairRow with 27 elements"},
        {"pair row", [] { return refusal<bank::PairRow>(hx("c4 01 00")); },
         "invalid type: integer `0`, expected a string"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.read(), c.message) << c.what;
}

}  // namespace
}  // namespace tamsel::grelt
