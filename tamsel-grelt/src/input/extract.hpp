#pragma once
// Reading a chunk's input columns: every column the bank's specs name by
// role, checked against its role and read once per form, on the calling
// thread, before any work reaches the bank.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "grelt/common/strided.hpp"
#include "grelt/input/chunk_inputs.hpp"
#include "grelt/arrow/table.hpp"
#include "grelt/spec/spec.hpp"

namespace tamsel::grelt::input {

// A chunk's columns are read through the Arrow layer's views.
using namespace arrow;

// The text forms the data-frame library made of columns that this reader
// cannot turn into text itself (integers, floats, Booleans, temporal
// columns...): the library's non-strict cast to String, made by the caller
// that holds the library, before the call.
struct TextCasts {
    struct Refusal {
        std::string column;
        std::string error;    // the library's text
        bool object = false;  // held as Python objects, which reach Arrow as 8-byte binary
    };
    std::optional<Table> table;  // the cast columns, under their own names
    std::vector<Refusal> refusals;  // the columns the library refused to cast
};

// The columns of `chunk` that extract_inputs will read as text but cannot
// turn into text itself, in the order it reads them: the ones TextCasts must
// hold.
std::vector<std::string> text_cast_columns(const Table& chunk, common::Strided<const Spec> specs);

// The chunk's ChunkInputs, or the first refusal (InputError, or a spec's own
// clock-settings Refusal); a malformed Arrow array throws Internal. `chunk`
// (and `casts`) must outlive the result, which may borrow their buffers.
ChunkInputs extract_inputs(const Table& chunk, const TextCasts& casts, common::Strided<const Spec> specs,
                           std::uint64_t row_base);

// A column as text: its own strings, Categorical or Enum values, or the
// library's cast of it; a cast the library refused fails with "spec {}: {}
// column {} has dtype {}, which cannot be used as a key: {}", and for a
// column of objects says how to make it text.
TextValues key_values(const Column& column, const TextCasts& casts, std::string_view spec_name,
                      std::string_view role);

}  // namespace tamsel::grelt::input
