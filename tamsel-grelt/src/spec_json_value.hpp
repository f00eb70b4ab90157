#pragma once
// One JSON value read from spec text into a decoded node, for the settings
// read whole before they are interpreted (the members of `model`, and the
// scalars of the spec's own fields).
#include "codec/json_reader.hpp"
#include "options/node.hpp"
#include "spec_path.hpp"

namespace tamsel {

// A value of any kind and depth within the reader's budget. Each member key
// and element index is on the path while its value is read, and a key that
// cannot be read stands as "?", so a syntax fault is placed where it occurs.
options::Node read_json_value(codec::JsonReader& r, FieldPath& path);

// A null, boolean, number or string; the caller has made sure the next value
// is no array or object.
options::Node read_json_scalar(codec::JsonReader& r);

}  // namespace tamsel
