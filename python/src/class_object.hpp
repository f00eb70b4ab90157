#pragma once
// The classes of the module: heap types made from a class spec on first need
// and kept for the process. None can be subclassed, has an instance dict or
// weak references, or is tracked by the cyclic collector; an instance is the
// object header, the class's record held by value, then its borrow flag.
#include <cstddef>
#include <new>
#include <utility>

#include "args.hpp"
#include "borrow.hpp"
#include "guard.hpp"

namespace vantrel::py {

struct ClassSpec {
    const char* path;        // module path and name, "vantrel._vantrel.ModelBank"
    const char* doc;         // starts with the text signature when there is a constructor
    int basicsize;           // sizeof(Instance<Record>)
    destructor dealloc;      // dealloc_instance<Record>
    newfunc constructor;     // null: instantiation from Python is disallowed
    PyMethodDef* methods;    // null-terminated, or null
    PyGetSetDef* getset;     // null-terminated, or null
};

class ClassObject {
public:
    explicit constexpr ClassObject(ClassSpec spec) : spec_(spec) {}
    // The bare class name, "ModelBank".
    const char* name() const;
    // The type (borrowed), made on first need; a failure to make it is a
    // RuntimeError "An error occurred while initializing class {}" caused by
    // the underlying error, thrown as PyErrorSet.
    PyTypeObject* get();
    // The type for a body that needs it after start-up: a failure to make it
    // goes to the unraisable-error hook and becomes an internal failure
    // "failed to create type object for `{}`".
    PyTypeObject* require();

private:
    ClassSpec spec_;
    PyObject* type_ = nullptr;
};

template <class Record>
struct Instance {
    PyObject_HEAD
    alignas(Record) unsigned char storage[sizeof(Record)];
    BorrowFlag flag;

    Record& record() { return *std::launder(reinterpret_cast<Record*>(storage)); }
    static Instance* of(PyObject* o) { return reinterpret_cast<Instance*>(o); }
};

// Drops the record, frees the object, and lets go of the heap type the object
// kept alive. The class cannot be subclassed, so the type is always the class.
template <class Record>
void dealloc_instance(PyObject* self) {
    auto* inst = Instance<Record>::of(self);
    PyTypeObject* type = Py_TYPE(self);
    inst->record().~Record();
    inst->flag.~BorrowFlag();
    type->tp_free(self);
    Py_DECREF(type);
}

// A new instance of the class holding `record`, its flag free.
template <class Record>
PyRef make_instance(PyTypeObject* type, Record&& record) {
    PyObject* obj = type->tp_alloc(type, 0);
    if (obj == nullptr) throw PyErrorSet{};
    auto* inst = Instance<Record>::of(obj);
    try {
        new (inst->storage) Record(std::forward<Record>(record));
    } catch (...) {
        // A move that allocates can fail. Deallocation would drop a record
        // that was never built: free the bare object and its hold on the type.
        type->tp_free(obj);
        Py_DECREF(type);
        throw;
    }
    new (&inst->flag) BorrowFlag();
    return PyRef::steal(obj);
}

template <class Record>
ClassSpec class_spec(const char* path, const char* doc, newfunc constructor, PyMethodDef* methods,
                     PyGetSetDef* getset) {
    return {path, doc, static_cast<int>(sizeof(Instance<Record>)), &dealloc_instance<Record>, constructor, methods,
            getset};
}

// The constructor convention: the record is built from the matched arguments
// first, and the object is made only when that succeeded.
template <class Record, const Signature& Sig, Record (*Make)(const Args&)>
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard(Sig.name, [&] {
        Args a(Sig, args, kwargs);
        return make_instance<Record>(type, Make(a));
    });
}

}  // namespace vantrel::py
