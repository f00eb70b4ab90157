#include "grelt/bank/state/load.hpp"

#include <string>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/text/quote.hpp"
#include "core/version.hpp"
#include "grelt/bank/state/bank_file.hpp"
#include "grelt/bank/query/closed_frame.hpp"
#include "grelt/spec/derive.hpp"
#include "grelt/spec/difference.hpp"
#include "grelt/stream/state.hpp"

namespace tamsel::grelt::bank {

namespace {

constexpr std::string_view kNotABankFile = "not a vantrel bank state file";

template <class Read>
auto read_or_refuse(Read&& read) {
    try {
        return read();
    } catch (const Refusal& e) {
        throw Refusal(fmt::format("{} ({})", kNotABankFile, e.message()));
    }
}

void check_header(const BankHeader& h) {
    if (h.magic != kBankMagic) throw Refusal(std::string(kNotABankFile));
    if (h.format_version > kFormatVersion)
        throw Refusal(fmt::format("bank state file format version {} is newer than this build supports ({})",
                                  h.format_version, kFormatVersion));
    if (h.schema_version != kSchemaVersion)
        throw Refusal(fmt::format(
            "state schema version {} not supported (this build loads {}..={}); a bank saved before schema {} "
            "names clock settings that no longer exist, so refit it from its input",
            h.schema_version, kSchemaVersion, kSchemaVersion, kSchemaVersion));
}

std::vector<Spec> normalized(const std::vector<Spec>& specs) {
    std::vector<Spec> out = specs;
    for (Spec& s : out) spec::fill(s);
    return out;
}

// Specs given to a load must be the saved ones, position by position, once
// both are filled; the refusal says where they first part.
void check_given_specs(const std::vector<Spec>& saved, const std::vector<Spec>& given) {
    const std::vector<Spec> a = normalized(saved), b = normalized(given);
    if (a == b) return;
    constexpr std::string_view refused = "saved specs do not match the bank's specs; refusing to load";
    if (a.size() != b.size())
        throw Refusal(fmt::format("{}: the file holds {} spec{} and {} {} given", refused, a.size(),
                                  a.size() == 1 ? "" : "s", b.size(), b.size() == 1 ? "was" : "were"));
    for (std::size_t i = 0; i < a.size(); ++i)
        if (const std::optional<spec::SettingDifference> d = spec::first_difference(a[i], b[i]))
            throw Refusal(fmt::format("{}: spec {} ({}) has {} = {} in the file and {} in the specs given", refused,
                                      i, text::quoted(a[i].name), d->setting, d->a, d->b));
    throw Refusal(std::string(refused));
}

void restore_streams(Bank& bank, std::vector<std::vector<StreamEntry>>& states) {
    const std::size_t n = bank.specs().size();
    for (std::size_t i = 0; i < states.size(); ++i) {
        if (i >= n) {
            if (states[i].empty()) continue;
            throw Refusal(fmt::format("saved streams name spec {} of a bank of {} specs", i, n));
        }
        for (StreamEntry& entry : states[i]) {
            // The key stays for the restore's messages; the bank takes a copy.
            const common::GroupKey& key = entry.first;
            bank.restore_group(i, key, [&](const Stream& fresh) {
                return restore_stream(bank.specs()[i], bank.stream_facts()[i], key, fresh, entry.second);
            });
        }
    }
}

}  // namespace

Bank load_bytes(std::span<const std::uint8_t> bytes, const std::optional<std::vector<Spec>>& given) {
    check_header(read_or_refuse([&] { return read_header(bytes); }));
    BankFile file = read_or_refuse([&] { return read_bank_file(bytes); });

    if (given) check_given_specs(file.specs, *given);
    Bank bank = Bank::create(given ? *given : file.specs);
    const std::size_t n = bank.specs().size();

    restore_streams(bank, file.states);

    // Closed rows are read back by spec: each must name one of the bank's,
    // and a Gram must fit that spec, since the frame indexes by both.
    for (const ClosedRow& row : file.closed) {
        if (row.spec >= n) throw Refusal(fmt::format("saved closed group names spec {} of a bank of {} specs", row.spec, n));
        if (row.gram) check_closed_gram(bank.specs()[row.spec], *row.gram);
    }
    bank.restore_closed(std::move(file.closed));

    for (auto& [s, key] : file.high_water)
        if (s < n) bank.restore_high_water(s, std::move(key));
    for (auto& [s, instance, pca] : file.pca_prev) bank.restore_pca(PcaKey{s, std::nullopt, std::move(instance)}, std::move(pca));
    for (auto& [s, key, instance, pca] : file.pca_prev_by_group)
        bank.restore_pca(PcaKey{s, std::move(key), std::move(instance)}, std::move(pca));
    for (const auto& [s, integer] : file.key_integer)
        if (s < n) bank.restore_key_kind(s, integer ? KeyKind::integer : KeyKind::text);

    if (file.rows_fed != 0) {
        bank.restore_rows_fed(file.rows_fed);
    } else {
        std::uint64_t rows = 0;
        for (const auto& [key, stream] : bank.streams()[0]) rows = window::add_saturating(rows, stream.rows_seen);
        bank.restore_rows_fed(rows);
    }
    return bank;
}

}  // namespace tamsel::grelt::bank
