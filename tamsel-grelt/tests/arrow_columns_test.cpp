// Output columns: what each builder lays into its buffers, bit by bit and
// byte by byte, and the export that hands those very buffers out.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "grelt/arrow/bitmap.hpp"
#include "grelt/arrow/columns.hpp"
#include "grelt/arrow/list_columns.hpp"
#include "grelt/arrow/metadata.hpp"
#include "grelt/arrow/owned.hpp"
#include "testing/numbers.hpp"

namespace arrow = tamsel::grelt::arrow;
using arrow::BuiltArray;

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
using tamsel::testing::kInf;

// Copies a buffer out as whole elements of T, so the expected contents can be written as a vector.
// The count comes from the buffer's size in bytes, and a remainder smaller than T would be
// dropped.
template <class T>
std::vector<T> values_of(const arrow::Buffer& b) {
    std::vector<T> out(b.bytes() / sizeof(T));
    std::memcpy(out.data(), b.data(), out.size() * sizeof(T));
    return out;
}

// Row validity as "1"/"0", from a bitmap buffer (none: all valid).
std::string validity_of(const BuiltArray& a) {
    std::string out;
    const auto* bits = static_cast<const std::uint8_t*>(a.buffers[0].data());
    // A missing bitmap counts as all valid, and the null test comes first so that get_bit is not
    // called without one.
    for (std::int64_t i = 0; i < a.length; ++i) out += bits == nullptr || arrow::get_bit(bits, i) ? '1' : '0';
    return out;
}

TEST(FloatColumn, GatheredRowsKeepFiniteMaskedValuesAndPackTheirBits) {
    // Columns that end inside a byte and span whole ones, read in storage
    // order and through a row order, checked row by row against the rule:
    // valid when masked in and finite (or, keeping any value, masked in
    // alone), NaN otherwise.
    const std::size_t stored = 40;
    // Forty rows fill five validity bytes exactly, while the lengths 13 and 21 used below each
    // leave five bits in a last, partial byte.
    std::vector<double> src(stored);
    std::vector<std::uint8_t> mask(stored);
    for (std::size_t i = 0; i < stored; ++i) {
        // NaN falls on rows 3, 10, 17 and so on, minus infinity on 5, 16, 27. Where both patterns
        // meet, as at row 38, NaN wins because it is tested first.
        src[i] = i % 7 == 3 ? kNan : i % 11 == 5 ? -kInf : static_cast<double>(i) * 0.5;
        // Rows 1, 6, 11 and so on are masked out.
        mask[i] = i % 5 != 1;
    }
    std::vector<std::uint64_t> order(stored);
    // 17 and 40 share no factor, so this is a permutation: positions 0, 1, 2, 3 read stored rows
    // 3, 20, 37, 14. No two positions share a row, and neighbours come from different bytes.
    for (std::size_t p = 0; p < stored; ++p) order[p] = (p * 17 + 3) % stored;
    for (const bool any_value : {false, true})
    for (const auto& [rows, source] : {std::pair<std::size_t, const std::uint64_t*>{40, nullptr},
                                       {13, nullptr}, {40, order.data()}, {21, order.data()}}) {
        arrow::FloatColumnBuilder b = arrow::FloatColumnBuilder::for_gather(rows);
        b.gather(src.data(), mask.data(), source, any_value);
        // The address is taken before finish so that it can be compared with the finished buffer;
        // a copy made by finish would show as a different pointer.
        const double* filled = b.values();
        const BuiltArray a = b.finish();
        EXPECT_EQ(a.format, "g");
        EXPECT_EQ(a.buffers[1].data(), filled);  // the buffer the builder filled
        const std::vector<double> got = values_of<double>(a.buffers[1]);
        std::string want_valid;
        std::int64_t nulls = 0;
        for (std::size_t p = 0; p < rows; ++p) {
            // Without an order, output row p is stored row p. With one, both the mask and the
            // value are looked up at source[p].
            const std::size_t g = source ? source[p] : p;
            // Row 3 is masked in and holds NaN: it is null under the finite rule and valid when
            // any value is kept.
            const bool ok = mask[g] && (any_value || std::isfinite(src[g]));
            want_valid += ok ? '1' : '0';
            nulls += !ok;
            // Kept values are compared by their bytes, since a NaN kept under any_value would not
            // equal itself. A null row must hold NaN in its slot, not whatever was stored.
            if (ok)
                EXPECT_EQ(std::memcmp(&got[p], &src[g], sizeof(double)), 0) << rows << " row " << p;
            else
                EXPECT_TRUE(std::isnan(got[p])) << rows << " row " << p;
        }
        EXPECT_EQ(validity_of(a), want_valid) << rows << " " << any_value;
        EXPECT_EQ(a.null_count, nulls);
    }
}

