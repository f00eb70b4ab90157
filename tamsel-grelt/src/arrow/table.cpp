/*
 * Takes over an Arrow C stream and turns it into columns of chunks without copying their values.
 * The schema is read first, since it fixes the columns that each batch's children are matched to
 * by position. Batches are then pulled until the stream ends, and the table keeps them because the
 * chunks point into them. Array contents are checked later, when views() is called on a column.
 */
#include "grelt/arrow/table.hpp"

#include <cstring>
#include <limits>

#include <unordered_set>

#include "core/base/error.hpp"
#include "grelt/arrow/input_error.hpp"
#include "grelt/arrow/malformed.hpp"

namespace tamsel::grelt::arrow {

namespace {

[[noreturn]] void stream_failed(ArrowArrayStream* s, int code, const char* step) {
    std::string m = "the Arrow stream failed to give its ";
    m += step;
    m += ": ";
    // The stream owns this text, so it is copied into the message before the throw unwinds and
    // releases the stream.
    const char* last = s->get_last_error != nullptr ? s->get_last_error(s) : nullptr;
    if (last != nullptr && *last != '\0')
        m += last;
    else
        m += std::strerror(code);
    throw NotATable(m);
}

[[noreturn]] void not_a_table(std::string_view what) {
    throw NotATable(std::string("the Arrow stream does not hold a table: ") + std::string(what));
}

}  // namespace

std::vector<ArrayView> Column::views() const {
    std::vector<ArrayView> out;
    out.reserve(chunks.size());
    for (const Chunk& c : chunks) out.push_back(ArrayView::check(*c.array, type, c.parent_offset, c.length, name));
    return out;
}

Table Table::from_stream(ArrowArrayStream* source) {
    // Tested before ownership is taken: a null release callback marks a stream with nothing left
    // to read or release.
    if (source->release == nullptr) not_a_table("the stream was already released");
    OwnedStream stream(source);
    ArrowArrayStream* s = stream.get();
    if (s->get_schema == nullptr || s->get_next == nullptr) not_a_table("its callbacks are missing");
    Table t;
    if (const int rc = s->get_schema(s, t.schema_.get()); rc != 0) stream_failed(s, rc, "schema");
    const ArrowSchema& top = *t.schema_.get();
    if (top.release == nullptr) not_a_table("its schema is released");
    if (top.format == nullptr || std::strcmp(top.format, "+s") != 0) not_a_table("its schema is not a struct");
    // No fields is accepted, with or without a child pointer; the table then has a height but no
    // columns.
    if (top.n_children < 0 || (top.n_children > 0 && top.children == nullptr))
        not_a_table("its schema's fields are missing");

    t.columns_.resize(static_cast<std::size_t>(top.n_children));
    for (std::int64_t i = 0; i < top.n_children; ++i) {
        const ArrowSchema* f = top.children[i];
        if (f == nullptr) not_a_table("a field's schema is missing");
        Column& c = t.columns_[static_cast<std::size_t>(i)];
        c.name = f->name != nullptr ? f->name : "";
        c.type = DataType::from_schema(*f, c.name);
        // Points into the schema tree held by schema_. Moving the table copies only the top
        // structure, so the field's address stays good.
        c.schema = f;
    }
    // A name must pick one column: with two of one name, which one a spec or
    // a sampler meant cannot be known.
    std::unordered_set<std::string_view> names;
    for (const Column& c : t.columns_)
        if (!names.insert(c.name).second) throw duplicate_column(c.name);

    for (;;) {
        OwnedArray batch;
        if (const int rc = s->get_next(s, batch.get()); rc != 0) stream_failed(s, rc, "next batch");
        // A stream signals its end by success with a released array, so this is tested only after
        // the return code.
        if (!batch.live()) break;  // the end of the stream
        const ArrowArray& b = *batch.get();
        if (b.length < 0 || b.offset < 0) not_a_table("a batch has a negative length or offset");
        if (b.n_children != top.n_children)
            not_a_table("a batch has " + std::to_string(b.n_children) + " columns, its schema " +
                        std::to_string(top.n_children));
        if (b.n_children > 0 && b.children == nullptr) not_a_table("a batch's columns are missing");
        // Compared by subtraction so that the check itself cannot overflow. It also covers each
        // column's length, which grows by the same amounts.
        if (t.height_ > std::numeric_limits<std::int64_t>::max() - b.length)
            not_a_table("the batches' lengths overflow");
        for (std::int64_t i = 0; i < b.n_children; ++i) {
            const ArrowArray* child = b.children[i];
            Column& c = t.columns_[static_cast<std::size_t>(i)];
            if (child == nullptr) malformed(c.name, "a batch's array is missing");
            // An empty batch adds no chunk, yet it is still kept and counted in batch_count(). Its
            // child pointers are checked all the same.
            if (b.length == 0) continue;
            // A struct's offset and length apply to its children too: with offset 2 and length 3,
            // the chunk covers the child's rows 2 to 4, counted from the child's own offset.
            c.chunks.push_back({child, b.offset, b.length});
            c.length += b.length;
        }
        t.height_ += b.length;
        // Moving the batch leaves the chunks' pointers good, since the child arrays live outside
        // the structure being moved.
        t.batches_.push_back(std::move(batch));
    }
    return t;
}

const Column* Table::find(std::string_view name) const {
    // from_stream refuses repeated names, so the first match is the only one.
    for (const Column& c : columns_)
        if (c.name == name) return &c;
    return nullptr;
}

}  // namespace tamsel::grelt::arrow
