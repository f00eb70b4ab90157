/*
 * Wraps finished output columns as Python objects that give up their Arrow buffers once, and turns
 * them into lists, polars Series or a DataFrame. struct_items pairs names with outputs,
 * struct_list makes one Python object per record, and series_list also passes each object to
 * polars, which reads it through export_capsules. series_py and frame_py send a single array down
 * that same path. The state they share is the record's optional array, set until the export and
 * empty after it.
 */
#include "arrow_struct.hpp"

#include <memory>
#include <utility>

#include "capsule.hpp"
#include "entry.hpp"
#include "grelt/arrow/built_array.hpp"
#include "to_py.hpp"

namespace vantrel::py {
namespace {

namespace arrow = tamsel::grelt::arrow;

constexpr const char* kSchemaCapsule = "arrow_schema";
constexpr const char* kArrayCapsule = "arrow_array";

constexpr const char* kBusy =
    "ArrowStruct.__arrow_c_array__: this struct is being exported on another thread; a struct exports once, so wait "
    "for that call to return";
constexpr const char* kExported =
    "this ArrowStruct has already been exported: the Arrow PyCapsule interface hands its buffers to the consumer, so "
    "it can be read once";

constexpr Param kExportParams[] = {{"requested_schema", false}};
constexpr Signature kExport{"ArrowStruct.__arrow_c_array__", kExportParams};

// The requested schema is never inspected: the output has one layout, and
// the interface lets a producer answer a request with its own.
PyRef export_capsules(PyObject* self, const Args&) {
    auto* inst = Instance<ArrowStructRecord>::of(self);
    // Exclusive, because the export moves the array out of the record; a second export or a read
    // of the name cannot overlap with that.
    Borrow borrow(self, inst->flag, BorrowKind::Exclusive, [] { return std::string(kBusy); });
    ArrowStructRecord& r = inst->record();
    if (!r.array) throw PyError{PyExc_ValueError, kExported, {}};
    // Every Python object first, over empty structures: if one cannot be
    // made, the struct still holds its output and can be exported later.
    arrow::ArrowSchema* schema = nullptr;
    // Both pointers are set by the empty_capsule calls below and refer to the structures inside
    // the capsules, which export_field then fills in place.
    arrow::ArrowArray* array = nullptr;
    PyRef schema_capsule = empty_capsule<arrow::ArrowSchema, kSchemaCapsule>(schema);
    PyRef array_capsule = empty_capsule<arrow::ArrowArray, kArrayCapsule>(array);
    PyRef pair = check(PyTuple_Pack(2, schema_capsule.get(), array_capsule.get()));
    arrow::BuiltField field{r.name, std::move(*r.array)};
    // Moving out of the optional leaves it engaged, so this reset is what makes the next call
    // raise kExported. The name was copied, not moved, and stays readable after the export.
    r.array.reset();
    arrow::export_field(std::move(field), schema, array);
    return pair;
}

PyObject* get_name(PyObject* self, void*) {
    return guard("ArrowStruct.name", [&] {
        auto* inst = Instance<ArrowStructRecord>::of(self);
        Borrow borrow(self, inst->flag, BorrowKind::Shared, [] { return std::string("Already mutably borrowed"); });
        // Copied under the borrow, so that the Python string can be made after the release.
        std::string name = inst->record().name;
        borrow.release();
        return to_py(std::string_view(name));
    });
}

PyMethodDef struct_methods[] = {
    fastcall_def<kExport, export_capsules>(
        "__arrow_c_array__",
        "__arrow_c_array__($self, requested_schema=None)\n--\n\n"
        "The output as the two capsules of the Arrow PyCapsule interface, \"arrow_schema\" and \"arrow_array\". "
        "The consumer takes the buffers over, so a struct exports once."),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef struct_getset[] = {
    {"name", &get_name, nullptr, "The name of the spec whose output this is.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

ClassObject arrow_struct_class(class_spec<ArrowStructRecord>(
    "vantrel._vantrel.ArrowStruct",
    "One spec's output struct column for one chunk, named after the spec, read once through the Arrow PyCapsule "
    "interface (for instance by polars.Series).",
    nullptr, struct_methods, struct_getset));

std::vector<ArrowStructRecord> struct_items(tamsel::grelt::common::Strided<const tamsel::grelt::Spec> specs,
                                            std::vector<tamsel::grelt::bank::SpecOutput> outputs) {
    std::vector<ArrowStructRecord> items;
    // With 3 specs and 2 outputs n is 2, and the third spec gets no item.
    const std::size_t n = std::min(specs.size(), outputs.size());
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) items.push_back({specs[i].name, std::move(outputs[i])});
    return items;
}

PyRef struct_list(std::vector<ArrowStructRecord>& items) {
    PyTypeObject* type = arrow_struct_class.require();
    PyRef list = check(PyList_New(0));
    for (ArrowStructRecord& item : items) {
        PyRef obj = make_instance(type, std::move(item));
        // The append takes its own reference. Growing the list from empty means a failure midway
        // leaves no unfilled slot in it.
        check(PyList_Append(list.get(), obj.get()));
    }
    return list;
}

PyRef series_list(std::vector<ArrowStructRecord>& items) {
    // Looked up before the loop, so a missing polars raises while the items still hold their
    // arrays.
    PyRef polars = check(PyImport_ImportModule("polars"));
    PyRef series_type = check(PyObject_GetAttrString(polars.get(), "Series"));
    PyTypeObject* type = arrow_struct_class.require();
    PyRef list = check(PyList_New(0));
    for (ArrowStructRecord& item : items) {
        PyRef obj = make_instance(type, std::move(item));
        PyRef series = check(PyObject_CallOneArg(series_type.get(), obj.get()));
        check(PyList_Append(list.get(), series.get()));
    }
    return list;
}

PyRef series_py(std::string name, arrow::BuiltArray array) {
    std::vector<ArrowStructRecord> items;
    items.push_back({std::move(name), std::move(array)});
    PyRef list = series_list(items);
    // The list owns the Series and dies on return, so the result needs a reference of its own.
    return PyRef::borrow(PyList_GET_ITEM(list.get(), 0));
}

PyRef frame_py(arrow::BuiltArray frame) {
    // The name does not matter here: unnest replaces the struct column by its fields.
    PyRef series = series_py("", std::move(frame));
    PyRef ns = check(PyObject_GetAttrString(series.get(), "struct"));
    return check(PyObject_CallMethod(ns.get(), "unnest", nullptr));
}

}  // namespace vantrel::py
