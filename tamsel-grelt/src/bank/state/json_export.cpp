#include "grelt/bank/state/json_export.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/codec/codec.hpp"
#include "core/codec/msgpack_diff.hpp"
#include "core/base/error.hpp"
#include "core/text/trim.hpp"
#include "grelt/common/group_key.hpp"
#include "grelt/bank/state/save.hpp"
#include "grelt/stream/state_codec.hpp"

namespace tamsel::grelt::bank {

namespace {

constexpr std::string_view kMismatch =
    "the JSON export did not read back as the state it came from; a field's human-readable encoding does not "
    "round-trip";

// The text's lines: split at line feeds, a carriage return before one dropped
// with it, no empty line after a final line feed.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// ", at:" and up to four lines ending with the failing line, that one marked
// ">", each without its trailing white space; nothing without a line.
std::string context(std::string_view text, std::size_t line) {
    if (line == 0) return {};
    const std::vector<std::string_view> lines = lines_of(text);
    std::string out = ", at:";
    const std::size_t first = line > 3 ? line - 3 : 1;
    const std::size_t last = std::min(line, lines.size());
    for (std::size_t l = first; l <= last; ++l)
        out += fmt::format("\n  {} {}", l == line ? '>' : ' ', text::trim_end(lines[l - 1]));
    return out;
}

std::string dropped_value(std::string_view text, const Refusal& e) {
    const auto* j = dynamic_cast<const codec::JsonError*>(&e);
    const std::size_t line = j ? j->line : 0;
    const std::string reason = line ? fmt::format("{} at line {} column {}", j->bare, j->line, j->column)
                                    : (j ? j->bare : e.message());
    return fmt::format(
        "the JSON export dropped a value the state holds ({}){}. A non-finite float needs the text \"inf\", "
        "\"-inf\" or \"nan\", which the JSON writer gives every float that is not finite and the read-back "
        "takes; the value shown is one the text does not carry back",
        reason, context(text, line));
}

}  // namespace

BankFile read_json_export(std::string_view text, const Poll& poll) {
    codec::JsonReader r(text);
    r.accept_export_floats();
    r.poll_every(poll);
    BankFile file;
    codec::Codec<BankFile>::read(r, file);
    if (r.peek() >= 0) r.fail_at_next("trailing characters");
    return file;
}

void check_json_round_trip(const BankFile& file, std::string_view text, const Poll& poll) {
    const std::vector<std::uint8_t> before = encode(file, poll);
    BankFile again;
    try {
        again = read_json_export(text, poll);
    } catch (const Refusal& e) {
        throw Refusal(dropped_value(text, e));
    }
    const std::vector<std::uint8_t> after = encode(again, poll);
    // The first field at which the read-back's bytes part from the state's,
    // NaNs alike whatever their bits: "nan" carries no sign or payload, and
    // arithmetic makes NaNs of either sign.
    if (const auto where = codec::first_difference(before, after, codec::NanBits::alike))
        throw Refusal(fmt::format("{} (at {})", kMismatch, *where));
}

std::string write_json(const BankFile& file, bool pretty, const Poll& poll) {
    std::string out;
    codec::JsonWriter w(out, pretty ? codec::JsonWriter::Style::pretty : codec::JsonWriter::Style::compact);
    w.write_export_floats();
    w.poll_every(poll);
    codec::Codec<BankFile>::write(w, file);
    return out;
}

std::string save_json_string(const Bank& bank, bool pretty, const Poll& poll) {
    const BankFile file = to_bank_file(bank, poll);
    std::string text = write_json(file, pretty, poll);
    check_json_round_trip(file, text, poll);
    return text;
}

}  // namespace tamsel::grelt::bank
