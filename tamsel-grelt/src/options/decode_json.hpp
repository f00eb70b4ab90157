#pragma once
// Reads one JSON value whole into a decoded value, for readers that must see
// a record's "type" before they can read the rest of it.
#include "codec/json_reader.hpp"
#include "options/node.hpp"
#include "spec_path.hpp"

namespace tamsel::options {

// Reads the value the reader stands at. Each member's key and each element's
// index stands on `path` while its value is read, so that a syntax failure
// records the path of the innermost value being read.
Node decode_json(codec::JsonReader& r, FieldPath& path);

}  // namespace tamsel::options
