// The generic codec in MessagePack: golden bytes of every value form, the
// record frame, and the reading rules with their exact messages, for the
// map, array and bin forms; hostile input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "core/codec/ring.hpp"
#include "codec_fixture.hpp"
#include "core/pca.hpp"
#include "testing/refusal.hpp"

using namespace tamsel::codec;
using namespace codec_fixture;
using tamsel::testing::refusal_of;

namespace {

// Gives the refusal's message, or "no failure" if the value reads. MessagePack messages carry no
// position, so the whole text can be compared.
template <class T, Flavour F = Flavour::plain>
std::string read_failure(const std::vector<std::uint8_t>& bytes) {
    return refusal_of([&] { from_msgpack<T, F>(bytes); });
}

// The input is in the notation of `hx`: hex bytes, with quoted text standing for a string and its
// header, so 'lo' is `a2 6c 6f`. The message "no failure" marks an input that must read.
struct Case {
    const char* input;
    const char* message;
};

// Reads each input as a T and checks the message it fails with.
template <class T, Flavour F = Flavour::plain>
void expect_messages(std::initializer_list<Case> cases) {
    for (const Case& c : cases) EXPECT_EQ((read_failure<T, F>(hx(c.input))), c.message) << c.input;
}

TEST(MsgpackWriter, ValueForms) {
    // Gives each call a new buffer and returns what was written as hex, so a case shows only its
    // own bytes.
    const auto w = [](auto fn) {
        std::vector<std::uint8_t> out;
        MsgpackWriter mw(out);
        fn(mw);
        return hex(out);
    };
    // Unsigned integers take the shortest form. Each pair of cases is the last value of one form
    // and the first of the next: 127 is a single byte, 128 needs `cc`, 256 `cd`, 65536 `ce` and
    // 4294967296 `cf`.
    EXPECT_EQ(w([](auto& m) { m.uint(0); }), "00");
    EXPECT_EQ(w([](auto& m) { m.uint(19); }), "13");
    EXPECT_EQ(w([](auto& m) { m.uint(127); }), "7f");
    EXPECT_EQ(w([](auto& m) { m.uint(128); }), "cc 80");
    EXPECT_EQ(w([](auto& m) { m.uint(255); }), "cc ff");
    EXPECT_EQ(w([](auto& m) { m.uint(256); }), "cd 01 00");
    EXPECT_EQ(w([](auto& m) { m.uint(65535); }), "cd ff ff");
    EXPECT_EQ(w([](auto& m) { m.uint(65536); }), "ce 00 01 00 00");
    EXPECT_EQ(w([](auto& m) { m.uint(4294967295u); }), "ce ff ff ff ff");
    EXPECT_EQ(w([](auto& m) { m.uint(4294967296u); }), "cf 00 00 00 01 00 00 00 00");
    // A signed value that is not negative uses the unsigned forms, so 5 is the same byte from
    // either call.
    EXPECT_EQ(w([](auto& m) { m.sint(5); }), "05");
    EXPECT_EQ(w([](auto& m) { m.sint(-1); }), "ff");
    // -32 is the lowest single-byte negative. From there the width grows at each two's complement
    // limit: -33 is `d0 df`, and -129 no longer fits in eight bits and becomes `d1 ff 7f`.
    EXPECT_EQ(w([](auto& m) { m.sint(-32); }), "e0");
    EXPECT_EQ(w([](auto& m) { m.sint(-33); }), "d0 df");
    EXPECT_EQ(w([](auto& m) { m.sint(-128); }), "d0 80");
    EXPECT_EQ(w([](auto& m) { m.sint(-129); }), "d1 ff 7f");
    EXPECT_EQ(w([](auto& m) { m.sint(-32768); }), "d1 80 00");
    EXPECT_EQ(w([](auto& m) { m.sint(-32769); }), "d2 ff ff 7f ff");
    EXPECT_EQ(w([](auto& m) { m.sint(-2147483648LL); }), "d2 80 00 00 00");
    EXPECT_EQ(w([](auto& m) { m.sint(-2147483649LL); }), "d3 ff ff ff ff 7f ff ff ff");
    // Floats are written as float 64 even when a shorter form would be exact, as for 1.0.
    EXPECT_EQ(w([](auto& m) { m.f64(1.0); }), "cb 3f f0 00 00 00 00 00 00");
    EXPECT_EQ(w([](auto& m) { m.f64(INFINITY); }), "cb 7f f0 00 00 00 00 00 00");
    EXPECT_EQ(w([](auto& m) { m.f64(-0.0); }), "cb 80 00 00 00 00 00 00 00");
    EXPECT_EQ(w([](auto& m) { m.f64(std::numeric_limits<double>::max()); }), "cb 7f ef ff ff ff ff ff ff");
    // The sign and payload bits of a NaN are written as they are; a writer that replaced it with a
    // standard NaN would fail here.
    EXPECT_EQ(w([](auto& m) { m.f64(std::bit_cast<double>(0xfff8000000000123ULL)); }), "cb ff f8 00 00 00 00 01 23");
    EXPECT_EQ(w([](auto& m) { m.str(""); }), "a0");
    EXPECT_EQ(w([](auto& m) { m.nil(); }), "c0");
    EXPECT_EQ(w([](auto& m) { m.boolean(false); m.boolean(true); }), "c2 c3");
    EXPECT_EQ(w([](auto& m) { m.array_header(0); }), "90");
    // Array and map headers hold counts up to 15 in the marker itself; 16 needs a 16-bit count and
    // 65536 a 32-bit one.
    EXPECT_EQ(w([](auto& m) { m.array_header(15); }), "9f");
    EXPECT_EQ(w([](auto& m) { m.array_header(16); }), "dc 00 10");
    EXPECT_EQ(w([](auto& m) { m.array_header(65535); }), "dc ff ff");
    EXPECT_EQ(w([](auto& m) { m.array_header(65536); }), "dd 00 01 00 00");
    EXPECT_EQ(w([](auto& m) { m.map_header(15); }), "8f");
    EXPECT_EQ(w([](auto& m) { m.map_header(16); }), "de 00 10");
    EXPECT_EQ(w([](auto& m) { m.map_header(19); }), "de 00 13");
}

// In the inf_text flavour the infinities and NaN become strings in both formats, while finite
// numbers are written as plain floats. NaNs of either sign and with other payload bits collapse
// into "nan", so their bits are lost. The last two cases show where the JSON text changes to an
// exponent: 1e-5 is written out as 0.00001, 1e-6 is not.
TEST(MsgpackWriter, SpecValueFloatText) {
    const struct {
        double v;
        const char* bytes;
        const char* json;
    } cases[] = {
        {INFINITY, "a3 69 6e 66", "\"inf\""},
        {-INFINITY, "a4 2d 69 6e 66", "\"-inf\""},
        {NAN, "a3 6e 61 6e", "\"nan\""},
        {-NAN, "a3 6e 61 6e", "\"nan\""},
        {std::bit_cast<double>(0x7ff0000000000abcULL), "a3 6e 61 6e", "\"nan\""},
        {-0.0, "cb 80 00 00 00 00 00 00 00", "-0.0"},
        {3.0, "cb 40 08 00 00 00 00 00 00", "3.0"},
        {std::numeric_limits<double>::max(), "cb 7f ef ff ff ff ff ff ff", "1.7976931348623157e+308"},
        {1e16, "cb 43 41 c3 79 37 e0 80 00", "1e+16"},
        {1e-5, "cb 3e e4 f8 b5 88 e3 68 f1", "0.00001"},
        {1e-6, "cb 3e b0 c6 f7 a0 b5 ed 8d", "1e-6"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex((to_msgpack<double, Flavour::inf_text>(c.v))), c.bytes) << c.json;
        EXPECT_EQ((to_json<double, Flavour::inf_text>(c.v)), c.json);
    }
}

TEST(MsgpackWriter, TextHeaders) {
    // Lengths on both sides of each change of header: up to 31 the length is part of the marker
    // (0xa0 + 31 = 0xbf), then it takes one, two or four bytes.
    const struct {
        std::size_t len;
        const char* head;
    } cases[] = {{31, "bf"}, {32, "d9 20"}, {255, "d9 ff"}, {256, "da 01 00"}, {65535, "da ff ff"}, {65536, "db 00 01 00 00"}};
    for (const auto& c : cases) {
        std::vector<std::uint8_t> out;
        MsgpackWriter(out).str(std::string(c.len, 'x'));
        // The text itself has `len` bytes, so whatever stands before it is the header.
        const std::size_t head = out.size() - c.len;
        EXPECT_EQ(hex({out.begin(), out.begin() + static_cast<long>(head)}), c.head) << c.len;
    }
}

TEST(MsgpackCodec, PcaGoldenBytes) {
    const tamsel::Pca pca{{2.0}, 2.0, {1.0}};
    const auto bytes = to_msgpack(pca);
    // The expected bytes go through `hx` and back through `hex` so that the spacing in the literal
    // does not matter.
    EXPECT_EQ(hex(bytes), hex(hx("83 'eig' 91 cb 4000000000000000 'trace' cb 4000000000000000 "
                                 "'loadings' 91 cb 3ff0000000000000")));
    const auto back = from_msgpack<tamsel::Pca>(bytes);
    EXPECT_EQ(back.eig, pca.eig);
    EXPECT_EQ(back.trace, 2.0);
    EXPECT_EQ(back.loadings, pca.loadings);
    // The missing field is named even though a later one, `loadings`, is there.
    EXPECT_EQ(read_failure<tamsel::Pca>(hx("82 'eig' 90 'loadings' 90")), "missing field `trace`");
    EXPECT_EQ(read_failure<tamsel::Pca>(hx("92 90 01")), "invalid length 2, expected struct Pca with 3 elements");
}

TEST(MsgpackCodec, RingEntryGoldenBytes) {
    const TimedSnapshot<Spread> entry{5.0, {}};
    // The entry is a pair and so an array of two; the record inside it is a map whose empty lists
    // are written as `90`.
    EXPECT_EQ(hex(to_msgpack(entry)), hex(hx("92 cb 4014000000000000 82 'w' 90 'var' 90")));
    SnapshotRing<Spread> ring{{1.0, {{0.5}, {}}}, entry};
    const auto back = from_msgpack<SnapshotRing<Spread>>(to_msgpack(ring));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].second.w, std::vector<double>{0.5});
    EXPECT_EQ(back[1].first, 5.0);
}