TEST(FloatColumn, ValidityFromValuesOrKeptAsStored) {
    // Scattered rows take their validity from their values ...
    arrow::FloatColumnBuilder scattered(4);
    // Row 1 is skipped and stays null, and row 2 is null because infinity is not finite. Negative
    // zero is finite, so the bits read 1001 with two nulls.
    scattered.store(0, 1.0);
    scattered.store(2, kInf);
    scattered.store(3, -0.0);
    const BuiltArray s = scattered.finish();
    EXPECT_EQ(validity_of(s), "1001");
    EXPECT_EQ(s.null_count, 2);
    // ... rows stored as valid stay valid whatever they hold (a NaN n_eff).
    arrow::FloatColumnBuilder kept(3);
    // Row 2 is not stored and so stays null: store_valid lifts the finite test but does not make
    // untouched rows valid.
    kept.store_valid(0, kNan);
    kept.store_valid(1, 2.0);
    const BuiltArray k = kept.finish();
    EXPECT_EQ(validity_of(k), "110");
    // A column with every row valid has no bitmap at all.
    arrow::FloatColumnBuilder full(9);
    // Nine rows need a second validity byte, so the bitmap may be dropped only if the unused bits
    // of that byte are not taken for nulls.
    for (std::size_t i = 0; i < 9; ++i) full.store(i, static_cast<double>(i));
    const BuiltArray f = full.finish();
    EXPECT_TRUE(f.buffers[0].empty());
    EXPECT_EQ(f.null_count, 0);
    // Zero rows.
    EXPECT_EQ(arrow::FloatColumnBuilder(0).finish().length, 0);

    // Here the optional decides: an empty one is null, and an infinity inside one stays valid,
    // unlike in store.
    const std::vector<std::optional<double>> opt = {1.5, std::nullopt, kInf};
    const BuiltArray o = arrow::optional_float_column(opt);
    EXPECT_EQ(validity_of(o), "101");
    EXPECT_EQ(values_of<double>(o.buffers[1])[2], kInf);
}

TEST(OtherColumns, IntegersBooleansAndStrings) {
    arrow::FixedColumnBuilder<std::int32_t> ints(3);
    ints.set(0, -7);
    ints.set(1, 99);
    ints.set(2, 5);
    // Nulling a row after it was set also clears its value: the 99 must read back as 0.
    ints.set_null(1);
    const BuiltArray i = ints.finish();
    EXPECT_EQ(i.format, "i");
    EXPECT_EQ(values_of<std::int32_t>(i.buffers[1]), (std::vector<std::int32_t>{-7, 0, 5}));
    EXPECT_EQ(validity_of(i), "101");
    EXPECT_EQ(i.null_count, 1);
    arrow::FixedColumnBuilder<std::uint64_t> longs(2);
    // Row 0 is not set, yet the column has no bitmap: in a fixed-width builder a row is valid
    // until set_null is called on it, the reverse of the float builder.
    longs.set(1, UINT64_MAX);
    const BuiltArray l = longs.finish();
    EXPECT_EQ(l.format, "L");
    EXPECT_TRUE(l.buffers[0].empty());

    arrow::BoolColumnBuilder flags(10);
    // Rows 0, 3 and 9 are set, then 3 is turned off and 9 made null. That leaves bit 0 of the
    // first value byte, 0x01. Row 9 is bit 1 of the second byte: its value bit is cleared and its
    // validity byte reads 0xfd, with the unused bits past row 9 left at one.
    for (std::size_t r : {0u, 3u, 9u}) flags.set(r, true);
    flags.set(3, false);
    flags.set_null(9);
    const BuiltArray b = flags.finish();
    EXPECT_EQ(b.format, "b");
    EXPECT_EQ(values_of<std::uint8_t>(b.buffers[1]), (std::vector<std::uint8_t>{0x01, 0x00}));
    EXPECT_EQ(values_of<std::uint8_t>(b.buffers[0]), (std::vector<std::uint8_t>{0xff, 0xfd}));  // row 9 null

    arrow::StringColumnBuilder text;
    // The offsets count bytes: "ab" ends at 2, the null and the empty string both repeat 2, and
    // the last string has three bytes and ends at 5. Only the validity bit tells the null from the
    // empty string.
    text.push("ab");
    text.push_null();
    text.push("");
    text.push("c\xc3\xa9");
    const BuiltArray t = text.finish();
    EXPECT_EQ(t.format, "U");
    EXPECT_EQ(values_of<std::int64_t>(t.buffers[1]), (std::vector<std::int64_t>{0, 2, 2, 2, 5}));
    EXPECT_EQ(std::string(static_cast<const char*>(t.buffers[2].data()), t.buffers[2].bytes()), "abc\xc3\xa9");
    EXPECT_EQ(validity_of(t), "1011");
}

