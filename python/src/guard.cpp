#include "guard.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <new>
#include <utility>

#include "core/base/error.hpp"
#include "grelt/arrow/input_error.hpp"

namespace vantrel::py {
namespace {

PyRef text(std::string_view s) {
    // Replacement keeps a message readable even if it holds invalid UTF-8.
    return PyRef::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

// Appends `note` to the notes of the exception that is set; a failure to add
// it leaves the exception as it was.
void add_note(std::string_view note) {
    PyRef value = fetch_exception();
    if (!value) return;
    PyRef n = text(note);
    PyRef done = n ? PyRef::steal(PyObject_CallMethod(value.get(), "add_note", "O", n.get())) : PyRef();
    if (!done) PyErr_Clear();
    restore_exception(std::move(value));
}

void set(PyObject* type, std::string_view message, std::string_view note = {}) {
    PyRef m = text(message);
    if (!m) return;  // the decoder's MemoryError stands in
    PyErr_SetObject(type, m.get());
    if (!note.empty()) add_note(note);
}

PyObject* os_error_type(int err) {
    switch (err) {
        case ENOENT: return PyExc_FileNotFoundError;
        case EACCES:
        case EPERM: return PyExc_PermissionError;
        case EEXIST: return PyExc_FileExistsError;
        case EISDIR: return PyExc_IsADirectoryError;
        case ENOTDIR: return PyExc_NotADirectoryError;
        case EINTR: return PyExc_InterruptedError;
        case EAGAIN: return PyExc_BlockingIOError;
        case ETIMEDOUT: return PyExc_TimeoutError;
        case EPIPE: return PyExc_BrokenPipeError;
        case ECONNREFUSED: return PyExc_ConnectionRefusedError;
        case ECONNRESET: return PyExc_ConnectionResetError;
        case ECONNABORTED: return PyExc_ConnectionAbortedError;
        case ENOMEM: return PyExc_MemoryError;
        default: return PyExc_OSError;
    }
}

void set_internal(std::string_view message) {
    PyObject* type = internal_failure_type();
    if (type == nullptr) {
        // Nothing can carry the failure into Python: it escaped the boundary.
        std::string fatal = fmt::format("vantrel: an internal failure escaped the Python boundary: {}", message);
        Py_FatalError(fatal.c_str());
    }
    set(type, message);
}

// MemoryError naming the entry that ran out; should even that text not fit,
// CPython's own MemoryError stands in.
void set_out_of_memory(std::string_view call) {
    try {
        set(PyExc_MemoryError, fmt::format("out of memory while running {}", call));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
}

}  // namespace

PyRef fetch_exception() noexcept {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value != nullptr && tb != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return PyRef::steal(value);
}

void restore_exception(PyRef exception) noexcept {
    if (!exception) return;
    PyObject* value = exception.release();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    Py_INCREF(type);
    PyErr_Restore(type, value, PyException_GetTraceback(value));
}

PyRef check(PyObject* o) {
    if (o == nullptr) throw PyErrorSet{};
    return PyRef::steal(o);
}

int check(int status) {
    if (status < 0) throw PyErrorSet{};
    return status;
}

void rethrow_with_note(std::string_view note) {
    add_note(note);
    throw PyErrorSet{};
}

PyObject* internal_failure_type() noexcept {
    // Kept for the life of the process, like the classes. Making it can run
    // Python code (a collection's callbacks, finalizers) that reaches here
    // again or lets another thread in: the first type made stays the one.
    static PyObject* type = nullptr;
    if (type == nullptr) {
        PyObject* made = PyErr_NewExceptionWithDoc(
            "vantrel_internal.InternalFailure",
            "An internal failure of vantrel's native code: a fault, never an ordinary outcome.",
            PyExc_BaseException, nullptr);
        if (type == nullptr) {
            type = made;
        } else {
            Py_XDECREF(made);
        }
    }
    return type;
}

void raise_current(std::string_view call) noexcept {
    try {
        try {
            throw;
        } catch (const PyErrorSet&) {
            if (!PyErr_Occurred()) set_internal("a Python call failed without setting an exception");
        } catch (const PyError& e) {
            set(e.type, e.message, e.note);
        } catch (const tamsel::grelt::arrow::InputError& e) {
            // As the data-frame library displays an error of that kind.
            set(PyExc_ValueError, tamsel::grelt::arrow::displayed(e));
        } catch (const tamsel::Refusal& e) {
            set(PyExc_ValueError, e.message());
        } catch (const tamsel::IoFailure& e) {
            set(os_error_type(e.err), fmt::format("{}: {}", e.path, e.message()));
        } catch (const tamsel::Failure& e) {
            set_internal(e.message());
        } catch (const tamsel::OutOfMemory& e) {
            set(PyExc_MemoryError, e.message());
        } catch (const std::bad_alloc&) {
            set_out_of_memory(call);
        } catch (const std::exception& e) {
            set_internal(e.what());
        } catch (...) {
            set_internal("an unknown C++ exception reached the Python boundary");
        }
    } catch (...) {
        Py_FatalError("vantrel: a failure escaped the Python boundary while an error was being set");
    }
}

}  // namespace vantrel::py
