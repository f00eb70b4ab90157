#include "bank_run.hpp"

#include <fmt/format.h>

#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "arrow_struct.hpp"
#include "core/error.hpp"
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
struct Frame {
    std::shared_ptr<const arrow::Table> table;
    input::TextCasts casts;
};

// The data-frame conversion of the `df` argument; its failure carries the
// note naming the argument.
Frame convert_frame(PyObject* df, std::span<const Spec> specs) {
    return convert_frame_arg(df, "df", [&](FrameSource source) {
        input::TextCasts casts = cast_to_text(source, input::text_cast_columns(*source.table, specs));
        return Frame{std::move(source.table), std::move(casts)};
    });
}

// The bank's part of a run, with the interpreter lock released: nothing here
// touches a Python object. The Series forms check for a stopped bank before
// the columns are read; the chunk runs check again at their start.
std::vector<SpecOutput> run_chunk(Bank& bank, const Frame& frame, std::uint64_t row_base, bool learn,
                                  bool refusal_first) {
    if (refusal_first) bank.check_refusal();
    const input::ChunkInputs in = tamsel::while_doing("reading the chunk's columns", [&] {
        return input::extract_inputs(*frame.table, frame.casts, bank.specs, row_base);
    });
    tamsel::grelt::common::BankPool& pool = runnable_pool();
    if (learn) return pool.install([&] { return bank.fit_chunk(in); });
    const Bank& scored = bank;
    return pool.install([&] { return scored.predict_chunk(in); });
}

// What the exception being handled says, as one line of text.
std::string current_failure_text() {
    try {
        throw;
    } catch (const PyErrorSet&) {
        PyRef e = fetch_exception();
        std::string text = e ? Py_TYPE(e.get())->tp_name : "an unknown error";
        PyRef s = e ? PyRef::steal(PyObject_Str(e.get())) : PyRef();
        const char* c = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
        if (c == nullptr) PyErr_Clear();
        if (c != nullptr && *c != '\0') text += fmt::format(": {}", c);
        restore_exception(std::move(e));
        return text;
    } catch (const PyError& e) {
        return fmt::format("{}: {}", reinterpret_cast<PyTypeObject*>(e.type)->tp_name, e.message);
    } catch (...) {
        return tamsel::current_message();
    }
}

enum class Out { Series, Structs };

PyRef run(PyObject* self, const Args& a, const char* method, bool learn, Out out) {
    Bank& bank = bank_of(self);
    // The specs never change after construction, so the frame can be
    // brought over before the borrow, as every argument is.
    Frame frame = convert_frame(a.get(0), bank.specs);
    const std::uint64_t row_base = out == Out::Series && a.given(1) ? a.u64(1) : 0;
    Borrow borrow = borrow_bank(self, learn ? BorrowKind::Exclusive : BorrowKind::Shared, method);
    // Made while memory is at hand, for a stop that finds none.
    std::string spare = "the chunk was learned, but its outputs could not be handed to Python: out of memory";
    std::vector<SpecOutput> outputs;
    {
        GilRelease unlocked;
        outputs = run_chunk(bank, frame, row_base, learn, out == Out::Series);
    }
    try {
        std::vector<ArrowStructRecord> items = tamsel::while_doing(
            "building the chunk's outputs", [&] { return struct_items(bank.specs, std::move(outputs)); });
        PyRef result = out == Out::Series ? series_list(items) : struct_list(items);
        borrow.release();
        return result;
    } catch (...) {
        // The chunk has been learned; were its outputs lost quietly, the
        // bank would go on with rows the caller never saw.
        if (learn)
            bank.stop(
                [] {
                    return fmt::format("the chunk was learned, but its outputs could not be handed to Python: {}",
                                       current_failure_text());
                },
                std::move(spare));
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
