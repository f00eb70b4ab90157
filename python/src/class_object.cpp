#include "class_object.hpp"

#include <fmt/format.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.hpp"

namespace vantrel::py {
namespace {

// Raises `message` as RuntimeError with the exception that is set as its cause.
[[noreturn]] void raise_caused(const std::string& message) {
    PyRef cause = fetch_exception();
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
    if (cause) {
        PyRef raised = fetch_exception();
        PyException_SetContext(raised.get(), PyRef::borrow(cause.get()).release());  // steals
        PyException_SetCause(raised.get(), cause.release());                         // steals
        restore_exception(std::move(raised));
    }
    throw PyErrorSet{};
}

}  // namespace

const char* ClassObject::name() const {
    const char* dot = std::strrchr(spec_.path, '.');
    return dot != nullptr ? dot + 1 : spec_.path;
}

PyTypeObject* ClassObject::get() {
    if (type_ != nullptr) return reinterpret_cast<PyTypeObject*>(type_);
    std::vector<PyType_Slot> slots;
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec_.dealloc)});
    if (spec_.doc != nullptr) slots.push_back({Py_tp_doc, const_cast<char*>(spec_.doc)});
    if (spec_.constructor != nullptr) slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec_.constructor)});
    if (spec_.methods != nullptr) slots.push_back({Py_tp_methods, spec_.methods});
    if (spec_.getset != nullptr) slots.push_back({Py_tp_getset, spec_.getset});
    slots.push_back({0, nullptr});
    unsigned int flags = Py_TPFLAGS_DEFAULT;
    if (spec_.constructor == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    // The spec's name must outlive the type on older interpreters: a literal.
    PyType_Spec spec{spec_.path, spec_.basicsize, 0, flags, slots.data()};
    PyObject* made = PyType_FromSpec(&spec);
    if (made == nullptr) raise_caused(fmt::format("An error occurred while initializing class {}", name()));
    // Making the type may run Python code; if another thread finished first,
    // the first result stays in use.
    if (type_ != nullptr) {
        Py_DECREF(made);
    } else {
        type_ = made;
    }
    return reinterpret_cast<PyTypeObject*>(type_);
}

PyTypeObject* ClassObject::require() {
    try {
        return get();
    } catch (const PyErrorSet&) {
        PyErr_WriteUnraisable(nullptr);
        throw tamsel::Internal(fmt::format("failed to create type object for `{}`", name()));
    }
}

}  // namespace vantrel::py
