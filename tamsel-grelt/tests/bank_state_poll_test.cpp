// A save, a load and the JSON export ended by their caller's poll at each of
// its looks in turn: the poll's throw leaves the call with nothing made (a
// file at the target as it was, no temporary file beside it, no half-built
// bank; the sanitized build checks that nothing leaks), and the looks come
// as the groups and the bytes go by. Once no look throws, each call gives
// what it gives without a poll.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bank_inputs.hpp"
#include "core/base/poll.hpp"
#include "grelt/bank/bank.hpp"
#include "grelt/bank/state/bank_file.hpp"
#include "grelt/bank/state/json_export.hpp"
#include "grelt/bank/state/load.hpp"
#include "grelt/bank/state/save.hpp"

namespace tamsel::grelt::bank {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kGroups = 600;

// What the poll throws: no failure of the library's own.
struct Stop {};

// The bank the tests save: kGroups groups of a ridge each, a few hundred
// kilobytes saved and a few megabytes as pretty JSON.
const Bank& bank() {
    static const Bank b = [] {
        Bank made = Bank::create(bank_inputs::specs_of(
            R"([{"name": "r", "model": {"type": "ew_ridge"}, "targets": ["y"], "features": ["x"], "halflife": 10,)"
            R"( "group": "g"}])"));
        const std::size_t rows = 3 * kGroups;
        bank_inputs::Col<std::string> g;
        bank_inputs::Col<double> x, y;
        for (std::size_t i = 0; i < rows; ++i) {
            g.push_back("k" + std::to_string(i % kGroups));
            x.push_back(static_cast<double>(i % 7));
            y.push_back(static_cast<double>(i % 5));
        }
        bank_inputs::Inputs in(rows);
        in.text("g", g).number("x", x).number("y", y);
        (void)made.fit_chunk(in.in);
        return made;
    }();
    return b;
}

// Runs call(poll) with a poll that throws Stop at its first look, then at
// its second, and so on, calling stopped() after each stop, until a call
// runs to its end; returns how many looks that call made.
template <class Call, class Stopped>
std::size_t stopped_at_each_look(Call call, Stopped stopped) {
    for (std::size_t stop_at = 1;; ++stop_at) {
        std::size_t seen = 0;
        const Poll poll = [&] {
            if (++seen == stop_at) throw Stop{};
        };
        try {
            call(poll);
        } catch (const Stop&) {
            stopped();
            continue;
        }
        EXPECT_EQ(seen, stop_at - 1);
        return seen;
    }
}

// At least a look per kPollGroups groups walked and per kPollBytes bytes
// written or read in a pass.
std::size_t looks_due(std::size_t bytes) { return kGroups / kPollGroups + bytes / kPollBytes; }

TEST(PolledState, SaveBytesEndsAtEachLook) {
    const Bytes whole = save_bytes(bank());
    Bytes got;
    const std::size_t looks = stopped_at_each_look([&](const Poll& poll) { got = save_bytes(bank(), poll); },
                                                   [&] { EXPECT_TRUE(got.empty()); });
    EXPECT_EQ(got, whole);
    EXPECT_GE(looks, looks_due(whole.size()));
}

TEST(PolledState, ASaveEndedLeavesTheFileAsItWasAndNoTemporaryFile) {
    const fs::path dir = fs::temp_directory_path() / ("polled_save_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path target = dir / "bank.state";
    std::ofstream(target, std::ios::binary) << "the old state";
    const auto content = [&] {
        std::ifstream in(target, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const auto names = [&] {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        return out;
    };
    const Bytes whole = save_bytes(bank());
    // Past the snapshot and the encoding: a look before each piece written
    // and one before the rename.
    const std::size_t looks = stopped_at_each_look([&](const Poll& poll) { save(bank(), target.string(), poll); },
                                                   [&] {
                                                       EXPECT_EQ(content(), "the old state");
                                                       EXPECT_EQ(names(), std::vector<std::string>{"bank.state"});
                                                   });
    EXPECT_EQ(content(), std::string(whole.begin(), whole.end()));
    EXPECT_EQ(names(), std::vector<std::string>{"bank.state"});
    EXPECT_GE(looks, looks_due(whole.size()) + 2);
    fs::remove_all(dir);
}

TEST(PolledState, ALoadEndedLeavesNothing) {
    const Bytes whole = save_bytes(bank());
    std::size_t loaded = 0;
    // The header's reading passes over the document, the whole reading
    // reads it: a look per kPollBytes bytes in each.
    const std::size_t looks = stopped_at_each_look(
        [&](const Poll& poll) {
            const Bank b = load_bytes(whole, std::nullopt, poll);
            EXPECT_EQ(save_bytes(b), whole);
            ++loaded;
        },
        [] {});
    EXPECT_EQ(loaded, 1u);
    EXPECT_GE(looks, kGroups / kPollGroups + 2 * (whole.size() / kPollBytes));
}

TEST(PolledState, TheJsonExportEndsAtEachLook) {
    const std::string whole = save_json_string(bank(), true);
    std::string got;
    const std::size_t looks =
        stopped_at_each_look([&](const Poll& poll) { got = save_json_string(bank(), true, poll); },
                             [&] { EXPECT_TRUE(got.empty()); });
    EXPECT_EQ(got, whole);
    // The snapshot, the text written, the state's bytes, the text read back
    // and its bytes.
    const std::size_t state = save_bytes(bank()).size();
    EXPECT_GE(looks, kGroups / kPollGroups + 2 * (whole.size() / kPollBytes) + 2 * (state / kPollBytes));
}

}  // namespace
}  // namespace tamsel::grelt::bank
