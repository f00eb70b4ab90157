#pragma once
// Capsules of the Arrow PyCapsule interface over C Data Interface structures
// boxed on the heap.
#include <memory>

#include "guard.hpp"
#include "pyref.hpp"

namespace vantrel::py {

// A capsule's box holds one C Data Interface structure. A consumer that
// imports it clears its release callback; one that never came leaves it set,
// and the box releases it when the capsule goes.
template <class T, const char* const& Name>
void release_box(PyObject* capsule) {
    auto* box = static_cast<T*>(PyCapsule_GetPointer(capsule, Name));
    if (box == nullptr) {
        PyErr_Clear();  // a destructor has no way to report
        return;
    }
    if (box->release != nullptr) box->release(box);
    delete box;
}

// A capsule over an empty structure (no release callback), filled later.
template <class T, const char* const& Name>
PyRef empty_capsule(T*& box) {
    auto owned = std::make_unique<T>();
    PyRef capsule = check(PyCapsule_New(owned.get(), Name, &release_box<T, Name>));
    box = owned.release();
    return capsule;
}

}  // namespace vantrel::py
