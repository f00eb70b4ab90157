// The internal-failure type is made once per process. Its own executable:
// the first call of internal_failure_type() has to happen inside the test.
#include <gtest/gtest.h>

#include "entry.hpp"
#include "core/base/error.hpp"
#include "guard.hpp"

namespace vantrel::py {
namespace {

PyRef fail(PyObject*) { throw tamsel::Internal("inner failure"); }
constexpr Signature kFail{"fail", {}};
PyMethodDef fail_def = noargs_def<kFail, fail>("fail", nullptr);

// Making the type allocates, so a collection with a callback can run Python
// code in the middle of it; that code raising an internal failure makes the
// type first. Whatever made first stays the type every later failure has.
TEST(InternalFailureType, MadeFirstInsideItsOwnCreationStaysTheType) {
    Py_InitializeEx(0);
    {
        PyRef fn = check(PyCFunction_New(&fail_def, nullptr));
        PyRef globals = check(PyDict_New());
        PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
        PyDict_SetItemString(globals.get(), "fail", fn.get());
        const char* setup =
            "import gc\n"
            "seen = []\n"
            "def once(phase, info):\n"
            "    if phase == 'start' and not seen:\n"
            "        try:\n"
            "            fail()\n"
            "        except BaseException as e:\n"
            "            seen.append(type(e))\n"
            "gc.callbacks.append(once)\n";
        PyRef ran = PyRef::steal(PyRun_String(setup, Py_file_input, globals.get(), globals.get()));
        ASSERT_TRUE(ran);

        // Nothing but the creation may allocate once collections run at
        // every allocation.
        PyRef gc = check(PyImport_ImportModule("gc"));
        PyRef set = check(PyObject_CallMethod(gc.get(), "set_threshold", "i", 1));
        PyObject* type = internal_failure_type();
        ASSERT_NE(type, nullptr);

        PyRef stop = PyRef::steal(
            PyRun_String("gc.callbacks.remove(once)\ngc.set_threshold(700)\n", Py_file_input, globals.get(), globals.get()));
        ASSERT_TRUE(stop);
        PyObject* seen = PyDict_GetItemString(globals.get(), "seen");
        ASSERT_EQ(PyList_GET_SIZE(seen), 1);  // the collection did run inside the creation
        EXPECT_EQ(PyList_GET_ITEM(seen, 0), type);
        EXPECT_EQ(internal_failure_type(), type);
    }
    Py_FinalizeEx();
}

}  // namespace
}  // namespace vantrel::py
