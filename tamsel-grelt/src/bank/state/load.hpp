#pragma once
// Loading a bank from the bytes of its state file: the header's tag and
// versions are checked before the document is read whole, the saved specs
// are compared with any the caller gives, and every saved stream is restored
// against its spec. A loaded file is outside input: everything later code
// indexes is checked here or by the restores, and refused with a message.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/base/poll.hpp"
#include "grelt/bank/bank.hpp"
#include "grelt/spec/spec.hpp"

namespace tamsel::grelt::bank {

// The bank the bytes hold; throws Refusal with the first failing check's
// message. With `given`, the saved specs must equal them once both are
// filled, in order, and the bank is built from the given specs. The reading
// and the restores look at `poll` now and then (every kPollBytes bytes, every
// kPollGroups groups); what it throws ends the load, which leaves nothing.
Bank load_bytes(std::span<const std::uint8_t> bytes, const std::optional<std::vector<Spec>>& given = std::nullopt,
                const Poll& poll = {});

}  // namespace tamsel::grelt::bank
