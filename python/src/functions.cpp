/*
 * Answers the package's questions that need no live bank: versions, pool size, model kinds,
 * duration text, file formats, and what one spec will put out. module_functions hands these to
 * module setup as a table, each entry tying a Signature to a plain function and its docstring. The
 * functions that take a spec go through checked_spec first, so a bad spec ends in an exception
 * before anything is derived from it. Results turn into Python objects through to_py, or through C
 * API calls wrapped in check. The PyObject* parameter is the module object, which no function here
 * reads.
 */
#include "functions.hpp"

#include <array>
#include <string_view>
#include <vector>

#include "entry.hpp"
#include "grelt/kinds/coef_fields.hpp"
#include "grelt/bank/output/index_json.hpp"
#include "grelt/bank/output/output_index.hpp"
#include "grelt/common/file_format.hpp"
#include "grelt/kinds/spec_check.hpp"
#include "grelt/spec/options/span.hpp"
#include "grelt/spec/spec.hpp"
#include "grelt/spec/clock_rules.hpp"
#include "run_pool.hpp"
#include "to_py.hpp"
#include "core/kinds.hpp"
#include "core/version.hpp"

namespace vantrel::py {
namespace {

// Rows per chunk when a caller of the package gives none.
constexpr std::uint64_t kDefaultChunkRows = 100000;

// Each row a key ("*" for every spec, else a spec `type`) and its settings.
PyRef clock_table(const std::vector<tamsel::grelt::ClockUnitFields>& rows) {
    // The list starts at its full length with null slots, so each index must be filled before the
    // list reaches Python code. Should a row throw part way, PyRef drops the list, and CPython
    // accepts the slots still null.
    PyRef list = check(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        PyRef key = to_py(rows[i].kind);
        PyRef params = to_py(std::span<const std::string_view>(rows[i].names));
        // PyList_SET_ITEM takes over the tuple's reference, hence release(). PyTuple_Pack adds
        // references of its own, so key and params still give up theirs at the end of the turn.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                        check(PyTuple_Pack(2, key.get(), params.get())).release());
    }
    return list;
}

PyRef native_version(PyObject*) { return to_py(std::string_view(tamsel::kNativeVersion)); }

PyRef schema_version(PyObject*) { return to_py(tamsel::kSchemaVersion); }

// Builds the bank pool on the first call; a bad VANTREL_MAX_THREADS is a refusal.
PyRef thread_pool_size(PyObject*) { return to_py(pool_size()); }

PyRef model_kinds(PyObject*) { return to_py(tamsel::kinds::kKindWords); }

// Shared by every signature here that takes a spec, so they all name the argument spec_json. The
// true marks it as required.
constexpr Param kSpecParam[] = {{"spec_json", true}};

// One spec read and checked, its defaults filled; the checks that need a
// whole bank (distinct names and output fields, links) are not made.
tamsel::grelt::Spec checked_spec(const Args& a) {
    // Parsing comes first because check_spec works on a Spec, not on text. Either step may throw,
    // and the caller then gets no Spec at all.
    tamsel::grelt::Spec spec = tamsel::grelt::Spec::from_json(a.spec_text(0));
    tamsel::grelt::kinds::check_spec(spec);
    return spec;
}

constexpr Signature kValidateSpec{"validate_spec", kSpecParam};
PyRef validate_spec(PyObject*, const Args& a) {
    // The Spec is dropped at once: returning normally is the whole answer, and a fault leaves as
    // an exception. None is borrowed, which adds the reference that the caller will own.
    checked_spec(a);
    return PyRef::borrow(Py_None);
}

constexpr Param kTextParam[] = {{"text", true}};
constexpr Signature kParseDuration{"parse_duration", kTextParam};
// The text "1h30m" is 5400 seconds, so the result is 5400000000000.
PyRef parse_duration(PyObject*, const Args& a) { return to_py(tamsel::grelt::parse_duration(a.str(0))); }

constexpr Param kNsParam[] = {{"ns", true}};
constexpr Signature kFormatDuration{"format_duration", kNsParam};
// The way back from parse_duration: 5400000000000 gives "1h30m". The argument is read as a signed
// 64-bit integer.
PyRef format_duration(PyObject*, const Args& a) { return to_py(tamsel::grelt::format_duration(a.i64(0))); }

// The parameters that take duration text under a temporal clock (those the
// declarations give a span form), then the settings per clock unit, which a
// temporal clock refuses.
PyRef spec_clock_fields(PyObject*) {
    // Python tells the two tables apart by position alone, so the unit fields must stay first and
    // the rate fields second. Both are built before the tuple, which adds its own references to
    // them.
    PyRef units = clock_table(tamsel::grelt::spec::clock_unit_fields());
    PyRef rates = clock_table(tamsel::grelt::spec::clock_rate_fields());
    return check(PyTuple_Pack(2, units.get(), rates.get()));
}

constexpr Param kPathParam[] = {{"path", true}};
constexpr Signature kFormatOfPath{"format_of_path", kPathParam};
PyRef format_of_path(PyObject*, const Args& a) { return to_py(tamsel::grelt::common::FileFormat::from_path(a.path(0)).name()); }

PyRef default_chunk_rows(PyObject*) { return to_py(kDefaultChunkRows); }

constexpr Signature kSpecOutputFields{"spec_output_fields", kSpecParam};
PyRef spec_output_fields(PyObject*, const Args& a) {
    // The Spec made by checked_spec lives until the end of this full expression, as does a list of
    // names returned by value, so the span is good for the whole to_py call. A span kept in a
    // variable for a later statement could dangle.
    return to_py(std::span<const std::string>(tamsel::grelt::bank::output_fields(checked_spec(a))));
}

constexpr Signature kSpecOutputIndex{"spec_output_index", kSpecParam};
PyRef spec_output_index(PyObject*, const Args& a) {
    // Runs inside out: JSON text to a checked Spec, the Spec to its output index, the index to
    // JSON text, and that to a Python object. A throw at one step skips the rest.
    return to_py(tamsel::grelt::bank::output_index_json(tamsel::grelt::bank::output_index(checked_spec(a))));
}

// Signatures are template arguments in the table below, so they must be compile-time constants
// declared ahead of it. Those with {} take no arguments and are bound with noargs_def, the others
// with fastcall_def.
constexpr Signature kSpecCoefFields{"spec_coef_fields", kSpecParam};
constexpr Signature kNativeVersion{"native_version", {}};
constexpr Signature kSchemaVersion{"schema_version", {}};
constexpr Signature kThreadPoolSize{"thread_pool_size", {}};
constexpr Signature kModelKinds{"model_kinds", {}};
constexpr Signature kSpecClockFields{"spec_clock_fields", {}};
// The Call ending keeps this signature apart from kDefaultChunkRows, which is the number that the
// function returns.
constexpr Signature kDefaultChunkRowsCall{"default_chunk_rows", {}};
PyRef spec_coef_fields(PyObject*, const Args& a) {
    return to_py(tamsel::grelt::bank::coef_fields_json(tamsel::grelt::kinds::coef_fields(checked_spec(a))));
}

}  // namespace

// The table is static because module setup passes the address of each entry to PyCFunction_NewEx,
// and CPython keeps that pointer for as long as the function object lives. The order of entries is
// the order of the names in __all__. In each docstring, the part before the "--" line is the
// signature that CPython shows as __text_signature__, so it must match the parameters the
// Signature declares.
std::span<PyMethodDef> module_functions() {
    static PyMethodDef defs[] = {
        noargs_def<kNativeVersion, native_version>("native_version",
                                   "native_version()\n--\n\n"
                                   "The version of the native module, as text."),
        noargs_def<kSchemaVersion, schema_version>("schema_version",
                                   "schema_version()\n--\n\n"
                                   "The state schema version a saved bank carries."),
        noargs_def<kThreadPoolSize, thread_pool_size>("thread_pool_size",
                                     "thread_pool_size()\n--\n\n"
                                     "The number of threads of the pool every bank runs its chunks on, sized once "
                                     "from VANTREL_MAX_THREADS (unset or 0: one per core); builds the pool on the "
                                     "first call."),
        noargs_def<kModelKinds, model_kinds>("model_kinds",
                                "model_kinds()\n--\n\n"
                                "The model kinds a spec can name as its type, in their fixed order."),
        fastcall_def<kValidateSpec, validate_spec>("validate_spec",
                                                   "validate_spec(spec_json)\n--\n\n"
                                                   "None when the spec (one JSON object) is valid; "
                                                   "otherwise ValueError with the first fault."),
        fastcall_def<kParseDuration, parse_duration>("parse_duration",
                                                     "parse_duration(text)\n--\n\n"
                                                     "The length of duration text such as \"1h30m\", in "
                                                     "nanoseconds."),
        fastcall_def<kFormatDuration, format_duration>("format_duration",
                                                       "format_duration(ns)\n--\n\n"
                                                       "The duration text of a number of nanoseconds, such as "
                                                       "\"1h30m\"."),
        noargs_def<kSpecClockFields, spec_clock_fields>("spec_clock_fields",
                                      "spec_clock_fields()\n--\n\n"
                                      "The spec parameters measured in clock units, and those given per clock "
                                      "unit, each as (spec type or \"*\", parameter names) pairs."),
        fastcall_def<kFormatOfPath, format_of_path>("format_of_path",
                                                    "format_of_path(path)\n--\n\n"
                                                    "The table file format a path names by its extension: "
                                                    "\"parquet\", \"ipc\", \"csv\" or \"ndjson\"."),
        noargs_def<kDefaultChunkRowsCall, default_chunk_rows>("default_chunk_rows",
                                       "default_chunk_rows()\n--\n\n"
                                       "The number of rows per chunk when none is given."),
        fastcall_def<kSpecOutputFields, spec_output_fields>(
            "spec_output_fields",
            "spec_output_fields(spec_json)\n--\n\n"
            "The names of the fields of the spec's output struct column, in order."),
        fastcall_def<kSpecOutputIndex, spec_output_index>(
            "spec_output_index",
            "spec_output_index(spec_json)\n--\n\n"
            "The spec's output index as compact JSON: one object per output field, with its "
            "kind, target, decay, grid point, quantile, lag, input columns and dtype."),
        fastcall_def<kSpecCoefFields, spec_coef_fields>(
            "spec_coef_fields",
            "spec_coef_fields(spec_json)\n--\n\n"
            "What each position of the spec's coefficient lists means, as compact JSON: one "
            "object per coefficient."),
    };
    // The array converts to a span that carries its length, so the table ends without the null
    // entry that a class's method table needs.
    return defs;
}

}  // namespace vantrel::py
