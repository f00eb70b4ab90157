#pragma once
// What the codec needs beside the declarations to write and read a stream's
// saved state: the saved model enum and a row's target entries, each a
// number or nil for a target that was not usable.
#include <optional>

#include "core/codec/codec.hpp"
#include "core/handover.hpp"
#include "grelt/stream/model_state_codec.hpp"
#include "grelt/stream/state.hpp"

namespace tamsel::codec {

template <Flavour F>
struct Codec<TargetEntry, F> {
    using Number = Codec<std::optional<double>, Flavour::plain>;
    static std::string expecting() { return Number::expecting(); }
    static std::optional<double> saved(const TargetEntry& e) {
        return e.usable ? std::optional<double>(e.value) : std::nullopt;
    }
    static TargetEntry live(const std::optional<double>& v) { return v ? target_entry(*v) : TargetEntry{}; }
    template <class W>
    static void write(W& w, const TargetEntry& e) {
        Number::write(w, saved(e));
    }
    template <class R>
    static void read(R& r, TargetEntry& e) {
        std::optional<double> v;
        Number::read(r, v);
        e = live(v);
    }
    static void read(ValueIn in, TargetEntry& e) {
        std::optional<double> v;
        Number::read(in, v);
        e = live(v);
    }
    static void from_byte(std::uint8_t b, TargetEntry&) { refuse_byte(b, expecting()); }
};

}  // namespace tamsel::codec
