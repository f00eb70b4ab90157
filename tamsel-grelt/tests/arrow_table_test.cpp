// Reading foreign Arrow data: the types a schema names and how the library
// prints them, a stream read into a table of chunked columns, and the refusal
// of every malformed array before anything is read through it.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "arrow_fixture.hpp"
#include "core/base/error.hpp"
#include "grelt/arrow/convert.hpp"
#include "grelt/arrow/data_type.hpp"
#include "grelt/arrow/input_error.hpp"
#include "grelt/arrow/metadata.hpp"
#include "grelt/arrow/table.hpp"

namespace arrow = tamsel::grelt::arrow;
using arrow::DataType;
using arrow::Table;
using arrow::TypeId;
using fixture::Arr;
using fixture::bits;
using fixture::le;
using fixture::primitive;

namespace {

// Links a local `Arr` holding just a format, optional metadata and an optional dictionary, then
// has the reader derive the type for a column named "c". The callers look at the result after `a`
// is gone, so the returned type must not lean on the schema's pointers.
DataType type_of(const std::string& format, const std::string& metadata = "", Arr* dictionary = nullptr) {
    Arr a;
    a.format = format;
    a.metadata = metadata;
    // The dictionary is copied because link() descends into it and writes its C structures; the
    // caller's `Arr` stays unlinked and can be passed again, as the enum loop below does.
    if (dictionary) a.dictionary = std::make_shared<Arr>(*dictionary);
    a.link();
    return DataType::from_schema(a.schema, "c");
}

// The text of the failure of kind E that `f` ends in. Any other failure
// shows as its kind, so a malformed input met as an internal fault fails.
template <class E>
std::string failure_of(const std::function<void()>& f) {
    // Handlers are tried in order, so the expected kind E is matched first and its text comes back
    // without a prefix. The bracketed prefixes keep another kind of failure from comparing equal
    // to the wanted text, even with the same message. An exception outside these three types
    // leaves the function.
    try {
        f();
    } catch (const E& e) {
        return e.message();
    } catch (const tamsel::Internal& e) {
        return "(internal) " + e.message();
    } catch (const tamsel::Failure& e) {
        return "(another refusal) " + e.message();
    }
    // Reached when `f` returned normally, so a missing refusal shows up as a text mismatch in the
    // caller's EXPECT_EQ.
    return "(accepted)";
}

// Also takes in exceptions derived from Refusal, since the handler catches by reference to that
// type.
std::string refusal_of(const std::function<void()>& f) { return failure_of<tamsel::Refusal>(f); }
std::string not_a_table_of(const std::function<void()>& f) { return failure_of<arrow::NotATable>(f); }

TEST(ArrowType, EachFormatHasTheLibrarysName) {
    // Several formats share one name, such as "u", "U" and "vu" for "str". The last four rows are
    // formats with no name of their own: from_schema must accept them without throwing, and
    // display then quotes the raw format.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"n", "null"},
        {"b", "bool"},
        {"c", "i8"},
        {"s", "i16"},
        {"i", "i32"},
        {"l", "i64"},
        {"_pli128", "i128"},
        {"C", "u8"},
        {"S", "u16"},
        {"I", "u32"},
        {"L", "u64"},
        {"_plu128", "u128"},
        {"e", "f16"},
        {"f", "f32"},
        {"g", "f64"},
        {"d:38,2", "decimal[38,2]"},
        {"d:10,0,128", "decimal[10,0]"},
        {"u", "str"},
        {"U", "str"},
        {"vu", "str"},
        {"z", "binary"},
        {"vz", "binary"},
        {"w:8", "binary"},
        {"tdD", "date"},
        {"ttn", "time"},
        {"tsn:", "datetime[ns]"},
        {"tsu:", "datetime[\u03bcs]"},
        {"tsm:", "datetime[ms]"},
        {"tsu:Europe/Paris", "datetime[\u03bcs, Europe/Paris]"},
        {"tDn", "duration[ns]"},
        {"tDu", "duration[\u03bcs]"},
        {"tDm", "duration[ms]"},
        {"tdm", "format \"tdm\""},
        {"tss:", "format \"tss:\""},
        {"d:10,2,256", "format \"d:10,2,256\""},
        {"+m", "format \"+m\""},
    };
    // A type that was refused would throw out of type_of here, so each row also checks that its
    // schema is accepted.
    for (const auto& [format, name] : cases) EXPECT_EQ(arrow::display(type_of(format)), name) << format;
}

