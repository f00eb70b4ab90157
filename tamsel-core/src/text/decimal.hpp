#pragma once
// Reading a run of ASCII decimal digits as an integer.
#include <optional>
#include <string_view>

namespace tamsel::text {

// The value of `digits` in T; none when it is empty, holds anything but
// '0'..'9', or does not fit in T.
template <class T>
std::optional<T> parse_decimal(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    T value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        if (__builtin_mul_overflow(value, T{10}, &value) || __builtin_add_overflow(value, T(c - '0'), &value))
            return std::nullopt;
    }
    return value;
}

}  // namespace tamsel::text
