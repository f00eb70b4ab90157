#pragma once
// The call guard: every entry from CPython runs its body inside it, and every
// failure leaves as exactly one Python exception.
#include <string>
#include <string_view>
#include <utility>

#include "pyref.hpp"

namespace vantrel::py {

// A Python exception told by its type and text; the exception object is made
// only when the guard raises it.
struct PyError {
    PyObject* type;    // a built-in exception type
    std::string message;
    std::string note;  // an exception note, when not empty
};

// Thrown after a C API call failed and left its exception set.
struct PyErrorSet {};

// Owns `o`, or throws PyErrorSet when the call that made it failed.
PyRef check(PyObject* o);
// Passes a C API status on, or throws PyErrorSet when it is negative.
int check(int status);

// Takes the exception that is set, normalized and holding its traceback;
// null when none is set. restore_exception sets it again.
PyRef fetch_exception() noexcept;
void restore_exception(PyRef exception) noexcept;

// Adds `note` to the exception that is set and throws PyErrorSet.
[[noreturn]] void rethrow_with_note(std::string_view note);

// Sets the Python exception for the C++ exception being handled, in the
// entry named `call` ("ModelBank.fit_predict"): PyError as described, a
// failed C API call as it left it, Refusal as ValueError (a chunk's input
// error shown as its kind displays it), IoFailure as the OSError subclass of
// its errno behind its path, running out of memory as MemoryError saying what
// was being done (the entry's name when nothing nearer was told), anything
// else as the internal-failure exception.
void raise_current(std::string_view call) noexcept;

// The private BaseException subclass an internal failure reaches Python as;
// made on first need and kept for the process. Null when it cannot be made.
PyObject* internal_failure_type() noexcept;

// Runs the body of the entry named `call`, which returns a new reference;
// null with an exception set on failure.
template <class Body>
PyObject* guard(std::string_view call, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)().release();
    } catch (...) {
        raise_current(call);
        return nullptr;
    }
}

// Runs a body that returns nothing; 0, or -1 with an exception set.
template <class Body>
int guard_status(std::string_view call, Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
        return 0;
    } catch (...) {
        raise_current(call);
        return -1;
    }
}

}  // namespace vantrel::py
