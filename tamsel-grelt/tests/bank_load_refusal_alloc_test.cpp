// A load refused for a saved setting it cannot read costs what reading the
// file up to that value costs: the refusal names the spec, the group and the
// instance from what the read has passed, with no second reading of the
// file, and it is ended by its caller's poll like any load. Every allocation
// of this executable is counted, which a tree of the whole document (one
// node and list per value) would multiply.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bank_inputs.hpp"
#include "core/base/error.hpp"
#include "core/base/poll.hpp"
#include "grelt/bank/bank.hpp"
#include "grelt/bank/state/bank_file.hpp"
#include "grelt/bank/state/load.hpp"
#include "grelt/bank/state/save.hpp"
#include "testing/alloc_counter.hpp"
#include "testing/refusal.hpp"

namespace tamsel::grelt::bank {
namespace {

using Bytes = std::vector<std::uint8_t>;
using tamsel::testing::allocations_of;
using tamsel::testing::refusal_of;

// Enough groups that the file spans several looks' worth of bytes.
constexpr std::size_t kGroups = 2400;

std::string key_of(std::size_t i) {
    std::string digits = std::to_string(i);
    return "k" + std::string(4 - digits.size(), '0') + digits;
}

// The saved bank: kGroups groups of a ridge of two decays, each target with
// a drift detector, saved in the order of their keys k0000, k0001, ...
const Bytes& saved() {
    static const Bytes bytes = [] {
        Bank bank = Bank::create(bank_inputs::specs_of(
            R"([{"name": "r", "model": {"type": "ew_ridge"}, "targets": ["y"], "features": ["x"],)"
            R"( "halflife": [10, 100], "group": "g", "emit_drift": true, "drift_threshold": 10}])"));
        const std::size_t rows = 3 * kGroups;
        bank_inputs::Col<std::string> g;
        bank_inputs::Col<double> x, y;
        for (std::size_t i = 0; i < rows; ++i) {
            g.push_back(key_of(i % kGroups));
            x.push_back(static_cast<double>(i % 7));
            y.push_back(static_cast<double>(i % 5));
        }
        bank_inputs::Inputs in(rows);
        in.text("g", g).number("x", x).number("y", y);
        (void)bank.fit_chunk(in.in);
        return save_bytes(bank);
    }();
    return bytes;
}

Bytes as_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The saved file with the drift threshold of the first instance of group
// `group` (its float 64) turned into a text of as many bytes, "ten" and
// padding: every other byte stays where it was.
Bytes with_text_threshold(std::size_t group) {
    Bytes bytes = saved();
    const Bytes threshold = as_bytes("\xa9threshold\xcb");
    // Two instances of one detector each: the group's first instance holds
    // threshold 2 * group, counting from 0.
    auto at = bytes.end();
    for (std::size_t k = 0; k <= 2 * group; ++k) {
        at = std::search(k == 0 ? bytes.begin() : at + 1, bytes.end(), threshold.begin(), threshold.end());
        if (at == bytes.end()) {
            ADD_FAILURE() << "the file holds " << k << " thresholds";
            return bytes;
        }
    }
    const Bytes text = as_bytes("\xa8ten.....");  // a text of 8 bytes, in place of the marker and 8 bytes
    std::copy(text.begin(), text.end(), at + static_cast<std::ptrdiff_t>(threshold.size()) - 1);
    return bytes;
}

std::string unreadable(std::size_t group) {
    return "not a vantrel bank state file (saved group \"" + key_of(group) +
           "\" of spec \"r\": model instance \"@h10\" holds a setting drift_threshold that cannot be read: wrong "
           "msgpack marker FixStr(8))";
}

std::string load_refusal(const Bytes& bytes, const Poll& poll = {}) {
    return refusal_of([&] { (void)load_bytes(bytes, std::nullopt, poll); });
}

// The allocations of reading the whole untouched file, the most a refused
// load may make beyond naming what it refuses.
long whole_read() {
    const Bytes& bytes = saved();
    return allocations_of([&] { (void)read_bank_file(bytes); });
}

// What the refusal's own words take: the spec filled and its instances
// labelled once, the message put together.
constexpr long kNaming = 600;

TEST(UnreadableSettingLoad, CostsWhatReadingTheFileUpToItCosts) {
    const long read = whole_read();
    // A tree of the document would take an allocation per container at
    // least: far more than the naming's few.
    ASSERT_GT(read, 100 * kNaming);
    // The first group, the middle one, the last: the refusal reads the
    // groups before it and its own.
    for (const std::size_t group : {std::size_t{0}, kGroups / 2, kGroups - 1}) {
        SCOPED_TRACE(group);
        const Bytes bytes = with_text_threshold(group);
        std::string got;
        const long made = allocations_of([&] { got = load_refusal(bytes); });
        EXPECT_EQ(got, unreadable(group));
        const long up_to_it = read * static_cast<long>(group + 1) / static_cast<long>(kGroups);
        EXPECT_LE(made, up_to_it + kNaming) << "the whole read makes " << read;
    }
}

// What the poll throws: no failure of the library's own.
struct Stop {};

TEST(UnreadableSettingLoad, IsEndedAtEachLookAndDoesLittleAfterTheLast) {
    const Bytes bytes = with_text_threshold(kGroups - 1);
    // The looks of the whole untouched read, for the allocations between two.
    std::size_t read_looks = 0;
    const Poll count = [&] { ++read_looks; };
    const long read = allocations_of([&] { (void)read_bank_file(saved(), count); });
    ASSERT_GE(read_looks, 4u);
    const long per_look = read / static_cast<long>(read_looks);

    for (std::size_t stop_at = 1;; ++stop_at) {
        std::size_t seen = 0;
        long at_last_look = 0;
        const Poll poll = [&] {
            at_last_look = tamsel::testing::g_allocs.load();
            if (++seen == stop_at) throw Stop{};
        };
        std::string got;
        try {
            got = load_refusal(bytes, poll);
        } catch (const Stop&) {
            EXPECT_EQ(seen, stop_at);
            continue;
        }
        // No look threw: the refusal came, after a look no further than
        // one look's reading from its end.
        const long after = tamsel::testing::g_allocs.load() - at_last_look;
        EXPECT_EQ(got, unreadable(kGroups - 1));
        EXPECT_EQ(seen, stop_at - 1);
        EXPECT_GE(seen, read_looks);  // as often as a whole read, at least
        EXPECT_LE(after, 2 * per_look + kNaming) << "a look's reading makes " << per_look;
        break;
    }
}

}  // namespace
}  // namespace tamsel::grelt::bank
