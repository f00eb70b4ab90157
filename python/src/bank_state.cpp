#include "bank_state.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "grelt/bank/state/json_export.hpp"
#include "grelt/bank/state/load.hpp"
#include "grelt/bank/state/save.hpp"
#include "model_bank.hpp"
#include "to_py.hpp"

namespace vantrel::py {
namespace {

using tamsel::grelt::Spec;
namespace bank = tamsel::grelt::bank;

constexpr Param kPathParam[] = {{"path", true}};
constexpr Signature kSave{"ModelBank.save", kPathParam};
constexpr Param kPrettyParam[] = {{"pretty", false}};
constexpr Signature kSaveJsonString{"ModelBank.save_json_string", kPrettyParam};
constexpr Param kLoadParams[] = {{"bytes", true}, {"specs_json", false}};
constexpr Signature kLoadBytes{"ModelBank.load_bytes", kLoadParams};
constexpr Signature kSaveBytes{"ModelBank.save_bytes", {}};
constexpr Signature kReduce{"ModelBank.__reduce__", {}};

// The poll of a save or a load, which run with the interpreter lock held:
// the handlers of the signals that arrived run, and one that raised (Ctrl-C's
// KeyboardInterrupt) ends the call with its exception, as it ends a chunk.
void check_signals() {
    if (PyErr_CheckSignals() != 0) throw PyErrorSet{};
}

PyRef bytes_of(const std::vector<std::uint8_t>& b) {
    return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size())));
}

// The file is written with the interpreter lock held, whole or not at all;
// a failure is the OSError subclass of its kind, behind the path as given.
PyRef save(PyObject* self, const Args& a) {
    const std::string path = a.path(0);
    Borrow borrow = borrow_bank(self, BorrowKind::Shared, "save");
    bank::save(bank_of(self), path, check_signals);
    borrow.release();
    return PyRef::borrow(Py_None);
}

PyRef save_bytes(PyObject* self) {
    Borrow borrow = borrow_bank(self, BorrowKind::Shared, "save_bytes");
    const std::vector<std::uint8_t> state = bank::save_bytes(bank_of(self), check_signals);
    borrow.release();
    return bytes_of(state);
}

// A stopped bank still exports: the text is for reading, never loaded.
PyRef save_json_string(PyObject* self, const Args& a) {
    const bool pretty = a.given(0) ? a.boolean(0) : true;
    Borrow borrow = borrow_bank(self, BorrowKind::Shared, "save_json_string");
    const std::string text = bank::save_json_string(bank_of(self), pretty, check_signals);
    borrow.release();
    return to_py(std::string_view(text));
}

// The bytes are read in place; a bytes subclass is taken, a bytearray or a
// memoryview is not.
PyRef load_bytes(PyObject*, const Args& a) {
    const std::span<const std::uint8_t> state = a.state_bytes(0);
    std::optional<std::vector<Spec>> given;
    if (a.given(1) && a.get(1) != Py_None) given = Spec::list_from_json(a.specs_text(1));
    Bank loaded = bank::load_bytes(state, given, check_signals);
    return make_instance<Bank>(model_bank_class.require(), std::move(loaded));
}

// (ModelBank.load_bytes, (state,)): unpickling and copying load the state
// with the specs it holds.
PyRef reduce(PyObject* self) {
    Borrow borrow = borrow_bank(self, BorrowKind::Shared, "pickle");
    const std::vector<std::uint8_t> state = bank::save_bytes(bank_of(self), check_signals);
    PyRef load = check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(model_bank_class.require()), "load_bytes"));
    borrow.release();
    PyRef args = check(PyTuple_Pack(1, bytes_of(state).get()));
    return check(PyTuple_Pack(2, load.get(), args.get()));
}

}  // namespace

PyMethodDef save_def() {
    return fastcall_def<kSave, save>("save",
                                     "save($self, path)\n--\n\n"
                                     "Writes the bank's whole state to the file at path, whole or not at all: a "
                                     "failed save leaves the file as it was.");
}

PyMethodDef save_bytes_def() {
    return noargs_def<kSaveBytes, save_bytes>("save_bytes",
                                  "save_bytes($self)\n--\n\n"
                                  "The bank's whole state as versioned MessagePack bytes.");
}

PyMethodDef save_json_string_def() {
    return fastcall_def<kSaveJsonString, save_json_string>(
        "save_json_string",
        "save_json_string($self, pretty=True)\n--\n\n"
        "The bank's whole state as JSON text, indented by two spaces a level, or on one line when pretty is "
        "False; for reading, as no loader takes it. Refused when the text would not read back as the same "
        "state.");
}

PyMethodDef load_bytes_def() {
    return static_def<kLoadBytes, load_bytes>(
        "load_bytes",
        "load_bytes(bytes, specs_json=None)\n--\n\n"
        "A new bank from the bytes of a saved state. Given specs_json, a JSON list of specs, the saved specs must "
        "be the same.");
}

PyMethodDef reduce_def() {
    return noargs_def<kReduce, reduce>("__reduce__",
                              "__reduce__($self)\n--\n\n"
                              "Pickles the bank as its saved state, restored by ModelBank.load_bytes.");
}

}  // namespace vantrel::py
