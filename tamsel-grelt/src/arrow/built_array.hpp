#pragma once
// An Arrow array we built: its format, buffers, children and dictionary,
// owned until it is exported. Export hands the very buffers to the consumer
// through the C Data Interface; the release callbacks free them.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "grelt/arrow/buffer.hpp"
#include "grelt/arrow/c_data.hpp"
#include "grelt/arrow/metadata.hpp"

namespace tamsel::grelt::arrow {

struct BuiltField;

struct BuiltArray {
    std::string format;  // the C Data Interface format text
    std::int64_t length = 0;
    std::int64_t null_count = 0;
    std::vector<Buffer> buffers;  // an empty Buffer exports as a null pointer
    std::vector<BuiltField> children;
    std::unique_ptr<BuiltArray> dictionary;
    Metadata metadata;  // the field metadata the array's type carries
    bool dictionary_ordered = false;
};

struct BuiltField {
    std::string name;
    BuiltArray array;
};

// Exports `field` (nullable, with its array's metadata) as a schema and an
// array; each node of both has its own release callback, so a consumer may
// move children out as the interface allows. `schema` and `array` are
// overwritten without being released. Strong guarantee on failure.
void export_field(BuiltField field, ArrowSchema* schema, ArrowArray* array);

}  // namespace tamsel::grelt::arrow
