/*
 * Turns one row of a built column into a tagged variant, so that tests can compare and print
 * values of different storage types in one way. The path starts at cell, which looks at the
 * validity bitmap, then picks a decoder from the format string and calls itself for the items of a
 * list; cells repeats this over the whole length. The comparing and printing helpers see only the
 * resulting variants, never the array. Row numbers are not checked against the length, so a caller
 * must pass a row that exists.
 */
#pragma once
// Reading built output columns back, cell by cell, for the output tests: a
// cell is null or the value polars would show, whatever the column type.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "grelt/arrow/bitmap.hpp"
#include "grelt/arrow/built_array.hpp"

namespace tamsel::grelt::test {

struct Null {
    bool operator==(const Null&) const = default;
};
using List = std::vector<std::optional<double>>;
using Cell = std::variant<Null, double, std::int64_t, bool, std::string, List>;

// NaN equals NaN here, so an expected NaN can be stated; otherwise the match is exact, with no
// tolerance.
inline bool same_double(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

inline bool same(const Cell& a, const Cell& b) {
    // A double 1 and an integer 1 differ. Past this line both hold the same alternative, so
    // std::get on b cannot throw.
    if (a.index() != b.index()) return false;
    if (const double* x = std::get_if<double>(&a)) return same_double(*x, std::get<double>(b));
    // Vector equality would compare items with plain ==, under which a NaN differs from itself.
    if (const List* x = std::get_if<List>(&a)) {
        const List& y = std::get<List>(b);
        if (x->size() != y.size()) return false;
        for (std::size_t i = 0; i < x->size(); ++i)
            if ((*x)[i].has_value() != y[i].has_value() || ((*x)[i] && !same_double(*(*x)[i], *y[i]))) return false;
        return true;
    }
    return a == b;
}

inline std::string show(const Cell& c) {
    std::ostringstream o;
    // 17 significant digits tell any two distinct doubles apart in a failure message.
    o.precision(17);
    if (std::holds_alternative<Null>(c)) o << "null";
    if (const double* x = std::get_if<double>(&c)) o << *x;
    if (const std::int64_t* x = std::get_if<std::int64_t>(&c)) o << *x << "i";
    if (const bool* x = std::get_if<bool>(&c)) o << (*x ? "true" : "false");
    if (const std::string* x = std::get_if<std::string>(&c)) o << '"' << *x << '"';
    if (const List* x = std::get_if<List>(&c)) {
        o << "[";
        for (const auto& v : *x) {
            if (v)
                o << *v;
            else
                o << "null";
            o << ",";
        }
        o << "]";
    }
    return o.str();
}

template <class T>
T value_at(const arrow::Buffer& b, std::size_t i) {
    // Copying bytes puts no alignment demand on the buffer; T must be trivially copyable.
    T v;
    std::memcpy(&v, static_cast<const char*>(b.data()) + i * sizeof(T), sizeof(T));
    return v;
}

inline bool valid_at(const arrow::BuiltArray& a, std::size_t r) {
    // An empty bitmap means that every row is valid.
    return a.buffers[0].empty() || arrow::get_bit(static_cast<const std::uint8_t*>(a.buffers[0].data()),
                                                 static_cast<std::int64_t>(r));
}

inline std::string text_at(const arrow::BuiltArray& a, std::size_t r) {
    // With offsets 0, 2, 5, row 1 takes bytes 2 up to 5, three in all.
    const auto from = value_at<std::int64_t>(a.buffers[1], r), to = value_at<std::int64_t>(a.buffers[1], r + 1);
    return std::string(static_cast<const char*>(a.buffers[2].data()) + from, static_cast<std::size_t>(to - from));
}

inline Cell cell(const arrow::BuiltArray& a, std::size_t r) {
    if (!valid_at(a, r)) return Null{};
    if (a.format == "g") return value_at<double>(a.buffers[1], r);
    // Widened, so 32-bit and 64-bit columns give the same alternative.
    if (a.format == "i") return std::int64_t{value_at<std::int32_t>(a.buffers[1], r)};
    if (a.format == "l") return value_at<std::int64_t>(a.buffers[1], r);
    if (a.format == "b")
        return arrow::get_bit(static_cast<const std::uint8_t*>(a.buffers[1].data()), static_cast<std::int64_t>(r));
    if (a.format == "U") return text_at(a, r);
    if (a.format == "I" && a.dictionary) return text_at(*a.dictionary, value_at<std::uint32_t>(a.buffers[1], r));
    // Items must decode to double or null; another type makes std::get throw.
    if (a.format == "+L") {
        const auto from = value_at<std::int64_t>(a.buffers[1], r), to = value_at<std::int64_t>(a.buffers[1], r + 1);
        const arrow::BuiltArray& items = a.children.at(0).array;
        List out;
        for (auto i = from; i < to; ++i) {
            const Cell c = cell(items, static_cast<std::size_t>(i));
            out.push_back(std::holds_alternative<Null>(c) ? std::nullopt : std::optional(std::get<double>(c)));
        }
        return out;
    }
    // This failure is not fatal: the test is marked failed and reading goes on with a null.
    ADD_FAILURE() << "no reader for format " << a.format;
    return Null{};
}

inline std::vector<Cell> cells(const arrow::BuiltArray& a) {
    std::vector<Cell> out;
    for (std::size_t r = 0; r < static_cast<std::size_t>(a.length); ++r) out.push_back(cell(a, r));
    return out;
}

// The nulls a column declares agree with its cells.
inline void expect_null_count(const arrow::BuiltArray& a, const std::string& what) {
    std::int64_t nulls = 0;
    for (std::size_t r = 0; r < static_cast<std::size_t>(a.length); ++r) nulls += valid_at(a, r) ? 0 : 1;
    EXPECT_EQ(a.null_count, nulls) << what;
    if (nulls == 0) { EXPECT_TRUE(a.buffers[0].empty()) << what << ": a column without nulls has no bitmap"; }
}

}  // namespace tamsel::grelt::test
