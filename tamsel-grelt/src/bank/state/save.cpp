#include "grelt/bank/state/save.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/base/error.hpp"
#include "core/version.hpp"
#include "grelt/bank/state/load.hpp"
#include "grelt/bank/stream_table.hpp"
#include "grelt/common/atomic_write/write.hpp"
#include "grelt/spec/clock_rules.hpp"
#include "grelt/stream/state.hpp"

namespace tamsel::grelt::bank {

namespace {

// 3 once a spec gives a clock setting as duration text.
std::uint32_t format_version(common::Strided<const Spec> specs) {
    for (const Spec& s : specs)
        for (const ClockSetting& c : spec::duration_settings(s))
            if (c.value.is_duration()) return kFormatVersion;
    return kFormatVersionNumeric;
}

bool key_before(const common::GroupKey& a, const common::GroupKey& b) { return common::compare_keys(a, b, false) < 0; }

}  // namespace

BankFile to_bank_file(const Bank& bank, const Poll& poll) {
    BankFile f;
    f.magic = std::string(kBankMagic);
    f.format_version = format_version(bank.specs());
    f.schema_version = static_cast<std::uint32_t>(kSchemaVersion);
    f.package_version = kNativeVersion;
    f.specs = bank.specs().to_vector();
    f.states.resize(bank.specs().size());
    // The groups are put in key order before their saved forms are made,
    // which a sort would move about at length.
    PollSteps looks(poll, kPollGroups);
    std::vector<const StreamTable::value_type*> order;
    for (std::size_t s = 0; s < bank.streams().size() && s < f.states.size(); ++s) {
        order.clear();
        order.reserve(bank.streams()[s].size());
        for (const StreamTable::value_type& held : bank.streams()[s]) order.push_back(&held);
        std::sort(order.begin(), order.end(),
                  [](const auto* a, const auto* b) { return key_before(a->first, b->first); });
        auto& entries = f.states[s];
        entries.reserve(order.size());
        RowShapes shapes(bank.specs()[s]);
        for (const StreamTable::value_type* held : order) {
            entries.emplace_back(held->first, to_state(held->second, bank.stream_facts()[s], shapes));
            looks.tick();
        }
    }
    f.rows_fed = bank.rows_fed();
    f.closed = bank.closed();
    for (std::size_t s = 0; s < bank.high_water().size(); ++s)
        if (bank.high_water()[s]) f.high_water.emplace_back(s, *bank.high_water()[s]);
    // The memory map orders the entries of each scope by spec, then group,
    // then instance; the document orders groups as keys are ordered.
    for (const auto& [key, pca] : bank.pca_prev()) {
        if (key.group)
            f.pca_prev_by_group.emplace_back(key.spec, *key.group, key.instance, pca);
        else
            f.pca_prev.emplace_back(key.spec, key.instance, pca);
    }
    std::stable_sort(f.pca_prev_by_group.begin(), f.pca_prev_by_group.end(),
                     [](const PcaMemoryByGroup& a, const PcaMemoryByGroup& b) {
                         if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) < std::get<0>(b);
                         if (const int c = common::compare_keys(std::get<1>(a), std::get<1>(b), false)) return c < 0;
                         return std::get<2>(a) < std::get<2>(b);
                     });
    for (std::size_t s = 0; s < bank.key_integer().size(); ++s)
        if (bank.key_integer()[s] != KeyKind::unknown) f.key_integer.emplace_back(s, bank.key_integer()[s] == KeyKind::integer);
    return f;
}

std::vector<std::uint8_t> save_bytes(const Bank& bank, const Poll& poll) {
    bank.check_refusal();
    std::vector<std::uint8_t> bytes = encode(to_bank_file(bank, poll), poll);
#ifdef VANTREL_CHECK_SAVES
    // A build that checks itself (the sanitizer's) loads every save as it is
    // made, so that any test that saves finds a value the load refuses at
    // the chunk that made it, not in a later session.
    try {
        (void)load_bytes(bytes, std::nullopt, poll);
    } catch (const Refusal& e) {
        throw Internal("a save that its own load refuses: " + e.message());
    }
#endif
    return bytes;
}

void save(const Bank& bank, const std::string& path, const Poll& poll) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = save_bytes(bank, poll);
    } catch (const Refusal& e) {
        throw IoFailure(0, path, e.message());
    }
    common::write_file_atomically(path, bytes, kBankFileMark, poll);
}

}  // namespace tamsel::grelt::bank