TEST(ArrowType, NestedAndDictionaryTypes) {
    Arr list;
    // One `Arr` is reshaped three times. The schema holds raw pointers to the format text and to
    // the child structures, and both can move on assignment or resize, so link() has to run again
    // before each from_schema call.
    list.format = "+L";
    list.children.resize(1);
    list.children[0].format = "g";
    list.link();
    EXPECT_EQ(arrow::display(DataType::from_schema(list.schema, "c")), "list[f64]");
    list.format = "+w:3";
    list.link();
    EXPECT_EQ(arrow::display(DataType::from_schema(list.schema, "c")), "array[f64, 3]");
    // The struct is displayed by its number of children, here 2, while the list and array forms
    // show the type of their single child.
    list.format = "+s";
    list.children.resize(2);
    list.children[1].format = "u";
    list.link();
    EXPECT_EQ(arrow::display(DataType::from_schema(list.schema, "c")), "struct[2]");

    Arr values;
    values.format = "vu";
    // The encoded metadata contains zero bytes, which std::string carries along; the reader gets a
    // bare pointer to it and must take its lengths from the content. The key marks the type as
    // categorical, the format "I" gives the key type uint32, and the "vu" dictionary makes it
    // count as text.
    const DataType cat = type_of("I", arrow::encode_metadata({{"_PL_CATEGORICAL2", "0;0;u32;"}}), &values);
    EXPECT_EQ(cat.id, TypeId::dictionary);
    EXPECT_EQ(cat.index, TypeId::uint32);
    EXPECT_FALSE(cat.is_enum);
    EXPECT_TRUE(cat.is_text());
    EXPECT_EQ(arrow::display(cat), "cat");
    // Either of the two keys alone must turn a dictionary into an enum; the loop runs the same
    // checks for both spellings.
    for (const char* key : {"_PL_ENUM_VALUES", "_PL_ENUM_VALUES2"}) {
        const DataType e = type_of("C", arrow::encode_metadata({{key, "1;a1;b"}}), &values);
        EXPECT_TRUE(e.is_enum) << key;
        EXPECT_EQ(arrow::display(e), "enum");
    }
    EXPECT_EQ(arrow::display(type_of("I", "", &values)), "cat");  // a plain dictionary reads as Categorical
}

TEST(ArrowType, MalformedSchemasAreRefused) {
    Arr values;
    values.format = "u";
    Arr no_format;
    no_format.link();
    // Null has to be written after link(), which would set the pointer to an empty but present
    // string and so test a different case.
    no_format.schema.format = nullptr;
    Arr list_without_child;
    list_without_child.format = "+l";
    list_without_child.link();
    // The lambdas hold the locals above by reference and run in the loop below, while those are
    // still in scope. Each is paired with the text that follows the common prefix naming column
    // "c".
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { DataType::from_schema(no_format.schema, "c"); }, "the schema has no format"},
        {[&] { type_of("d:x,2"); }, "the decimal format \"d:x,2\" has no precision and scale"},
        {[&] { type_of("d:10"); }, "the decimal format \"d:10\" has no scale"},
        {[&] { type_of("w:"); }, "the format \"w:\" has no size"},
        {[&] { type_of("g", "", &values); }, "a dictionary's keys must be integers of 8 to 64 bits, not \"g\""},
        {[&] { DataType::from_schema(list_without_child.schema, "c"); }, "a list schema must have exactly one child"},
    };
    for (const auto& [f, what] : cases)
        EXPECT_EQ(refusal_of(f), "malformed Arrow data in column \"c\": " + what);
}

