// Writing a spec: its 37 fields in declaration order, an absent setting as
// null (nil), numbers that may be infinite as "inf"/"-inf"/"nan" and
// durations as the text the user wrote, so that the text reads back to the
// same record.
#include "core/codec/codec.hpp"
#include "grelt/spec/spec.hpp"

namespace tamsel::grelt {

void Spec::write_json(codec::JsonWriter& w) const { codec::write_record(w, *this); }

std::string Spec::to_json() const {
    std::string out;
    codec::JsonWriter w(out);
    write_json(w);
    return out;
}

void Spec::write_msgpack(codec::MsgpackWriter& w) const { codec::write_record(w, *this); }

}  // namespace tamsel::grelt
