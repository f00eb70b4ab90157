#pragma once
// Field metadata of the C Data Interface: a 32-bit count, then each key and
// value as a 32-bit byte length followed by its bytes, all little-endian.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamsel::grelt::arrow {

using Metadata = std::vector<std::pair<std::string, std::string>>;

// Reads the entries; null reads as none. Throws Internal naming `field` for a
// negative count or length.
Metadata read_metadata(const char* encoded, std::string_view field);
// The encoded bytes of `entries`.
std::string encode_metadata(const Metadata& entries);
// The value under `key`, if any.
std::optional<std::string_view> find(const Metadata& m, std::string_view key);

}  // namespace tamsel::grelt::arrow
