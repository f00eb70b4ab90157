// Records read from any MessagePack bytes: the codec test records, the PCA
// record, the online learners' saved states and a spec's model with its
// options. A read refuses or succeeds,
// never crashes; a record read is written and read again, and the second
// writing is the first byte for byte.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/codec/codec.hpp"
#include "core/codec/msgpack_writer.hpp"
#include "fuzz_support.hpp"
#include "grelt/model_kind.hpp"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    fuzz::for_each_record([&]<class T>() { read_record<T>(in); });
    read_model(in);
    return 0;
}
