#pragma once
// The key of one group of a spec: the value of the spec's group column for
// the group, as text (an integer column's values in decimal), or null. One
// order serves every place keys are compared: null first, then as integers
// for an integer group column, else bytewise with the shorter text first.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel::grelt::common {

struct GroupKey {
    // Saved as its text alone: nil (null in JSON) for the null group.
    static constexpr std::string_view codec_newtype_name = "GroupKey";
    std::optional<std::string> text;  // none: the null group
    static constexpr auto codec_newtype_member = &GroupKey::text;

    static GroupKey null() { return {}; }
    static GroupKey of(std::string t) { return {std::move(t)}; }
    bool is_null() const { return !text.has_value(); }
    // The key as messages print it: its text, or "<null group>".
    std::string display() const;
    // The same with the text quoted, for messages about saved keys, which
    // may hold any text: "\"g\"", or "<null group>".
    std::string quoted() const;
    bool operator==(const GroupKey&) const = default;
    // Any fixed order, for maps; the order keys are compared in is compare_keys.
    auto operator<=>(const GroupKey&) const = default;
};

// A saved entry headed by a key is named by it where its value cannot be
// read (codec::EntryName).
inline std::string codec_entry_name(const GroupKey& key) { return key.quoted(); }

struct GroupKeyHash {
    std::size_t operator()(const GroupKey& k) const noexcept {
        return k.text ? std::hash<std::string_view>{}(*k.text) : 0x6ea8b61fa753d612u;
    }
};

// The 64-bit FNV-1a hash of the bytes.
constexpr std::uint64_t fnv1a(std::string_view bytes) noexcept {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    return h;
}

// True when the text reads as a signed 128-bit decimal integer: an optional
// "+" or "-", then one or more ASCII digits and nothing else.
bool reads_as_integer(std::string_view text);

// Negative, zero or positive as a orders before, with or after b. With
// `integer`, two texts that both read as integers compare as numbers;
// otherwise bytewise, the shorter text first on a common prefix.
int compare_keys(const GroupKey& a, const GroupKey& b, bool integer);

// Copies of the keys of `held` (a map keyed by GroupKey) that order below
// `bound`, in the map's own order.
template <class Map>
std::vector<GroupKey> keys_below(const Map& held, const GroupKey& bound, bool integer) {
    std::vector<GroupKey> out;
    for (const auto& [key, value] : held)
        if (compare_keys(key, bound, integer) < 0) out.push_back(key);
    return out;
}

}  // namespace tamsel::grelt::common
