/*
 * Answers Python's questions about what a model bank holds, and carries out the two calls that
 * remove something from it. A body first turns its Python arguments into C++ values, then borrows
 * the bank, takes a C++ result, releases the borrow and only then builds Python objects.
 * closed_groups departs from this order and keeps its borrow until the frame exists and the queue
 * is drained. The small converters in the middle build the nested lists and tuples, while frames
 * and Series go through the Arrow struct helpers. The functions at the end bind each body to its
 * signature and docstring as a method table entry.
 */
#include "bank_queries.hpp"

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "arrow_struct.hpp"
#include "entry.hpp"
#include "grelt/bank/query/closed_frame.hpp"
#include "grelt/bank/query/query_fit.hpp"
#include "grelt/bank/query/query_groups.hpp"
#include "grelt/bank/query/query_last_row.hpp"
#include "grelt/bank/query/query_pairs.hpp"
#include "grelt/bank/query/query_summary.hpp"
#include "model_bank.hpp"
#include "struct_sequence.hpp"
#include "to_py.hpp"

namespace vantrel::py {
namespace {

namespace bank = tamsel::grelt::bank;
namespace common = tamsel::grelt::common;
using common::GroupKey;

// The flag says whether the argument must be given. Optional ones may be absent, so their readers
// test given() before get(). The names and their order must agree with the signature line in each
// docstring below.
constexpr Param kSpecGroup[] = {{"spec", true}, {"group", false}};
constexpr Signature kGram{"ModelBank.gram", kSpecGroup};
constexpr Signature kCoef{"ModelBank.coef", kSpecGroup};
constexpr Signature kLastRow{"ModelBank.last_row", kSpecGroup};
constexpr Signature kSummary{"ModelBank.summary", kSpecGroup};
constexpr Signature kDescribe{"ModelBank.describe", kSpecGroup};
// Python sees this method as marginal; the C++ names for it here are kPairs, pairs_query and
// pairs_def.
constexpr Signature kPairs{"ModelBank.marginal", kSpecGroup};
constexpr Param kClosedParams[] = {{"spec", false}, {"drop", false}};
constexpr Signature kClosedGroups{"ModelBank.closed_groups", kClosedParams};
constexpr Param kDropParams[] = {{"keys", true}, {"spec", false}};
constexpr Signature kDropGroups{"ModelBank.drop_groups", kDropParams};
constexpr Signature kSolveFailures{"ModelBank.solve_failures", {}};
constexpr Signature kGroups{"ModelBank.groups", {}};
constexpr Signature kLastClocks{"ModelBank.last_clocks", {}};

// Arguments.

// A spec index. The specs never change after construction, so their count
// is read before the borrow, as every argument is.
std::uint64_t spec_arg(PyObject* self, const Args& a, std::size_t i) {
    // The index is checked against the spec count here, and last_row later indexes specs() with it
    // without a further check.
    return a.spec_index(i, bank_of(self).specs().size());
}

// A spec index that may be None (every spec).
std::optional<std::uint64_t> spec_or_all(PyObject* self, const Args& a, std::size_t i) {
    // An absent argument and an explicit None mean the same, so closed_groups() and
    // closed_groups(None) both cover every spec.
    if (!a.given(i) || a.get(i) == Py_None) return std::nullopt;
    return spec_arg(self, a, i);
}

// `group`: None or absent selects every group; a text one group.
std::optional<std::string> group_arg(const Args& a, std::size_t i) {
    // None means all groups here, so this argument cannot pick out the null group alone; in
    // keys_arg, by contrast, None is the null group's key. An empty text is still a text and
    // selects by that key.
    if (!a.given(i) || a.get(i) == Py_None) return std::nullopt;
    return std::string(a.str(i));
}

// The result points into s, so the caller must keep the string in a named local for as long as the
// view is used.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

// Only a real bool is taken: drop=0 or drop=None is refused rather than read as false. This
// matters because an absent argument means true, and true removes rows from the bank.
bool drop_arg(const Args& a, std::size_t i) {
    if (!a.given(i)) return true;
    PyObject* v = a.get(i);
    if (!PyBool_Check(v)) refuse_type(v, "bool", "drop");
    return v == Py_True;
}

// `keys`: a sequence, not a str, of str or None (the null group). A key
// is the group's text even where the group column holds integers, so an
// int, like bytes, is refused with what a key is.
std::vector<common::GroupKey> keys_arg(PyObject* keys) {
    // A str passes the sequence check below, so without this test "abc" would be read as the three
    // keys "a", "b" and "c".
    if (PyUnicode_Check(keys))
        throw PyError{PyExc_TypeError, "'str' object cannot be taken as a list of group keys: a str is not a list",
                      processing_note("keys")};
    // PySequence_Fast would accept any iterable, so this check is what turns away a set or a
    // generator.
    if (!PySequence_Check(keys)) refuse_type(keys, "Sequence", "keys");
    // A list or tuple comes back as itself, any other sequence as a new list. The item pointers
    // read in the loop are borrowed from it, so items must stay alive until the loop ends.
    PyRef items = PyRef::steal(PySequence_Fast(keys, ""));
    if (!items) rethrow_with_note(processing_note("keys"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    std::vector<common::GroupKey> out;
    out.reserve(static_cast<std::size_t>(n));
    // Keys keep their order and duplicates: ["5", None, "5"] gives three entries, the middle one
    // the null key. An empty sequence gives no keys, and the first bad item ends the whole call.
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
        if (item == Py_None)
            out.push_back(common::GroupKey::null());
        else if (PyUnicode_Check(item))
            out.push_back(common::GroupKey::of(std::string(to_str(item, "keys"))));
        else
            refuse_type(item, "str", "keys",
                        "a key is a group's text, as groups() lists it (an integer group column's keys are their "
                        "decimal texts, such as \"5\"), or None for the null group");
    }
    return out;
}

// Python values.

PyRef none() { return PyRef::borrow(Py_None); }
PyRef float_py(double v) { return check(PyFloat_FromDouble(v)); }
// Only a missing key becomes None; a key that is present but empty stays an empty str, so the two
// remain distinct in Python.
PyRef key_py(const std::optional<std::string>& key) { return key ? to_py(std::string_view(*key)) : none(); }
PyRef key_py(const common::GroupKey& key) { return key_py(key.text); }
PyRef optional_py(const std::optional<double>& v) { return v ? float_py(*v) : none(); }
PyRef optional_py(const std::optional<std::int64_t>& v) { return v ? to_py(*v) : none(); }

// A new list of f(item) for every item, in order.
template <class Items, class F>
PyRef list_of(const Items& items, F f) {
    // The list is made at full size with null slots, which CPython accepts when it destroys a
    // list, so f may throw midway. The list must not reach Python code before the loop has filled
    // it.
    PyRef list = check(PyList_New(static_cast<Py_ssize_t>(std::size(items))));
    Py_ssize_t i = 0;
    // PyList_SET_ITEM takes over the reference, hence the release(). Using an append here instead
    // would leak one reference per item.
    for (const auto& item : items) PyList_SET_ITEM(list.get(), i++, f(item).release());
    return list;
}

PyRef floats_py(const std::vector<double>& v) { return list_of(v, float_py); }
PyRef optional_floats_py(const std::optional<std::vector<double>>& v) { return v ? floats_py(*v) : none(); }
PyRef counts_py(const std::vector<std::uint64_t>& v) {
    // to_py is overloaded and cannot be passed to list_of by name, as its type could not be
    // deduced; the lambda picks the overload.
    return list_of(v, [](std::uint64_t x) { return to_py(x); });
}

// A tuple of the items, which it takes over.
template <class... Item>
PyRef tuple_of(Item... items) {
    // The items arrive already built, so nothing can fail between making the tuple and filling it.
    // The comma fold runs from left to right, which puts the first argument in slot 0, the second
    // in slot 1 and so on.
    PyRef t = check(PyTuple_New(sizeof...(Item)));
    Py_ssize_t i = 0;
    (PyTuple_SET_ITEM(t.get(), i++, items.release()), ...);
    return t;
}

// The three parts of a gram row, each a tuple whose items are also read by
// name: row[0].n_eff, row[2].targets.
PyStructSequence_Field gram_head_fields[] = {
    {"group", "the group's key, None for the null group"},
    {"instance", "the model instance's label: \"\", or \"@h\" and the halflife of a halflife list's member"},
    {"k", "the number of coordinates"},
    {"n_eff", "the accumulator's total weight"},
    {"n_kish", "Kish's effective number of rows, or None"},
    {"means", "the coordinates' weighted means"},
    {"comoments", "the k x k co-moments, row by row"},
    {"cross_moments", "per target, the cross moments with the coordinates, means put back"},
    {"target_weights", "per target, the weight held"},
    {"target_means", "per target, its weighted mean, or None"},
    {"target_vars", "per target, its weighted variance, or None"},
    {"target_n_kish", "per target, Kish's effective number of rows (None where there is none), or None"},
    {nullptr, nullptr},
};
// Fields are matched to values by position, so this order must stay that of the arguments gram_py
// gives to gram_lags.make. The null entry ends the table for CPython.
PyStructSequence_Field gram_lags_fields[] = {
    {"lags", "the lags"},
    {"lag_comoments", "the lagged co-moments"},
    {nullptr, nullptr},
};
// Same rule as above: the order follows the arguments of gram_targets.make in gram_py.
PyStructSequence_Field gram_targets_fields[] = {
    {"targets", "the positions in the spec's targets of the targets this block serves"},
    {"means_by_target", "per target, the coordinates' means kept for it"},
    {"cross_centred", "per target, the centred cross moments with the coordinates"},
    {nullptr, nullptr},
};
// Its twelve fields stand for the twelve values gram_py passes to make. A field added, removed or
// moved in one place must change in the other too.
StructSequence gram_head{"vantrel._vantrel.GramHead", "The accumulators of one block of a gram row.",
                         gram_head_fields};
StructSequence gram_lags{"vantrel._vantrel.GramLags", "The lagged co-moments of a gram row.", gram_lags_fields};
StructSequence gram_targets{"vantrel._vantrel.GramTargets", "The targets a gram row's block serves.",
                            gram_targets_fields};

// Turns one accumulator block into the three-part tuple. The middle part is None unless both the
// lags and their co-moments are present, so a caller has to test row[1] before reading its names.
PyRef gram_py(const tamsel::Gram& g) {
    auto nested = [](const std::vector<std::vector<double>>& v) { return list_of(v, floats_py); };
    PyRef lags =
        g.lags && g.lag_comoments ? gram_lags.make(counts_py(*g.lags), floats_py(*g.lag_comoments)) : none();
    // Two levels can be missing: without the vector the whole item is None, while a missing entry
    // inside it becomes a None in the list at that target's position.
    PyRef target_n_kish =
        g.target_n_kish ? list_of(*g.target_n_kish, [](const std::optional<double>& v) { return optional_py(v); })
                        : none();
    // The co-moments are passed flat: for k = 3 the list has 9 values, and row 1, column 2 is at 1
    // * 3 + 2 = 5. The cross moments are nested instead, one inner list per target.
    return tuple_of(gram_head.make(key_py(g.group), to_py(std::string_view(g.instance)), to_py(g.k),
                                   float_py(g.n_eff), optional_py(g.n_kish), floats_py(g.means),
                                   floats_py(g.comoments), nested(g.cross_moments), floats_py(g.target_weights),
                                   optional_floats_py(g.target_means), optional_floats_py(g.target_vars),
                                   std::move(target_n_kish)),
                    std::move(lags),
                    gram_targets.make(counts_py(g.targets), nested(g.means_by_target), nested(g.cross_centred)));
}

// Bodies.

PyRef solve_failures(PyObject* self) {
    // Shared, since the query only reads. The result is still used after the release, so it must
    // own its data and not refer into the bank.
    Borrow borrow = borrow_bank(self, BorrowKind::Shared, "solve_failures");
    const auto lists = bank::solve_failures(bank_of(self));
    borrow.release();
    return list_of(lists, [](const auto& list) {
        return list_of(list, [](const bank::SolveFailureCount& c) { return tuple_of(key_py(c.key), to_py(c.count)); });
    });
}

// The outer list has one entry per spec and the inner one a tuple per group. An empty inner list
// is kept as [], so positions in the outer list still match spec indexes.
PyRef groups(PyObject* self) {
    Borrow borrow = borrow_bank(self, BorrowKind::Shared, "groups");
    const auto lists = bank::groups(bank_of(self));
    borrow.release();
    return list_of(lists, [](const auto& list) {
        return list_of(list, [](const bank::GroupListing& g) {
            return tuple_of(key_py(g.key), to_py(g.rows_processed), optional_py(g.last_clock));
        });
    });
}

PyRef last_clocks(PyObject* self) {
    Borrow borrow = borrow_bank(self, BorrowKind::Shared, "last_clocks");
    const auto lists = bank::last_clocks(bank_of(self));
    borrow.release();
    return list_of(lists, [](const auto& list) {
        return list_of(list, [](const bank::LastClock& c) {
            // The temporal clock crosses as an integer. As float seconds near 1.7e9, neighbouring
            // doubles are about 238 ns apart, so single nanoseconds would be lost.
            return tuple_of(key_py(c.key), optional_py(c.numeric), optional_py(c.nanos));
        });
    });
}

// Both arguments are read before the borrow, so a bad index or group raises without the bank
// having been borrowed.
PyRef gram(PyObject* self, const Args& a) {
    const std::uint64_t spec = spec_arg(self, a, 0);
    const std::optional<std::string> group = group_arg(a, 1);
    Borrow borrow = borrow_bank(self, BorrowKind::Shared, "gram");
    // view(group) points into the local string above, which is why group is a named variable and
    // not a temporary.
    const std::vector<tamsel::Gram> grams = bank::gram(bank_of(self), spec, view(group));
    borrow.release();
    return list_of(grams, gram_py);
}

PyRef coef(PyObject* self, const Args& a) {
    const std::uint64_t spec = spec_arg(self, a, 0);
    const std::optional<std::string> group = group_arg(a, 1);
    Borrow borrow = borrow_bank(self, BorrowKind::Shared, "coef");
    const std::vector<bank::CoefRow> rows = bank::coef(bank_of(self), spec, view(group));
    borrow.release();
    // A row whose coefficients are missing gives None in the last place, which a caller can tell
    // from an empty list.
    return list_of(rows, [](const bank::CoefRow& r) {
        return tuple_of(key_py(r.group), to_py(std::string_view(r.instance)), float_py(r.n_eff),
                        r.coef ? floats_py(*r.coef) : none());
    });
}

PyRef last_row(PyObject* self, const Args& a) {
    const std::uint64_t spec = spec_arg(self, a, 0);
    const std::optional<std::string> group = group_arg(a, 1);
    Borrow borrow = borrow_bank(self, BorrowKind::Shared, "last_row");
    bank::LastRows rows = bank::last_row(bank_of(self), spec, view(group));
    // The name is copied while the borrow is held, because the Series that carries it is built
    // after the release.
    std::string name = bank_of(self).specs()[spec].name;
    borrow.release();
    // Entry i of the keys belongs to row i of the Series, so neither may be filtered or sorted
    // without the other.
    PyRef keys = list_of(rows.keys, [](const common::GroupKey& k) { return key_py(k); });
    return tuple_of(std::move(keys), series_py(std::move(name), std::move(rows.rows)));
}

// A query answered with a frame, under a shared borrow.
template <bank::QueryFrame (*Query)(const bank::Bank&, std::uint64_t, std::optional<std::string_view>)>
PyRef frame_query(PyObject* self, const Args& a, const char* method) {
    // The query is a template argument, so each use compiles to a body of the plain (self, args)
    // shape. It must have exactly this signature; one that takes further arguments needs a body of
    // its own.
    const std::uint64_t spec = spec_arg(self, a, 0);
    const std::optional<std::string> group = group_arg(a, 1);
    Borrow borrow = borrow_bank(self, BorrowKind::Shared, method);
    bank::QueryFrame frame = Query(bank_of(self), spec, view(group));
    borrow.release();
    return frame_py(std::move(frame));
}

PyRef summary(PyObject* self, const Args& a) { return frame_query<bank::summary>(self, a, "summary"); }
PyRef describe(PyObject* self, const Args& a) { return frame_query<bank::describe>(self, a, "describe"); }
// The name passed on is the Python one, so that it agrees with kPairs and the method table.
PyRef pairs_query(PyObject* self, const Args& a) { return frame_query<bank::pairs_frame>(self, a, "marginal"); }

// With `drop`, the rows leave the queue only once their frame is a polars
// frame: a failure on the way loses none of them.
PyRef closed_groups(PyObject* self, const Args& a) {
    const std::optional<std::uint64_t> spec = spec_or_all(self, a, 0);
    const bool drop = drop_arg(a, 1);
    // Exclusive even with drop=False. It is held from the selection to the drain, so no run can
    // queue another closed group in between, which would then leave the bank without being in the
    // frame.
    Borrow borrow = borrow_bank(self, BorrowKind::Exclusive, "closed_groups");
    Bank& b = bank_of(self);
    PyRef frame = frame_py(bank::closed_frame(b.specs(), bank::closed_selection(b, spec)));
    // The same spec value chose the rows above, so what is drained matches what was returned;
    // without a value both cover every spec.
    if (drop) b.drain_closed(spec);
    borrow.release();
    return frame;
}

PyRef drop_groups(PyObject* self, const Args& a) {
    // The whole key list is converted before the bank is touched: ["a", 5] raises over the 5 and
    // "a" is not dropped. keys is a required argument, so it is read without a given() test.
    const std::vector<common::GroupKey> keys = keys_arg(a.get(0));
    const std::optional<std::uint64_t> spec = spec_or_all(self, a, 1);
    Borrow borrow = borrow_bank(self, BorrowKind::Exclusive, "drop_groups");
    const std::uint64_t dropped = bank_of(self).drop_groups(keys, spec);
    borrow.release();
    return to_py(dropped);
}

}  // namespace

// The body takes only self, so it is bound with noargs_def and its signature has an empty
// parameter list.
PyMethodDef solve_failures_def() {
    return noargs_def<kSolveFailures, solve_failures>("solve_failures",
                                      "solve_failures($self)\n--\n\n"
                                      "Per spec, a list of (group, count) in key order: the solves of each group's "
                                      "models that needed a jitter or failed.");
}

// CPython reads the docstring's first line, up to the "--" line, as the text signature shown by
// help() and inspect. It is only text: the arguments really accepted come from kGram, so the two
// must be changed together.
PyMethodDef gram_def() {
    return fastcall_def<kGram, gram>(
        "gram",
        "gram($self, spec, group=None)\n--\n\n"
        "The accumulators behind each model instance of spec (its index) now, per group in key order (one group by "
        "its text, or all): one tuple per accumulator block, ((group, instance, k, n_eff, n_kish, means, "
        "comoments, cross_moments, target_weights, target_means, target_vars, target_n_kish), (lags, "
        "lag_comoments) or None, (targets, means_by_target, cross_centred)), each part a tuple whose items are "
        "also read by name, as row[0].n_eff. instance is \"\" for a spec of one halflife (or lam), and \"@h\" and "
        "the halflife, as \"@h30\", for each member of a halflife list. A pickled part is a plain tuple: its names "
        "do not cross to another process.");
}

PyMethodDef coef_def() {
    return fastcall_def<kCoef, coef>(
        "coef",
        "coef($self, spec, group=None)\n--\n\n"
        "The coefficients each model instance of spec (its index) holds now: a list of (group, instance, n_eff, "
        "coefficients or None), groups in key order (one group by its text, or all). instance is \"\" for a spec "
        "of one halflife (or lam), and \"@h\" and the halflife, as \"@h30\", for each member of a halflife list.");
}

PyMethodDef last_row_def() {
    return fastcall_def<kLastRow, last_row>(
        "last_row",
        "last_row($self, spec, group=None)\n--\n\n"
        "The outputs of the last row each group of spec (its index) learned from: (group keys in key order, a "
        "struct Series named after the spec with one row per key). A group that has learned no row is null.");
}

PyMethodDef summary_def() {
    return fastcall_def<kSummary, summary>(
        "summary",
        "summary($self, spec, group=None)\n--\n\n"
        "A DataFrame with one row per group of spec (its index), in key order: rows fed, processed, skipped and "
        "learned, weight, clock range, session changes, resets and readiness figures.");
}

PyMethodDef describe_def() {
    return fastcall_def<kDescribe, describe>(
        "describe",
        "describe($self, spec, group=None)\n--\n\n"
        "A DataFrame with one row per group of spec (its index) and input column: its role, count, nulls, mean, "
        "standard deviation, minimum and maximum over the rows fed.");
}

// The drop=True shown here only documents the default; drop_arg is what applies it when the
// argument is absent.
PyMethodDef closed_groups_def() {
    return fastcall_def<kClosedGroups, closed_groups>(
        "closed_groups",
        "closed_groups($self, spec=None, drop=True)\n--\n\n"
        "The closed groups queued in the bank (of one spec, by its index, or of all) as one DataFrame, a row per "
        "closed model instance. With drop, they leave the bank, so later saves no longer hold them.");
}

PyMethodDef pairs_def() {
    return fastcall_def<kPairs, pairs_query>(
        "marginal",
        "marginal($self, spec, group=None)\n--\n\n"
        "A DataFrame of a marginal spec's feature-target statistics now, one row per group, instance, target and "
        "feature.");
}

PyMethodDef groups_def() {
    return noargs_def<kGroups, groups>("groups",
                              "groups($self)\n--\n\n"
                              "Per spec, a list of (group, rows processed, last clock) in key order; a temporal "
                              "clock in seconds since the epoch.");
}

// The tuple in the docstring follows the order of the tuple_of call in last_clocks, and Python
// callers unpack it by position.
PyMethodDef last_clocks_def() {
    return noargs_def<kLastClocks, last_clocks>("last_clocks",
                                   "last_clocks($self)\n--\n\n"
                                   "Per spec, a list of (group, numeric clock, temporal clock in nanoseconds) in key "
                                   "order; at most one of the two is set.");
}

// keys has no default in the text because kDropParams requires it, whereas leaving out spec widens
// the removal to every spec.
PyMethodDef drop_groups_def() {
    return fastcall_def<kDropGroups, drop_groups>(
        "drop_groups",
        "drop_groups($self, keys, spec=None)\n--\n\n"
        "Removes the groups named in keys (texts, None for the null group) from spec (its index), or from every "
        "spec, with all they learned; returns how many were removed. A later chunk starts them afresh.");
}

}  // namespace vantrel::py
