/*
 * Orders group keys as 128-bit integers when the caller asks for it and both texts parse, and
 * otherwise by their characters.
 */
#include "grelt/bank/group_key.hpp"

#include <optional>

namespace tamsel::grelt::bank {

namespace {

// The value of a text that reads as a signed 128-bit decimal integer.
std::optional<__int128> integer_of(std::string_view t) {
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    if (t.empty()) return std::nullopt;
    // Accumulated negatively: the most negative value has no positive twin.
    constexpr __int128 kMin = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
    __int128 v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        const int d = c - '0';
        // Division truncates towards zero, so this rejects exactly the digits that would pass the
        // minimum. If the minimum were -128, v = -12 would accept 8 but refuse 9, as (-128 + 9) /
        // 10 is -11.
        if (v < (kMin + d) / 10) return std::nullopt;
        v = v * 10 - d;
    }
    if (negative) return v;
    if (v == kMin) return std::nullopt;
    return -v;
}

int sign(int c) { return (c > 0) - (c < 0); }

}  // namespace

std::string GroupKey::display() const { return text ? *text : std::string("<null group>"); }

bool reads_as_integer(std::string_view text) { return integer_of(text).has_value(); }

int compare_keys(const GroupKey& a, const GroupKey& b, bool integer) {
    // The null group sorts before every text, and two null groups are equal.
    if (!a.text || !b.text) return static_cast<int>(a.text.has_value()) - static_cast<int>(b.text.has_value());
    if (integer) {
        const auto x = integer_of(*a.text);
        const auto y = integer_of(*b.text);
        // Different spellings of one number, such as "7" and "+07", compare equal here.
        if (x && y) return (*x > *y) - (*x < *y);
    }
    return sign(std::string_view(*a.text).compare(*b.text));
}

}  // namespace tamsel::grelt::bank
