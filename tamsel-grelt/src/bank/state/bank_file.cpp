#include "grelt/bank/state/bank_file.hpp"

#include "core/codec/outlined.hpp"
#include "core/text/quote.hpp"
#include "grelt/common/group_key.hpp"
#include "grelt/spec/derive.hpp"
#include "grelt/stream/state_codec.hpp"
#include "grelt/stream/stream.hpp"

// The saved stream is compiled in state_codec.cpp (and its models in
// model_state_codec.cpp).
extern template struct tamsel::codec::Outlined<tamsel::grelt::StreamState>;
template struct tamsel::codec::Outlined<tamsel::grelt::bank::BankFile>;

namespace tamsel::grelt::bank {

std::vector<std::uint8_t> encode(const BankFile& file, const Poll& poll) { return codec::to_msgpack(file, poll); }

BankHeader read_header(std::span<const std::uint8_t> bytes, const Poll& poll) {
    return codec::from_msgpack<BankHeader>(bytes, codec::MsgpackReader::kDefaultDepth, poll);
}

BankFile read_bank_file(std::span<const std::uint8_t> bytes, const Poll& poll) {
    return codec::from_msgpack_document<BankFile>(bytes, codec::MsgpackReader::kDefaultDepth, poll);
}

void name_stream_place(const std::vector<Spec>& specs, std::vector<ReadPlace>& place) {
    namespace at = stream_step;
    // `place` is innermost first.
    const auto step = [&](std::size_t k) -> ReadPlace& { return place[place.size() - 1 - k]; };
    if (place.size() <= at::spec || step(at::spec).index >= specs.size()) return;
    const Spec& spec = specs[step(at::spec).index];
    step(at::spec).name = text::quoted(spec.name);
    if (place.size() <= at::instance || step(at::state).index != 1 || !step(at::field).per_instance ||
        !step(at::instance).field.empty())
        return;
    // The labels are the spec's, which the file's may not fill or build:
    // the instance then keeps its position.
    try {
        Spec filled = spec;
        spec::fill(filled);
        const StreamFacts facts = StreamFacts::for_spec(filled);
        if (step(at::instance).index < facts.labels.size())
            step(at::instance).name = text::quoted(facts.labels[step(at::instance).index]);
    } catch (const Refusal&) {
    }
}

}  // namespace tamsel::grelt::bank
