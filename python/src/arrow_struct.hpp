#pragma once
// ArrowStruct: one spec's output of one chunk, named after the spec, handed
// to any consumer of the Arrow PyCapsule interface exactly once. Only the
// run methods make them; Python cannot.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "class_object.hpp"
#include "grelt/bank/output/output.hpp"
#include "grelt/spec/spec.hpp"

namespace vantrel::py {

struct ArrowStructRecord {
    std::string name;
    std::optional<tamsel::grelt::bank::SpecOutput> array;  // empty once exported
};

extern ClassObject arrow_struct_class;

// Spec i's name paired with output i, for as many pairs as both lists hold.
std::vector<ArrowStructRecord> struct_items(tamsel::grelt::common::Strided<const tamsel::grelt::Spec> specs,
                                            std::vector<tamsel::grelt::bank::SpecOutput> outputs);

// A list of ArrowStruct objects, one per item, in order; the items are
// moved in one by one, so on failure the ones not yet moved stay behind.
PyRef struct_list(std::vector<ArrowStructRecord>& items);

// A list of polars Series, one per item, in order, each imported by polars
// from the item's capsules without a copy and named after its spec.
PyRef series_list(std::vector<ArrowStructRecord>& items);

// A polars Series named `name` over the array, imported by polars from its
// capsules without a copy.
PyRef series_py(std::string name, tamsel::grelt::arrow::BuiltArray array);

// A polars DataFrame whose columns are the fields of a struct array, without
// a copy.
PyRef frame_py(tamsel::grelt::arrow::BuiltArray frame);

}  // namespace vantrel::py
