#pragma once
// The data frames a caller hands the module, read through the Arrow PyCapsule
// interface. Both run with the interpreter lock held; what they return holds
// no Python object, so it can be read with the lock released.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "grelt/arrow/extract.hpp"
#include "grelt/arrow/table.hpp"
#include "args.hpp"
#include "pyref.hpp"

namespace vantrel::py {

// The frame's columns, from its __arrow_c_stream__() capsule
// ("arrow_array_stream"), zero-copy. A frame without that method is a
// TypeError; a capsule of another name a ValueError; a stream that gives no
// table a TypeError.
tamsel::grelt::arrow::Table read_frame(PyObject* frame);

// The named columns of a polars frame cast to the polars dtype of that name
// ("String", "Float64") with polars' own non-strict cast; a column polars
// refuses to cast is kept with polars' error text.
tamsel::grelt::arrow::TextCasts cast_columns(PyObject* frame, const std::vector<std::string>& names,
                                             const char* dtype);

inline tamsel::grelt::arrow::TextCasts cast_to_text(PyObject* frame, const std::vector<std::string>& names) {
    return cast_columns(frame, names, "String");
}

// A frame argument brought over as the run methods bring their `df`: an
// object without __arrow_c_stream__ fails as that lookup does, then
// `finish` gets the frame's table (and may cast its columns); any failure
// carries the note naming `param`.
template <class Finish>
auto convert_frame_arg(PyObject* frame, std::string_view param, Finish&& finish) {
    try {
        check(PyObject_GetAttrString(frame, "__arrow_c_stream__"));
        return std::forward<Finish>(finish)(read_frame(frame));
    } catch (PyError& e) {
        if (e.note.empty()) e.note = processing_note(param);
        throw;
    } catch (const PyErrorSet&) {
        rethrow_with_note(processing_note(param));
    }
}

}  // namespace vantrel::py
