#pragma once
// The shape of a spec reading failure: "invalid spec: {path}: {message}",
// with the path of the failing value that the JSON reader kept
// (core/codec/json_path.hpp).
#include <string>
#include <string_view>

#include "core/codec/json_path.hpp"

namespace tamsel::grelt {

// "invalid spec: {}{}": the recorded path (none: the root) and the reader's
// message without its position. A path that renders "." adds no prefix;
// any other adds the rendering and ": ".
std::string format_spec_error(const codec::JsonPath& path, std::string_view message);

}  // namespace tamsel::grelt