TEST(ArrowType, MetadataRoundTripsThroughItsBytes) {
    const std::string enc = arrow::encode_metadata({{"k", "v1"}, {"", "x"}});
    // The explicit length 24 is needed because the text has zero bytes inside, at which a plain
    // literal would be cut off. It adds up as 4 for the entry count, then 4+1+4+2 for "k" and
    // "v1", then 4+0+4+1 for the empty key and "x". The integers are 32-bit with the low byte
    // first.
    const std::string want("\x02\0\0\0\x01\0\0\0k\x02\0\0\0v1\0\0\0\0\x01\0\0\0x", 24);
    EXPECT_EQ(enc, want);
    // read_metadata receives no size, so the counts inside the bytes are all that tells it where
    // to stop.
    const arrow::Metadata back = arrow::read_metadata(enc.data(), "c");
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0], (std::pair<std::string, std::string>{"k", "v1"}));
    EXPECT_EQ(back[1], (std::pair<std::string, std::string>{"", "x"}));
    // Four 0xff bytes are the 32-bit count -1. No entries follow, so the refusal has to come from
    // the count itself.
    const std::string negative("\xff\xff\xff\xff", 4);
    EXPECT_EQ(refusal_of([&] { arrow::read_metadata(negative.data(), "c"); }),
              "malformed Arrow data in column \"c\": the metadata has a negative entry count");
}

// Two batches of a Float64 column with a null and a string column.
fixture::Stream two_batches() {
    // The fields are arrays of zero rows: the stream's schema takes just their formats and names.
    std::vector<Arr> fields = {primitive("g", "x", 0, std::nullopt), fixture::utf8("s", {})};
    std::vector<std::vector<Arr>> batches;
    batches.push_back({primitive("g", "x", 2, le<double>({1.5, 2.5})), fixture::utf8("s", {"a", std::nullopt})});
    // bits("101") clears the second bit, so the -1 lies under a null and must not be read as a
    // value. In the whole table that is row 3, after the first batch's two rows. The string column
    // has an empty but valid text in the same row.
    batches.push_back({primitive("g", "x", 3, le<double>({3.5, -1, 4.5}), bits("101"), 1),
                       fixture::utf8("s", {"bc", "", "def"})});
    // The stream must be built directly in the return statement. Its C structure keeps `this` as
    // private data and copying is deleted; returning the temporary constructs it in the caller's
    // variable, so the stored address stays right.
    return fixture::Stream(std::move(fields), std::move(batches));
}

TEST(ArrowTable, ReadsEveryBatchAsOneChunkPerColumn) {
    // The counters are one static object shared by the tests in the program, so they are cleared
    // before being compared with exact numbers.
    fixture::released() = {};
    {
        // `st` is declared before `t` so that it is destroyed after it. The fixture owns the
        // buffers the table's arrays point to, and they must still exist while the table is alive
        // and while it is being released.
        fixture::Stream st = two_batches();
        Table t = Table::from_stream(st.get());
        EXPECT_EQ(fixture::released().streams, 1);  // read whole, then let go
        EXPECT_EQ(t.height(), 5);
        EXPECT_EQ(t.batch_count(), 2u);
        ASSERT_EQ(t.columns().size(), 2u);
        const arrow::Column& x = t.columns()[0];
        EXPECT_EQ(x.name, "x");
        EXPECT_EQ(arrow::display(x.type), "f64");
        EXPECT_EQ(x.chunks.size(), 2u);
        EXPECT_EQ(t.find("s"), &t.columns()[1]);
        EXPECT_EQ(t.find("nope"), nullptr);

        const auto nums = arrow::read_numbers(x);
        EXPECT_FALSE(nums.borrows());  // two chunks are copied into one run
        EXPECT_EQ(nums.null_count(), 1);
        // Row 3 is left out of the value checks below, since its slot is null and its content
        // carries no meaning; just its validity is tested.
        const std::vector<double> got(nums.values().begin(), nums.values().end());
        EXPECT_EQ(got[0], 1.5);
        EXPECT_EQ(got[1], 2.5);
        EXPECT_EQ(got[2], 3.5);
        EXPECT_FALSE(nums.valid(3));
        EXPECT_EQ(got[4], 4.5);

        const arrow::TextValues s = arrow::read_texts(t.columns()[1]);
        ASSERT_EQ(s.size(), 5u);
        EXPECT_EQ(s.at(0), "a");
        EXPECT_FALSE(s.valid(1));
        EXPECT_EQ(s.at(2), "bc");
        // Row 3 is an empty text and row 1 a null; both have zero bytes of data, so validity is
        // what tells them apart.
        EXPECT_TRUE(s.valid(3));
        EXPECT_EQ(s.at(3), "");
        EXPECT_EQ(s.at(4), "def");
        // Reading copies values out but must not release the batches or the schema; the table
        // holds on to them until its own destruction at the end of the block.
        EXPECT_EQ(fixture::released().arrays, 0);
        EXPECT_EQ(fixture::released().schemas, 0);
    }
    // The fixture has three arrays per batch, the struct and its two children, each with a
    // callback. The count is 2 and not 6 because the consumer releases the top structure alone,
    // which covers its children. The schema's count of 1 follows the same rule.
    EXPECT_EQ(fixture::released().arrays, 2);  // each batch, once
    EXPECT_EQ(fixture::released().schemas, 1);
}

