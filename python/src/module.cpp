// The extension module's entry: multi-phase initialisation with one
// execution step, which adds the classes and then the functions, each listed
// in __all__ in the order added.
#include <vector>

#include "args.hpp"
#include "arrow_struct.hpp"
#include "core/base/error.hpp"
#include "class_object.hpp"
#include "functions.hpp"
#include "guard.hpp"
#include "model_bank.hpp"
#include "refresh_time.hpp"

namespace vantrel::py {
namespace {

// The classes, in the order the module adds them: one entry per class.
const std::vector<ClassObject*>& module_classes() {
    static const std::vector<ClassObject*> classes{&model_bank_class, &arrow_struct_class, &refresh_time_class};
    return classes;
}

// Lists `name` in the module's __all__ (made on first use), then sets it.
void add_to_module(PyObject* module, PyObject* name, PyObject* value) {
    PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrorSet{};
        PyErr_Clear();
        all = check(PyList_New(0));
        check(PyObject_SetAttrString(module, "__all__", all.get()));
    }
    if (!PyList_Check(all.get())) refuse_type(all.get(), "list");
    if (PyList_Append(all.get(), name) < 0) {
        PyErr_Clear();
        throw tamsel::Internal("could not append __name__ to __all__");
    }
    check(PyObject_SetAttr(module, name, value));
}

int module_exec(PyObject* module) {
    return guard_status("the setup of vantrel._vantrel", [&] {
        if (!PyModule_Check(module)) refuse_type(module, "module");
        for (ClassObject* cls : module_classes()) {
            PyTypeObject* type = cls->get();
            PyRef name = check(PyUnicode_FromString(cls->name()));
            add_to_module(module, name.get(), reinterpret_cast<PyObject*>(type));
        }
        PyRef module_name = check(PyModule_GetNameObject(module));
        for (PyMethodDef& def : module_functions()) {
            PyRef function = check(PyCFunction_NewEx(&def, module, module_name.get()));
            PyRef name = check(PyObject_GetAttrString(function.get(), "__name__"));
            if (!PyUnicode_Check(name.get())) refuse_type(name.get(), "str");
            add_to_module(module, name.get(), function.get());
        }
    });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_vantrel", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace vantrel::py

PyMODINIT_FUNC PyInit__vantrel(void) { return PyModuleDef_Init(&vantrel::py::module_def); }
