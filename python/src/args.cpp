/*
 * Turns the arguments of a Python call into C++ values in two stages. A constructor of Args first
 * fills one slot per parameter with borrowed pointers, positionals before keywords, and finish
 * then refuses a surplus or a missing required argument. After that the accessors hand a slot and
 * its parameter's name to the free converters, which do the type checks. Failures leave as C++
 * exceptions: a PyError built here, or the pending Python error passed on with a note. The string
 * and byte views point into the Python objects, so those must outlive them.
 */
#include "args.hpp"

#include <fmt/format.h>

#include "core/base/error.hpp"

namespace vantrel::py {
namespace {

// The note stays empty: these errors concern the call as a whole, not the conversion of one value.
[[noreturn]] void refuse(std::string message) {
    throw PyError{PyExc_TypeError, std::move(message), {}};
}

// The slots are a fixed array indexed by parameter, so this must run before one is written. A
// table of 8 parameters passes, one of 9 throws.
void check_size(const Signature& sig) {
    if (sig.params.size() > Args::kMaxParams) throw tamsel::Internal(fmt::format("{} has too many parameters", sig.name));
}

const char* plural(std::size_t n) { return n == 1 ? "" : "s"; }

// A keyword as an error message shows it, whatever it holds.
std::string keyword_text(PyObject* key) {
    PyRef s = PyRef::steal(PyObject_Str(key));
    PyRef b = s ? PyRef::steal(PyUnicode_AsEncodedString(s.get(), "utf-8", "backslashreplace")) : PyRef();
    if (!b) {
        // The caller is about to throw its own TypeError, so an error raised while making the text
        // must not stay pending beside it.
        PyErr_Clear();
        return "?";
    }
    return std::string(PyBytes_AS_STRING(b.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.get())));
}

}  // namespace

Args::Args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) : sig_(sig) {
    check_size(sig);
    const std::size_t n = sig.params.size();
    // Surplus positionals are not stored, only counted: with 2 parameters and 3 values, two slots
    // are filled and finish(3) refuses the call.
    for (Py_ssize_t i = 0; i < nargs && static_cast<std::size_t>(i) < n; ++i) values_[i] = args[i];
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        // Keyword values follow the positional ones in the same vector: with nargs 2, the first
        // keyword's value is args[2].
        for (Py_ssize_t k = 0; k < nkw; ++k) take_keyword(PyTuple_GET_ITEM(kwnames, k), args[nargs + k]);
    }
    finish(nargs);
}

Args::Args(const Signature& sig, PyObject* tuple, PyObject* dict) : sig_(sig) {
    check_size(sig);
    const std::size_t n = sig.params.size();
    const Py_ssize_t nargs = PyTuple_GET_SIZE(tuple);
    for (Py_ssize_t i = 0; i < nargs && static_cast<std::size_t>(i) < n; ++i) values_[i] = PyTuple_GET_ITEM(tuple, i);
    if (dict != nullptr) {
        // PyDict_Next needs a position starting at 0 and lends its references; the dict must not
        // change during the walk.
        Py_ssize_t pos = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(dict, &pos, &key, &value)) take_keyword(key, value);
    }
    finish(nargs);
}

// Keywords are matched before the positional count is checked, as CPython
// does, so a doubled argument is reported as such.
void Args::take_keyword(PyObject* key, PyObject* value) {
    for (std::size_t i = 0; i < sig_.params.size(); ++i) {
        // The type check comes first because the comparison requires a str. A key of another type
        // matches no parameter and ends as an unexpected keyword.
        if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, sig_.params[i].name) == 0) {
            // A filled slot means a positional value or an earlier keyword already took this
            // parameter.
            if (values_[i] != nullptr) {
                refuse(fmt::format("{}() got multiple values for argument '{}'", sig_.name, sig_.params[i].name));
            }
            values_[i] = value;
            return;
        }
    }
    refuse(fmt::format("{}() got an unexpected keyword argument '{}'", sig_.name, keyword_text(key)));
}