TEST(ArrowTable, OneBatchIsBorrowedAndOffsetsAreHonoured) {
    // Rows 1..3 of a batch whose Float64 child itself starts at its row 1.
    Arr x = primitive("g", "x", 6, le<double>({9, 9, 1, 2, 3, 9}), bits("111011"), 1);
    // Trace of the offsets: the child starts at buffer slot 1, and the batch, starting at its own
    // row 1, adds one more. Its three rows are therefore slots 2, 3 and 4, with the values 1, 2
    // and 3. The 9s lie outside that window, so one of them in the result means an offset was
    // dropped.
    x.offset = 1;
    x.length = 5;
    std::vector<Arr> fields = {primitive("g", "x", 0, std::nullopt)};
    std::vector<std::vector<Arr>> batches;
    batches.push_back({x});
    fixture::Stream st(std::move(fields), std::move(batches));
    // The constructor gave the batch offset 0 and the child's length 5. Both are overridden in the
    // `Arr` fields, which reach the C structure through the relink() below.
    st.batches[0].offset = 1;
    st.batches[0].length = 3;
    st.relink();
    Table t = Table::from_stream(st.get());
    EXPECT_EQ(t.height(), 3);
    const auto nums = arrow::read_numbers(t.columns()[0]);
    EXPECT_TRUE(nums.borrows());
    // The address is taken from the stream's own copy of the column, since `x` was copied into the
    // batch and its buffer is a different one. Borrowed values must start at this buffer plus both
    // offsets, 1 + 1.
    const auto* base = reinterpret_cast<const double*>(st.batches[0].children[0].buffers[1]->data());
    EXPECT_EQ(nums.values().data(), base + 2);
    EXPECT_EQ(nums.values()[0], 1.0);
    EXPECT_TRUE(nums.valid(0));
    EXPECT_FALSE(nums.valid(1));  // bit 3 of the child's bitmap
    EXPECT_EQ(nums.values()[2], 3.0);
    EXPECT_EQ(nums.null_count(), 1);
}

TEST(ArrowTable, StringLayoutsAndDictionariesReadAlike) {
    const std::vector<std::optional<std::string>> rows = {"short", std::nullopt, "a text longer than twelve", ""};
    Arr large;
    {
        // The same rows with 64-bit offsets.
        large = fixture::utf8("s", rows);
        large.format = "U";
        std::vector<std::int64_t> off = {0, 5, 5, 30, 30};
        large.buffers[1] = std::vector<std::uint8_t>(off.size() * 8);
        std::memcpy(large.buffers[1]->data(), off.data(), off.size() * 8);
    }
    Arr dict = primitive("c", "s", 4, le<std::int8_t>({2, 0, 0, 1}), bits("1011"), 1);
    dict.dictionary = std::make_shared<Arr>(fixture::utf8("", {"", "short", "a text longer than twelve"}));
    // Keys: 2 -> long text, null, 0 -> "" ... reorder to match rows.
    dict.buffers[1] = le<std::int8_t>({1, 0, 2, 0});
    // The view layout stores "short" inside its 16-byte view and the 25-byte text in the data
    // buffer, so both of its forms are read. All four layouts must give identical results.
    for (Arr a : {fixture::utf8("s", rows), large, fixture::utf8_view("s", rows), dict}) {
        const std::string format = a.format;
        std::vector<std::vector<Arr>> batches;
        batches.push_back({a});
        // The same array serves as the field, for its schema, and as the batch's column.
        fixture::Stream st({a}, std::move(batches));
        Table t = Table::from_stream(st.get());
        const arrow::TextValues s = arrow::read_texts(t.columns()[0]);
        ASSERT_EQ(s.size(), 4u) << format;
        EXPECT_EQ(s.at(0), "short") << format;
        EXPECT_FALSE(s.valid(1)) << format;
        EXPECT_EQ(s.at(2), "a text longer than twelve") << format;
        EXPECT_TRUE(s.valid(3)) << format;
        EXPECT_EQ(s.at(3), "") << format;
        EXPECT_EQ(s.nulls, 1) << format;
    }
}