TEST(MsgpackCodec, RecordFrameLeavesOutFields) {
    Cross c;
    c.w = 1.0;
    // The map header counts the fields written and not those of the type: 3 here, 5 once
    // `pending_clock` and `last_session` are set. A header that counted the fields left out would
    // make a reader wait for entries that never come.
    EXPECT_EQ(hex(to_msgpack(c)), hex(hx("83 'w' cb 3ff0000000000000 'mj' 90 'mj_lo' 90")));
    c.pending_clock = {2.0};
    c.last_session = "s";
    // Fields keep the order of the record, so `mj_lo` still comes last after the two extra fields
    // appear.
    EXPECT_EQ(hex(to_msgpack(c)), hex(hx("85 'w' cb 3ff0000000000000 'mj' 90 'pending_clock' 91 cb 4000000000000000 "
                                         "'last_session' 's' 'mj_lo' 90")));
}

TEST(MsgpackCodec, EnumForms) {
    SgdLoss loss;
    loss.value.emplace<1>(Huber{1.5});
    // A variant with a payload is a map of one entry, name to payload; one without is the bare
    // name.
    EXPECT_EQ(hex(to_msgpack(loss)), hex(hx("81 'huber' 81 'delta' cb 3ff8000000000000")));
    loss.value.emplace<4>();
    EXPECT_EQ(hex(to_msgpack(loss)), hex(hx("'poisson'")));
    Decay d;
    d.value.emplace<0>(INFINITY);
    // Here the infinity is a float, while the JSON form of the same type writes it as text, since
    // MessagePack can hold it directly.
    EXPECT_EQ(hex(to_msgpack(d)), hex(hx("81 'Halflife' cb 7ff0000000000000")));
    ClockValue cv;
    cv.value.emplace<1>(-129);
    EXPECT_EQ(hex(to_msgpack(cv)), hex(hx("81 'Ns' d1 ff 7f")));
    EXPECT_EQ(hex(to_msgpack(ChangeNorm::l_inf)), hex(hx("'l_inf'")));
}

