// A column of a read table handed on as a stream: the batches' windows of the
// producer's own buffers, each node with its own release, the table kept
// alive by whatever was handed out, and a malformed chunk refused before
// anything is.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arrow_fixture.hpp"
#include "core/base/error.hpp"
#include "grelt/arrow/column_export.hpp"
#include "grelt/arrow/owned.hpp"

namespace arrow = tamsel::grelt::arrow;
using arrow::Table;
using fixture::Arr;
using fixture::bits;
using fixture::le;
using fixture::primitive;

namespace {

// Lays out one list column whose child has four doubles whatever the offsets say, so offsets may
// run up to 4. The validity bitmap comes first and the offsets second, the buffer order Arrow
// gives a list. The null count is taken as given and must agree with the bitmap.
Arr list(std::int64_t length, fixture::Bytes offsets, fixture::Bytes validity, std::int64_t nulls) {
    Arr a;
    a.format = "+l";
    a.name = "l";
    a.length = length;
    a.null_count = nulls;
    a.buffers = {std::move(validity), std::move(offsets)};
    a.children.push_back(primitive("g", "item", 4, le<double>({1, 2, 3, 4})));
    return a;
}

// A list<f64> column "l" beside a string column "s", over two batches.
fixture::Stream lists() {
    // Zero-row arrays stand for the fields; they carry the format, the name and the list's child,
    // and need no offsets.
    std::vector<Arr> fields = {list(0, std::nullopt, std::nullopt, 0), fixture::utf8("s", {})};
    std::vector<std::vector<Arr>> batches;
    batches.push_back({list(2, le<std::int32_t>({0, 1, 3}), std::nullopt, 0), fixture::utf8("s", {"a", "b"})});
    // Offsets 0, 2, 2, 4 give lists of two, no and two items, and the bitmap "101" makes the empty
    // middle row the null one.
    batches.push_back({list(3, le<std::int32_t>({0, 2, 2, 4}), bits("101"), 1), fixture::utf8("s", {"c", "d", "e"})});
    return fixture::Stream(std::move(fields), std::move(batches));
}

// The second batch starts at its row 1.
void slice(fixture::Stream& st) {
    // The slice is set on the batch and not on its columns, so an export of one column has to
    // carry it down itself. Rows 1 and 2 of three remain, and relink follows because the
    // descriptions were edited.
    st.batches[1].offset = 1;
    st.batches[1].length = 2;
    st.relink();
}

// Only a Refusal is caught; another exception escapes and fails the test. The text returned on
// success matches no expected message, so a missing refusal shows up in the comparison.
std::string refusal_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const tamsel::Refusal& e) {
        return e.message();
    }
    return "(accepted)";
}

TEST(ArrowColumnExport, GivesTheFieldAndEachBatchsWindowOfTheSameBuffers) {
    // The release counters are shared by the whole program, and the exact counts at the end hold
    // only if they start from zero here.
    fixture::released() = {};
    fixture::Stream st = lists();
    slice(st);
    auto table = std::make_shared<const Table>(Table::from_stream(st.get()));
    // The column is a reference into the table, so the table goes along as a shared pointer that
    // the stream can keep.
    arrow::OwnedStream s = arrow::export_column(table, table->columns()[0]);
    std::weak_ptr<const Table> alive = table;
    table.reset();  // the stream holds it now

    arrow::OwnedSchema schema;
    ASSERT_EQ(s->get_schema(s.get(), schema.get()), 0);
    EXPECT_STREQ(schema->format, "+l");
    EXPECT_STREQ(schema->name, "l");
    EXPECT_EQ(schema->format, st.top.children[0].schema.format);  // borrowed, not copied
    // A failed ASSERT ends the test here, before children[0] is followed.
    ASSERT_EQ(schema->n_children, 1);
    EXPECT_STREQ(schema->children[0]->format, "g");
    EXPECT_STREQ(schema->children[0]->name, "item");
    // A release of its own lets the child be moved out and freed apart from its parent.
    EXPECT_NE(schema->children[0]->release, nullptr);

    struct Window {
        std::int64_t offset, length, null_count;
    };
    // The first batch is whole: offset 0, two rows, no nulls. The second is cut to two rows from
    // offset 1, and its count becomes -1, Arrow's mark for "not computed", since the producer's
    // count of 1 was for three rows.
    const std::vector<Window> want = {{0, 2, 0}, {1, 2, -1}};
    std::vector<arrow::OwnedArray> arrays;
    for (const Window& w : want) {
        arrow::OwnedArray a;
        ASSERT_EQ(s->get_next(s.get(), a.get()), 0);
        ASSERT_TRUE(a.live());
        EXPECT_EQ(a->offset, w.offset);
        EXPECT_EQ(a->length, w.length);
        EXPECT_EQ(a->null_count, w.null_count);
        ASSERT_EQ(a->n_children, 1);
        EXPECT_NE(a->children[0]->release, nullptr);
        // The arrays are kept past the loop so that their buffers can be compared and the order of
        // release tested.
        arrays.push_back(std::move(a));
    }
    // Batch 1 is the sliced one: its offsets buffer still has the producer's address, so the
    // window lies in the offset field alone. The child's values are not shifted either, because
    // the list offsets count from their start.
    const std::size_t b = 1;
    EXPECT_EQ(arrays[b]->buffers[1], st.batches[b].children[0].array.buffers[1]);
    EXPECT_EQ(arrays[b]->children[0]->buffers[1], st.batches[b].children[0].children[0].array.buffers[1]);
    arrow::OwnedArray end;
    // The end of the stream is a success that leaves a released array, not an error code.
    ASSERT_EQ(s->get_next(s.get(), end.get()), 0);
    EXPECT_FALSE(end.live());

    // A consumer may move a child out and keep it past its parent: the
    // table stays until the last structure handed out is released.
    arrow::OwnedArray child(arrays[0]->children[0]);
    // Stream, schema and arrays go first, leaving the moved child as the last holder; the table
    // must outlive them and no batch may be released yet.
    s.reset();
    schema.reset();
    arrays.clear();
    EXPECT_FALSE(alive.expired());
    EXPECT_EQ(fixture::released().arrays, 0);
    child.reset();
    EXPECT_TRUE(alive.expired());
    EXPECT_EQ(fixture::released().arrays, 2);  // the producer's batches, once each
    EXPECT_EQ(fixture::released().schemas, 1);
}