// A one-column stream over `a`, read; the malformed message of reading it.
std::string refusal_reading(Arr a, std::int64_t batch_length = -1) {
    std::vector<std::vector<Arr>> batches;
    batches.push_back({a});
    fixture::Stream st({a}, std::move(batches));
    // The constructor gives the batch the length of its column. An explicit length lets the two
    // disagree, for instance a batch of 4 rows over an array of 3; the default -1 keeps the
    // column's own.
    if (batch_length >= 0) {
        st.batches[0].length = batch_length;
        st.relink();
    }
    // Building the table and reading the column both run inside the lambda, so a refusal at either
    // stage is collected and the caller need not know which one made the check.
    return refusal_of([&] {
        Table t = Table::from_stream(st.get());
        const arrow::Column& c = t.columns()[0];
        if (c.type.is_text() || c.type.id == TypeId::null)
            arrow::read_texts(c);
        else
            arrow::read_numbers(c);
    });
}

TEST(ArrowTable, MalformedArraysAreRefusedBeforeTheyAreRead) {
    // Takes the array by value, so a change spoils just the copy and the well-formed arrays below
    // can serve for many cases.
    auto with = [](Arr a, auto change) {
        change(a);
        return a;
    };
    const Arr f64 = primitive("g", "x", 3, le<double>({1, 2, 3}));
    const Arr str = fixture::utf8("x", {"ab", "c", std::nullopt});
    // Row 0 is longer than 12 bytes and points into the data buffer, while row 1 is inline. Buffer
    // 1 holds the views, 2 the text and 3 the sizes of the data buffers.
    const Arr view = fixture::utf8_view("x", {"a text longer than twelve", "b"});
    Arr dict = primitive("C", "x", 2, le<std::uint8_t>({0, 1}));
    dict.dictionary = std::make_shared<Arr>(fixture::utf8("", {"p", "q"}));
    // `batch_length` is the number of rows the batch claims. The values -2 and -3 are no lengths:
    // they select one of the two changes made after linking in the loop below.
    struct Case {
        const char* what;
        Arr array;
        std::int64_t batch_length;
        std::string message;
    };
    // Some edits in numbers: an offset of INT64_MAX - 1 plus 3 rows passes the 64-bit range. A
    // stated buffer size of 20 is too small for the 25-byte text. Byte 8 of a view is its buffer
    // index, so 1 names a second data buffer where there is one. Byte 16 + 3 is the high byte of
    // row 1's length, and 0x80 there sets the sign. Key 2 is one past a dictionary of two values.
    const std::vector<Case> cases = {
        {"negative length", with(f64, [](Arr& a) { a.length = -1; }), 1,
         "the array has a negative length, offset, null count or buffer count"},
        {"negative offset", with(f64, [](Arr& a) { a.offset = -2; }), 3,
         "the array has a negative length, offset, null count or buffer count"},
        {"offset overflows", with(f64, [](Arr& a) { a.offset = INT64_MAX - 1; }), 3,
         "the array's offset and length overflow"},
        {"shorter than its batch", f64, 4, "the array has 3 rows, fewer than its table's 0 + 4"},
        {"null count past its length", with(f64, [](Arr& a) { a.null_count = 4; }), 3,
         "the array's null count exceeds its length"},
        {"nulls without a bitmap", with(f64, [](Arr& a) { a.null_count = 1; }), 3,
         "the array counts nulls but has no validity bitmap"},
        {"buffer count", with(f64, [](Arr& a) { a.buffers.push_back(std::nullopt); }), 3,
         "an array of type f64 has 3 buffers"},
        {"no value buffer", with(f64, [](Arr& a) { a.buffers[1] = std::nullopt; }), 3,
         "the array's value buffer is missing"},
        {"released", with(f64, [](Arr& a) { a.link(); }), -2, "the array was already released"},
        {"decreasing offsets", with(str, [](Arr& a) { a.buffers[1] = le<std::int32_t>({0, 2, 1, 3}); }), 3,
         "the string offsets decrease at row 1"},
        {"negative first offset", with(str, [](Arr& a) { a.buffers[1] = le<std::int32_t>({-1, 2, 3, 3}); }), 3,
         "a string offset is negative"},
        {"no string data", with(str, [](Arr& a) { a.buffers[2] = std::nullopt; }), 3,
         "the string data buffer is missing"},
        {"view past its buffer",
         with(view, [](Arr& a) { a.buffers[3] = le<std::int64_t>({20}); }), 2,
         "the string view at row 0 points outside its data buffers"},
        {"view into no buffer",
         with(view, [](Arr& a) { (*a.buffers[1])[8] = 1; }), 2,
         "the string view at row 0 points outside its data buffers"},
        {"view of negative length",
         with(view, [](Arr& a) { (*a.buffers[1])[16 + 3] = 0x80; }), 2,
         "a string view at row 1 has a negative length"},
        {"view buffer sizes missing", with(view, [](Arr& a) { a.buffers[3] = std::nullopt; }), 2,
         "the string view buffer sizes are missing"},
        {"key past the dictionary", with(dict, [](Arr& a) { a.buffers[1] = le<std::uint8_t>({0, 2}); }), 2,
         "the dictionary key 2 at row 1 is outside the dictionary's 2 values"},
        {"dictionary missing", with(dict, [](Arr& a) { a.link(); a.array.dictionary = nullptr; }), -3,
         "the dictionary array is missing"},
    };
    for (const Case& c : cases) {
        std::string got;
        if (c.batch_length == -2 || c.batch_length == -3) {
            // Change the linked structure itself, after linking.
            Arr a = c.array;
            std::vector<std::vector<Arr>> batches;
            batches.push_back({a});
            // The constructor links everything again and would restore the release callback and
            // the dictionary pointer, so these two edits must come after it.
            fixture::Stream st({a}, std::move(batches));
            // get_next hands out a copy of the batch structure, but its child pointers still lead
            // to this very child, so the reader sees the change.
            if (c.batch_length == -2) st.batches[0].children[0].array.release = nullptr;
            if (c.batch_length == -3) st.batches[0].children[0].array.dictionary = nullptr;
            // The first of the three calls to refuse ends the lambda, and its message must already
            // be the expected one.
            got = refusal_of([&] {
                Table t = Table::from_stream(st.get());
                arrow::read_texts(t.columns()[0]);
                arrow::read_numbers(t.columns()[0]);
            });
        } else {
            got = refusal_reading(c.array, c.batch_length);
        }
        EXPECT_EQ(got, "malformed Arrow data in column \"x\": " + c.message) << c.what;
    }
}

