// Where two MessagePack documents part: the path of the first value that
// differs, by keys and list indices, for every shape of difference.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/msgpack_diff.hpp"
#include "core/codec/msgpack_writer.hpp"
#include "testing/numbers.hpp"

using namespace tamsel::codec;

namespace {

using Doc = std::function<void(MsgpackWriter&)>;

// The writer appends to `out` by reference, so the bytes are complete as soon as `doc` returns. A
// `Doc` is a recipe and not a buffer, and can be encoded any number of times.
std::vector<std::uint8_t> bytes_of(const Doc& doc) {
    std::vector<std::uint8_t> out;
    MsgpackWriter w(out);
    doc(w);
    return out;
}

// {"a": 1, "b": {"c": [1.0, c1]}, "n": n, "r": [[0, {"k": k}]]}
Doc record(double c1, double n, std::uint64_t k) {
    // The arguments are captured by value because the returned function runs after this call has
    // ended. The three of them sit at the paths `b.c[1]`, `n` and `r[0][1].k`, in that order of
    // writing.
    return [=](MsgpackWriter& w) {
        w.map_header(4);
        w.str("a");
        w.uint(1);
        w.str("b");
        w.map_header(1);
        w.str("c");
        w.array_header(2);
        w.f64(1.0);
        w.f64(c1);
        w.str("n");
        w.f64(n);
        w.str("r");
        // A list of one holding a list of two: this nesting is what gives the path two indices in
        // a row, `r[0][1]`.
        w.array_header(1);
        w.array_header(2);
        w.uint(0);
        w.map_header(1);
        w.str("k");
        w.uint(k);
    };
}

// A map of the given keys, each holding 0.
Doc keys(std::vector<std::string> names) {
    // Keys are written in the order given, which matters to the cases that drop, add or swap one.
    // The names are copied into the function, so temporaries may be passed.
    return [=](MsgpackWriter& w) {
        w.map_header(names.size());
        for (const auto& n : names) {
            w.str(n);
            w.uint(0);
        }
    };
}

// `path` is empty when the two documents are expected to be equal. `what` is only the label
// printed on a failure.
struct Case {
    const char* what;
    Doc a;
    Doc b;
    std::optional<std::string> path;
};

TEST(MsgpackDiff, NamesTheFirstValueThatDiffers) {
    using tamsel::testing::kInf;
    using tamsel::testing::kNaN;
    // Negation flips the sign bit and leaves a NaN, which gives two NaNs with different bits.
    const double negative_nan = -std::numeric_limits<double>::quiet_NaN();
    // The key cases show how the path is chosen when keys do not line up. For `a, r` against `a,
    // x, r` the second position holds `r` and `x`; `r` still occurs later in the second document,
    // so the added `x` is named. For `n` against `m` neither side has the other's key, and the
    // first document's is named. The two zeros compare equal as numbers but must differ here.
    const std::vector<Case> cases = {
        {"equal documents", record(2.0, kInf, 3), record(2.0, kInf, 3), std::nullopt},
        {"a list element", record(2.0, kInf, 3), record(kNaN, kInf, 3), "b.c[1]"},
        {"a float's sign", record(0.0, kInf, 3), record(-0.0, kInf, 3), "b.c[1]"},
        {"two NaNs of other bits", record(2.0, negative_nan, 3), record(2.0, kNaN, 3), "n"},
        {"the first of two differences", record(2.0, kInf, 3), record(5.0, -kInf, 4), "b.c[1]"},
        {"inside lists of lists", record(2.0, kInf, 3), record(2.0, kInf, 4), "r[0][1].k"},
        {"a key the second lacks", keys({"a", "n", "r"}), keys({"a", "r"}), "n"},
        {"a key the second adds", keys({"a", "r"}), keys({"a", "x", "r"}), "x"},
        {"a key the second adds at the end", keys({"a"}), keys({"a", "x"}), "x"},
        {"another key in the same place", keys({"a", "n"}), keys({"a", "m"}), "n"},
        {"a list's length", [](MsgpackWriter& w) { w.map_header(1); w.str("l"); w.array_header(1); w.uint(1); },
         [](MsgpackWriter& w) { w.map_header(1); w.str("l"); w.array_header(2); w.uint(1); w.uint(2); }, "l"},
        {"a list against nil", [](MsgpackWriter& w) { w.map_header(1); w.str("l"); w.array_header(0); },
         [](MsgpackWriter& w) { w.map_header(1); w.str("l"); w.nil(); }, "l"},
        {"an integer key", [](MsgpackWriter& w) { w.map_header(1); w.uint(7); w.uint(1); },
         [](MsgpackWriter& w) { w.map_header(1); w.uint(7); w.uint(2); }, "7"},
        {"the root", [](MsgpackWriter& w) { w.uint(1); }, [](MsgpackWriter& w) { w.uint(2); }, "."},
        {"a list at the root", [](MsgpackWriter& w) { w.array_header(2); w.uint(1); w.uint(2); },
         [](MsgpackWriter& w) { w.array_header(2); w.uint(1); w.uint(3); }, "[1]"},
    };
    for (const Case& c : cases) EXPECT_EQ(first_difference(bytes_of(c.a), bytes_of(c.b)), c.path) << c.what;
}

// Where NaNs are alike whatever their bits (a text "nan" carries no sign),
// only a NaN against a NaN passes: a NaN against a number, or an infinity,
// still differs.
TEST(MsgpackDiff, NaNsOfOtherBitsAlikeWhereAsked) {
    using tamsel::testing::kInf;
    using tamsel::testing::kNaN;
    const double negative_nan = -std::numeric_limits<double>::quiet_NaN();
    // The exponent bits are all ones, the top fraction bit is clear and the lowest is set: a
    // signalling NaN. It is made from its bits because arithmetic could turn it into a quiet one.
    const double payload_nan = std::bit_cast<double>(std::uint64_t{0x7ff0000000000001});
    // The last case has unlike NaN bits at `b.c[1]` and at `n`; both must be passed over so that
    // the comparison reaches the 3 against 4 at `r[0][1].k`.
    const std::vector<Case> cases = {
        {"a NaN with its sign set", record(2.0, negative_nan, 3), record(2.0, kNaN, 3), std::nullopt},
        {"a signalling NaN's payload", record(payload_nan, kInf, 3), record(kNaN, kInf, 3), std::nullopt},
        {"a NaN against a number", record(2.0, negative_nan, 3), record(2.0, 1.0, 3), "n"},
        {"a NaN against an infinity", record(2.0, kNaN, 3), record(2.0, kInf, 3), "n"},
        {"a later difference beside alike NaNs", record(kNaN, negative_nan, 3), record(-kNaN, kNaN, 4), "r[0][1].k"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(first_difference(bytes_of(c.a), bytes_of(c.b), NanBits::alike), c.path) << c.what;
    // Compared by their bits, as ever, unless asked.
    EXPECT_EQ(first_difference(bytes_of(record(2.0, negative_nan, 3)), bytes_of(record(2.0, kNaN, 3))), "n");
}

TEST(MsgpackDiff, BytesThatEndOrDoNotDecode) {
    // {"a": [1, 2]}, then cut in its list, then with a byte after it.
    const std::vector<std::uint8_t> whole = {0x81, 0xa1, 'a', 0x92, 0x01, 0x02};
    // Only the final 02 is removed. The list header 92 still promises two elements, so the gap is
    // found at index 1 of the list and not at the list itself.
    const std::vector<std::uint8_t> cut(whole.begin(), whole.end() - 1);
    std::vector<std::uint8_t> longer = whole;
    // c0 is a complete nil value, so the longer buffer is the same document with a second one
    // after it. No path inside the document fits that, and the root is reported.
    longer.push_back(0xc0);
    EXPECT_EQ(first_difference(whole, cut), "a[1]");
    EXPECT_EQ(first_difference(cut, whole), "a[1]");
    EXPECT_EQ(first_difference(whole, longer), ".");
    // No bytes against a document differ at the root, while two empty inputs count as equal.
    EXPECT_EQ(first_difference({}, whole), ".");
    EXPECT_EQ(first_difference({}, {}), std::nullopt);
    // A reserved marker decodes as nothing.
    const std::vector<std::uint8_t> reserved = {0x81, 0xa1, 'a', 0x92, 0x01, 0xc1};
    // c1 is the one marker that MessagePack leaves unused. It stands where the 2 was, so the path
    // is that of the element that cannot be read, the same as for the cut list.
    EXPECT_EQ(first_difference(whole, reserved), "a[1]");
}

}  // namespace
