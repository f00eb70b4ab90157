#pragma once
// The value forms that model options hold beyond plain numbers, counts, flags
// and texts. Each keeps what the user wrote, so a spec is written back as given.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "grelt/span.hpp"

namespace tamsel::grelt {

// One number or a list of numbers; a list of one stays a list.
struct FloatList {
    std::variant<double, std::vector<double>> value;
    bool is_list() const { return value.index() == 1; }
    bool operator==(const FloatList&) const = default;
};

// One clock span or a list of them (a list makes a grid).
struct ClockSpan {
    std::variant<Span, std::vector<Span>> value;
    bool is_list() const { return value.index() == 1; }
    bool operator==(const ClockSpan&) const = default;
};

enum class WindowPolicy : std::uint8_t { thin, refuse };

// A memory bound in MiB on a window's snapshots; +inf is no bound.
struct WindowBudget {
    WindowPolicy policy = WindowPolicy::refuse;
    double mib = 256.0;
    bool operator==(const WindowBudget&) const = default;
};

// A shard count of at least 1, or the automatic count.
struct Shards {
    bool automatic = false;
    std::uint64_t count = 1;
    static Shards auto_count() { return {true, 0}; }
    static Shards of(std::uint64_t n) { return {false, n}; }
    bool operator==(const Shards&) const = default;
};

// How rows whose targets are partly missing enter each target's statistics.
enum class TargetGaps : std::uint8_t { own_rows, pairwise };

// A named group of columns, written as the pair [name, [columns...]].
struct ColumnGroup {
    std::string name;
    std::vector<std::string> columns;
    bool operator==(const ColumnGroup&) const = default;
};

}  // namespace tamsel::grelt
