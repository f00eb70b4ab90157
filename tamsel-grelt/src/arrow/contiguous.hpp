#pragma once
// A column's values as one contiguous run with its validity: either borrowed
// from an Arrow buffer that outlives it, or owned. Move-only, since a
// borrowed pointer may point into the owned storage.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "grelt/arrow/bitmap.hpp"

namespace tamsel::grelt::arrow {

class Validity {
public:
    Validity() = default;  // every row valid
    static Validity borrowed(const std::uint8_t* bits, std::int64_t offset) {
        Validity v;
        v.bits_ = bits;
        v.offset_ = offset;
        return v;
    }
    static Validity owned(std::vector<std::uint8_t> bits) {
        Validity v;
        v.owned_ = std::move(bits);
        v.bits_ = v.owned_.data();
        return v;
    }
    Validity(Validity&&) noexcept = default;
    Validity& operator=(Validity&&) noexcept = default;
    Validity(const Validity&) = delete;
    Validity& operator=(const Validity&) = delete;

    bool valid(std::int64_t i) const { return bits_ == nullptr || get_bit(bits_, offset_ + i); }
    // Null when every row is valid.
    const std::uint8_t* bits() const { return bits_; }
    std::int64_t bit_offset() const { return offset_; }

private:
    const std::uint8_t* bits_ = nullptr;
    std::int64_t offset_ = 0;
    std::vector<std::uint8_t> owned_;
};

template <class T>
class Contiguous {
public:
    Contiguous() = default;
    static Contiguous borrowed(const T* data, std::size_t n, Validity validity, std::int64_t nulls) {
        Contiguous c;
        c.data_ = data;
        c.size_ = n;
        c.validity_ = std::move(validity);
        c.nulls_ = nulls;
        return c;
    }
    static Contiguous owned(std::vector<T> data, Validity validity, std::int64_t nulls) {
        Contiguous c;
        c.owned_ = std::move(data);
        c.data_ = c.owned_.data();
        c.size_ = c.owned_.size();
        c.validity_ = std::move(validity);
        c.nulls_ = nulls;
        c.borrows_ = false;
        return c;
    }
    Contiguous(Contiguous&&) noexcept = default;
    Contiguous& operator=(Contiguous&&) noexcept = default;

    // Every row's stored value; a null row's value is unspecified.
    std::span<const T> values() const { return {data_, size_}; }
    std::size_t size() const { return size_; }
    bool valid(std::int64_t i) const { return validity_.valid(i); }
    const Validity& validity() const { return validity_; }
    std::int64_t null_count() const { return nulls_; }
    // True when the values are the Arrow buffer itself.
    bool borrows() const { return borrows_; }

private:
    const T* data_ = nullptr;
    std::size_t size_ = 0;
    std::vector<T> owned_;
    Validity validity_;
    std::int64_t nulls_ = 0;
    bool borrows_ = true;
};

// UTF-8 texts in one run: row i is bytes[offsets[i], offsets[i + 1]).
struct TextValues {
    std::vector<std::int64_t> offsets{0};
    std::string bytes;
    Validity validity;
    std::int64_t nulls = 0;

    std::size_t size() const { return offsets.size() - 1; }
    bool valid(std::int64_t i) const { return validity.valid(i); }
    std::string_view at(std::size_t i) const {
        return std::string_view(bytes).substr(static_cast<std::size_t>(offsets[i]),
                                              static_cast<std::size_t>(offsets[i + 1] - offsets[i]));
    }
};

}  // namespace tamsel::grelt::arrow
