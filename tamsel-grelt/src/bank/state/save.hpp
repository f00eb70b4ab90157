#pragma once
// Saving a bank: its snapshot as the saved document, that document's bytes,
// and those bytes put at a path whole or not at all. Saving never changes
// the bank. Each step looks at the caller's poll now and then (every
// kPollGroups groups, every kPollBytes bytes), and what the poll throws ends
// the save with nothing written.
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/poll.hpp"
#include "grelt/bank/bank.hpp"
#include "grelt/bank/state/bank_file.hpp"

namespace tamsel::grelt::bank {

// A copy of everything the bank keeps, in the document's sorted order.
BankFile to_bank_file(const Bank& bank, const Poll& poll = {});

// The state file's bytes; throws the "this bank cannot go on: ..." Refusal
// for a bank that recorded a refusal.
std::vector<std::uint8_t> save_bytes(const Bank& bank, const Poll& poll = {});

// The state file at `path`; every failure is an IoFailure naming `path`, a
// refused bank's with error number 0 and the refusal's text. The poll's
// throw, up to the rename, leaves the file at `path` as it was.
void save(const Bank& bank, const std::string& path, const Poll& poll = {});

}  // namespace tamsel::grelt::bank
