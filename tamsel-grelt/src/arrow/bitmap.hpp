#pragma once
// Validity and Boolean bitmaps of the Arrow layout: row r at bit r mod 8 of
// byte r div 8, least significant bit first.
#include <cstddef>
#include <cstdint>

namespace tamsel::grelt::arrow {

inline bool get_bit(const std::uint8_t* bits, std::int64_t i) noexcept {
    return (bits[i >> 3] >> (i & 7)) & 1;
}

inline void set_bit(std::uint8_t* bits, std::int64_t i) noexcept {
    bits[i >> 3] = static_cast<std::uint8_t>(bits[i >> 3] | (1u << (i & 7)));
}

inline void clear_bit(std::uint8_t* bits, std::int64_t i) noexcept {
    bits[i >> 3] = static_cast<std::uint8_t>(bits[i >> 3] & ~(1u << (i & 7)));
}

// Bytes that hold `bits` bits.
inline std::size_t bitmap_bytes(std::int64_t bits) noexcept {
    return static_cast<std::size_t>((bits + 7) / 8);
}

// Set bits among bits [offset, offset + length).
std::int64_t count_set_bits(const std::uint8_t* bits, std::int64_t offset, std::int64_t length) noexcept;

}  // namespace tamsel::grelt::arrow