TEST(ArrowTable, AStreamThatIsNoTableOrFailsIsRefusedAndReleased) {
    struct Case {
        const char* what;
        std::function<void(fixture::Stream&)> change;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"schema fails",
         [](fixture::Stream& s) {
             // get_schema returns the code 5 and last_error supplies this text, which must appear
             // in the message.
             s.schema_error = 5;
             s.error = "no schema today";
         },
         "the Arrow stream failed to give its schema: no schema today"},
        {"batch fails without text",
         [](fixture::Stream& s) {
             // Batch 0 is delivered and the second request fails, so the reader already holds one
             // batch when it gives up. The error text is empty, so the message falls back to the
             // system's text for error code 22.
             s.fail_at = 1;
             s.next_error = 22;
         },
         "the Arrow stream failed to give its next batch: Invalid argument"},
        {"not a struct",
         [](fixture::Stream& s) {
             // Relinking is needed, as the schema points at the old format text until then.
             s.top.format = "g";
             s.top.link();
         },
         "the Arrow stream does not hold a table: its schema is not a struct"},
        {"batch of another width",
         [](fixture::Stream& s) {
             // Dropping a child alters the batch's column count once it is linked again: 1 against
             // the schema's 2.
             s.batches[1].children.pop_back();
             s.batches[1].link();
         },
         "the Arrow stream does not hold a table: a batch has 1 columns, its schema 2"},
        {"batch with a negative length",
         [](fixture::Stream& s) {
             s.batches[0].length = -1;
             s.batches[0].link();
         },
         "the Arrow stream does not hold a table: a batch has a negative length or offset"},
    };
    for (const Case& c : cases) {
        fixture::released() = {};
        {
            fixture::Stream st = two_batches();
            c.change(st);
            // Expects NotATable in particular; another kind of failure would come back with a
            // prefix and not match.
            EXPECT_EQ(not_a_table_of([&] { Table::from_stream(st.get()); }), c.message) << c.what;
            // After the first attempt the stream's release pointer is null, which in the C stream
            // interface means it is released. A second read must notice that first: calling
            // release again would raise the count checked below.
            EXPECT_EQ(not_a_table_of([&] { Table::from_stream(st.get()); }),
                      "the Arrow stream does not hold a table: the stream was already released");
        }
        // The stream, its schema and every batch it gave were released once.
        EXPECT_EQ(fixture::released().streams, 1) << c.what;
        // At most 1 and not exactly 1, because in the case where the schema call fails no schema
        // is handed out and the count stays 0.
        EXPECT_LE(fixture::released().schemas, 1) << c.what;
    }
}

