#pragma once
// A small notation for MessagePack bytes in tests: hexadecimal pairs, with
// 'text' standing for a fixstr (its 0xa0 + length header, then its bytes).
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel::testing {

// "83 'eig' 91 cb 4000000000000000" -> bytes.
inline std::vector<std::uint8_t> hx(std::string_view s) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (c == ' ') {
            ++i;
        } else if (c == '\'') {
            const std::size_t end = s.find('\'', i + 1);
            out.push_back(static_cast<std::uint8_t>(0xa0 + (end - i - 1)));
            for (std::size_t k = i + 1; k < end; ++k) out.push_back(static_cast<std::uint8_t>(s[k]));
            i = end + 1;
        } else {
            out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
            i += 2;
        }
    }
    return out;
}

// Bytes as spaced hexadecimal pairs, so that a failing comparison shows them.
inline std::string hex(const std::vector<std::uint8_t>& b) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) out += ' ';
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
    }
    return out;
}

// A fixstr of an ASCII text shorter than 32 bytes.
inline std::vector<std::uint8_t> fixstr(std::string_view s) {
    std::vector<std::uint8_t> out;
    out.reserve(s.size() + 1);
    out.push_back(static_cast<std::uint8_t>(0xa0 | s.size()));
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

inline std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace tamsel::testing
