#pragma once
// The calling conventions of the Python surface. Each entry runs its body in
// the call guard; a fast-call entry first matches its arguments to the
// body's parameter table.
#include "args.hpp"
#include "guard.hpp"

namespace vantrel::py {

// A body that takes arguments: the instance (the module for a module
// function, null for a static method) and the matched arguments.
using ArgsBody = PyRef (*)(PyObject* self, const Args& args);
// A body without parameters: the instance or the module.
using NoArgsBody = PyRef (*)(PyObject* self);

template <const Signature& Sig, ArgsBody Body>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard(Sig.name, [&] {
        Args a(Sig, args, nargs, kwnames);
        return Body(self, a);
    });
}

// `Sig` gives the name failures print; it lists no parameters.
template <const Signature& Sig, NoArgsBody Body>
PyObject* noargs_entry(PyObject* self, PyObject*) {
    return guard(Sig.name, [&] { return Body(self); });
}

// Method table rows. `doc` begins with the text signature, a "--" line and
// an empty line, which CPython turns into __text_signature__.
template <const Signature& Sig, ArgsBody Body>
PyMethodDef fastcall_def(const char* name, const char* doc) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall_entry<Sig, Body>)),
            METH_FASTCALL | METH_KEYWORDS, doc};
}

template <const Signature& Sig, ArgsBody Body>
PyMethodDef static_def(const char* name, const char* doc) {
    PyMethodDef def = fastcall_def<Sig, Body>(name, doc);
    def.ml_flags |= METH_STATIC;
    return def;
}

template <const Signature& Sig, NoArgsBody Body>
PyMethodDef noargs_def(const char* name, const char* doc) {
    return {name, &noargs_entry<Sig, Body>, METH_NOARGS, doc};
}

}  // namespace vantrel::py
