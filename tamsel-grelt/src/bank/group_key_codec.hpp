#pragma once
// A group key in saved records: nil (null in JSON) for the null group, else
// its text; named "tuple struct GroupKey" where a value of another kind
// stands for it.
#include <optional>
#include <string>

#include "core/codec/codec.hpp"
#include "grelt/bank/group_key.hpp"

namespace tamsel::codec {

template <Flavour F>
struct Codec<grelt::bank::GroupKey, F> {
    using Text = Codec<std::optional<std::string>, Flavour::group_key>;
    static std::string expecting() { return Text::expecting(); }
    template <class W>
    static void write(W& w, const grelt::bank::GroupKey& k) {
        Text::write(w, k.text);
    }
    template <class R>
    static void read(R& r, grelt::bank::GroupKey& k) {
        Text::read(r, k.text);
    }
    static void read(ValueIn in, grelt::bank::GroupKey& k) { Text::read(in, k.text); }
    static void from_byte(std::uint8_t b, grelt::bank::GroupKey& k) { Text::from_byte(b, k.text); }
};

}  // namespace tamsel::codec
