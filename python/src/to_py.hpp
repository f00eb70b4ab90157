/*
 * Wraps new CPython strings, integers and lists of strings in an owning PyRef, passing each
 * creation through check so that a null result becomes an exception.
 */
#pragma once
// Python values made from C++ ones; each throws PyErrorSet when CPython fails.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "guard.hpp"

namespace vantrel::py {

inline PyRef to_py(std::string_view s) {
    return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
inline PyRef to_py(std::int64_t v) { return check(PyLong_FromLongLong(v)); }
inline PyRef to_py(std::uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }

// A list of str.
template <class Text>
PyRef str_list(std::span<const Text> items) {
    PyRef list = check(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i) {
        // PyList_SET_ITEM steals the reference, hence the release. If a later item throws, the
        // remaining slots are still null, which list deallocation accepts.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_py(std::string_view(items[i])).release());
    }
    return list;
}
inline PyRef to_py(std::span<const std::string_view> items) { return str_list(items); }
inline PyRef to_py(std::span<const std::string> items) { return str_list(items); }

}  // namespace vantrel::py
