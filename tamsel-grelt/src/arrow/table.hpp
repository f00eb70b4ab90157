#pragma once
// A table read from an Arrow C stream: named columns, each a list of chunks
// (one per record batch), zero-copy. The table owns the stream's schema and
// batches and releases them when it goes; views made from its columns are
// valid for its lifetime.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "grelt/arrow/array_view.hpp"
#include "grelt/arrow/data_type.hpp"
#include "grelt/arrow/owned.hpp"

namespace tamsel::grelt::arrow {

// A stream that fails to give its data or gives something other than a
// table: the object it came from is not a data frame.
struct NotATable : Refusal {
    using Refusal::Refusal;
};

struct Column {
    std::string name;
    DataType type;
    const ArrowSchema* schema = nullptr;  // the field's own schema, owned by the table
    struct Chunk {
        const ArrowArray* array;     // the batch's child array
        std::int64_t parent_offset;  // the batch's offset
        std::int64_t length;         // the batch's length
    };
    std::vector<Chunk> chunks;
    std::int64_t length = 0;

    // The chunks as checked views, in row order; refuses a malformed chunk. Checked on each call: a column is checked only when
    // it is read.
    std::vector<ArrayView> views() const;
};

class Table {
public:
    // Reads every batch of `stream`, which the table takes over (its release
    // is called before this returns, on every path). The stream must yield
    // struct batches, as a data frame's stream does. Throws NotATable when the
    // stream fails or holds no table, the malformed-data Refusal when a
    // field's schema breaks the format, and the duplicate InputError when two
    // columns share a name.
    static Table from_stream(ArrowArrayStream* stream);

    Table(Table&&) noexcept = default;
    Table& operator=(Table&&) noexcept = default;

    const std::vector<Column>& columns() const { return columns_; }
    // The column of that name, or null.
    const Column* find(std::string_view name) const;
    std::int64_t height() const { return height_; }
    std::size_t batch_count() const { return batches_.size(); }

private:
    Table() = default;
    OwnedSchema schema_;
    std::vector<OwnedArray> batches_;
    std::vector<Column> columns_;
    std::int64_t height_ = 0;
};

}  // namespace tamsel::grelt::arrow
