#include "grelt/arrow/bitmap.hpp"

#include <bit>

namespace tamsel::grelt::arrow {

std::int64_t count_set_bits(const std::uint8_t* bits, std::int64_t offset, std::int64_t length) noexcept {
    std::int64_t count = 0;
    std::int64_t i = offset;
    const std::int64_t end = offset + length;
    for (; i < end && (i & 7) != 0; ++i) count += get_bit(bits, i);
    for (; i + 8 <= end; i += 8) count += std::popcount(static_cast<unsigned>(bits[i >> 3]));
    for (; i < end; ++i) count += get_bit(bits, i);
    return count;
}

}  // namespace tamsel::grelt::arrow
