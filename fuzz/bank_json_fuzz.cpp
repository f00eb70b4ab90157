// A bank's JSON export read back from any text: the read refuses or reads,
// never crashes. A document it reads writes state-file bytes that read back
// to the same bytes, and its own export, in either layout, always reads back:
// the check passes, or finds the text held another value and names where,
// never a text it cannot read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "grelt/bank/state/bank_file.hpp"
#include "grelt/bank/state/json_export.hpp"

using tamsel::Refusal;
using namespace tamsel::grelt;

namespace {

constexpr std::string_view kMismatch = "the JSON export did not read back as the state it came from";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    bank::BankFile file;
    try {
        file = bank::read_json_export(text);
    } catch (const Refusal&) {
        return 0;
    }
    const std::vector<std::uint8_t> bytes = bank::encode(file);
    FUZZ_CHECK(bank::encode(bank::read_bank_file(bytes)) == bytes);
    for (const bool pretty : {false, true}) {
        const std::string written = bank::write_json(file, pretty);
        try {
            bank::check_json_round_trip(file, written);
        } catch (const Refusal& e) {
            FUZZ_CHECK(e.message().starts_with(kMismatch) && e.message().find(" (at ") != std::string::npos &&
                       e.message().ends_with(")"));
        }
    }
    return 0;
}
