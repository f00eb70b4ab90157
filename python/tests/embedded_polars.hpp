#pragma once
// Polars in the embedded interpreter for the tests of the binding layer:
// running Python text in one namespace, reading results back, and handing a
// built column to polars through the Arrow PyCapsule interface.
#include <gtest/gtest.h>

#include <string>

#include "embedded_interpreter.hpp"
#include "grelt/arrow/built_array.hpp"
#include "guard.hpp"

namespace vantrel::py::embedded {

namespace arrow = tamsel::grelt::arrow;

inline std::string error_text() {
    PyRef e = fetch_exception();
    if (!e) return "(no exception)";
    PyRef s = PyRef::steal(PyObject_Str(e.get()));
    const char* c = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
    return std::string(Py_TYPE(e.get())->tp_name) + ": " + (c ? c : "?");
}

// The namespace the tests' Python text runs in, shared by every test of the
// executable: made on first use, with polars imported and the helpers below
// defined, so that tests that never use it do not import polars.
inline PyObject* globals() {
    static PyObject* const g = [] {
        PyObject* d = PyDict_New();
        PyDict_SetItemString(d, "__builtins__", PyEval_GetBuiltins());
        const std::string setup = std::string("import sys\nsys.path.insert(0, ") + "'" VANTREL_SITE_PACKAGES "'" + R"()
import datetime as dt, decimal, re
import polars as pl

def polars_name(s):
    # The library's own short name of a dtype, from its own error text.
    if s.dtype == pl.String:
        return "str"
    try:
        s.to_frame("c").select(pl.col("c").str.len_bytes())
    except Exception as e:
        return re.search(r"got `([^`]*)`", str(e)).group(1)

class Holder:
    # A producer of the Arrow PyCapsule interface over two ready capsules.
    def __init__(self, schema, array):
        self.caps = (schema, array)
    def __arrow_c_array__(self, requested_schema=None):
        return self.caps
)";
        PyRef r = PyRef::steal(PyRun_String(setup.c_str(), Py_file_input, d, d));
        if (!r) ADD_FAILURE() << error_text() << "\nin:\n" << setup;
        return d;
    }();
    return g;
}

inline void exec(const std::string& code) {
    PyRef r = PyRef::steal(PyRun_String(code.c_str(), Py_file_input, globals(), globals()));
    if (!r) FAIL() << error_text() << "\nin:\n" << code;
}

inline PyRef eval(const std::string& expr) {
    PyRef r = PyRef::steal(PyRun_String(expr.c_str(), Py_eval_input, globals(), globals()));
    if (!r) ADD_FAILURE() << error_text() << "\nin: " << expr;
    return r;
}

inline std::string text_of(PyObject* o) {
    PyRef s = PyRef::steal(PyObject_Str(o));
    const char* c = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
    return c ? c : "?";
}

inline void bind(const char* name, PyRef value) { PyDict_SetItemString(globals(), name, value.get()); }

// Hands a built field to Python as the two capsules of the PyCapsule
// interface; a capsule freed unread releases its structure.
inline PyRef holder_of(arrow::BuiltField field) {
    auto* schema = new arrow::ArrowSchema;
    auto* array = new arrow::ArrowArray;
    arrow::export_field(std::move(field), schema, array);
    PyRef s = check(PyCapsule_New(schema, "arrow_schema", [](PyObject* cap) {
        auto* p = static_cast<arrow::ArrowSchema*>(PyCapsule_GetPointer(cap, "arrow_schema"));
        if (p->release) p->release(p);
        delete p;
    }));
    PyRef a = check(PyCapsule_New(array, "arrow_array", [](PyObject* cap) {
        auto* p = static_cast<arrow::ArrowArray*>(PyCapsule_GetPointer(cap, "arrow_array"));
        if (p->release) p->release(p);
        delete p;
    }));
    PyRef holder_type = eval("Holder");
    return check(PyObject_CallFunctionObjArgs(holder_type.get(), s.get(), a.get(), nullptr));
}

}  // namespace vantrel::py::embedded
