#pragma once
// Arguments of a Python call matched to a table of parameters, each
// positional-or-keyword, refused in the words CPython uses for a Python
// function, and converted with the parameter's name in a note.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "guard.hpp"

namespace vantrel::py {

struct Param {
    const char* name;
    bool required;  // false: the parameter has a default the body applies
};

struct Signature {
    const char* name;  // as errors print it: "format_duration", "ModelBank.fit_predict"
    std::span<const Param> params;
};

class Args {
public:
    static constexpr std::size_t kMaxParams = 8;

    // The fast-call convention: a vector of positional values followed by the
    // values of the keywords named in `kwnames`.
    Args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
    // The constructor convention: a tuple and an optional dict.
    Args(const Signature& sig, PyObject* tuple, PyObject* dict);

    // The value given for parameter i (borrowed), or null when absent.
    PyObject* get(std::size_t i) const { return values_[i]; }
    bool given(std::size_t i) const { return values_[i] != nullptr; }

    // Conversions; a failure names the parameter in a note.
    std::string_view str(std::size_t i) const;
    // JSON text of a list of specs (`specs`) or of one spec; see to_json_text.
    std::string_view specs_text(std::size_t i) const;
    std::string_view spec_text(std::size_t i) const;
    std::string path(std::size_t i) const;
    std::int64_t i64(std::size_t i) const;
    std::uint64_t position(std::size_t i, std::string_view what, std::string_view valid) const;
    std::uint64_t spec_index(std::size_t i, std::uint64_t specs) const;
    std::span<const std::uint8_t> state_bytes(std::size_t i) const;
    bool boolean(std::size_t i) const;

private:
    void take_keyword(PyObject* key, PyObject* value);
    void finish(Py_ssize_t nargs) const;

    const Signature& sig_;
    std::array<PyObject*, kMaxParams> values_{};
};

// The TypeError of a value that is not of the expected type:
// "'{}' object is not an instance of '{}'", followed by ": " and `hint` (what
// to pass instead) when given, noted with the parameter when given.
[[noreturn]] void refuse_type(PyObject* value, std::string_view expected, std::string_view param = {},
                              std::string_view hint = {});

// The note a conversion failure carries: "while processing '{}'".
std::string processing_note(std::string_view param);

std::string_view to_str(PyObject* value, std::string_view param);
// A str holding JSON: a list of specs (`specs`) or one spec. Anything else,
// the Python list or dict the text would be made from among them, is refused
// with the way to make it (json.dumps).
std::string_view to_json_text(PyObject* value, std::string_view param, bool specs);
// A file path as Python's own file functions take it: a str or an
// os.PathLike whose __fspath__ gives a str (its failure passes unchanged).
// Bytes are not taken: the path text is UTF-8.
std::string to_path(PyObject* value, std::string_view param);
std::int64_t to_i64(PyObject* value, std::string_view param);
// A position counted from 0 (a spec's in the bank, a chunk's first row's in
// the whole input): an unsigned 64-bit integer. A value past 64 bits is
// refused as the position of nothing, in the words of the bank's own refusal
// of a spec past the last: ValueError "{what} {} out of range", the value as
// given. A negative value, which a Python user may mean as counted from the
// end, is refused in the same words followed by ": ", `valid` (which
// positions are) and "; negative positions are not taken".
std::uint64_t to_position(PyObject* value, std::string_view param, std::string_view what, std::string_view valid);
// A spec's position in a bank of `specs` specs ("spec index"), as to_position
// takes it; a value that is not an integer (the spec's name, most likely) is
// refused with where the positions are listed.
std::uint64_t to_spec_index(PyObject* value, std::string_view param, std::uint64_t specs);
// The bytes of a saved state, read in place: a bytes object or a subclass.
// Anything else (the saved file's path, most likely) is refused with the way
// to read the file's bytes.
std::span<const std::uint8_t> to_state_bytes(PyObject* value, std::string_view param);
// A bool, or NumPy's boolean scalar by its truth value; nothing else.
bool to_bool(PyObject* value, std::string_view param);

}  // namespace vantrel::py
