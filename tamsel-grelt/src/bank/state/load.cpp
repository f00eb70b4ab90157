#include "grelt/bank/state/load.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/codec/made_range.hpp"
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

// Whose setting a refusal of the document's read was about, where it lies
// in a saved stream: "saved group {} of spec {}: model instance {} holds a
// setting {} that cannot be read: ", named as the read found them on its
// way (the group by its key, the spec and instance as the file's specs
// read before name them), else by position. Empty for a value of any other
// kind, whose refusal keeps the decoder's words alone.
std::string whose_value(const Refusal& e) {
    namespace at = stream_step;
    const std::vector<ReadPlace> way(e.place.rbegin(), e.place.rend());
    // The stream's state, then inside it.
    if (way.size() <= at::field || way[at::states].field != "states" || !way[at::spec].field.empty() ||
        !way[at::stream].field.empty() || !way[at::state].field.empty() || way[at::state].index != 1)
        return {};
    // The innermost setting on the way; none: the value is not a setting's.
    const auto setting = std::find_if(way.rbegin(), way.rend(), [](const ReadPlace& p) { return !p.setting.empty(); });
    if (setting == way.rend()) return {};
    const auto named = [](const ReadPlace& p) { return p.name.empty() ? std::to_string(p.index) : p.name; };
    std::string out = way[at::state].name.empty() ? fmt::format("saved stream {}", way[at::stream].index)
                                                  : "saved group " + way[at::state].name;
    out += " of spec " + named(way[at::spec]);
    // A per-instance list's entry names its instance.
    if (way[at::field].per_instance && way.size() > at::instance && way[at::instance].field.empty())
        out += ": model instance " + named(way[at::instance]);
    return fmt::format("{} holds a setting {} that cannot be read: ", out, setting->setting);
}

template <class Read>
auto read_or_refuse(Read&& read) {
    try {
        return read();
    } catch (const Refusal& e) {
        throw Refusal(fmt::format("{} ({}{})", kNotABankFile, whose_value(e), e.message()));
    }
}

// A number of what the bank keeps beside its streams (a closed group's
// row, a spec's last components) outside the domain the code keeps it in.
[[noreturn]] void unmade_kept(const std::string& whose, const codec::SettingDifference& d) {
    throw Refusal(fmt::format("{} holds {} = {}, where the spec makes {} {}; a saved file cannot change what its spec "
                              "runs",
                              whose, d.read_name, d.read, d.built_name, d.built));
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
        if (const std::optional<codec::SettingDifference> d = spec::first_difference(a[i], b[i]))
            throw Refusal(fmt::format("{}: spec {} ({}) has {} = {} in the file and {} in the specs given", refused,
                                      i, text::quoted(a[i].name), d->read_name, d->read, d->built));
    throw Refusal(std::string(refused));
}

void restore_streams(Bank& bank, std::vector<std::vector<StreamEntry>>& states, PollSteps& looks) {
    const std::size_t n = bank.specs().size();
    for (std::size_t i = 0; i < states.size(); ++i) {
        if (i >= n) {
            if (states[i].empty()) continue;
            throw Refusal(fmt::format("saved streams name spec {} of a bank of {} specs", i, n));
        }
        // The checked parts of the fresh stream, which every saved stream of
        // the spec is held to, made once for the spec.
        std::optional<StreamState> built;
        for (StreamEntry& entry : states[i]) {
            // The key stays for the restore's messages; the bank takes a copy.
            const common::GroupKey& key = entry.first;
            bank.restore_group(i, key, [&](const Stream& fresh) {
                const Spec& spec = bank.specs()[i];
                const StreamFacts& facts = bank.stream_facts()[i];
                if (!built) built = checked_parts(fresh, facts);
                return restore_stream(spec, facts, key, fresh, *built, entry.second);
            });
            looks.tick();
        }
    }
}

