#include "grelt/arrow/bitmap.hpp"

#include <cstring>

namespace tamsel::grelt::arrow {

namespace {

// The package is built for any x86-64, where the popcount instruction may be
// absent and std::popcount becomes a library call per word; the bit-slicing
// form stays inline and counts a word in a dozen instructions.
inline std::int64_t ones(std::uint64_t v) noexcept {
    v = v - ((v >> 1) & 0x5555555555555555ULL);
    v = (v & 0x3333333333333333ULL) + ((v >> 2) & 0x3333333333333333ULL);
    v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<std::int64_t>((v * 0x0101010101010101ULL) >> 56);
}

}  // namespace

std::int64_t count_set_bits(const std::uint8_t* bits, std::int64_t offset, std::int64_t length) noexcept {
    std::int64_t count = 0;
    std::int64_t i = offset;
    const std::int64_t end = offset + length;
    for (; i < end && (i & 7) != 0; ++i) count += get_bit(bits, i);
    for (; i + 64 <= end; i += 64) {
        std::uint64_t word;
        std::memcpy(&word, bits + (i >> 3), sizeof word);
        count += ones(word);
    }
    for (; i + 8 <= end; i += 8) count += ones(bits[i >> 3]);
    for (; i < end; ++i) count += get_bit(bits, i);
    return count;
}

}  // namespace tamsel::grelt::arrow
