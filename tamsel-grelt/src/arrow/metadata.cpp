/*
 * Decodes and encodes field metadata as length-prefixed strings, and looks entries up by key.
 */
#include "grelt/arrow/metadata.hpp"

#include <cstdint>
#include <cstring>

#include "grelt/arrow/malformed.hpp"

namespace tamsel::grelt::arrow {

namespace {

std::int32_t read_i32(const char*& p) {
    std::int32_t v;
    // Copied bytewise because a length that follows a string of arbitrary size may sit at an
    // unaligned address.
    std::memcpy(&v, p, sizeof v);
    p += sizeof v;
    return v;
}

void write_i32(std::string& out, std::size_t v) {
    const auto n = static_cast<std::int32_t>(v);
    char b[sizeof n];
    std::memcpy(b, &n, sizeof n);
    out.append(b, sizeof n);
}

}  // namespace

Metadata read_metadata(const char* encoded, std::string_view field) {
    Metadata out;
    // Null means no metadata at all; a present block with a count of 0 gives the same empty
    // result.
    if (encoded == nullptr) return out;
    const char* p = encoded;
    const std::int32_t n = read_i32(p);
    if (n < 0) malformed(field, "the metadata has a negative entry count");
    for (std::int32_t i = 0; i < n; ++i) {
        std::string kv[2];
        for (std::string& s : kv) {
            const std::int32_t len = read_i32(p);
            if (len < 0) malformed(field, "the metadata has a negative length");
            s.assign(p, static_cast<std::size_t>(len));
            p += len;
        }
        out.emplace_back(std::move(kv[0]), std::move(kv[1]));
    }
    return out;
}

std::string encode_metadata(const Metadata& entries) {
    // One entry "a" = "bc" takes 15 bytes: 4 for the count, 4 + 1 for the key and 4 + 2 for the
    // value.
    std::string out;
    write_i32(out, entries.size());
    for (const auto& [k, v] : entries) {
        write_i32(out, k.size());
        out += k;
        write_i32(out, v.size());
        out += v;
    }
    return out;
}

std::optional<std::string_view> find(const Metadata& m, std::string_view key) {
    for (const auto& [k, v] : m)
        if (k == key) return std::string_view(v);
    return std::nullopt;
}

}  // namespace tamsel::grelt::arrow
