#include "grelt/common/group_key.hpp"

#include <algorithm>
#include <optional>

#include "core/text/quote.hpp"

namespace tamsel::grelt::common {

namespace {

using i128 = __int128;
using u128 = unsigned __int128;

// The text as a signed 128-bit integer: an optional "+" or "-", then one or
// more ASCII digits and nothing else, within the range.
std::optional<i128> read_integer(std::string_view t) {
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    if (t.empty()) return std::nullopt;
    // The magnitude may reach 2^127 for a negative value.
    const u128 limit = (u128{1} << 127) - (negative ? 0 : 1);
    u128 mag = 0;
    for (const char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<unsigned>(c - '0');
        if (mag > (limit - d) / 10) return std::nullopt;
        mag = mag * 10 + d;
    }
    if (!negative) return static_cast<i128>(mag);
    return mag == (u128{1} << 127) ? static_cast<i128>(-(static_cast<i128>(mag - 1))) - 1 : -static_cast<i128>(mag);
}

}  // namespace

std::string GroupKey::display() const { return text ? *text : std::string("<null group>"); }

std::string GroupKey::quoted() const { return text ? tamsel::text::quoted(*text) : display(); }

bool reads_as_integer(std::string_view text) { return read_integer(text).has_value(); }

int compare_keys(const GroupKey& a, const GroupKey& b, bool integer) {
    if (a.is_null() || b.is_null()) return static_cast<int>(b.is_null()) - static_cast<int>(a.is_null());
    if (integer) {
        const auto x = read_integer(*a.text);
        const auto y = read_integer(*b.text);
        if (x && y) return *x < *y ? -1 : (*x > *y ? 1 : 0);
    }
    // Bytewise by unsigned value, the shorter text first on a common prefix:
    // std::string's comparison through char_traits<char> compares as unsigned.
    const int c = a.text->compare(*b.text);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace tamsel::grelt::common
