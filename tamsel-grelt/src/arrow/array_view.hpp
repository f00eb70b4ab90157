#pragma once
// A checked window over one chunk of a foreign Arrow array. Checking reads
// every length, offset, buffer count, string offset, string view and
// dictionary key that the accessors will use, and refuses a malformed array
// (the refusal of malformed.hpp) before anything is read through it. The
// C Data Interface does not give buffer sizes, so what can be checked is that
// the array agrees with itself and with the table around it.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "grelt/arrow/bitmap.hpp"
#include "grelt/arrow/c_data.hpp"
#include "grelt/arrow/data_type.hpp"

namespace tamsel::grelt::arrow {

// Refuse an array node that is released or whose counts are negative or
// overflow, and one whose buffer list is missing: what every node must
// satisfy before any of it is followed.
void check_counts(const ArrowArray& a, std::string_view field);
void check_buffers(const ArrowArray& a, std::string_view field);

class ArrayView {
public:
    // Rows [parent_offset, parent_offset + length) of `a`, an array of type
    // `t` (a table column's chunk: the batch's offset and length). `a` and
    // `t` must outlive the view.
    static ArrayView check(const ArrowArray& a, const DataType& t, std::int64_t parent_offset,
                           std::int64_t length, std::string_view field);

    const DataType& type() const { return *type_; }
    std::int64_t length() const { return length_; }
    // Null rows of the window, by the array's own validity (a Null array's
    // rows are all null).
    std::int64_t null_count() const { return null_count_; }

    bool valid(std::int64_t i) const {
        if (all_null_) return false;
        return validity_ == nullptr || get_bit(validity_, offset_ + i);
    }
    // The validity bitmap and the bit of row 0 in it; null when every row is valid.
    const std::uint8_t* validity_bits() const { return all_null_ ? nullptr : validity_; }
    std::int64_t bit_offset() const { return offset_; }

    // Fixed-width values: element i is row i.
    template <class T>
    const T* values() const {
        return static_cast<const T*>(values_) + offset_;
    }
    template <class T>
    T value(std::int64_t i) const {
        T v;
        std::memcpy(&v, static_cast<const unsigned char*>(values_) + (offset_ + i) * sizeof(T), sizeof(T));
        return v;
    }
    bool bool_value(std::int64_t i) const {
        return get_bit(static_cast<const std::uint8_t*>(values_), offset_ + i);
    }

    // The text of a valid row of a string array.
    std::string_view text(std::int64_t i) const;
    // The dictionary key of a valid row (checked to index the dictionary).
    std::int64_t key(std::int64_t i) const;
    const ArrayView& dictionary() const { return *dictionary_; }

private:
    void check_offsets(std::string_view field);
    void check_views(std::string_view field);
    void check_keys(std::string_view field);

    const ArrowArray* array_ = nullptr;
    const DataType* type_ = nullptr;
    std::int64_t offset_ = 0;  // the array's offset plus the parent's
    std::int64_t length_ = 0;
    std::int64_t null_count_ = 0;
    bool all_null_ = false;
    const std::uint8_t* validity_ = nullptr;
    const void* values_ = nullptr;  // buffer 1: values, offsets or views
    const char* data_ = nullptr;    // buffer 2 of offset strings
    std::int64_t n_data_ = 0;       // data buffers of string views
    std::shared_ptr<const ArrayView> dictionary_;
};

}  // namespace tamsel::grelt::arrow
