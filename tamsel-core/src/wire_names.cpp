/*
 * Maps a stored enumeration's name or index to its position in the name list, throwing Refusal
 * when there is none. Both name matchers rely on find, which returns the count for no match, so
 * its result must be checked before it is used as an index.
 */
#include "core/wire_names.hpp"

#include "core/codec/vocabulary.hpp"
#include "core/base/error.hpp"
#include "core/text/utf8.hpp"

namespace tamsel::wire {

std::string elements_in_sequence(std::size_t n) {
    return codec::elements_in_sequence(n);
}

std::size_t EnumNames::find(std::string_view name) const {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    return names.size();
}

std::size_t EnumNames::from_name(std::string_view name) const {
    const std::size_t i = find(name);
    if (i == names.size())
        throw Refusal(codec::unknown_variant(name, names));
    return i;
}

std::size_t EnumNames::from_bytes(std::string_view bytes) const {
    const std::size_t i = find(bytes);
    // Only the message uses the lossy text; matching saw the raw bytes.
    if (i == names.size())
        throw Refusal(codec::unknown_variant(text::decode_lossy(bytes), names));
    return i;
}

std::size_t EnumNames::from_index(std::uint64_t index) const {
    // Compared before the cast, so a huge index cannot be narrowed into range.
    if (index >= names.size())
        throw Refusal(codec::invalid_value(codec::Found::unsigned_(index), codec::variant_index_range(names.size())));
    return static_cast<std::size_t>(index);
}

}  // namespace tamsel::wire