// The rows the bank was fed, which a chunk adds to as it is learned. Each of
// its rows went to one group of every spec, and groups that closed or were
// dropped took theirs away, so no spec's groups have seen more rows between
// them than the bank was fed. A saved 0 (a file without the count) takes the
// most that any spec's groups have seen.
std::uint64_t checked_rows_fed(const Bank& bank, std::uint64_t saved) {
    std::uint64_t held = 0;
    std::size_t most = 0;
    for (std::size_t s = 0; s < bank.streams().size(); ++s) {
        std::uint64_t rows = 0;
        for (const auto& [key, stream] : bank.streams()[s]) rows = window::add_saturating(rows, stream.rows_seen);
        if (rows > held) {
            held = rows;
            most = s;
        }
    }
    const auto spec = [&] { return text::quoted(bank.specs()[most].name); };
    if (saved == 0 && held > Bank::kMaxRowsFed)
        throw Refusal(fmt::format(
            "the saved groups of spec {} have seen {} rows, more than a bank counts (at most {})", spec(), held,
            Bank::kMaxRowsFed));
    if (saved == 0) return held;
    if (saved > Bank::kMaxRowsFed)
        throw Refusal(
            fmt::format("saved rows_fed {} is more rows than a bank counts (at most {})", saved, Bank::kMaxRowsFed));
    if (saved < held)
        throw Refusal(fmt::format(
            "saved rows_fed {} is below the {} rows the groups of spec {} have seen, all of which were fed to the "
            "bank",
            saved, held, spec()));
    return saved;
}

}  // namespace

Bank load_bytes(std::span<const std::uint8_t> bytes, const std::optional<std::vector<Spec>>& given,
                const Poll& poll) {
    check_header(read_or_refuse([&] { return read_header(bytes, poll); }));
    BankFile file = read_or_refuse([&] { return read_bank_file(bytes, poll); });

    if (given) check_given_specs(file.specs, *given);
    Bank bank = Bank::create(given ? *given : file.specs);
    const std::size_t n = bank.specs().size();

    PollSteps looks(poll, kPollGroups);
    restore_streams(bank, file.states, looks);

    // Closed rows are read back by spec: each must name one of the bank's,
    // and a Gram must fit that spec, since the frame indexes by both.
    for (const ClosedRow& row : file.closed) {
        if (row.spec >= n) throw Refusal(fmt::format("saved closed group names spec {} of a bank of {} specs", row.spec, n));
        if (row.gram) check_closed_gram(bank.specs()[row.spec], *row.gram);
        if (const auto d = codec::first_unmade(row))
            unmade_kept(fmt::format("saved closed group {} of spec {}: model instance {}",
                                    (row.group ? common::GroupKey::of(*row.group) : common::GroupKey::null()).quoted(), text::quoted(bank.specs()[row.spec].name),
                                    text::quoted(row.instance)),
                        *d);
        looks.tick();
    }
    bank.restore_closed(std::move(file.closed));

    for (auto& [s, key] : file.high_water)
        if (s < n) bank.restore_high_water(s, std::move(key));
    // The components a spec's next ones are turned to face: an entry of a
    // spec the bank lacks is let go of by the bank.
    const auto pca_checked = [&](std::uint64_t s, const std::string& instance, const Pca& pca) {
        if (const auto d = codec::first_unmade(pca))
            unmade_kept(fmt::format("saved components of spec {}: model instance {}",
                                    s < n ? text::quoted(bank.specs()[s].name) : std::to_string(s),
                                    text::quoted(instance)),
                        *d);
    };
    for (auto& [s, instance, pca] : file.pca_prev) {
        pca_checked(s, instance, pca);
        bank.restore_pca(PcaKey{s, std::nullopt, std::move(instance)}, std::move(pca));
    }
    for (auto& [s, key, instance, pca] : file.pca_prev_by_group) {
        pca_checked(s, instance, pca);
        bank.restore_pca(PcaKey{s, std::move(key), std::move(instance)}, std::move(pca));
    }
    for (const auto& [s, integer] : file.key_integer)
        if (s < n) bank.restore_key_kind(s, integer ? KeyKind::integer : KeyKind::text);

    bank.restore_rows_fed(checked_rows_fed(bank, file.rows_fed));
    return bank;
}

}  // namespace tamsel::grelt::bank