void Args::finish(Py_ssize_t nargs) const {
    const std::size_t n = sig_.params.size();
    std::size_t required = 0;
    for (const Param& p : sig_.params) required += p.required ? 1 : 0;
    const auto given = static_cast<std::size_t>(nargs);
    if (given > n) {
        const char* verb = given == 1 ? "was" : "were";
        // With no optional parameters the message gives one exact count; otherwise it gives the
        // range from required to n.
        if (required == n) {
            refuse(fmt::format("{}() takes {} positional argument{} but {} {} given", sig_.name, n, plural(n), given,
                               verb));
        }
        refuse(fmt::format("{}() takes from {} to {} positional arguments but {} {} given", sig_.name, required, n,
                           given, verb));
    }
    std::string names;
    std::size_t missing = 0, listed = 0;
    // The total is needed before the names are joined, since the separators depend on it. Absent
    // optional parameters are not counted and keep a null slot.
    for (std::size_t i = 0; i < n; ++i) missing += (sig_.params[i].required && values_[i] == nullptr) ? 1 : 0;
    if (missing == 0) return;
    for (std::size_t i = 0; i < n; ++i) {
        if (!sig_.params[i].required || values_[i] != nullptr) continue;
        ++listed;
        // Two missing names read 'a' and 'b'. With three, the second gets a comma and the third,
        // where listed equals missing, gets ", and ": 'a', 'b', and 'c'.
        if (listed > 1) names += missing == 2 ? " and " : (listed == missing ? ", and " : ", ");
        names += fmt::format("'{}'", sig_.params[i].name);
    }
    refuse(fmt::format("{}() missing {} required positional argument{}: {}", sig_.name, missing, plural(missing),
                       names));
}

// The accessors pass the slot on unchecked and the converters read the object's type, so for an
// optional parameter ask given(i) first.
std::string_view Args::str(std::size_t i) const { return to_str(values_[i], sig_.params[i].name); }

std::string_view Args::specs_text(std::size_t i) const { return to_json_text(values_[i], sig_.params[i].name, true); }

std::string_view Args::spec_text(std::size_t i) const { return to_json_text(values_[i], sig_.params[i].name, false); }

std::string Args::path(std::size_t i) const { return to_path(values_[i], sig_.params[i].name); }

std::int64_t Args::i64(std::size_t i) const { return to_i64(values_[i], sig_.params[i].name); }

std::uint64_t Args::position(std::size_t i, std::string_view what, std::string_view valid) const {
    return to_position(values_[i], sig_.params[i].name, what, valid);
}

std::uint64_t Args::spec_index(std::size_t i, std::uint64_t specs) const {
    return to_spec_index(values_[i], sig_.params[i].name, specs);
}

std::span<const std::uint8_t> Args::state_bytes(std::size_t i) const {
    return to_state_bytes(values_[i], sig_.params[i].name);
}

bool Args::boolean(std::size_t i) const { return to_bool(values_[i], sig_.params[i].name); }

std::string processing_note(std::string_view param) { return fmt::format("while processing '{}'", param); }

void refuse_type(PyObject* value, std::string_view expected, std::string_view param, std::string_view hint) {
    std::string message = fmt::format("'{}' object is not an instance of '{}'", Py_TYPE(value)->tp_name, expected);
    if (!hint.empty()) message += fmt::format(": {}", hint);
    throw PyError{PyExc_TypeError, std::move(message), param.empty() ? std::string() : processing_note(param)};
}

std::string_view to_str(PyObject* value, std::string_view param) {
    if (!PyUnicode_Check(value)) refuse_type(value, "str", param);
    Py_ssize_t size = 0;
    // The text is a buffer kept by the str object itself, so the view lasts as long as that
    // object.
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);
    if (data == nullptr) rethrow_with_note(processing_note(param));  // lone surrogates
    return {data, static_cast<std::size_t>(size)};
}

std::string_view to_json_text(PyObject* value, std::string_view param, bool specs) {
    // Checked here as well as in to_str, because only this refusal can carry the json.dumps hint.
    if (!PyUnicode_Check(value)) {
        refuse_type(value, "str", param,
                    specs ? "the specs are JSON text, as json.dumps(specs) makes them"
                          : "the spec is JSON text, as json.dumps(spec) makes it");
    }
    return to_str(value, param);
}

std::string to_path(PyObject* value, std::string_view param) {
    if (PyUnicode_Check(value)) return std::string(to_str(value, param));
    // The protocol is looked up on the type, as os.fspath does.
    if (PyBytes_Check(value) || !PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__fspath__")) {
        throw PyError{PyExc_TypeError,
                      fmt::format("expected str or os.PathLike object, not {}", Py_TYPE(value)->tp_name),
                      processing_note(param)};
    }
    PyRef path = PyRef::steal(PyOS_FSPath(value));
    if (!path) rethrow_with_note(processing_note(param));
    // PyOS_FSPath also accepts an __fspath__ that returns bytes, so the result still has to be
    // checked.
    if (!PyUnicode_Check(path.get())) {
        throw PyError{PyExc_TypeError,
                      fmt::format("expected {}.__fspath__() to return str, not {}", Py_TYPE(value)->tp_name,
                                  Py_TYPE(path.get())->tp_name),
                      processing_note(param)};
    }
    // The result is copied because path may hold the last reference to the str, which is released
    // on return.
    return std::string(to_str(path.get(), param));
}

