#pragma once
// A small RAII layer over the CPython C API: owned references and the scope
// in which the interpreter lock is released.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace vantrel::py {

// One owned (strong) reference, released when the holder goes.
class PyRef {
public:
    PyRef() = default;
    // Takes over a new reference (null allowed).
    static PyRef steal(PyObject* o) { return PyRef(o); }
    // Adds a reference to a borrowed one.
    static PyRef borrow(PyObject* o) {
        Py_XINCREF(o);
        return PyRef(o);
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& other) noexcept : o_(other.release()) {}
    PyRef& operator=(PyRef&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(o_);
            o_ = other.release();
        }
        return *this;
    }
    ~PyRef() { Py_XDECREF(o_); }

    PyObject* get() const { return o_; }
    explicit operator bool() const { return o_ != nullptr; }
    // Hands the reference to the caller (for returning it to CPython).
    PyObject* release() {
        PyObject* o = o_;
        o_ = nullptr;
        return o;
    }

private:
    explicit PyRef(PyObject* o) : o_(o) {}
    PyObject* o_ = nullptr;
};

// Releases the interpreter lock for its lifetime and takes it back on every
// way out, an exception included. Nothing inside may touch a Python object.
class GilRelease {
public:
    GilRelease() : state_(PyEval_SaveThread()) {}
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;
    ~GilRelease() { PyEval_RestoreThread(state_); }

    // Runs f with the lock taken back, then releases it again; f must not throw.
    template <class F>
    void with_lock(F&& f) noexcept {
        PyEval_RestoreThread(state_);
        std::forward<F>(f)();
        state_ = PyEval_SaveThread();
    }

private:
    PyThreadState* state_;
};

}  // namespace vantrel::py
