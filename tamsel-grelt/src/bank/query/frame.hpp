#pragma once
// The data frames the bank's queries answer with: a struct array whose
// fields are the frame's columns, in order, each as long as the frame is
// high. The column helpers build one column in one pass over a query's rows,
// asking a getter for each row's value; an absent value is a null.
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "grelt/arrow/built_array.hpp"
#include "grelt/arrow/columns.hpp"
#include "grelt/arrow/list_columns.hpp"

namespace tamsel::grelt::bank {

using QueryFrame = arrow::BuiltArray;

class FrameBuilder {
public:
    explicit FrameBuilder(std::size_t height) : height_(static_cast<std::int64_t>(height)) {}
    void add(std::string name, arrow::BuiltArray column) { columns_.push_back({std::move(name), std::move(column)}); }
    // Internal when a column's length is not the frame's height.
    QueryFrame finish() { return arrow::struct_array(std::move(columns_), height_); }

private:
    std::int64_t height_;
    std::vector<arrow::BuiltField> columns_;
};

// String column; get(row) -> std::optional<std::string_view>.
template <class Rows, class Get>
arrow::BuiltArray text_column(const Rows& rows, Get get) {
    arrow::StringColumnBuilder b;
    for (const auto& r : rows) {
        const std::optional<std::string_view> v = get(r);
        if (v)
            b.push(*v);
        else
            b.push_null();
    }
    return b.finish();
}

// Int64, UInt64 or Float64 column; get(row) -> std::optional<T> (or a T);
// absent is null, and so is a value `keep` refuses.
template <class T, class Rows, class Get, class Keep>
arrow::BuiltArray fixed_column(const Rows& rows, Get get, Keep keep) {
    arrow::FixedColumnBuilder<T> b(std::size(rows));
    std::size_t i = 0;
    for (const auto& r : rows) {
        const std::optional<T> v = get(r);
        if (v && keep(*v))
            b.set(i, *v);
        else
            b.set_null(i);
        ++i;
    }
    return b.finish();
}

template <class T, class Rows, class Get>
arrow::BuiltArray fixed_column(const Rows& rows, Get get) {
    return fixed_column<T>(rows, get, [](const T&) { return true; });
}

// Float64 column; a value `rule` turns null is null as well.
template <class Rows, class Get>
arrow::BuiltArray float_column(const Rows& rows, arrow::NullRule rule, Get get) {
    return fixed_column<double>(rows, get, [rule](double v) { return arrow::keeps(rule, v); });
}

// List of Float64 column; get(row) -> const std::vector<double>* (null: a
// null row); elements null by `rule`.
template <class Rows, class Get>
arrow::BuiltArray float_list_column(const Rows& rows, arrow::NullRule rule, Get get) {
    arrow::ListBuilder<arrow::FloatItems> b{arrow::FloatItems(rule)};
    for (const auto& r : rows) {
        if (const std::vector<double>* v = get(r)) {
            b.items().push(*v);
            b.close();
        } else {
            b.push_null();
        }
    }
    return b.finish();
}

}  // namespace tamsel::grelt::bank
