#include "refresh_time.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "arrow_struct.hpp"
#include "entry.hpp"
#include "frame_stream.hpp"
#include "grelt/arrow/columns.hpp"
#include "grelt/refresh/feed.hpp"
#include "grelt/refresh/state_file.hpp"

namespace vantrel::py {
namespace {

namespace arrow = tamsel::grelt::arrow;
namespace refresh = tamsel::grelt::refresh;

constexpr Param kNewParams[] = {{"names", true}, {"series", true}, {"clock", true}, {"value", true},
                                {"group", false}, {"pairs", false}, {"keep", false}};
constexpr Signature kNew{"RefreshTime", kNewParams};
constexpr Param kLoadParams[] = {{"state", true},  {"names", true},  {"series", true}, {"clock", true},
                                 {"value", true},  {"group", false}, {"pairs", false}, {"keep", false}};
constexpr Signature kLoadBytes{"RefreshTime.load_bytes", kLoadParams};
constexpr Param kFeedParams[] = {{"df", true}};
constexpr Signature kFeed{"RefreshTime.feed", kFeedParams};
constexpr Param kSaveParams[] = {{"path", true}};
constexpr Signature kSave{"RefreshTime.save", kSaveParams};

RefreshRecord& record_of(PyObject* self) { return Instance<RefreshRecord>::of(self)->record(); }

Borrow borrow_sampler(PyObject* self, BorrowKind kind, std::string_view method) {
    return Borrow(self, Instance<RefreshRecord>::of(self)->flag, kind, [&] {
        return fmt::format(
            "RefreshTime.{}: the sampler is in use on another thread; a sampler is one ordered stream, fed one chunk "
            "at a time. Wait for the call to return, or give each thread its own sampler.",
            method);
    });
}

// A sequence of str, in order; a lone str is not taken as a list of names.
std::vector<std::string> to_names(PyObject* value, std::string_view param) {
    if (PyUnicode_Check(value)) throw PyError{PyExc_TypeError, "Can't extract `str` to `Vec`", processing_note(param)};
    if (!PySequence_Check(value)) refuse_type(value, "Sequence", param);
    const Py_ssize_t n = PySequence_Size(value);
    if (n < 0) rethrow_with_note(processing_note(param));
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyRef item = PyRef::steal(PySequence_GetItem(value, i));
        if (!item) rethrow_with_note(processing_note(param));
        out.emplace_back(to_str(item.get(), param));
    }
    return out;
}

bool to_flag(PyObject* value, std::string_view param) {
    if (!PyBool_Check(value)) refuse_type(value, "bool", param);
    return value == Py_True;
}

struct Settings {
    std::vector<std::string> names;
    bool pairs = false;
    refresh::FeedColumns columns;
};

// The arguments from `names` on, converted in parameter order; `first` is
// the position of `names`.
Settings settings(const Args& a, std::size_t first) {
    Settings s;
    s.names = to_names(a.get(first), "names");
    s.columns.series = std::string(a.str(first + 1));
    s.columns.clock = std::string(a.str(first + 2));
    s.columns.value = std::string(a.str(first + 3));
    if (a.given(first + 4) && a.get(first + 4) != Py_None) s.columns.group = std::string(a.str(first + 4));
    if (a.given(first + 5)) s.pairs = to_flag(a.get(first + 5), "pairs");
    if (a.given(first + 6) && a.get(first + 6) != Py_None) s.columns.keep = to_names(a.get(first + 6), "keep");
    return s;
}

RefreshRecord make_sampler(const Args& a) {
    Settings s = settings(a, 0);
    const bool grouped = s.columns.group.has_value();
    return {refresh::RefreshTime::create(std::move(s.names), s.pairs, grouped), std::move(s.columns)};
}

// The saved state holds no column names: the caller names them again.
PyRef load_bytes(PyObject*, const Args& a) {
    const std::span<const std::uint8_t> state = a.state_bytes(0);
    Settings s = settings(a, 1);
    const bool grouped = s.columns.group.has_value();
    refresh::RefreshTime sampler = refresh::load_bytes(state, std::move(s.names), s.pairs, grouped);
    return make_instance<RefreshRecord>(refresh_time_class.require(),
                                        RefreshRecord{std::move(sampler), std::move(s.columns)});
}

// The chunk as the sampler reads it, with every Python object the output
// needs taken before the sampler is touched: a failure while the columns are
// read leaves the sampler as it was.
struct Chunk {
    std::shared_ptr<const arrow::Table> table;
    refresh::ChunkCasts casts;
    PyRef group;              // the group column, when named and present
    std::vector<PyRef> keep;  // the kept columns present in the chunk, in `keep` order
};

// A named column the chunk has, as a polars Series; a missing one is left
// empty, for the feed to refuse with its own message.
PyRef present_column(const FrameSource& source, const std::string& name) {
    return source.table->find(name) != nullptr ? column_series(source, name) : PyRef();
}

// The `df` argument brought over as ModelBank.fit_predict brings it, with
// polars' casts of the columns the sampler cannot read itself.
Chunk convert_chunk(PyObject* df, const refresh::FeedColumns& columns) {
    return convert_frame_arg(df, "df", [&](FrameSource source) {
        const refresh::CastNeeds needs = refresh::casts_needed(*source.table, columns);
        Chunk chunk{source.table,
                    {cast_columns(source, needs.text, "String"), cast_columns(source, needs.numbers, "Float64")},
                    {},
                    {}};
        if (columns.group) chunk.group = present_column(source, *columns.group);
        for (const std::string& k : columns.keep) chunk.keep.push_back(present_column(source, k));
        return chunk;
    });
}

// A column's entries at the completing rows.
PyRef gathered(const PyRef& column, PyObject* rows) {
    return check(PyObject_CallMethod(column.get(), "gather", "O", rows));
}

// The group column, the computed columns and the kept columns, in order, as
// one polars frame; the names were checked to be distinct before the feed.
PyRef grid_frame(const Chunk& chunk, refresh::FeedOutput out) {
    const std::vector<std::int64_t>& points = out.points.rows;
    arrow::FixedColumnBuilder<std::int64_t> rows_builder(points.size());
    for (std::size_t p = 0; p < points.size(); ++p) rows_builder.set(p, points[p]);
    PyRef rows = series_py("", rows_builder.finish());
    PyRef computed = frame_py(std::move(out.columns));
    PyRef computed_columns = check(PyObject_CallMethod(computed.get(), "get_columns", nullptr));

    PyRef list = check(PyList_New(0));
    if (chunk.group) check(PyList_Append(list.get(), gathered(chunk.group, rows.get()).get()));
    const Py_ssize_t n = PyList_Size(computed_columns.get());
    for (Py_ssize_t i = 0; i < n; ++i) check(PyList_Append(list.get(), PyList_GET_ITEM(computed_columns.get(), i)));
    for (const PyRef& k : chunk.keep) check(PyList_Append(list.get(), gathered(k, rows.get()).get()));
    PyRef polars = check(PyImport_ImportModule("polars"));
    PyRef frame_type = check(PyObject_GetAttrString(polars.get(), "DataFrame"));
    return check(PyObject_CallOneArg(frame_type.get(), list.get()));
}

PyRef feed(PyObject* self, const Args& a) {
    RefreshRecord& r = record_of(self);
    PyObject* df = a.get(0);
    Chunk chunk = convert_chunk(df, r.columns);
    Borrow borrow = borrow_sampler(self, BorrowKind::Exclusive, "feed");
    refresh::FeedOutput out = refresh::feed(r.sampler, *chunk.table, chunk.casts, r.columns);
    borrow.release();
    return grid_frame(chunk, std::move(out));
}

// Written with the interpreter lock held, whole or not at all; a failure is
// the OSError subclass of its kind, behind the path as given.
PyRef save(PyObject* self, const Args& a) {
    const std::string path = a.path(0);
    Borrow borrow = borrow_sampler(self, BorrowKind::Shared, "save");
    refresh::save(record_of(self).sampler, path);
    borrow.release();
    return PyRef::borrow(Py_None);
}

PyMethodDef refresh_methods[] = {
    fastcall_def<kFeed, feed>(
        "feed",
        "feed($self, df)\n--\n\n"
        "Feeds a chunk of long-format rows (one observation of one series each), in clock order within each group, "
        "and returns the refresh-time grid points the chunk completed, one row per point, in order. A refused chunk "
        "changes nothing."),
    fastcall_def<kSave, save>("save",
                              "save($self, path)\n--\n\n"
                              "The state, written to `path` whole or not at all."),
    static_def<kLoadBytes, load_bytes>(
        "load_bytes",
        "load_bytes(state, names, series, clock, value, group=None, pairs=False, keep=None)\n--\n\n"
        "A sampler that goes on from the bytes of a saved state. names and pairs must be the ones the state was "
        "saved with, and group must be given exactly when it was saved with one; the columns are named again."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

ClassObject refresh_time_class(class_spec<RefreshRecord>(
    "vantrel._vantrel.RefreshTime",
    "RefreshTime(names, series, clock, value, group=None, pairs=False, keep=None)\n--\n\n"
    "Samples long-format input onto a refresh-time grid, per group and chunk by chunk: a grid point is complete "
    "when every series of its grid has been observed since the grid's previous point, and carries each series' "
    "latest value and its count of observations. With pairs, every unordered pair of series has its own grid.",
    &construct<RefreshRecord, kNew, make_sampler>, refresh_methods, nullptr));

}  // namespace vantrel::py
