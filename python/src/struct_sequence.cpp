#include "struct_sequence.hpp"

#include <fmt/format.h>

#include "core/base/error.hpp"

namespace vantrel::py {

namespace {

// A pickle holds the items as a plain tuple: the types are no names of the
// module to be found again, and a pickle made before they existed held the
// same tuple.
PyObject* reduce_plain(PyObject* self, PyObject*) {
    PyObject* items = PySequence_Tuple(self);
    if (items == nullptr) return nullptr;
    PyObject* out = Py_BuildValue("(O(N))", reinterpret_cast<PyObject*>(&PyTuple_Type), items);
    return out;
}

// Copies keep the type: a shallow copy of a tuple is the tuple itself, and a
// deep copy the same type over deep copies of the items.
PyObject* copy_same(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* deepcopy_same(PyObject* self, PyObject* memo) {
    PyObject* items = PySequence_Tuple(self);
    if (items == nullptr) return nullptr;
    PyObject* copy = PyImport_ImportModule("copy");
    PyObject* copied = copy == nullptr ? nullptr : PyObject_CallMethod(copy, "deepcopy", "OO", items, memo);
    Py_XDECREF(copy);
    Py_DECREF(items);
    if (copied == nullptr) return nullptr;
    PyObject* out = PyStructSequence_New(Py_TYPE(self));
    if (out != nullptr)
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(copied); ++i)
            PyStructSequence_SetItem(out, i, Py_NewRef(PyTuple_GET_ITEM(copied, i)));
    Py_DECREF(copied);
    return out;
}

PyMethodDef kMethods[] = {
    {"__reduce__", reduce_plain, METH_NOARGS, nullptr},
    {"__copy__", copy_same, METH_NOARGS, nullptr},
    {"__deepcopy__", deepcopy_same, METH_O, nullptr},
};

// Puts the methods above into the type's own dictionary.
int add_methods(PyTypeObject* type) {
    for (PyMethodDef& def : kMethods) {
        PyObject* method = PyDescr_NewMethod(type, &def);
        if (method == nullptr) return -1;
        const int status = PyDict_SetItemString(type->tp_dict, def.ml_name, method);
        Py_DECREF(method);
        if (status != 0) return -1;
    }
    PyType_Modified(type);
    return 0;
}

}  // namespace

PyTypeObject* StructSequence::get() {
    if (type_ != nullptr) return reinterpret_cast<PyTypeObject*>(type_);
    PyObject* made = reinterpret_cast<PyObject*>(PyStructSequence_NewType(&desc_));
    if (made == nullptr) {
        // Out of memory, the interpreter (3.11) may fail to make it without
        // setting an error.
        if (PyErr_Occurred() == nullptr) PyErr_NoMemory();
        throw PyErrorSet{};
    }
    if (add_methods(reinterpret_cast<PyTypeObject*>(made)) != 0) {
        Py_DECREF(made);
        throw PyErrorSet{};
    }
    // Making the type may run Python code; if another thread finished first,
    // the first result stays in use.
    if (type_ != nullptr) {
        Py_DECREF(made);
    } else {
        type_ = made;
    }
    return reinterpret_cast<PyTypeObject*>(type_);
}

void StructSequence::check_size(std::size_t items) const {
    if (items != static_cast<std::size_t>(desc_.n_in_sequence)) {
        throw tamsel::Internal(fmt::format("{} has {} fields, not {}", desc_.name, desc_.n_in_sequence, items));
    }
}

}  // namespace vantrel::py
