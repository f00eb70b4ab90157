#pragma once
// Saving a bank: its snapshot as the saved document, that document's bytes,
// and those bytes put at a path whole or not at all. Saving never changes
// the bank.
#include <cstdint>
#include <string>
#include <vector>

#include "grelt/bank/bank.hpp"
#include "grelt/bank/state/bank_file.hpp"

namespace tamsel::grelt::bank {

// A copy of everything the bank keeps, in the document's sorted order.
BankFile to_bank_file(const Bank& bank);

// The state file's bytes; throws the "this bank cannot go on: ..." Refusal
// for a bank that recorded a refusal.
std::vector<std::uint8_t> save_bytes(const Bank& bank);

// The state file at `path`; every failure is an IoFailure naming `path`, a
// refused bank's with error number 0 and the refusal's text.
void save(const Bank& bank, const std::string& path);

}  // namespace tamsel::grelt::bank
