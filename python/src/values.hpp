#pragma once
// Python values made from C++ ones; each throws PyErrorSet when CPython fails.
#include <cstdint>
#include <span>
#include <string_view>

#include "guard.hpp"

namespace vantrel::py {

inline PyRef to_py(std::string_view s) {
    return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
inline PyRef to_py(std::int64_t v) { return check(PyLong_FromLongLong(v)); }
inline PyRef to_py(std::uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }

// A list of str.
inline PyRef to_py(std::span<const std::string_view> items) {
    PyRef list = check(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_py(items[i]).release());
    }
    return list;
}

}  // namespace vantrel::py
