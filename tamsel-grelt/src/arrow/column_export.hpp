#pragma once
// One column of a table read from a caller's stream, handed on as an Arrow C
// stream of its chunks, zero-copy, so that the data-frame library can cast
// or gather a column of any frame, whoever produced it.
#include <memory>

#include "grelt/arrow/owned.hpp"
#include "grelt/arrow/table.hpp"

namespace tamsel::grelt::arrow {

// A stream whose schema is the column's field and whose arrays are its
// chunks, each sliced to its batch. Every structure it gives borrows the
// table's buffers and holds `owner` until released, so the table lives as
// long as anything made from the stream. The column (values the reader
// checks) and the nesting of every chunk against the field's schema are
// checked first: a malformed chunk is the malformed-data refusal, and nothing
// is exported.
OwnedStream export_column(std::shared_ptr<const Table> owner, const Column& column);

}  // namespace tamsel::grelt::arrow