TEST(OtherColumns, ListsOfFloats) {
    arrow::FloatListColumnBuilder lists;
    // The non-finite items become null items holding 0.0, while the list itself stays valid and
    // keeps its four places.
    lists.push(std::vector<double>{1.0, kNan, -kInf, 4.0});
    lists.push_null();
    lists.push(std::vector<double>{});
    lists.push(std::vector<double>{0.5});
    const BuiltArray a = lists.finish();
    EXPECT_EQ(a.format, "+L");
    EXPECT_EQ(a.length, 4);
    EXPECT_EQ(validity_of(a), "1011");
    // The null list and the empty list both repeat offset 4 and differ in validity alone, 1011.
    EXPECT_EQ(values_of<std::int64_t>(a.buffers[1]), (std::vector<std::int64_t>{0, 4, 4, 4, 5}));
    ASSERT_EQ(a.children.size(), 1u);
    EXPECT_EQ(a.children[0].name, "item");
    const BuiltArray& items = a.children[0].array;
    EXPECT_EQ(values_of<double>(items.buffers[1]), (std::vector<double>{1.0, 0.0, 0.0, 4.0, 0.5}));
    EXPECT_EQ(validity_of(items), "10011");
    EXPECT_EQ(items.null_count, 2);
}

TEST(OtherColumns, ReasonCodesBecomeAnEnumOverThreeCategories) {
    // Codes 1 to 3 map to keys 0 to 2, one less than the code. Code 0 and the codes above 3 become
    // null rows with key 0, so even the key under a null stays inside the dictionary.
    const std::vector<std::uint8_t> codes = {2, 0, 1, 3, 4, 255};
    const BuiltArray a = arrow::reason_column(codes);
    EXPECT_EQ(a.format, "I");
    EXPECT_EQ(values_of<std::uint32_t>(a.buffers[1]), (std::vector<std::uint32_t>{1, 0, 0, 2, 0, 0}));
    EXPECT_EQ(validity_of(a), "101100");
    EXPECT_EQ(a.null_count, 3);
    ASSERT_TRUE(a.dictionary);
    EXPECT_EQ(a.dictionary->format, "U");
    // The dictionary's three strings lie end to end in one data buffer, in the order the keys
    // refer to.
    EXPECT_EQ(std::string(static_cast<const char*>(a.dictionary->buffers[2].data()), a.dictionary->buffers[2].bytes()),
              "below_min_settled_fracbelow_min_periodsabove_max_error_inflation");
    ASSERT_EQ(a.metadata.size(), 1u);
    EXPECT_EQ(a.metadata[0].first, "_PL_ENUM_VALUES");
    // Each category is written as its length in bytes, a semicolon and its text, with nothing
    // between entries: "below_min_periods" has 17 bytes and gives 17;below_min_periods.
    EXPECT_EQ(a.metadata[0].second, "22;below_min_settled_frac17;below_min_periods25;above_max_error_inflation");

    const std::vector<std::string_view> cats = {"a", "b"};
    // Two categories allow keys 0 and 1. Key 2 sits in a row marked valid, so it would point past
    // the dictionary and must raise Internal.
    arrow::AlignedVector<std::uint32_t> keys = {0, 2};
    const std::vector<std::uint8_t> valid = {1, 1};
    EXPECT_THROW(arrow::enum_column(cats, std::move(keys), valid), tamsel::Internal);
}

