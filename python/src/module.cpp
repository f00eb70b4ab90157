#define PY_SSIZE_T_CLEAN
#include <Python.h>

static int module_exec(PyObject* m) {
    PyObject* all = PyList_New(0);
    if (!all) return -1;
    return PyModule_AddObject(m, "__all__", all) < 0 ? (Py_DECREF(all), -1) : 0;
}
static PyModuleDef_Slot slots[] = {{Py_mod_exec, (void*)module_exec}, {0, nullptr}};
static PyModuleDef moddef = {PyModuleDef_HEAD_INIT, "_vantrel", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};
PyMODINIT_FUNC PyInit__vantrel(void) { return PyModuleDef_Init(&moddef); }
