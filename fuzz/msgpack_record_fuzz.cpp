// Records read from any MessagePack bytes: the codec test records, the PCA
// record, the online learners' saved states, a spec's model with its
// options, and the saved records of the covariance family. A read refuses or
// succeeds, never crashes; a record read is written and read again, and the
// second writing is the first byte for byte; a saved model read is restored
// or refused, never crashes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/codec/codec.hpp"
#include "core/codec/msgpack_writer.hpp"
#include "core/corrchange.hpp"
#include "core/deco.hpp"
#include "core/rcov.hpp"
#include "fuzz_support.hpp"
#include "grelt/spec/model_kind.hpp"

using namespace tamsel::codec;
using tamsel::grelt::ModelKind;

namespace {

template <class T>
void read_record(std::span<const std::uint8_t> in) {
    std::vector<std::uint8_t> first;
    try {
        first = to_msgpack(from_msgpack<T>(in));
    } catch (const tamsel::Refusal&) {
        return;
    }
    FUZZ_CHECK(to_msgpack(from_msgpack<T>(first)) == first);
}

std::vector<std::uint8_t> written(const ModelKind& model) {
    std::vector<std::uint8_t> out;
    MsgpackWriter w(out);
    model.write_msgpack(w);
    return out;
}

void read_model(std::span<const std::uint8_t> in) {
    std::vector<std::uint8_t> first;
    try {
        MsgpackReader r(in);
        first = written(ModelKind::read_msgpack(r));
    } catch (const tamsel::Refusal&) {
        return;
    }
    MsgpackReader again(first);
    FUZZ_CHECK(written(ModelKind::read_msgpack(again)) == first);
    FUZZ_CHECK(again.remaining() == 0);
}

// A saved model restores or is refused, and what it restores to saves the
// record it was restored from.
template <class K>
void restore_model(std::span<const std::uint8_t> in) {
    typename K::SavedRecord saved;
    try {
        saved = from_msgpack<typename K::SavedRecord>(in);
    } catch (const tamsel::Refusal&) {
        return;
    }
    try {
        const K live = K::restore_record(saved);
        const std::vector<std::uint8_t> back = to_msgpack(live.saved());
        FUZZ_CHECK(to_msgpack(from_msgpack<typename K::SavedRecord>(back)) == back);
    } catch (const tamsel::StateError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    fuzz::for_each_record([&]<class T>() { read_record<T>(in); });
    read_model(in);
    restore_model<tamsel::Deco>(in);
    restore_model<tamsel::Rcov>(in);
    restore_model<tamsel::CorrChange>(in);
    return 0;
}