TEST(Export, HandsOutTheBuiltBuffersAsOneStructField) {
    arrow::FloatColumnBuilder pred(3);
    pred.store(0, 1.5);
    // Row 1 is left out on purpose; it gives the exported child its single null.
    pred.store(2, 2.5);
    const double* pred_values = pred.values();
    std::vector<arrow::BuiltField> fields;
    fields.push_back({"pred_y", pred.finish()});
    // Codes 0, 2, 0 give a null, the category "below_min_periods" and another null.
    fields.push_back({"withheld_reason", arrow::reason_column(std::vector<std::uint8_t>{0, 2, 0})});
    BuiltArray s = arrow::struct_array(std::move(fields), 3);

    arrow::ArrowSchema schema;
    arrow::ArrowArray array;
    // The quotes in the name check that it goes out as it is, without escaping.
    arrow::export_field({"spec \"one\"", std::move(s)}, &schema, &array);
    // The owners take the two structures over and release them when the test ends, also when an
    // assertion stops it early.
    arrow::OwnedSchema owned_schema(&schema);
    arrow::OwnedArray owned_array(&array);

    const arrow::ArrowSchema& top = *owned_schema.get();
    EXPECT_STREQ(top.format, "+s");
    EXPECT_STREQ(top.name, "spec \"one\"");
    EXPECT_EQ(top.flags, arrow::kFlagNullable);
    // A field without metadata exports a null pointer and not an encoded empty list.
    EXPECT_EQ(top.metadata, nullptr);
    ASSERT_EQ(top.n_children, 2);
    EXPECT_STREQ(top.children[0]->format, "g");
    EXPECT_STREQ(top.children[0]->name, "pred_y");
    EXPECT_EQ(top.children[0]->metadata, nullptr);
    EXPECT_STREQ(top.children[1]->format, "I");
    EXPECT_STREQ(top.children[1]->name, "withheld_reason");
    ASSERT_NE(top.children[1]->dictionary, nullptr);
    EXPECT_STREQ(top.children[1]->dictionary->format, "U");
    // Reading the encoded bytes back and comparing the pairs tests the encoder and the reader
    // against each other.
    const arrow::Metadata meta = arrow::read_metadata(top.children[1]->metadata, "withheld_reason");
    EXPECT_EQ(meta, (arrow::Metadata{{"_PL_ENUM_VALUES",
                                      "22;below_min_settled_frac17;below_min_periods25;above_max_error_inflation"}}));

    const arrow::ArrowArray& a = *owned_array.get();
    EXPECT_EQ(a.length, 3);
    EXPECT_EQ(a.null_count, 0);
    EXPECT_EQ(a.offset, 0);
    // A struct array has one buffer of its own, the validity bitmap, and it is null here because
    // no struct row is null. The nulls of a field stay in that field.
    ASSERT_EQ(a.n_buffers, 1);
    EXPECT_EQ(a.buffers[0], nullptr);
    ASSERT_EQ(a.n_children, 2);
    const arrow::ArrowArray& p = *a.children[0];
    EXPECT_EQ(p.buffers[1], pred_values);  // no copy on the way out
    EXPECT_EQ(p.null_count, 1);
    EXPECT_EQ(static_cast<const double*>(p.buffers[1])[2], 2.5);
    const arrow::ArrowArray& r = *a.children[1];
    ASSERT_NE(r.dictionary, nullptr);
    // The three here are the dictionary's categories, not the column's rows, which happen to be
    // three as well.
    EXPECT_EQ(r.dictionary->length, 3);

    // A consumer may move a child out; releasing the parent leaves it whole.
    arrow::OwnedArray moved(a.children[0]);
    // The moved child has to carry its buffers itself, as the value read two lines further on
    // comes from memory the parent's release must not free.
    owned_array.reset();
    EXPECT_TRUE(moved.live());
    EXPECT_EQ(static_cast<const double*>(moved->buffers[1])[0], 1.5);
}

TEST(Export, AStructOfUnequalFieldsIsRefused) {
    std::vector<arrow::BuiltField> fields;
    // The field has two rows and the struct claims three.
    fields.push_back({"a", arrow::FloatColumnBuilder(2).finish()});
    EXPECT_THROW(arrow::struct_array(std::move(fields), 3), tamsel::Internal);
    // With no fields there is no length to compare, so the stated length of 0 is what the struct
    // takes.
    const BuiltArray empty = arrow::struct_array({}, 0);
    EXPECT_EQ(empty.length, 0);
}

