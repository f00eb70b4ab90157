#include "bank_run.hpp"

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "arrow_struct.hpp"
#include "core/base/error.hpp"
#include "frame_stream.hpp"
#include "grelt/input/extract.hpp"
#include "model_bank.hpp"
#include "run_pool.hpp"

namespace vantrel::py {
namespace {

namespace arrow = tamsel::grelt::arrow;
namespace input = tamsel::grelt::input;
namespace common = tamsel::grelt::common;
using tamsel::grelt::Spec;
using tamsel::grelt::bank::SpecOutput;

// A data frame brought over: its columns, and polars' own text casts of the
// key columns the reader cannot turn into text itself. Holds no Python
// object, so the bank can read it with the interpreter lock released.
struct ChunkFrame {
    std::shared_ptr<const arrow::Table> table;
    input::TextCasts casts;
};

// The data-frame conversion of the `df` argument; its failure carries the
// note naming the argument.
ChunkFrame convert_frame(PyObject* df, common::Strided<const Spec> specs) {
    return convert_frame_arg(df, "df", [&](FrameSource source) {
        input::TextCasts casts = cast_to_text(source, input::text_cast_columns(*source.table, specs));
        return ChunkFrame{std::move(source.table), std::move(casts)};
    });
}

// The bank's part of a run, with the interpreter lock released: nothing here
// touches a Python object. The Series forms check for a stopped bank before
// the columns are read; the chunk runs check again at their start.
std::vector<SpecOutput> run_chunk(Bank& bank, const ChunkFrame& frame, std::uint64_t row_base, bool fit,
                                  bool refusal_first, const common::Interrupt* interrupt,
                                  const std::function<void()>& poll) {
    if (refusal_first) bank.check_refusal();
    const input::ChunkInputs in = tamsel::while_doing("reading the chunk's columns", [&] {
        return input::extract_inputs(*frame.table, frame.casts, bank.specs(), row_base);
    });
    common::BankPool& pool = runnable_pool();
    if (fit) return pool.install([&] { return bank.fit_chunk(in, interrupt); }, poll);
    const Bank& predicted = bank;
    return pool.install([&] { return predicted.predict_chunk(in, interrupt); }, poll);
}

// "{type}" or "{type}: {text}" of a Python exception.
std::string exception_text(PyObject* e) {
    std::string text = e ? Py_TYPE(e)->tp_name : "an unknown error";
    PyRef s = e ? PyRef::steal(PyObject_Str(e)) : PyRef();
    const char* c = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
    if (c == nullptr) PyErr_Clear();
    if (c != nullptr && *c != '\0') text += fmt::format(": {}", c);
    return text;
}

// What the exception being handled says, as one line of text.
std::string current_failure_text() {
    try {
        throw;
    } catch (const PyErrorSet&) {
        PyRef e = fetch_exception();
        std::string text = exception_text(e.get());
        restore_exception(std::move(e));
        return text;
    } catch (const PyError& e) {
        return fmt::format("{}: {}", reinterpret_cast<PyTypeObject*>(e.type)->tp_name, e.message);
    } catch (...) {
        return tamsel::current_message();
    }
}

// What a signal's handler raised while the bank ran, and the interrupt the
// run looks at.
struct SignalWatch {
    common::Interrupt interrupt;
    PyRef raised;
};

// run_chunk with the lock released. Meanwhile the calling thread takes the
// lock back every BankPool::kPollEvery, long enough for CPython to run the
// handlers of the signals that arrived (the main thread alone runs them);
// a handler that raises (Ctrl-C's KeyboardInterrupt) interrupts the run.
std::vector<SpecOutput> run_watched(Bank& bank, const ChunkFrame& frame, std::uint64_t row_base, bool fit,
                                    bool refusal_first, SignalWatch& watch) {
    GilRelease unlocked;
    const std::function<void()> poll = [&] {
        if (watch.interrupt.raised()) return;
        unlocked.with_lock([&]() noexcept {
            if (PyErr_CheckSignals() == 0) return;
            watch.raised = fetch_exception();
            std::string why;
            try {
                why = exception_text(watch.raised.get());
            } catch (...) {
            }
            watch.interrupt.raise(std::move(why));
        });
    };
    return run_chunk(bank, frame, row_base, fit, refusal_first, &watch.interrupt, poll);
}

// An exception that stops a program rather than reports a failed call:
// Ctrl-C's KeyboardInterrupt, or a handler's SystemExit.
bool interrupts_the_program(PyObject* e) {
    if (e == nullptr || PyErr_GivenExceptionMatches(e, PyExc_Exception)) return false;
    PyObject* internal = internal_failure_type();
    return internal == nullptr || !PyErr_GivenExceptionMatches(e, internal);
}

enum class Reached { BeforeLearning, PartLearned, Learned };

// Raises `raised`, the exception that interrupted `method`, noting what
// became of the bank; `failure`, a failure of the run itself that came
// first, becomes its context.
[[noreturn]] void raise_interrupted(const char* method, bool fit, Reached reached, PyRef raised,
                                    PyRef failure = PyRef()) {
    if (failure) PyException_SetContext(raised.get(), failure.release());
    restore_exception(std::move(raised));
    if (!fit) throw PyErrorSet{};
    switch (reached) {
        case Reached::BeforeLearning:
            rethrow_with_note(fmt::format(
                "vantrel: ModelBank.{} was interrupted before any row of the chunk was learned; the bank is as it "
                "was",
                method));
        case Reached::PartLearned:
            rethrow_with_note(fmt::format(
                "vantrel: ModelBank.{} was interrupted while the chunk's rows were being learned, so the bank has "
                "stopped: it refuses every further chunk and save. Load its last save (ModelBank.load_bytes) to go "
                "on",
                method));
        case Reached::Learned:
            rethrow_with_note(fmt::format(
                "vantrel: ModelBank.{} was interrupted after the chunk had been learned in full; the bank goes on, "
                "but the chunk's outputs were not returned",
                method));
    }
    throw PyErrorSet{};
}

// The chunk has been learned; were its outputs lost quietly, the bank would
// go on with rows the caller never saw. Called while the failure is handled.
void stop_unreturned(Bank& bank, bool fit, std::string&& spare) {
    if (!fit) return;
    bank.stop(
        [] {
            return fmt::format("the chunk was learned, but its outputs could not be handed to Python: {}",
                               current_failure_text());
        },
        std::move(spare));
}

enum class Out { Series, Structs };

// Which row_base values are taken, for a refused negative one.
constexpr std::string_view kRowBaseFrom = "the chunk's first row is at position 0 or later in the whole input";

PyRef run(PyObject* self, const Args& a, const char* method, bool fit, Out out) {
    Bank& bank = bank_of(self);
    // The specs never change after construction, so the frame can be
    // brought over before the borrow, as every argument is.
    ChunkFrame frame = convert_frame(a.get(0), bank.specs());
    const std::uint64_t row_base = out == Out::Series && a.given(1) ? a.position(1, "row_base", kRowBaseFrom) : 0;
    Borrow borrow = borrow_bank(self, fit ? BorrowKind::Exclusive : BorrowKind::Shared, method);
    // Made while memory is at hand, for a stop that finds none.
    std::string spare = "the chunk was learned, but its outputs could not be handed to Python: out of memory";
    const bool stopped_before = bank.refusal().has_value();
    SignalWatch watch;
    std::vector<SpecOutput> outputs;
    try {
        outputs = run_watched(bank, frame, row_base, fit, out == Out::Series, watch);
    } catch (...) {
        if (!watch.raised) throw;
        PyRef failure;
        try {
            throw;
        } catch (const common::Interrupted&) {
        } catch (...) {
            raise_current(fmt::format("ModelBank.{}", method));
            failure = fetch_exception();
        }
        const bool stopped = !stopped_before && bank.refusal().has_value();
        raise_interrupted(method, fit, stopped ? Reached::PartLearned : Reached::BeforeLearning,
                          std::move(watch.raised), std::move(failure));
    }
    // The run ended in full before it looked again: it stands.
    if (watch.raised) raise_interrupted(method, fit, Reached::Learned, std::move(watch.raised));
    try {
        std::vector<ArrowStructRecord> items = tamsel::while_doing(
            "building the chunk's outputs", [&] { return struct_items(bank.specs(), std::move(outputs)); });
        PyRef result = out == Out::Series ? series_list(items) : struct_list(items);
        borrow.release();
        return result;
    } catch (const PyErrorSet&) {
        // An interrupt while polars takes the outputs: the chunk stands.
        PyRef e = fetch_exception();
        if (fit && interrupts_the_program(e.get())) raise_interrupted(method, fit, Reached::Learned, std::move(e));
        restore_exception(std::move(e));
        stop_unreturned(bank, fit, std::move(spare));
        throw;
    } catch (...) {
        stop_unreturned(bank, fit, std::move(spare));
        throw;
    }
}

}  // namespace

PyRef fit_predict(PyObject* self, const Args& a) { return run(self, a, "fit_predict", true, Out::Series); }

PyRef predict(PyObject* self, const Args& a) { return run(self, a, "predict", false, Out::Series); }

PyRef fit_predict_arrow(PyObject* self, const Args& a) {
    return run(self, a, "fit_predict_arrow", true, Out::Structs);
}

PyRef predict_arrow(PyObject* self, const Args& a) { return run(self, a, "predict_arrow", false, Out::Structs); }

}  // namespace vantrel::py
