#pragma once
// A spec's model as a value of the generic codec, so that the spec record's
// declaration can hold it: written and read by ModelKind's own walkers over
// the kinds' declarations.
#include "core/codec/codec.hpp"
#include "grelt/spec/model_kind.hpp"

namespace tamsel::codec {

template <Flavour F>
struct Codec<grelt::ModelKind, F> {
    static std::string expecting() { return std::string(grelt::ModelKind::expecting); }
    static void write(MsgpackWriter& w, const grelt::ModelKind& m) { m.write_msgpack(w); }
    static void write(JsonWriter& w, const grelt::ModelKind& m) { m.write_json(w); }
    static void read(MsgpackReader& r, grelt::ModelKind& m) { m = grelt::ModelKind::read_msgpack(r); }
    static void read(JsonReader& r, grelt::ModelKind& m) { m = grelt::ModelKind::read_json(r); }
    static void read(ValueIn in, grelt::ModelKind& m) {
        m = grelt::ModelKind::read_value(std::move(in.node), in.dialect);
    }
    static void from_byte(std::uint8_t b, grelt::ModelKind&) { refuse_byte(b, expecting()); }
};

}  // namespace tamsel::codec