// The counted ones match a bit-by-bit count for every offset and length over
// a patterned bitmap, across the byte-wise head, the word-wise body and the
// tail, including words of all ones and all zeros.
TEST(CountSetBits, MatchesBitByBitCount) {
    std::vector<std::uint8_t> bits(40);
    // The cast keeps the low eight bits: byte 0 is 11, byte 1 is 48, and byte 7 is 270 - 256 = 14.
    for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<std::uint8_t>(i * 37 + 11);
    // Bytes 16 to 23 become one 64-bit word of ones and the next eight one of zeros, the two
    // extremes of a word count.
    for (std::size_t i = 16; i < 24; ++i) bits[i] = 0xFF;
    for (std::size_t i = 24; i < 32; ++i) bits[i] = 0x00;
    const auto total = static_cast<std::int64_t>(bits.size() * 8);
    for (std::int64_t offset = 0; offset < 20; ++offset) {
        // Steps of 7 share no factor with 8, so over eight steps the end of the range falls on
        // each bit position of a byte. Length 0 is included and must count nothing.
        for (std::int64_t length = 0; offset + length <= total; length += 7) {
            std::int64_t expected = 0;
            for (std::int64_t i = offset; i < offset + length; ++i) expected += arrow::get_bit(bits.data(), i);
            ASSERT_EQ(arrow::count_set_bits(bits.data(), offset, length), expected) << offset << " " << length;
        }
    }
    // A full word of ones must give 64, a count that does not fit in six bits.
    EXPECT_EQ(arrow::count_set_bits(bits.data() + 16, 0, 64), 64);
}

// Elements pushed a list at a time lay out the same values, bits and null
// count as the same elements pushed one by one, under every null rule, with
// lists that start and end inside validity bytes.
TEST(OtherColumns, FloatItemsPushedAsListsMatchOneByOne) {
    // The lists have 3, 0, 9, 1 and 13 items and so start at items 0, 3, 3, 12 and 13. Most of
    // these starts are inside a validity byte, and the nine-item list crosses from one byte into
    // the next.
    const std::vector<std::vector<double>> lists = {
        {1.0, kNan, 3.0}, {}, {4.0, -kInf, 6.0, 7.0, 8.0, kNan, 10.0, 11.0, 12.0}, {kInf},
        {-0.0, 14.0, kNan, kNan, 17.0, 18.0, 19.0, 20.0, 21.0, 22.0, 23.0, 24.0, kNan}};
    for (const arrow::NullRule rule : {arrow::NullRule::none, arrow::NullRule::nan, arrow::NullRule::nonfinite}) {
        SCOPED_TRACE(static_cast<int>(rule));
        arrow::FloatItems whole(rule), single(rule);
        for (const auto& list : lists) {
            // The same items go in through the two overloads: a whole span here, one double at a
            // time below.
            whole.push(std::span<const double>(list));
            for (const double v : list) single.push(v);
        }
        ASSERT_EQ(whole.size(), single.size());
        const BuiltArray a = whole.finish();
        const BuiltArray b = single.finish();
        EXPECT_EQ(a.null_count, b.null_count);
        EXPECT_EQ(validity_of(a), validity_of(b));
        // The doubles are read as 64-bit integers because comparing them as doubles would let -0
        // equal 0 and make two identical NaNs differ.
        const auto av = values_of<std::uint64_t>(a.buffers[1]);
        const auto bv = values_of<std::uint64_t>(b.buffers[1]);
        EXPECT_EQ(av, bv);  // bit for bit: -0 and kept NaNs included
    }
}

// A run of null rows lays out what as many single null rows do: offsets
// that repeat, cleared validity bits and the null count, across bytes.
TEST(OtherColumns, NullListRowsInARunMatchOneByOne) {
    // Each run is followed by one list, giving 36 rows. The run of nine covers rows 5 to 13 and
    // the run of 17 rows 18 to 34, so both start and end inside validity bytes. A run of 0 must
    // add nothing.
    const std::size_t runs[] = {0, 3, 9, 0, 1, 17};
    arrow::FloatListColumnBuilder run, single;
    for (std::size_t i = 0; i < std::size(runs); ++i) {
        run.push_nulls(runs[i]);
        for (std::size_t k = 0; k < runs[i]; ++k) single.push_null();
        // The lists grow from one item to six, so an offset repeated one time too many or too few
        // would not go unnoticed.
        const std::vector<double> values(i + 1, static_cast<double>(i));
        run.push(values);
        single.push(values);
    }
    const BuiltArray a = run.finish();
    const BuiltArray b = single.finish();
    EXPECT_EQ(a.length, b.length);
    EXPECT_EQ(a.null_count, b.null_count);
    // 0 + 3 + 9 + 0 + 1 + 17 = 30, checked as a number so that two equally wrong builders do not
    // pass.
    EXPECT_EQ(a.null_count, 30);
    EXPECT_EQ(validity_of(a), validity_of(b));
    EXPECT_EQ(values_of<std::int64_t>(a.buffers[1]), values_of<std::int64_t>(b.buffers[1]));
}

}  // namespace