namespace {

// Any integer type that offers __index__ (numpy's among them) is an int here.
PyRef index_of(PyObject* value, std::string_view param) {
    // A float has no __index__ and is refused; a bool is an int in Python, so True passes as 1.
    if (!PyIndex_Check(value)) refuse_type(value, "int", param);
    PyRef index = PyRef::steal(PyNumber_Index(value));
    if (!index) rethrow_with_note(processing_note(param));
    return index;
}

}  // namespace

std::int64_t to_i64(PyObject* value, std::string_view param) {
    PyRef index = index_of(value, param);
    const long long v = PyLong_AsLongLong(index.get());
    // -1 is both a valid value and the error return; only a pending error, such as an overflow,
    // tells them apart.
    if (v == -1 && PyErr_Occurred()) rethrow_with_note(processing_note(param));
    return v;
}

std::uint64_t to_position(PyObject* value, std::string_view param, std::string_view what, std::string_view valid) {
    PyRef index = index_of(value, param);
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // The largest value, 2**64 - 1, doubles as the error return, so it is accepted when no error
    // is pending.
    if (v != static_cast<unsigned long long>(-1) || !PyErr_Occurred()) return v;
    // An int that does not fit: negative, or 2**64 and above. Too many
    // digits to show is no reason to hide why it was refused.
    PyErr_Clear();
    int overflow = 0;
    const long long fits = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    // The sign comes from a signed read: -5 fits and is below 0, -2**70 overflows with -1, and
    // 2**64 overflows with 1, so it is not negative.
    const bool negative = overflow == 0 ? fits < 0 : overflow < 0;
    PyRef text = PyRef::steal(PyObject_Str(index.get()));
    Py_ssize_t size = 0;
    const char* data = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
    if (data == nullptr) PyErr_Clear();
    // The space belongs to the shown value, so without digits the message still reads "spec index
    // out of range".
    const std::string shown = data == nullptr ? std::string() : " " + std::string(data, static_cast<std::size_t>(size));
    std::string message = fmt::format("{}{} out of range", what, shown);
    if (negative) message += fmt::format(": {}; negative positions are not taken", valid);
    throw PyError{PyExc_ValueError, std::move(message), processing_note(param)};
}

// The count of specs shapes only the message: in a bank of 3, an index of 7 is returned as 7,
// while -1 is refused with "a bank of 3 specs takes 0 to 2".
std::uint64_t to_spec_index(PyObject* value, std::string_view param, std::uint64_t specs) {
    if (!PyIndex_Check(value)) {
        refuse_type(value, "int", param, "the spec is its position in the bank, as spec_names().index(name) gives it");
    }
    // A bank holds at least one spec.
    const std::string valid = specs == 1 ? std::string("a bank of 1 spec takes 0")
                                         : fmt::format("a bank of {} specs takes 0 to {}", specs, specs - 1);
    return to_position(value, param, "spec index", valid);
}

std::span<const std::uint8_t> to_state_bytes(PyObject* value, std::string_view param) {
    if (!PyBytes_Check(value)) {
        refuse_type(value, "bytes", param,
                    "the state is a saved file's bytes, as pathlib.Path(path).read_bytes() reads them");
    }
    // No copy is made, and the size comes from the object, so zero bytes inside the state do not
    // end it.
    return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(value)),
            static_cast<std::size_t>(PyBytes_GET_SIZE(value))};
}

bool to_bool(PyObject* value, std::string_view param) {
    if (PyBool_Check(value)) return value == Py_True;
    // NumPy's boolean scalar, "numpy.bool" (or "numpy.bool_" before NumPy 2),
    // known by its type's name so that NumPy need not be imported.
    const std::string_view type = Py_TYPE(value)->tp_name;
    // The match is on the exact name, so an int such as 1 is refused rather than taken by its
    // truth value.
    if (type != "numpy.bool" && type != "numpy.bool_") refuse_type(value, "bool", param);
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) rethrow_with_note(processing_note(param));
    return truth == 1;
}

}  // namespace vantrel::py
