#pragma once
// Named tuples, as os.stat_result is: tuples (indexing, unpacking, length and
// equality with plain tuples unchanged) whose items are also read by name.
// Each type is a heap type made on first need and kept for the process, as
// the module's classes are (class_object.hpp): a module imported again gets
// the same types. The types are not attributes of the module, so a pickle
// holds the items as a plain tuple, as it did before the names; copies keep
// the type.
#include <cstddef>

#include "guard.hpp"

namespace vantrel::py {

class StructSequence {
public:
    // `path` ("vantrel._vantrel.GramHead"), `doc` and `fields` (their names
    // and docs, ending in a null name) last for the process: the type keeps
    // pointing at them.
    template <std::size_t N>
    constexpr StructSequence(const char* path, const char* doc, PyStructSequence_Field (&fields)[N])
        : desc_{path, doc, fields, static_cast<int>(N - 1)} {}

    // The type (borrowed), made on first need; a failure throws PyErrorSet.
    PyTypeObject* get();

    // A new tuple of this type holding `items`, one per field in order, which
    // it takes over.
    template <class... Item>
    PyRef make(Item... items) {
        check_size(sizeof...(Item));
        PyRef t = check(PyStructSequence_New(get()));
        Py_ssize_t i = 0;
        (PyStructSequence_SetItem(t.get(), i++, items.release()), ...);
        return t;
    }

private:
    void check_size(std::size_t items) const;

    PyStructSequence_Desc desc_;
    PyObject* type_ = nullptr;
};

}  // namespace vantrel::py
