#pragma once
// The data frames a caller hands the module, read through the Arrow PyCapsule
// interface. All run with the interpreter lock held; the tables and casts
// they return hold no Python object, so they can be read with the lock
// released.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "grelt/input/extract.hpp"
#include "grelt/arrow/table.hpp"
#include "args.hpp"
#include "pyref.hpp"

namespace vantrel::py {

// The frame's columns, from its __arrow_c_stream__() capsule
// ("arrow_array_stream"), zero-copy. A frame without that method is a
// TypeError that says how to make one (a LazyFrame is collected); a capsule
// of another name a ValueError; a stream that gives no table a TypeError.
tamsel::grelt::arrow::Table read_frame(PyObject* frame);

// A frame as the calls read it: the caller's object and the table read from
// it, shared with whatever the data-frame library makes from its columns.
struct FrameSource {
    PyObject* frame;
    std::shared_ptr<const tamsel::grelt::arrow::Table> table;
};

// The table's column of that name (which must be there) as a polars Series:
// a polars frame's own column, else the table's chunks imported by polars
// without a copy. A chunk the table's reader refuses, or whose nesting
// breaks its type, is refused before polars sees it.
PyRef column_series(const FrameSource& source, const std::string& name);

// The named columns of the frame cast to the polars dtype of that name
// ("String", "Float64") with polars' own non-strict cast; a column polars
// refuses to cast is kept with polars' error text.
tamsel::grelt::input::TextCasts cast_columns(const FrameSource& source, const std::vector<std::string>& names,
                                             const char* dtype);

inline tamsel::grelt::input::TextCasts cast_to_text(const FrameSource& source, const std::vector<std::string>& names) {
    return cast_columns(source, names, "String");
}

// A frame argument brought over as the run methods bring their `df`:
// `finish` gets the frame and its table (and may cast its columns); a
// failure, the TypeError of a value that is not a frame among them, carries
// the note naming `param`.
template <class Finish>
auto convert_frame_arg(PyObject* frame, std::string_view param, Finish&& finish) {
    try {
        return std::forward<Finish>(finish)(
            FrameSource{frame, std::make_shared<const tamsel::grelt::arrow::Table>(read_frame(frame))});
    } catch (PyError& e) {
        if (e.note.empty()) e.note = processing_note(param);
        throw;
    } catch (const PyErrorSet&) {
        rethrow_with_note(processing_note(param));
    }
}

}  // namespace vantrel::py
