#include "frame_stream.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "guard.hpp"

namespace vantrel::py {

namespace arrow = tamsel::grelt::arrow;

namespace {

constexpr const char* kStreamCapsule = "arrow_array_stream";

std::string str_of(PyObject* o) {
    PyRef s = check(PyObject_Str(o));
    Py_ssize_t n = 0;
    const char* c = PyUnicode_AsUTF8AndSize(s.get(), &n);
    if (c == nullptr) throw PyErrorSet{};
    return std::string(c, static_cast<std::size_t>(n));
}

}  // namespace

arrow::Table read_frame(PyObject* frame) {
    PyRef method = PyRef::steal(PyObject_GetAttrString(frame, "__arrow_c_stream__"));
    if (!method) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrorSet{};
        PyErr_Clear();
        throw PyError{PyExc_TypeError,
                      fmt::format("expected a data frame, got {}: it has no __arrow_c_stream__ method",
                                  Py_TYPE(frame)->tp_name),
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
    } catch (const tamsel::Internal& e) {
        throw PyError{PyExc_TypeError,
                      fmt::format("{} cannot be read as a data frame: {}", Py_TYPE(frame)->tp_name, e.message()), {}};
    }
}

arrow::TextCasts cast_columns(PyObject* frame, const std::vector<std::string>& names, const char* dtype) {
    arrow::TextCasts out;
    if (names.empty()) return out;
    PyRef polars = check(PyImport_ImportModule("polars"));
    PyRef target_type = check(PyObject_GetAttrString(polars.get(), dtype));
    PyRef exceptions = check(PyObject_GetAttrString(polars.get(), "exceptions"));
    PyRef polars_error = check(PyObject_GetAttrString(exceptions.get(), "PolarsError"));
    PyRef kwargs = check(Py_BuildValue("{s:O}", "strict", Py_False));
    PyRef cast_columns = check(PyList_New(0));
    for (const std::string& name : names) {
        PyRef column = check(PyObject_CallMethod(frame, "get_column", "s#", name.data(),
                                                 static_cast<Py_ssize_t>(name.size())));
        PyRef cast_method = check(PyObject_GetAttrString(column.get(), "cast"));
        PyRef args = check(PyTuple_Pack(1, target_type.get()));
        PyRef cast = PyRef::steal(PyObject_Call(cast_method.get(), args.get(), kwargs.get()));
        if (!cast) {
            if (!PyErr_ExceptionMatches(polars_error.get())) throw PyErrorSet{};
            PyRef error = fetch_exception();
            out.refusals.emplace_back(name, str_of(error.get()));
            continue;
        }
        check(PyList_Append(cast_columns.get(), cast.get()));
    }
    if (PyList_GET_SIZE(cast_columns.get()) > 0) {
        PyRef frame_type = check(PyObject_GetAttrString(polars.get(), "DataFrame"));
        PyRef casts = check(PyObject_CallOneArg(frame_type.get(), cast_columns.get()));
        out.table = read_frame(casts.get());
    }
    return out;
}

}  // namespace vantrel::py
