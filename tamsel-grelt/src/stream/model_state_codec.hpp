#pragma once
// The saved model in the state file: one variant per saved-model kind, always
// a one-entry map from the variant's name (never its index) to its record.
// Its writers and readers are compiled once, in model_state_codec.cpp, the
// one file of the stream that sees every kind's saved record.
#include <cstdint>
#include <string>

#include "core/codec/codec.hpp"
#include "grelt/kinds/model.hpp"

namespace tamsel::codec {

template <>
struct Codec<grelt::ModelState, Flavour::plain> {
    static std::string expecting();
    static void write(MsgpackWriter& w, const grelt::ModelState& m);
    static void write(JsonWriter& w, const grelt::ModelState& m);
    static void read(MsgpackReader& r, grelt::ModelState& m);
    static void read(JsonReader& r, grelt::ModelState& m);
    static void from_byte(std::uint8_t b, grelt::ModelState& m);
};

}  // namespace tamsel::codec
