#include "frame_stream.hpp"

#include <fmt/format.h>

#include "capsule.hpp"
#include "class_object.hpp"
#include "core/base/error.hpp"
#include "entry.hpp"
#include "grelt/arrow/column_export.hpp"
#include "guard.hpp"

namespace vantrel::py {

namespace arrow = tamsel::grelt::arrow;
namespace input = tamsel::grelt::input;

namespace {

constexpr const char* kStreamCapsule = "arrow_array_stream";

std::string str_of(PyObject* o) {
    PyRef s = check(PyObject_Str(o));
    Py_ssize_t n = 0;
    const char* c = PyUnicode_AsUTF8AndSize(s.get(), &n);
    if (c == nullptr) throw PyErrorSet{};
    return std::string(c, static_cast<std::size_t>(n));
}

// One column's stream, made and checked before polars is called, handed to
// polars through the capsule interface once.
struct ColumnStreamRecord {
    arrow::OwnedStream stream;
};

constexpr Param kStreamParams[] = {{"requested_schema", false}};
constexpr Signature kStreamExport{"ColumnStream.__arrow_c_stream__", kStreamParams};

// The requested schema is not looked at: the column goes as it is.
PyRef export_stream(PyObject* self, const Args&) {
    ColumnStreamRecord& r = Instance<ColumnStreamRecord>::of(self)->record();
    if (!r.stream.live()) throw PyError{PyExc_ValueError, "this column stream has already been read", {}};
    arrow::ArrowArrayStream* box = nullptr;
    PyRef capsule = empty_capsule<arrow::ArrowArrayStream, kStreamCapsule>(box);
    r.stream.move_to(box);
    return capsule;
}

PyMethodDef stream_methods[] = {
    fastcall_def<kStreamExport, export_stream>(
        "__arrow_c_stream__",
        "__arrow_c_stream__($self, requested_schema=None)\n--\n\n"
        "The column as an \"arrow_array_stream\" capsule, once."),
    {nullptr, nullptr, 0, nullptr},
};

ClassObject column_stream_class(class_spec<ColumnStreamRecord>(
    "vantrel._vantrel.ColumnStream", "One column of a frame read by the module, handed to polars once.", nullptr,
    stream_methods, nullptr));

PyRef polars_attr(const char* name) {
    PyRef polars = check(PyImport_ImportModule("polars"));
    return check(PyObject_GetAttrString(polars.get(), name));
}

}  // namespace

PyRef column_series(const FrameSource& source, const std::string& name) {
    PyRef frame_type = polars_attr("DataFrame");
    if (check(PyObject_IsInstance(source.frame, frame_type.get())) == 1)
        return check(PyObject_CallMethod(source.frame, "get_column", "s#", name.data(),
                                         static_cast<Py_ssize_t>(name.size())));
    const arrow::Column* column = source.table->find(name);
    if (column == nullptr) throw tamsel::Internal("a column was exported before it was found in its frame");
    PyRef stream = make_instance(column_stream_class.require(),
                                 ColumnStreamRecord{arrow::export_column(source.table, *column)});
    PyRef series_type = polars_attr("Series");
    return check(PyObject_CallOneArg(series_type.get(), stream.get()));
}

namespace {

// Whether `o` is a polars LazyFrame; polars is not imported for the question,
// as an object can only be one once polars is loaded.
bool is_lazy_frame(PyObject* o) {
    PyRef name = check(PyUnicode_FromString("polars"));
    PyRef polars = PyRef::steal(PyImport_GetModule(name.get()));
    if (!polars) {
        if (PyErr_Occurred()) throw PyErrorSet{};
        return false;
    }
    PyRef lazy = check(PyObject_GetAttrString(polars.get(), "LazyFrame"));
    return check(PyObject_IsInstance(o, lazy.get())) == 1;
}

}  // namespace

arrow::Table read_frame(PyObject* frame) {
    PyRef method = PyRef::steal(PyObject_GetAttrString(frame, "__arrow_c_stream__"));
    if (!method) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrorSet{};
        PyErr_Clear();
        throw PyError{PyExc_TypeError,
                      fmt::format("expected a data frame, got {}: it has no __arrow_c_stream__ method; {}",
                                  Py_TYPE(frame)->tp_name,
                                  is_lazy_frame(frame) ? "a LazyFrame is a query, not its rows: pass df.collect()"
                                                       : "pass a polars DataFrame (polars.DataFrame(df) makes one "
                                                         "from a dict of columns or a list of rows)"),
                      {}};
    }
    PyRef capsule = check(PyObject_CallNoArgs(method.get()));
    if (!PyCapsule_IsValid(capsule.get(), kStreamCapsule))
        throw PyError{PyExc_ValueError, "__arrow_c_stream__ did not return an \"arrow_array_stream\" capsule", {}};
    auto* stream = static_cast<arrow::ArrowArrayStream*>(PyCapsule_GetPointer(capsule.get(), kStreamCapsule));
    // The table takes the stream over and marks it released, so the
    // capsule's destructor frees only the structure. The stream is the
    // caller's object's: one that holds no table (a Series' column, a stream
    // already read) or fails to give it is a bad argument, not a fault of ours.
    try {
        return arrow::Table::from_stream(stream);
    } catch (const arrow::NotATable& e) {
        throw PyError{PyExc_TypeError,
                      fmt::format("{} cannot be read as a data frame: {}", Py_TYPE(frame)->tp_name, e.message()), {}};
    }
}

input::TextCasts cast_columns(const FrameSource& source, const std::vector<std::string>& names, const char* dtype) {
    input::TextCasts out;
    if (names.empty()) return out;
    PyRef target_type = polars_attr(dtype);
    PyRef exceptions = polars_attr("exceptions");
    PyRef polars_error = check(PyObject_GetAttrString(exceptions.get(), "PolarsError"));
    PyRef object_type = polars_attr("Object");
    PyRef kwargs = check(Py_BuildValue("{s:O}", "strict", Py_False));
    PyRef cast_columns = check(PyList_New(0));
    for (const std::string& name : names) {
        PyRef column = column_series(source, name);
        PyRef cast_method = check(PyObject_GetAttrString(column.get(), "cast"));
        PyRef args = check(PyTuple_Pack(1, target_type.get()));
        PyRef cast = PyRef::steal(PyObject_Call(cast_method.get(), args.get(), kwargs.get()));
        if (!cast) {
            if (!PyErr_ExceptionMatches(polars_error.get())) throw PyErrorSet{};
            PyRef error = fetch_exception();
            // Arrow has no type for Python objects, so only polars can say
            // a column holds them.
            PyRef column_type = check(PyObject_GetAttrString(column.get(), "dtype"));
            const bool object = check(PyObject_RichCompareBool(column_type.get(), object_type.get(), Py_EQ)) == 1;
            out.refusals.push_back({name, str_of(error.get()), object});
            continue;
        }
        check(PyList_Append(cast_columns.get(), cast.get()));
    }
    if (PyList_GET_SIZE(cast_columns.get()) > 0) {
        PyRef frame_type = polars_attr("DataFrame");
        PyRef casts = check(PyObject_CallOneArg(frame_type.get(), cast_columns.get()));
        out.table = read_frame(casts.get());
    }
    return out;
}

}  // namespace vantrel::py
