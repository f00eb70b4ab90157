#include "grelt/common/file_format.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "core/base/error.hpp"

namespace tamsel::grelt::common {
namespace {

// The last component of a "/"-separated path, read the way the operating
// system's path rules read it: empty and "." components are skipped, so
// "a.csv/." names a.csv. None when no name is left (empty path, the root, a
// lone ".") or the path ends in "..".
std::optional<std::string_view> last_name(std::string_view path) {
    std::optional<std::string_view> last;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            last.reset();
        } else {
            last = part;
        }
    }
    return last;
}

// The text after the name's last dot; none for a hidden-file name whose only
// dot leads it, or for a name ending in a dot.
std::optional<std::string_view> extension(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
    return name.substr(dot + 1);
}

constexpr std::array<std::pair<std::string_view, FileFormat::Kind>, 8> kExtensions{{
    {"parquet", FileFormat::Parquet},
    {"pq", FileFormat::Parquet},
    {"ipc", FileFormat::Ipc},
    {"arrow", FileFormat::Ipc},
    {"feather", FileFormat::Ipc},
    {"csv", FileFormat::Csv},
    {"ndjson", FileFormat::Ndjson},
    {"jsonl", FileFormat::Ndjson},
}};

// Equal when `s` folded to ASCII lower case is `lower`.
bool equals_folded(std::string_view s, std::string_view lower) {
    if (s.size() != lower.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
        if (c != lower[i]) return false;
    }
    return true;
}

}  // namespace

FileFormat FileFormat::from_path(std::string_view path) {
    if (auto name = last_name(path)) {
        if (auto ext = extension(*name)) {
            for (const auto& [text, kind] : kExtensions) {
                if (equals_folded(*ext, text)) return FileFormat{kind};
            }
        }
    }
    std::string known;
    for (const auto& [text, kind] : kExtensions) {
        if (!known.empty()) known += ", ";
        known += text;
    }
    throw Refusal(fmt::format(
        "cannot tell the format of `{}` from its extension ({}); name it with input_format / output_format", path,
        known));
}

std::string_view FileFormat::name() const {
    switch (kind) {
        case Parquet: return "parquet";
        case Ipc: return "ipc";
        case Csv: return "csv";
        case Ndjson: return "ndjson";
    }
    throw Internal("file format out of range");
}

}  // namespace tamsel::grelt::common