// Faults of the caller's data in a stream that does hold a table: refused as
// input (the caller's value), not as a stream that is no table.
TEST(ArrowTable, AFieldThatBreaksTheFormatOrRepeatsANameIsRefusedAsInput) {
    struct Case {
        const char* what;
        std::vector<std::string> names;
        std::function<void(fixture::Stream&)> change;
        std::string message;
    };
    // For the names b, a, a, b the second "a" comes at position 2 and the second "b" at position
    // 3, so "a" is the one reported. An empty name is compared like the others and is refused when
    // it occurs twice.
    const std::vector<Case> cases = {
        {"a repeated name", {"a", "b", "a"}, [](fixture::Stream&) {},
         "column with name 'a' has more than one occurrence"},
        {"an empty name twice", {"", "x", ""}, [](fixture::Stream&) {},
         "column with name '' has more than one occurrence"},
        {"the first repeat is reported", {"b", "a", "a", "b"}, [](fixture::Stream&) {},
         "column with name 'a' has more than one occurrence"},
        {"a field without a format", {"a", "b"},
         [](fixture::Stream& s) {
             // Linking comes first and the null after it, since link() would set the pointer
             // again. The case below likewise clears an entry of `array_kids` directly: the
             // batch's C structure points at that vector, so no relink is needed and one would
             // undo the change.
             s.top.link();
             s.top.children[1].schema.format = nullptr;
         },
         "malformed Arrow data in column \"b\": the schema has no format"},
        {"a batch's array missing", {"a", "b"},
         [](fixture::Stream& s) { s.batches[0].array_kids[1] = nullptr; },
         "malformed Arrow data in column \"b\": a batch's array is missing"},
    };
    for (const Case& c : cases) {
        std::vector<Arr> fields;
        std::vector<Arr> columns;
        // Each name goes into the schema and into the single batch, so the two agree except where
        // `change` makes them differ.
        for (const std::string& n : c.names) {
            fields.push_back(primitive("g", n, 0, std::nullopt));
            columns.push_back(primitive("g", n, 2, le<double>({1, 2})));
        }
        std::vector<std::vector<Arr>> batches;
        batches.push_back(std::move(columns));
        fixture::Stream st(std::move(fields), std::move(batches));
        c.change(st);
        std::string got = "(accepted)";
        bool duplicate = false;
        // NotATable gets a prefix so that its text cannot match: these faults must be reported as
        // bad input. InputError has its own handler because the test needs its `kind`, and the
        // general Refusal comes last.
        try {
            Table::from_stream(st.get());
        } catch (const arrow::NotATable& e) {
            got = "(not a table) " + e.message();
        } catch (const arrow::InputError& e) {
            got = e.message();
            duplicate = e.kind == arrow::ErrorKind::duplicate;
        } catch (const tamsel::Refusal& e) {
            got = e.message();
        }
        EXPECT_EQ(got, c.message) << c.what;
        // The duplicate kind must be set for the repeated names and for no other case here.
        EXPECT_EQ(duplicate, c.message.starts_with("column with name")) << c.what;
    }
}

}  // namespace

