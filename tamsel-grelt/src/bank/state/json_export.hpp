#pragma once
// The bank's state as JSON text, for reading: the document of the state file,
// compact or pretty (two spaces a level), handed out only once it reads back
// as the same state. No loader takes the text. Each step looks at the
// caller's poll now and then (every kPollGroups groups, every kPollBytes
// bytes), and what the poll throws ends the export.
#include <string>
#include <string_view>

#include "core/base/poll.hpp"
#include "grelt/bank/bank.hpp"
#include "grelt/bank/state/bank_file.hpp"

namespace tamsel::grelt::bank {

// The export of the bank as it stands; a refusal the bank recorded does not
// stop it. Throws Refusal with the read-back check's message for a state the
// text does not carry whole. The bank is not changed.
std::string save_json_string(const Bank& bank, bool pretty, const Poll& poll = {});

// The document as the export's text: compact, or pretty with two spaces a
// level; a float that is not finite as "inf", "-inf" or "nan". Only the
// check below tells whether the text carries the document whole (a NaN of
// other bits than the quiet NaN "nan" reads back as does not).
std::string write_json(const BankFile& file, bool pretty, const Poll& poll = {});

// The document a text export holds, read as the read-back reads it (every
// float takes "inf", "-inf" and "nan"; null in a plain float reads as NaN,
// in a running bound as its starting infinity); throws codec::JsonError, or
// Refusal for a failure without a place in the text.
BankFile read_json_export(std::string_view text, const Poll& poll = {});

// Passes when `text` reads back as `file`, judged by their state-file bytes;
// otherwise throws Refusal: "the JSON export dropped a value the state holds
// (...)" when the text does not read, "the JSON export did not read back as
// the state it came from; ... (at {path})" when it reads as another state,
// the path naming the first field whose bytes differ
// ("states[0][3][1].models[0].model.Robust.cfg.ridge"). The path is sought
// only once the bytes differ.
void check_json_round_trip(const BankFile& file, std::string_view text, const Poll& poll = {});

}  // namespace tamsel::grelt::bank
