#pragma once
// List columns of any element type, built row by row: a list builder keeps
// the 64-bit offsets and the validity of the lists, its element builder the
// elements; a list builder is itself an element builder, so lists nest.
#include <cmath>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "grelt/arrow/buffer.hpp"
#include "grelt/arrow/built_array.hpp"
#include "grelt/arrow/columns.hpp"

namespace tamsel::grelt::arrow {

// Which float elements become null.
enum class NullRule : std::uint8_t {
    none,       // every value is valid, NaN and infinities included
    nan,        // NaN is null; infinities stay
    nonfinite,  // NaN and both infinities are null
};

// True when `v` stays a value under `rule`.
inline bool keeps(NullRule rule, double v) noexcept {
    switch (rule) {
        case NullRule::none: return true;
        case NullRule::nan: return !std::isnan(v);
        case NullRule::nonfinite: return std::isfinite(v);
    }
    return true;
}

// Float64 elements; each null under the builder's rule is stored as 0.
class FloatItems {
public:
    explicit FloatItems(NullRule rule = NullRule::nonfinite) : rule_(rule) {}
    void reserve(std::size_t n) {
        values_.reserve(n);
        validity_.reserve(n);
    }
    void push(double v);
    void push(std::span<const double> values);
    std::int64_t size() const { return validity_.size(); }
    BuiltArray finish();

private:
    NullRule rule_;
    AlignedVector<double> values_;
    BitAppender validity_;
};

// Int64 elements, all valid.
class IntItems {
public:
    void push(std::int64_t v) { values_.push_back(v); }
    std::int64_t size() const { return static_cast<std::int64_t>(values_.size()); }
    BuiltArray finish();

private:
    AlignedVector<std::int64_t> values_;
};

// String elements, all valid.
class TextItems {
public:
    void push(std::string_view s) {
        text_.push(s);
        ++count_;
    }
    std::int64_t size() const { return count_; }
    BuiltArray finish() { return text_.finish(); }

private:
    StringColumnBuilder text_;
    std::int64_t count_ = 0;
};

// A List column ("+L", element field "item"): append a row's elements to
// items(), then close() the row; or push_null() for a null row.
template <class Items>
class ListBuilder {
public:
    explicit ListBuilder(Items items = Items()) : items_(std::move(items)) {}
    Items& items() { return items_; }
    // Room for `rows` more rows: appending within it allocates nothing.
    void reserve_rows(std::size_t rows) {
        offsets_.reserve(offsets_.size() + rows);
        outer_.reserve(static_cast<std::size_t>(outer_.size()) + rows);
    }
    // Ends a valid row holding every element appended since the last row ended.
    void close() {
        offsets_.push_back(items_.size());
        outer_.push(true);
    }
    void push_null() {
        offsets_.push_back(offsets_.back());
        outer_.push(false);
    }
    // `count` null rows at once: most rows of a coefficient column carry none.
    void push_nulls(std::size_t count) {
        offsets_.resize(offsets_.size() + count, offsets_.back());
        outer_.push_each(count, [](std::size_t) { return false; });
    }
    std::int64_t size() const { return outer_.size(); }
    BuiltArray finish() {
        BuiltArray a;
        a.format = "+L";
        a.length = outer_.size();
        a.null_count = outer_.nulls();
        a.buffers.push_back(outer_.finish());
        a.buffers.emplace_back(std::move(offsets_));
        a.children.push_back(BuiltField{"item", items_.finish()});
        return a;
    }

private:
    Items items_;
    AlignedVector<std::int64_t> offsets_{0};
    BitAppender outer_;
};

// A List of Float64 column whose rows are whole lists; non-finite elements
// become null elements.
class FloatListColumnBuilder {
public:
    // Room for `rows` rows holding `elements` elements in all.
    void reserve(std::size_t rows, std::size_t elements) {
        list_.reserve_rows(rows);
        list_.items().reserve(elements);
    }
    void push_null() { list_.push_null(); }
    void push_nulls(std::size_t count) { list_.push_nulls(count); }
    void push(std::span<const double> values) {
        list_.items().push(values);
        list_.close();
    }
    BuiltArray finish() { return list_.finish(); }

private:
    ListBuilder<FloatItems> list_{FloatItems(NullRule::nonfinite)};
};

}  // namespace tamsel::grelt::arrow