TEST(ArrowColumnExport, AnEmptyColumnGivesItsFieldAndNoArray) {
    std::vector<Arr> fields = {primitive("g", "x", 0, std::nullopt)};
    // A field without batches: the schema must still be readable while the first get_next already
    // reports the end.
    fixture::Stream st(std::move(fields), {});
    auto table = std::make_shared<const Table>(Table::from_stream(st.get()));
    arrow::OwnedStream s = arrow::export_column(table, table->columns()[0]);
    arrow::OwnedSchema schema;
    ASSERT_EQ(s->get_schema(s.get(), schema.get()), 0);
    EXPECT_STREQ(schema->format, "g");
    arrow::OwnedArray end;
    ASSERT_EQ(s->get_next(s.get(), end.get()), 0);
    EXPECT_FALSE(end.live());
}

TEST(ArrowColumnExport, AChunkThatCannotBeFollowedIsRefusedBeforeAnythingIsExported) {
    // One malformation per case, applied to a fresh stream after the slice and before the table is
    // read.
    struct Case {
        const char* what;
        std::size_t column;  // 0: the list column, 1: the string column
        std::function<void(fixture::Stream&)> change;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"decreasing string offsets", 1,
         [](fixture::Stream& s) {
             // Row 0 spans 0 to 1 and row 1 spans 1 to 0, so the decrease is reported at row 1.
             s.batches[0].children[1].buffers[1] = le<std::int32_t>({0, 1, 0});
             s.relink();
         },
         "malformed Arrow data in column \"s\": the string offsets decrease at row 1"},
        {"a child the type does not have", 0,
         [](fixture::Stream& s) {
             // The extra child sits in the second batch, so a check of the first chunk alone would
             // miss it.
             s.batches[1].children[0].children.push_back(primitive("g", "extra", 4, le<double>({1, 2, 3, 4})));
             s.relink();
         },
         "malformed Arrow data in column \"l\": an array has 2 children, its type 1"},
        {"a null child", 0, [](fixture::Stream& s) { s.batches[0].children[0].array_kids[0] = nullptr; },
         "malformed Arrow data in column \"l\": an array has a null child"},
        {"a child with a negative length", 0,
         [](fixture::Stream& s) {
             s.batches[0].children[0].children[0].length = -4;
             s.relink();
         },
         "malformed Arrow data in column \"l\": the array has a negative length, offset, null count or buffer count"},
        {"a dictionary the type does not have", 1,
         [](fixture::Stream& s) {
             // The dictionary is added to the batch's array while the field stays a plain string,
             // which is the mismatch reported.
             s.batches[0].children[1].dictionary = std::make_shared<Arr>(fixture::utf8("", {"p"}));
             s.relink();
         },
         "malformed Arrow data in column \"s\": an array has a dictionary its type does not have"},
    };
    for (const Case& c : cases) {
        fixture::Stream st = lists();
        slice(st);
        c.change(st);
        // Reading the table stands outside refusal_of, so the malformed chunk has to pass here and
        // be refused by export_column.
        auto table = std::make_shared<const Table>(Table::from_stream(st.get()));
        std::weak_ptr<const Table> alive = table;
        const arrow::Column& column = table->columns()[c.column];
        EXPECT_EQ(refusal_of([&] { arrow::export_column(table, column); }), c.message) << c.what;
        // With the local pointer gone the table must expire; a half-built stream left behind by
        // the refusal would keep it alive.
        table.reset();
        EXPECT_TRUE(alive.expired()) << c.what;  // nothing handed out holds it
    }
}

}  // namespace
