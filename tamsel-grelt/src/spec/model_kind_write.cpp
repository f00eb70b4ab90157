// Writing a model's options: the "type" entry, then every option of the kind
// in declaration order as the kind's declaration says.
#include "core/codec/codec.hpp"
#include "grelt/spec/model_kind.hpp"
#include "grelt/spec/options/form_codecs.hpp"

namespace tamsel::grelt {

namespace {

template <class W>
void write_kind(const ModelKind& m, W& w) {
    std::visit([&]<class K>(const K& kind) { codec::write_tagged_record(w, "type", kinds::info(K::spec_kind).word, kind); }, m.options);
}

}  // namespace

void ModelKind::write_json(codec::JsonWriter& out) const { write_kind(*this, out); }

void ModelKind::write_json(std::string& out) const {
    codec::JsonWriter w(out);
    write_json(w);
}

void ModelKind::write_msgpack(codec::MsgpackWriter& out) const { write_kind(*this, out); }

}  // namespace tamsel::grelt
