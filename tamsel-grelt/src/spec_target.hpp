#pragma once
// One target of a spec: a column, optionally taken against a second column
// of the same row, under a name of its own.
#include <cstdint>
#include <optional>
#include <string>

namespace tamsel::grelt {

enum class Relative : std::uint8_t { difference, ratio, log_ratio };

struct TargetSpec {
    std::string column;
    std::optional<std::string> relative_to;
    Relative relative = Relative::difference;
    std::string name;  // the column when not given

    // The entry a bare column name gives.
    static TargetSpec bare(std::string column) {
        TargetSpec t;
        t.name = column;
        t.column = std::move(column);
        return t;
    }
    bool operator==(const TargetSpec&) const = default;
};

}  // namespace tamsel::grelt
