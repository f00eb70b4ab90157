#include "struct_sequence.hpp"

#include <fmt/format.h>

#include "core/base/error.hpp"

namespace vantrel::py {

PyTypeObject* StructSequence::get() {
    if (type_ != nullptr) return reinterpret_cast<PyTypeObject*>(type_);
    PyObject* made = reinterpret_cast<PyObject*>(PyStructSequence_NewType(&desc_));
    if (made == nullptr) {
        // Out of memory, the interpreter (3.11) may fail to make it without
        // setting an error.
        if (PyErr_Occurred() == nullptr) PyErr_NoMemory();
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