TEST(MsgpackCodec, MixedRoundTrip) {
    Mixed m;
    m.k = 200;
    m.norm = ChangeNorm::l_inf;
    m.decay.value.emplace<1>(0.5);
    m.seen = true;
    m.label = std::string(40, 'z');
    m.key = {3, std::nullopt};
    // The last element is a negative zero, which equals 0.0, so the check below has to look at the
    // sign bit.
    m.five = {1, 2, 3, 4, -0.0};
    m.ns = std::numeric_limits<std::int64_t>::min();
    // The three states of an optional list: absent, empty and filled, the last with a NaN.
    m.support = {std::nullopt, std::vector<double>{}, std::vector<double>{NAN, 2}};
    const auto bytes = to_msgpack(m);
    const Mixed back = from_msgpack<Mixed>(bytes);
    EXPECT_EQ(back.k, 200);
    EXPECT_EQ(back.norm, ChangeNorm::l_inf);
    EXPECT_EQ(back.decay.value.index(), 1u);
    EXPECT_EQ(std::get<1>(back.decay.value), 0.5);
    EXPECT_TRUE(back.seen);
    EXPECT_EQ(back.label, m.label);
    EXPECT_EQ(back.key, m.key);
    EXPECT_TRUE(std::signbit(back.five[4]));
    EXPECT_EQ(back.ns, m.ns);
    ASSERT_EQ(back.support.size(), 3u);
    EXPECT_FALSE(back.support[0]);
    EXPECT_TRUE(back.support[1] && back.support[1]->empty());
    EXPECT_TRUE(std::isnan((*back.support[2])[0]));
    // Writing the result again compares all that the record writes at once, the NaN included,
    // where comparing values would fail.
    EXPECT_EQ(to_msgpack(back), bytes);
}