namespace {

// One column of `rows` read as numbers, each row's value (nullopt for null).
std::vector<std::optional<double>> numbers_of(Arr column) {
    std::vector<std::vector<Arr>> batches;
    batches.push_back({column});
    fixture::Stream st({column}, std::move(batches));
    Table t = Table::from_stream(st.get());
    const auto n = arrow::read_numbers(t.columns()[0]);
    std::vector<std::optional<double>> out;
    // Values under a null are dropped and the rest copied out, so the result stays usable after
    // the table and the stream are destroyed on return.
    for (std::size_t i = 0; i < n.size(); ++i)
        out.push_back(n.valid(static_cast<std::int64_t>(i)) ? std::optional<double>(n.values()[i]) : std::nullopt);
    return out;
}

TEST(ArrowNumbers, EveryNumericLayoutToTheNearestDouble) {
    using V = std::vector<std::optional<double>>;
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Arr column;
        V want;
    };
    // Where a double cannot hold the value, the nearest one is expected: UINT64_MAX becomes 2^64,
    // and 2^53 + 1, halfway between two doubles, goes to the even 2^53. A decimal is its integer
    // divided by ten to the scale, so 12345 at scale 2 is 123.45 and 7 at scale -300 is 7e300.
    // Scale -400 exceeds the range and gives infinity, scale 400 falls below it and gives zero,
    // each with the sign kept. The Boolean's row 2 has its value bit set but is null.
    const std::vector<Case> cases = {
        // Half floats: 1, the largest, the smallest subnormal, -infinity, -0.
        {primitive("e", "x", 5, le<std::uint16_t>({0x3c00, 0x7bff, 0x0001, 0xfc00, 0x8000})),
         {1.0, 65504.0, 5.9604644775390625e-08, -inf, -0.0}},
        {primitive("f", "x", 2, le<float>({0.1f, -3.0f})), {static_cast<double>(0.1f), -3.0}},
        {primitive("b", "x", 3, bits("101"), bits("110"), 1), {1.0, 0.0, std::nullopt}},
        {primitive("L", "x", 2, le<std::uint64_t>({UINT64_MAX, 9007199254740993u})), {18446744073709551616.0, 9007199254740992.0}},
        {primitive("_pli128", "x", 2, le<__int128>({-(static_cast<__int128>(1) << 100), 3})), {-1267650600228229401496703205376.0, 3.0}},
        {primitive("d:10,2", "x", 3, le<__int128>({12345, -5, 0})), {123.45, -0.05, 0.0}},
        {primitive("d:38,-300", "x", 1, le<__int128>({7})), {7e300}},
        {primitive("d:38,-400", "x", 2, le<__int128>({7, -7})), {inf, -inf}},
        {primitive("d:38,400", "x", 2, le<__int128>({7, -7})), {0.0, -0.0}},
        {primitive("n", "x", 2, std::nullopt), {std::nullopt, std::nullopt}},
    };
    for (const Case& c : cases) {
        const V got = numbers_of(c.column);
        // Must be an ASSERT: the loop indexes `want` by the size of `got`, and would run past its
        // end if the sizes differed.
        ASSERT_EQ(got.size(), c.want.size()) << c.column.format;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].has_value(), c.want[i].has_value()) << c.column.format << " row " << i;
            // Both sides need a value before they are dereferenced; a mismatch in validity was
            // already reported by the line above.
            if (got[i] && c.want[i]) {
                // Compares exactly, without a tolerance, because the conversion is expected to
                // give the nearest double and not just a close one.
                EXPECT_EQ(*got[i], *c.want[i]) << c.column.format << " row " << i;
                // Minus zero compares equal to zero, so the sign bit is checked separately;
                // otherwise the -0.0 rows would pass with the sign lost.
                EXPECT_EQ(std::signbit(*got[i]), std::signbit(*c.want[i])) << c.column.format << " row " << i;
            }
        }
    }
}

}  // namespace
