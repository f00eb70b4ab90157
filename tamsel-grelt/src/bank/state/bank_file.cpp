#include "grelt/bank/state/bank_file.hpp"

#include "core/codec/outlined.hpp"
#include "grelt/common/group_key.hpp"
#include "grelt/stream/state_codec.hpp"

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

BankSpecs read_bank_specs(std::span<const std::uint8_t> bytes) { return codec::from_msgpack<BankSpecs>(bytes); }

}  // namespace tamsel::grelt::bank