// Every message family of the reading rules, by record and input.
TEST(MsgpackCodec, RecordReadingMessages) {
    // A key may be a string, a bin holding the name, or a field index in an unsigned form: `cc 00`
    // is accepted, but `d0 00` is a signed zero and refused. Unknown names and indexes are skipped
    // with their values, yet a reserved marker inside a skipped value still fails. A map may leave
    // out `sum`, while an array must have all three elements and no more. A bin is read as a list
    // of small integers, so `c4 03 01 02 03` fills `lo` with three numbers, and where a list is
    // due its bytes are refused as integers.
    expect_messages<Constraint>({
        {"83 'sum' c0 'hi' 90 'lo' 91 01", "no failure"},
        {"83 02 c0 01 90 00 91 01", "no failure"},
        {"83 c4 02 6c 6f 90 'hi' 90 'sum' c0", "no failure"},
        {"82 d0 00 90 'hi' 90", "invalid type: integer `0`, expected field identifier"},
        {"82 cc 00 90 'hi' 90", "no failure"},
        {"82 'lo' 90 'lo' 90", "duplicate field `lo`"},
        {"81 'sum' c0", "missing field `lo`"},
        {"82 'lo' 90 'hi' 90", "no failure"},
        {"81 'hi' 90", "missing field `lo`"},
        {"92 90 90", "invalid length 2, expected struct Constraint with 3 elements"},
        {"93 90 90 c0", "no failure"},
        {"94 90 90 c0 c0", "array had incorrect length, expected 3"},
        {"c4 01 07", "invalid type: integer `7`, expected a sequence"},
        {"c4 00", "invalid length 0, expected struct Constraint with 3 elements"},
        {"c0", "invalid type: unit value, expected struct Constraint"},
        {"05", "invalid type: integer `5`, expected struct Constraint"},
        {"d0 fb", "invalid type: integer `-5`, expected struct Constraint"},
        {"cb 4000000000000000", "invalid type: floating point `2.0`, expected struct Constraint"},
        {"ca 3fc00000", "invalid type: floating point `1.5`, expected struct Constraint"},
        {"c3", "invalid type: boolean `true`, expected struct Constraint"},
        {"'ab'", "invalid type: string \"ab\", expected struct Constraint"},
        {"a2 c3 28", "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"a2 61 e2", "string found to be invalid utf8: incomplete utf-8 byte sequence from index 1"},
        {"d4 01 00", "invalid type: newtype struct, expected struct Constraint"},
        {"c1", "wrong msgpack marker Reserved"},
        {"", "IO error while reading marker: failed to fill whole buffer"},
        {"83 'lo' 90 'hi' 90 'sum' 'inf'", "wrong msgpack marker FixStr(3)"},
        {"82 'lo' 91 c0 'hi' 90", "invalid type: unit value, expected f64"},
        {"82 'lo' c0 'hi' 90", "invalid type: unit value, expected a sequence"},
        {"82 'lo' 'x' 'hi' 90", "invalid type: string \"x\", expected a sequence"},
        {"82 'lo' 80 'hi' 90", "invalid type: map, expected a sequence"},
        {"82 'lo' 91 c3 'hi' 90", "invalid type: boolean `true`, expected f64"},
        {"82 'lo' 91 91 00 'hi' 90", "wrong msgpack marker FixArray(1)"},
        {"82 'lo' 91 c4 00 'hi' 90", "wrong msgpack marker Bin8"},
        {"82 'lo' c4 03 01 02 03 'hi' 90", "no failure"},
        {"82 c0 90 'hi' 90", "invalid type: unit value, expected field identifier"},
        {"82 cb 0000000000000000 90 'hi' 90", "invalid type: floating point `0.0`, expected field identifier"},
        {"82 90 90 'hi' 90", "invalid type: sequence, expected field identifier"},
        {"82 80 90 'hi' 90", "invalid type: map, expected field identifier"},
        {"82 d4 01 00 90 'hi' 90", "invalid type: newtype struct, expected field identifier"},
        {"82 c1 90 'hi' 90", "wrong msgpack marker Reserved"},
        {"84 'Lo' 90 'x' 82 'y' 92 91 90 80 'z' 93 c0 c1 00 'lo' 90 'hi' 90", "wrong msgpack marker Reserved"},
        {"84 'Lo' 90 'x' 82 'y' 92 91 90 80 'z' 93 c0 c3 00 'lo' 90 'hi' 90", "no failure"},
        {"84 'x' 91 c0 'x' 90 'lo' 90 'hi' 90", "no failure"},
        {"83 07 91 90 'lo' 90 'hi' 90", "no failure"},
        {"83 'x' c7 02 05 01 02 'lo' 90 'hi' 90", "no failure"},
        {"83 'x' aa 61 62 63", "IO error while reading data: unexpected end of file"},
        {"82 'lo' 91 cb 3ff0", "IO error while reading data: failed to fill whole buffer"},
        {"82 'lo' dc 00", "IO error while reading data: failed to fill whole buffer"},
        {"82 'lo' 92 01", "IO error while reading marker: failed to fill whole buffer"},
    });

    // A bin fills the fields one byte each. Too few bytes fail as a short array does, but a fifth
    // byte is ignored, whereas an array with too many elements is refused. Integers are judged by
    // value and not by marker: `ff` is -1 and out of range, `d0 01` is fine. The halflives take
    // "inf" and "-inf" with that exact spelling.
    expect_messages<HoltCfg>({
        {"c4 04 01 02 03 04", "no failure"},
        {"c4 05 01 02 03 04 05", "no failure"},
        {"c4 03 01 02 03", "invalid length 3, expected struct HoltCfg with 4 elements"},
        {"94 01 'inf' '-inf' 04", "no failure"},
        {"94 01 'Inf' 03 04", "expected a number or \"inf\"/\"-inf\"/\"nan\", got \"Inf\""},
        {"94 01 '+inf' 03 04", "expected a number or \"inf\"/\"-inf\"/\"nan\", got \"+inf\""},
        {"94 01 c0 03 04", "invalid type: unit value, expected a number, or \"inf\" / \"-inf\" / \"nan\""},
        {"94 01 c4 00 03 04", "invalid type: byte array, expected a number, or \"inf\" / \"-inf\" / \"nan\""},
        {"94 01 90 03 04", "invalid type: sequence, expected a number, or \"inf\" / \"-inf\" / \"nan\""},
        {"94 ff 02 03 04", "invalid value: integer `-1`, expected usize"},
        {"94 d0 01 02 03 04", "no failure"},
        {"94 cb 4000000000000000 02 03 04", "invalid type: floating point `2.0`, expected usize"},
        {"94 c0 02 03 04", "invalid type: unit value, expected usize"},
        {"94 c2 02 03 04", "invalid type: boolean `false`, expected usize"},
        {"94 'a' 02 03 04", "wrong msgpack marker FixStr(1)"},
        {"94 01 02 03 'inf'", "wrong msgpack marker FixStr(3)"},
    });

    // With one element or two the reported length is 2, the position of `schema_version`:
    // `format_version` before it has a default, so `schema_version` is the first field that cannot
    // be filled. A default does not lift the range check, as 4294967296 for `format_version`
    // shows.
    expect_messages<BankHeader>({
        {"91 'vantrel-bank'", "invalid length 2, expected struct BankHeader with 3 elements"},
        {"92 'vantrel-bank' 02", "invalid length 2, expected struct BankHeader with 3 elements"},
        {"82 'magic' 'm' 'magic' 'm'", "duplicate field `magic`"},
        {"82 'format_version' 02 'magic' 'm'", "missing field `schema_version`"},
        {"83 'schema_version' ce 00000001 'magic' 'm' 'format_version' cf 0000000100000000",
         "invalid value: integer `4294967296`, expected u32"},
        {"82 'schema_version' 13 'magic' 05", "invalid type: integer `5`, expected a string"},
        {"82 'schema_version' 13 'magic' c4 01 ff", "invalid value: byte array, expected a string"},
        {"82 'schema_version' 13 'magic' 90", "invalid type: sequence, expected a string"},
    });

    // 2^63 fits the unsigned marker but is one more than the largest i64.
    EXPECT_EQ(read_failure<std::int64_t>(hx("cf 8000000000000000")),
              "invalid value: integer `9223372036854775808`, expected i64");
    EXPECT_EQ(read_failure<std::uint8_t>(hx("cd 0100")), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(read_failure<bool>(hx("01")), "invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(read_failure<bool>(hx("c0")), "invalid type: unit value, expected a boolean");
    EXPECT_EQ(read_failure<bool>(hx("90")), "wrong msgpack marker FixArray(0)");
    // The elements of a bin are integers, so they cannot fill a list of booleans even with the
    // value 1.
    EXPECT_EQ(read_failure<std::vector<bool>>(hx("c4 01 01")), "invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(read_failure<std::vector<std::vector<double>>>(hx("c4 01 07")),
              "invalid type: integer `7`, expected a sequence");
    using Lists = std::vector<std::vector<double>>;
    using OptLists = std::vector<std::optional<std::vector<double>>>;
    // In the tagged flavour the message describes the whole nested shape, and the wording changes
    // with the level at which reading failed.
    EXPECT_EQ((read_failure<Lists, Flavour::tagged>(hx("c0"))),
              "invalid type: unit value, expected a sequence of sequences of numbers or tags");
    EXPECT_EQ((read_failure<OptLists, Flavour::tagged>(hx("c4 01 02"))),
              "invalid type: integer `2`, expected null or a sequence of numbers or tags");
    EXPECT_EQ((read_failure<OptLists, Flavour::tagged>(hx("'x'"))),
              "invalid type: string \"x\", expected a sequence of nulls or sequences of numbers or tags");
    EXPECT_EQ((read_failure<std::vector<double>, Flavour::tagged>(hx("c0"))),
              "invalid type: unit value, expected a sequence of numbers or \"inf\" / \"-inf\" / \"nan\"");
    // Fixed-size values must match in length. Too few elements report the length found, too many
    // report the length wanted, both for the pair and for the array below.
    EXPECT_EQ((read_failure<std::pair<std::uint64_t, double>>(hx("91 01"))),
              "invalid length 1, expected a tuple of size 2");
    EXPECT_EQ((read_failure<std::pair<std::uint64_t, double>>(hx("93 01 02 03"))),
              "array had incorrect length, expected 2");
    EXPECT_EQ((read_failure<std::array<double, 5>>(hx("93 01 02 03"))),
              "invalid length 3, expected an array of length 5");
    EXPECT_EQ((read_failure<std::array<double, 5>>(hx("96 01 02 03 04 05 06"))),
              "array had incorrect length, expected 5");
    // The first byte fills `k`; the second is an integer from a bin and not a variant index, so it
    // is refused, although a bare `01` would select l_inf.
    EXPECT_EQ(read_failure<Mixed>(hx("c4 02 01 01")), "invalid type: integer `1`, expected enum ChangeNorm");
    // Nil is an absent optional, while Constraint read directly refuses the same byte.
    EXPECT_EQ(read_failure<std::optional<Constraint>>(hx("c0")), "no failure");
}

TEST(MsgpackCodec, NumberRule) {
    // A double accepts each number marker, integer or float, of either sign. The largest u64 has
    // no exact double and rounds to 2^64; the lowest i64 is a power of two and stays exact.
    const struct {
        const char* input;
        double value;
    } cases[] = {
        {"05", 5.0},           {"cc 05", 5.0},        {"d0 fb", -5.0},
        {"ca 3f000000", 0.5},  {"cb 3fe0000000000000", 0.5}, {"cf ffffffffffffffff", 18446744073709551616.0},
        {"e0", -32.0},         {"d3 8000000000000000", -9223372036854775808.0},
    };
    for (const auto& c : cases) EXPECT_EQ(from_msgpack<double>(hx(c.input)), c.value) << c.input;
    // A NaN keeps its bits from float 64 and its sign from float 32.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(from_msgpack<double>(hx("cb fff8000000000123"))), 0xfff8000000000123ULL);
    EXPECT_TRUE(std::signbit(from_msgpack<double>(hx("ca ffc00000"))));
    // The text tag gives the standard quiet NaN, whereas a NaN read from a float keeps its own
    // bits.
    const double nan_tag = from_msgpack<double, Flavour::tagged>(hx("'nan'"));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(nan_tag), 0x7ff8000000000000ULL);
    EXPECT_EQ((from_msgpack<double, Flavour::tagged>(hx("'-inf'"))), -INFINITY);
    // A value in a signed form reads as unsigned if it is not negative. Field and variant indexes
    // are stricter and refuse `d0`.
    EXPECT_EQ(from_msgpack<std::uint64_t>(hx("d0 05")), 5u);
}

TEST(MsgpackCodec, KeyFormsReadTheSameRecord) {
    // The six inputs use named keys in two orders, indexes, bin keys, an array, and an array whose
    // first list is a bin. In the last, `c4 01 01` is the single number 1 and the float 64 at the
    // end is 2.0.
    const Constraint want{{1.0}, {}, 2.0};
    const char* forms[] = {
        "83 'lo' 91 01 'hi' 90 'sum' 02",
        "83 'sum' 02 'hi' 90 'lo' 91 01",
        "83 00 91 01 01 90 02 02",
        "83 c4 02 6c 6f 91 01 c4 02 68 69 90 c4 03 73 75 6d 02",
        "93 91 01 90 02",
        "93 c4 01 01 90 cb 4000000000000000",
    };
    for (const char* f : forms) EXPECT_EQ(from_msgpack<Constraint>(hx(f)), want) << f;
}

TEST(MsgpackCodec, DefaultsAliasesAndTrailingDefaults) {
    // `format_version` is absent and takes its default, 1; the keys need not come in the order of
    // the record.
    const auto h = from_msgpack<BankHeader>(hx("82 'magic' 'm' 'schema_version' 13"));
    EXPECT_EQ(h.format_version, 1u);
    // The array form goes by position, so the 2 in the middle is `format_version`, and 13 in hex,
    // which is 19, goes to `schema_version`.
    const auto h2 = from_msgpack<BankHeader>(hx("93 'm' 02 13"));
    EXPECT_EQ(h2.format_version, 2u);
    // `d` is another name for `mj`. Both stand for one field, so giving both is a duplicate,
    // reported under the main name.
    const auto c = from_msgpack<Cross>(hx("83 'w' 01 'd' 91 02 'pending_clock' 90"));
    EXPECT_EQ(c.mj, std::vector<double>{2.0});
    EXPECT_TRUE(c.mj_lo.empty());
    EXPECT_EQ(read_failure<Cross>(hx("82 'mj' 90 'd' 90")), "duplicate field `mj`");
    // Only the last field, `mj_lo`, can be left off an array: four elements read, but with two the
    // third field has nothing to fill it. A map may also omit `last_session`.
    EXPECT_EQ(read_failure<Cross>(hx("92 01 90")), "invalid length 2, expected struct Cross with 5 elements");
    EXPECT_EQ(read_failure<Cross>(hx("94 01 90 90 c0")), "no failure");
    EXPECT_EQ(read_failure<Cross>(hx("81 'w' 01")), "missing field `mj`");
}

TEST(MsgpackCodec, EnumReadingMessages) {
    // A variant is named by string, bin or unsigned index, either bare or as the only key of a
    // map. A bare name works only for variants without fields, and in the map form those need nil
    // as their value. A map of another size is refused, and the number in that message is the
    // count found: 0 for `80`, 2 for `82`. The payload of a struct variant follows the record
    // rules: map, array or bin, with the same errors for missing, repeated and surplus fields.
    expect_messages<SgdLoss>({
        {"81 'huber' 81 'delta' cb 3ff599999999999a", "no failure"},
        {"81 'huber' 81 00 01", "no failure"},
        {"81 'huber' 91 01", "no failure"},
        {"81 01 91 01", "no failure"},
        {"81 c4 05 68 75 62 65 72 91 01", "no failure"},
        {"81 'huber' c4 01 05", "no failure"},
        {"81 'huber' 80", "missing field `delta`"},
        {"81 'huber' 90", "invalid length 0, expected struct variant SgdLoss::Huber with 1 element"},
        {"81 'huber' c4 00", "invalid length 0, expected struct variant SgdLoss::Huber with 1 element"},
        {"81 'huber' 92 01 02", "array had incorrect length, expected 1"},
        {"81 'huber' 82 'delta' 01 'delta' 01", "duplicate field `delta`"},
        {"81 'huber' c0", "invalid type: unit value, expected struct variant SgdLoss::Huber"},
        {"82 'huber' 80 'squared' c0", "array had incorrect length, expected 2"},
        {"80", "array had incorrect length, expected 0"},
        {"'huber'", "invalid type: unit variant, expected struct variant"},
        {"'Squared'",
         "unknown variant `Squared`, expected one of `squared`, `huber`, `quantile`, `epsilon_insensitive`, "
         "`poisson`, `logistic`"},
        {"'squared'", "no failure"},
        {"00", "no failure"},
        {"c4 07 73 71 75 61 72 65 64", "no failure"},
        {"06", "invalid value: integer `6`, expected variant index 0 <= i < 6"},
        {"d0 01", "invalid type: integer `1`, expected variant identifier"},
        {"90", "invalid type: sequence, expected variant identifier"},
        {"c0", "invalid type: unit value, expected variant identifier"},
        {"c3", "invalid type: boolean `true`, expected variant identifier"},
        {"ca 00000000", "invalid type: floating point `0.0`, expected variant identifier"},
        {"d4 00 00", "invalid type: newtype struct, expected variant identifier"},
        {"c1", "wrong msgpack marker Reserved"},
        {"81 'squared' 01", "wrong msgpack marker FixPos(1)"},
        {"81 'squared' c0", "no failure"},
        {"81 c0 c0", "invalid type: unit value, expected variant identifier"},
        {"81 'quantile' c4 03 05 09 09", "no failure"},
        {"81 'quantile' c4 00", "invalid length 0, expected struct variant SgdLoss::Quantile with 1 element"},
    });

    // The single field takes the first byte, 5, and the two bytes after it are ignored.
    EXPECT_EQ(std::get<2>(from_msgpack<SgdLoss>(hx("81 'quantile' c4 03 05 09 09")).value).tau, 5.0);
    EXPECT_EQ(read_failure<ClockValue>(hx("'F64'")), "invalid type: unit variant, expected newtype variant");
    EXPECT_EQ(read_failure<ClockValue>(hx("'F32'")), "unknown variant `F32`, expected `F64` or `Ns`");
    // A float is refused for an integer payload even when its value is whole.
    EXPECT_EQ(read_failure<ClockValue>(hx("81 'Ns' cb 3ff0000000000000")),
              "invalid type: floating point `1.0`, expected i64");
    EXPECT_EQ(read_failure<ClockValue>(hx("82 'F64' 01 'Ns' 01")), "array had incorrect length, expected 2");
    // The byte ff is not valid UTF-8, so the message shows the replacement character, U+FFFD,
    // whose three bytes are `ef bf bd`. The message itself thus stays valid text.
    EXPECT_EQ(read_failure<ChangeNorm>(hx("d9 01 ff")), "unknown variant `\xef\xbf\xbd`, expected `l1` or `l_inf`");
    EXPECT_EQ(read_failure<ChangeNorm>(hx("'L1'")), "unknown variant `L1`, expected `l1` or `l_inf`");
    EXPECT_EQ(read_failure<ChangeNorm>(hx("02")), "invalid value: integer `2`, expected variant index 0 <= i < 2");
    EXPECT_EQ(from_msgpack<ChangeNorm>(hx("c4 05 6c 5f 69 6e 66")), ChangeNorm::l_inf);
    // An enum without payloads also reads from the map form, here by index 1 with nil as the
    // value.
    EXPECT_EQ(from_msgpack<ChangeNorm>(hx("81 01 c0")), ChangeNorm::l_inf);
    // The writer puts this value out as a float, but the reader also takes the text tag.
    EXPECT_EQ(std::get<0>(from_msgpack<Decay>(hx("81 'Halflife' 'inf'")).value), INFINITY);
    EXPECT_EQ(read_failure<Decay>(hx("'Foo'")), "unknown variant `Foo`, expected `Halflife` or `Lam`");
}

TEST(MsgpackCodec, UnknownKeysRefusedAndPostReadCheck) {
    // Strict refuses unknown keys where Constraint skips them. This holds for indexes too: 3 is
    // one past the last of three fields. The order check needs both bounds, so it gives its
    // message only for input that is otherwise complete.
    expect_messages<Strict>({
        {"83 'lo' 01 'hi' 02 'name' 'a'", "no failure"},
        {"83 'lo' 03 'hi' 02 'name' 'a'", "lo must not exceed hi"},
        {"84 'lo' 01 'hi' 02 'name' 'a' 'nam' 01", "unknown field `nam`, expected one of `lo`, `hi`, `name`"},
        {"81 a1 ff 01", "unknown field `\xef\xbf\xbd`, expected one of `lo`, `hi`, `name`"},
        {"81 03 01", "invalid value: integer `3`, expected field index 0 <= i < 3"},
    });
}

TEST(MsgpackCodec, SingleValueWrapper) {
    using Entry = std::pair<std::uint64_t, GroupKey>;
    // GroupKey is written as its content alone, with no array or map around it: nil when empty,
    // the bare string otherwise.
    EXPECT_EQ(hex(to_msgpack(Entry{0, {}})), "92 00 c0");
    EXPECT_EQ(hex(to_msgpack(Entry{2, {"ab"}})), hex(hx("92 02 'ab'")));
    EXPECT_EQ(from_msgpack<Entry>(hx("92 02 'ab'")).second, GroupKey{"ab"});
    // A byte from a bin is refused in the name of the wrapper, while the same kind of value in an
    // array is refused in the name of the string inside it.
    EXPECT_EQ(read_failure<Entry>(hx("c4 02 01 07")), "invalid type: integer `7`, expected tuple struct GroupKey");
    EXPECT_EQ(read_failure<Entry>(hx("92 01 05")), "invalid type: integer `5`, expected a string");
}

// Hostile input: refused with the right message, quickly and without a
// large reservation.
std::vector<std::uint8_t> nested_arrays(int levels) {
    // Each 0x91 is an array of one element and the last byte an empty array, so 3 levels give `91
    // 91 90`. `levels` must be at least 1, because `back()` needs an element.
    std::vector<std::uint8_t> b(static_cast<std::size_t>(levels), 0x91);
    b.back() = 0x90;
    return b;
}

TEST(MsgpackHostile, HugeDeclaredCounts) {
    // The header claims 4294967295 elements, which as doubles would take about 34 GB. The reader
    // must take the five that are there and then fail at the end of input, so the claimed count
    // cannot be used as it stands to reserve memory.
    EXPECT_EQ(read_failure<std::vector<double>>(hx("dd ffffffff 01 02 03 04 05")),
              "IO error while reading marker: failed to fill whole buffer");
    EXPECT_EQ(read_failure<std::vector<std::vector<double>>>(hx("dd ffffffff 90 90 90 90 90")),
              "IO error while reading marker: failed to fill whole buffer");
    EXPECT_EQ(read_failure<Constraint>(hx("df ffffffff 'x' 01")),
              "IO error while reading marker: failed to fill whole buffer");
    // For text and bin the claimed length is compared with bytes that are missing, so the error
    // speaks of data and not of a marker. Skipping an extension, as in the last case, gives the
    // same message.
    EXPECT_EQ(read_failure<std::string>(hx("db ffffffff 61 62")), "IO error while reading data: unexpected end of file");
    EXPECT_EQ(read_failure<std::vector<double>>(hx("c6 ffffffff 01")), "IO error while reading data: unexpected end of file");
    EXPECT_EQ(read_failure<Constraint>(hx("81 'x' c9 ffffffff 01 02")),
              "IO error while reading data: unexpected end of file");
}

TEST(MsgpackHostile, DepthLimit) {
    // Skips one value without any target type, so only the nesting decides whether it fails.
    const auto read_nested = [](const std::vector<std::uint8_t>& b) {
        return refusal_of([&] {
            MsgpackReader r(b);
            r.skip();
        });
    };
    // 1023 open levels pass and the next one is refused.
    EXPECT_EQ(read_nested(nested_arrays(1023)), "no failure");
    EXPECT_EQ(read_nested(nested_arrays(1024)), "depth limit exceeded");
    // Values read as well as skipped count, the record's own map included.
    auto in_record = hx("81 'x'");
    const auto deep = nested_arrays(1022);
    in_record.insert(in_record.end(), deep.begin(), deep.end());
    // The record's map and 1022 arrays make 1023 levels. The complaint about `lo` proves that the
    // whole value of `x` was skipped and reading went on.
    EXPECT_EQ(read_failure<Constraint>(in_record), "missing field `lo`");
    // Offset 3 is the start of the value, after `81 a1 78`. One more array there makes 1024
    // levels, and the limit is reached.
    in_record.insert(in_record.begin() + 3, 0x91);
    EXPECT_EQ(read_failure<Constraint>(in_record), "depth limit exceeded");
    // The type has three list levels, so the fourth array meets a number reader and fails by type
    // long before the depth matters.
    std::vector<std::uint8_t> lists(1100, 0x91);
    EXPECT_EQ((read_failure<std::vector<std::vector<std::vector<double>>>>(lists)),
              "wrong msgpack marker FixArray(1)");
    // Far deeper input stops at the same limit, so the nesting of the input does not set how deep
    // the reader goes.
    EXPECT_EQ(read_nested(std::vector<std::uint8_t>(100000, 0x91)), "depth limit exceeded");
}

// An enum's one-entry map takes no level; the record map of its payload,
// a refused key's array and an extension each take one.
TEST(MsgpackHostile, DepthOfEnumsAndRefusals) {
    // The vector around SgdLoss counts as a level itself, so each input below starts with one
    // level used.
    const auto with_budget = [](const char* input, std::uint16_t budget) {
        const auto b = hx(input);
        return refusal_of([&] { from_msgpack<std::vector<SgdLoss>>(b, budget); });
    };
    // The list and the payload map: two levels, read with a budget of 3.
    EXPECT_EQ(with_budget("91 81 'huber' 81 'delta' 01", 3), "no failure");
    // Two levels need a budget of 3, since a budget of n lets n - 1 levels through. `squared` has
    // no payload map and needs one level less, hence it reads with 2.
    EXPECT_EQ(with_budget("91 81 'huber' 81 'delta' 01", 2), "depth limit exceeded");
    EXPECT_EQ(with_budget("91 81 'squared' c0", 2), "no failure");
    // The key is an array and will be refused in any case, but opening it takes a level: with 2
    // the depth error comes first, with 3 the type error is reached. The extension in the last
    // case is counted in the same way.
    EXPECT_EQ(with_budget("91 81 90 c0", 2), "depth limit exceeded");
    EXPECT_EQ(with_budget("91 81 90 c0", 3), "invalid type: sequence, expected variant identifier");
    EXPECT_EQ(with_budget("91 d4 00 00", 2), "depth limit exceeded");
}

TEST(MsgpackHostile, TruncatedAtEveryByte) {
    Mixed m;
    m.k = 9;
    m.decay.value.emplace<0>(2.5);
    // 300 characters need the three-byte `da` header and 70000 the five-byte `ce` form, so cuts
    // also fall inside headers and multi-byte numbers.
    m.label = std::string(300, 'q');
    m.key = {70000, "grp"};
    m.support = {std::vector<double>{1, 2}, std::nullopt};
    const auto full = to_msgpack(m);
    for (std::size_t n = 0; n < full.size(); ++n) {
        const std::vector<std::uint8_t> cut(full.begin(), full.begin() + static_cast<long>(n));
        const std::string msg = read_failure<Mixed>(cut);
        // `rfind` with position 0 tests for a prefix. What follows it depends on the cut: between
        // values a marker is missing, inside one its data. An error of another kind would mean
        // that part of a value had been taken for a whole one.
        EXPECT_EQ(msg.rfind("IO error while reading ", 0), 0u) << n << ": " << msg;
    }
    EXPECT_EQ(read_failure<Mixed>(full), "no failure");
}

// A value read as a document must be all of the input; read as a value it
// leaves what follows it alone.
TEST(MsgpackHostile, BytesAfterADocument) {
    const auto full = to_msgpack(Constraint{{1.0, 2.0}, {3.0}, 4.0});
    // Copies the document before adding the tail, so `full` stays unchanged for the cases that
    // follow.
    const auto followed = [&](const char* tail) {
        auto b = full;
        const auto t = hx(tail);
        b.insert(b.end(), t.begin(), t.end());
        return b;
    };
    const auto document_failure = [](const std::vector<std::uint8_t>& b) {
        return refusal_of([&] { from_msgpack_document<Constraint>(b); });
    };
    EXPECT_EQ(document_failure(full), "no failure");
    // The tail is only counted and not decoded: a reserved marker or a huge array header after the
    // document gives the same message as a harmless nil, with the singular form for one byte.
    EXPECT_EQ(document_failure(followed("c0")), "1 byte follows the end of the document");
    EXPECT_EQ(document_failure(followed("c1 ff 00")), "3 bytes follow the end of the document");
    EXPECT_EQ(document_failure(followed("dd ffffffff")), "5 bytes follow the end of the document");
    // A document that does not read fails as it did, whatever follows.
    auto cut = std::vector<std::uint8_t>(full.begin(), full.end() - 1);
    // The last byte is gone, so the read itself fails, and its message must be the same as without
    // the document check.
    EXPECT_EQ(document_failure(cut), read_failure<Constraint>(cut));
    // The plain read stops at the end of the value and does not look at the reserved marker behind
    // it.
    EXPECT_EQ(read_failure<Constraint>(followed("c1 ff 00")), "no failure");
}

TEST(MsgpackHostile, ReservedMarkerAnywhere) {
    const auto full = to_msgpack(Constraint{{1.0, 2.0}, {3.0}, 4.0});
    // Replacing any marker byte with 0xc1 fails with the marker error.
    const std::size_t markers[] = {0, 1, 4, 5, 14};
    for (const std::size_t i : markers) {
        auto b = full;
        b[i] = 0xc1;
        EXPECT_EQ(read_failure<Constraint>(b), "wrong msgpack marker Reserved") << i;
    }
}

TEST(MsgpackHostile, ReservedMarkerInEveryReader) {
    // Where each kind of value is read, 0xc1 fails with the marker error,
    // never as a found value of some type.
    const std::vector<std::uint8_t> c1 = hx("c1");
    const std::string want = "wrong msgpack marker Reserved";
    // One case for each kind of reader, since each looks at the marker itself and could report
    // 0xc1 as a wrong type instead.
    EXPECT_EQ(read_failure<double>(c1), want);
    EXPECT_EQ((read_failure<double, Flavour::tagged>(c1)), want);
    EXPECT_EQ(read_failure<std::uint32_t>(c1), want);
    EXPECT_EQ(read_failure<std::int64_t>(c1), want);
    EXPECT_EQ(read_failure<bool>(c1), want);
    EXPECT_EQ(read_failure<std::string>(c1), want);
    // An optional first asks whether the value is nil; 0xc1 is not, and must not pass for absent.
    EXPECT_EQ(read_failure<std::optional<std::string>>(c1), want);
    EXPECT_EQ(read_failure<std::vector<double>>(c1), want);
    EXPECT_EQ((read_failure<std::array<double, 2>>(c1)), want);
    EXPECT_EQ((read_failure<std::pair<double, std::string>>(c1)), want);
    EXPECT_EQ(read_failure<tamsel::Pca>(c1), want);
    EXPECT_EQ(read_failure<SgdLoss>(c1), want);
    EXPECT_EQ(read_failure<ChangeNorm>(c1), want);
    // The marker is also refused after a good first element, where the reader of the string meets
    // it.
    EXPECT_EQ((read_failure<std::pair<double, std::string>>(hx("92 01 c1"))), want);
}

}  // namespace
