/*
 * Defines the Python class ModelBank over one C++ Bank, with its constructor, method table and
 * small read-out methods. Each method here first takes the object's borrow through borrow_bank,
 * then reaches the Bank with bank_of. The pure readers share the borrow, copy what they need into
 * C++ values, release it, and only then make Python objects. take_notices differs: it changes the
 * bank, so it borrows exclusively and holds on until its list is made. The remaining methods come
 * from other units and are only placed in the table here.
 */
#include "model_bank.hpp"

#include <string>
#include <utility>
#include <vector>

#include "bank_queries.hpp"
#include "bank_run.hpp"
#include "bank_state.hpp"
#include "core/codec/json_writer.hpp"
#include "entry.hpp"
#include "grelt/bank/output/output_index.hpp"
#include "to_py.hpp"

namespace vantrel::py {
namespace {

using tamsel::grelt::Spec;

constexpr Param kSpecsParam[] = {{"specs_json", true}};
// Signature names carry the class, as in "ModelBank.rows_seen", while borrow_bank is given the
// bare method name. A renamed method needs both changed, along with its table entry.
constexpr Signature kModelBank{"ModelBank", kSpecsParam};
constexpr Signature kTakeNotices{"ModelBank.take_notices", {}};
constexpr Signature kOutputFields{"ModelBank.output_fields", {}};
constexpr Signature kSpecNames{"ModelBank.spec_names", {}};
constexpr Signature kSpecsJson{"ModelBank.specs_json", {}};
constexpr Signature kRowsSeen{"ModelBank.rows_seen", {}};

// Every spec checked, names and output fields distinct, no stream built.
Bank make_bank(const Args& a) { return Bank::create(Spec::list_from_json(a.specs_text(0))); }

// The names are copied because the bank may change as soon as the borrow is released. Release
// comes before to_py since making Python objects can start a garbage collection, which may run
// Python code that calls this same bank.
PyRef spec_names(PyObject* self) {
    Borrow borrow = borrow_bank(self, BorrowKind::Shared, "spec_names");
    std::vector<std::string> names;
    for (const Spec& s : bank_of(self).specs()) names.push_back(s.name);
    borrow.release();
    return to_py(std::span<const std::string>(names));
}

// One compact JSON array of every spec, all fields of each, in spec order.
PyRef specs_json(PyObject* self) {
    // The writer appends to text, so the array must be closed before text is converted. All
    // reading of specs ends before the release.
    Borrow borrow = borrow_bank(self, BorrowKind::Shared, "specs_json");
    std::string text;
    tamsel::codec::JsonWriter w(text);
    w.begin_array();
    for (const Spec& s : bank_of(self).specs()) s.write_json(w);
    w.end_array();
    borrow.release();
    return to_py(std::string_view(text));
}

// One inner list per spec, at the spec's own index, so the result lines up with spec_names.
PyRef output_fields(PyObject* self) {
    Borrow borrow = borrow_bank(self, BorrowKind::Shared, "output_fields");
    std::vector<std::vector<std::string>> fields;
    for (const Spec& s : bank_of(self).specs()) fields.push_back(tamsel::grelt::bank::output_fields(s));
    borrow.release();
    // Slots are null until filled, and PyList_SET_ITEM takes over each inner list's reference. If
    // a later to_py throws, dropping the outer list also frees the inner ones already placed.
    PyRef list = check(PyList_New(static_cast<Py_ssize_t>(fields.size())));
    for (std::size_t i = 0; i < fields.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                        to_py(std::span<const std::string>(fields[i])).release());
    return list;
}

// The notices leave the bank only once their list exists: a failure on the
// way loses none.
PyRef take_notices(PyObject* self) {
    // Exclusive, and held across both the copy and the clearing: a notice queued between the two
    // would be cleared without having been returned.
    Borrow borrow = borrow_bank(self, BorrowKind::Exclusive, "take_notices");
    Bank& bank = bank_of(self);
    PyRef list = to_py(std::span<const std::string>(bank.notices()));
    bank.clear_notices();
    borrow.release();
    return list;
}

PyRef rows_seen(PyObject* self) {
    Borrow borrow = borrow_bank(self, BorrowKind::Shared, "rows_seen");
    // The count is copied out under the borrow, so the number returned belongs to one moment of
    // the bank, whatever is learned afterwards.
    const std::uint64_t rows = bank_of(self).rows_fed();
    borrow.release();
    return to_py(rows);
}

// CPython reads this table up to the entry with a null name, so that entry must stay last. The
// type's method objects point into the array, which therefore has to last as long as the process.
PyMethodDef bank_methods[] = {
    fastcall_def<kFitPredict, fit_predict>(
        "fit_predict",
        "fit_predict($self, df, row_base=0)\n--\n\n"
        "Learns a chunk of rows, in order, and returns one struct Series per spec, named after it, holding each "
        "row's outputs scored before the row was learned. row_base is the position of the chunk's first row in the "
        "whole input, used in messages."),
    fastcall_def<kPredict, predict>(
        "predict",
        "predict($self, df, row_base=0)\n--\n\n"
        "Scores a chunk of rows with the bank as it stands, changing nothing, and returns one struct Series per "
        "spec. Rows of groups the bank has not seen are null."),
    fastcall_def<kFitPredictArrow, fit_predict_arrow>(
        "fit_predict_arrow",
        "fit_predict_arrow($self, df)\n--\n\n"
        "As fit_predict, returning one ArrowStruct per spec, read once through the Arrow PyCapsule interface."),
    fastcall_def<kPredictArrow, predict_arrow>(
        "predict_arrow",
        "predict_arrow($self, df)\n--\n\n"
        "As predict, returning one ArrowStruct per spec, read once through the Arrow PyCapsule interface."),
    save_def(),
    save_bytes_def(),
    save_json_string_def(),
    load_bytes_def(),
    reduce_def(),
    noargs_def<kTakeNotices, take_notices>("take_notices",
                             "take_notices($self)\n--\n\n"
                             "The readiness notices queued since the last call, oldest first; the queue is left "
                             "empty."),
    noargs_def<kOutputFields, output_fields>("output_fields",
                              "output_fields($self)\n--\n\n"
                              "Per spec, the field names of its output struct column, in order."),
    solve_failures_def(),
    gram_def(),
    coef_def(),
    last_row_def(),
    summary_def(),
    describe_def(),
    closed_groups_def(),
    pairs_def(),
    noargs_def<kSpecNames, spec_names>("spec_names",
                           "spec_names($self)\n--\n\n"
                           "The specs' names, in the bank's order."),
    noargs_def<kSpecsJson, specs_json>("specs_json",
                           "specs_json($self)\n--\n\n"
                           "The specs as one compact JSON array, every field of every spec given."),
    groups_def(),
    last_clocks_def(),
    drop_groups_def(),
    noargs_def<kRowsSeen, rows_seen>("rows_seen",
                          "rows_seen($self)\n--\n\n"
                          "The number of rows the bank has learned from."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The constructor is put together from construct, which is given the signature to read the
// arguments by and make_bank to turn them into the Bank. The qualified name must agree with the
// module that adds the class.
ClassObject model_bank_class(class_spec<Bank>(
    "vantrel._vantrel.ModelBank",
    "ModelBank(specs_json)\n--\n\n"
    "A bank of incremental models, built from a JSON list of specs and fed ordered chunks of a data frame. Each "
    "spec runs per group, learning row by row; memory grows with the models' state, not with the rows seen, and "
    "any chunking of the same rows gives the same outputs.",
    &construct<Bank, kModelBank, make_bank>, bank_methods, nullptr));

// The flag belongs to the one Python object, so calls on different banks don't block each other.
// The busy text is passed as a callable that captures method by reference, which holds only while
// the Borrow is being constructed.
Borrow borrow_bank(PyObject* self, BorrowKind kind, std::string_view method) {
    return Borrow(self, Instance<Bank>::of(self)->flag, kind, [&] { return bank_busy_text(method); });
}

}  // namespace vantrel::py
