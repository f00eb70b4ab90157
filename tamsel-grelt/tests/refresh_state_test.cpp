// The sampler's state file: its bytes against literal bytes, the order of
// its groups, a save and load that go on exactly, every refusal of a load in
// a table, and the checks that keep a resumed state within the shape later
// feeds index.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/codec/codec.hpp"
#include "core/base/error.hpp"
#include "grelt/common/group_key.hpp"
#include "grelt/refresh/feed.hpp"
#include "grelt/refresh/state_file.hpp"
#include "refresh_rows.hpp"
#include "testing/msgpack_hex.hpp"
#include "testing/refusal.hpp"

namespace tamsel::grelt::refresh {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::refusal_of;

using testing::hex;
using testing::hx;

const FeedColumns kColumns{"s", "t", "v", std::nullopt, {}};
const FeedColumns kGroupedColumns{"s", "t", "v", std::string("g"), {}};

// In these literals quoted text stands for an encoded string and the rest is hex. 88 opens a map
// of 8 keys, and version 1 is the single byte 01.
const std::string kHead = "88 'magic' 'vantrel refresh_time' 'version' 01 ";

// A sampler that was never fed still writes all eight keys: the unknown kind is nil (c0) and both
// lists are empty arrays (90).
TEST(RefreshStateFile, NeverFedSamplerBytes) {
    const Bytes expected = hx(kHead +
                               "'names' 92 'a' 'b' 'pairs' c2 'grouped' c2 'kind' c0 "
                               "'states' 90 'last_time' 90");
    // The head takes 37 bytes and the remaining six fields 52. Checking the length of the literal
    // separates a slip in the expected text from a change in the format.
    ASSERT_EQ(expected.size(), 89u);
    EXPECT_EQ(hex(to_bytes(RefreshTime::create({"a", "b"}, false, false))), hex(expected));
}

// Row a = 1.5 at clock 10 leaves one grid waiting for b, so pending is 01 and b is written with
// last 0, seen false and ticks 0. The ungrouped key is empty text (a0), not nil. The clock is a
// one-key map whose key names its kind, with 10.0 as the double 40 24 and zeros.
TEST(RefreshStateFile, BytesAfterOneRow) {
    RefreshTime t = RefreshTime::create({"a", "b"}, false, false);
    absorb(t, refresh_rows::rows({"a"}, {10.0}, {1.5}), kColumns);
    const Bytes expected = hx(kHead +
                               "'names' 92 'a' 'b' 'pairs' c2 'grouped' c2 "
                               "'kind' 'Numeric' "
                               "'states' 91 92 a0 91 82 'series' 92 "
                               "83 'last' cb 3f f8 00 00 00 00 00 00 'seen' c3 'ticks' 01 "
                               "83 'last' cb 00 00 00 00 00 00 00 00 'seen' c2 'ticks' 00 "
                               "'pending' 01 "
                               "'last_time' 91 92 a0 81 'Number' cb 40 24 00 00 00 00 00 00");
    ASSERT_EQ(expected.size(), 192u);
    EXPECT_EQ(hex(to_bytes(t)), hex(expected));
    // Saving reads the sampler only.
    EXPECT_EQ(hex(to_bytes(t)), hex(expected));
}

// MessagePack has several widths for one number, and the file uses the smallest: 16 names are one
// past the 15 a one-byte array header can hold, 200 is past 127 and takes cc, 70000 is past 65535
// and takes ce, and -1 fits in the single byte ff.
TEST(RefreshStateFile, HeadersTakeTheirShortestForms) {
    std::vector<std::string> names;
    for (int i = 0; i < 16; ++i) names.push_back(std::string(1, static_cast<char>('a' + i)));
    const Bytes b = to_bytes(RefreshTime::create(names, false, false));
    const Bytes names_head = hx("'names' dc 00 10 'a'");
    EXPECT_NE(std::search(b.begin(), b.end(), names_head.begin(), names_head.end()), b.end());

    RefreshTime t = RefreshTime::create({"a", "b"}, false, false);
    t.kind = TimeKind::Temporal;
    Grids grids = t.new_grids();
    // Doubles keep their bits: NaN is 7f f8 and minus infinity ff f0, both followed by zeros.
    // pending is set to 1 below to agree with one series seen and one not.
    grids[0].series[0] = {std::numeric_limits<double>::quiet_NaN(), true, 200};
    grids[0].series[1] = {-std::numeric_limits<double>::infinity(), false, 70000};
    grids[0].pending = 1;
    t.states.emplace(common::GroupKey::of(""), grids);
    t.last_time.emplace(common::GroupKey::of(""), Instant::nanos(-1));
    const Bytes out = to_bytes(t);
    for (const std::string& part : {std::string("'last' cb 7f f8 00 00 00 00 00 00 'seen' c3 "
                                                "'ticks' cc c8"),
                                    std::string("'last' cb ff f0 00 00 00 00 00 00 'seen' c2 "
                                                "'ticks' ce 00 01 11 70"),
                                    std::string("81 'Nanos' ff"), std::string("'kind' 'Temporal'")}) {
        const Bytes want = hx(part);
        EXPECT_NE(std::search(out.begin(), out.end(), want.begin(), want.end()), out.end()) << part;
    }
}

// Groups are written null first, then texts bytewise, a prefix first,
// whatever order the maps hold them in.
TEST(RefreshStateFile, GroupsSortedByKey) {
    RefreshTime t = RefreshTime::create({"a", "b"}, false, true);
    t.kind = TimeKind::Numeric;
    const std::vector<common::GroupKey> keys{common::GroupKey::of("b"), common::GroupKey::of("ab"), common::GroupKey::of("a"), common::GroupKey::null(),
                                     common::GroupKey::of("B"), common::GroupKey::of(""),   common::GroupKey::of("Z")};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        t.states.emplace(keys[i], t.new_grids());
        t.last_time.emplace(keys[i], Instant::number(static_cast<double>(i)));
    }
    const RefreshFile f = to_file(t);
    // Upper case sorts before lower case, as B is 42, Z is 5a and a is 61 in hex, and the null key
    // comes before the empty text though neither carries a character.
    const std::vector<common::GroupKey> order{common::GroupKey::null(), common::GroupKey::of(""),  common::GroupKey::of("B"), common::GroupKey::of("Z"),
                                      common::GroupKey::of("a"),  common::GroupKey::of("ab"), common::GroupKey::of("b")};
    ASSERT_EQ(f.states.size(), order.size());
    ASSERT_EQ(f.last_time.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(f.states[i].first, order[i]);
        EXPECT_EQ(f.last_time[i].first, order[i]);
    }
    const Bytes b = to_bytes(t);
    const Bytes null_first = hx("'states' 97 92 c0");
    EXPECT_NE(std::search(b.begin(), b.end(), null_first.begin(), null_first.end()), b.end());
}

// A sampler fed rows, with a null group among the texts, saved, loaded and
// saved again gives the same bytes, and the loaded one goes on as the saved
// one does.
TEST(RefreshStateFile, LoadThenSaveGivesTheSameBytes) {
    using refresh_rows::Texts;
    RefreshTime t = RefreshTime::create({"a", "b", "c"}, true, true);
    const Texts group{"x", std::nullopt, "", "x", std::nullopt};
    // This feed leaves a mix to save: x and the null key have each completed (a,b) and hold one
    // seen series in each of their other two grids, while the empty text has seen only c.
    absorb(t, refresh_rows::rows({"a", "b", "c", "b", "a"}, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, group),
           kGroupedColumns);
    const Bytes saved = to_bytes(t);
    RefreshTime back = load_bytes(saved, {"a", "b", "c"}, true, true);
    EXPECT_EQ(to_bytes(back), saved);
    // Both name a refused row by its place in the chunk, as the caller sees
    // it, whatever each was fed before.
    const auto back_in_time = [] { return refresh_rows::rows({"a", "c"}, {9, 0}, {1, 1}, Texts{"x", "x"}); };
    // The refused chunk has to leave x's clock at 4 in both samplers. Had its row 0 been kept, the
    // clock would be 9 and the next chunk, which begins with x at 6, would be refused.
    for (RefreshTime* s : {&t, &back})
        EXPECT_EQ(refusal_of([&] { absorb(*s, back_in_time(), kGroupedColumns); }),
                  "refresh_time: row 1 has \"t\" = 0, below the previous row's 9 in the same group; the input must "
                  "be in clock order");

    const auto more = [] {
        return refresh_rows::rows({"c", "a", "c"}, {6, 7, 8}, {6, 7, 8}, Texts{"x", std::nullopt, std::nullopt});
    };
    // Row 0 completes (a,c) and (b,c) for x from values seen before the save, and row 2 does the
    // same for the null key after row 1 adds a second tick for a there. The comparison thus
    // depends on counts and values that went through the file.
    const GridPoints p1 = absorb(t, more(), kGroupedColumns);
    const GridPoints p2 = absorb(back, more(), kGroupedColumns);
    EXPECT_EQ(p1.rows, p2.rows);
    EXPECT_EQ(p1.grids, p2.grids);
    EXPECT_EQ(p1.values, p2.values);
    EXPECT_EQ(p1.n_obs, p2.n_obs);
    EXPECT_EQ(to_bytes(t), to_bytes(back));
}

// The atomic writer removes a killed save's leftover only when it begins
// with the kind's mark: the map of 8 keys and the tag, in every state file.
TEST(RefreshStateFile, EveryFileBeginsWithTheRefreshMark) {
    // The mark is 28 bytes: the map header, then 'magic' and the tag, each with its length byte.
    // Moving the magic field, or leaving a key out of the map when it has no value, would break
    // the match.
    const Bytes mark = hx("88 'magic' 'vantrel refresh_time'");
    EXPECT_EQ(Bytes(kRefreshFileMark.bytes.begin(), kRefreshFileMark.bytes.end()), mark);
    EXPECT_EQ(kRefreshFileMark.offset, 0u);
    RefreshTime fed = RefreshTime::create({"a", "b", "c"}, true, true);
    absorb(fed, refresh_rows::rows({"a", "b"}, {1, 2}, {1, 2}, refresh_rows::Texts{"x", std::nullopt}),
           kGroupedColumns);
    for (const RefreshTime& t : {RefreshTime::create({"a", "b"}, false, false), fed}) {
        const Bytes bytes = to_bytes(t);
        ASSERT_GT(bytes.size(), mark.size());
        EXPECT_TRUE(std::equal(mark.begin(), mark.end(), bytes.begin()));
    }
}

// Before the first feed there are no groups in the file to tell from, so the flag alone records
// that the sampler is grouped.
TEST(RefreshStateFile, GroupedSamplerSavedBeforeItsFirstFeedResumesGrouped) {
    const Bytes b = to_bytes(RefreshTime::create({"a", "b"}, false, true));
    const Bytes grouped_true = hx("'grouped' c3");
    EXPECT_NE(std::search(b.begin(), b.end(), grouped_true.begin(), grouped_true.end()), b.end());
    EXPECT_TRUE(load_bytes(b, {"a", "b"}, false, true).grouped());
    EXPECT_EQ(refusal_of([&] { load_bytes(b, {"a", "b"}, false, false); }),
              "refresh_time: the state was saved with a group column and is resumed without one; a grouped state "
              "holds a grid per key, an ungrouped one a single grid");
}

TEST(RefreshStateFile, SaveWritesTheBytesToThePath) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("refresh_state_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const RefreshTime t = RefreshTime::create({"a", "b"}, false, false);
    save(t, (dir / "r.state").string());
    std::ifstream in(dir / "r.state", std::ios::binary);
    const Bytes written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(written, to_bytes(t));
    const std::string missing = (dir / "none" / "r.state").string();
    try {
        save(t, missing);
        ADD_FAILURE() << "a save into a missing directory succeeded";
    } catch (const IoFailure& e) {
        EXPECT_EQ(e.err, ENOENT);
        EXPECT_EQ(e.path, missing);
    }
    fs::remove_all(dir);
}

// ---- documents made by hand ----

template <class T>
Bytes enc(const T& v) {
    return codec::to_msgpack(v);
}

using Entry = std::pair<std::string, Bytes>;

// The fields of a sampler's document, each encoded, in order.
std::vector<Entry> entries_of(const RefreshFile& f) {
    return {{"magic", enc(f.magic)}, {"version", enc(f.version)}, {"names", enc(f.names)},
            {"pairs", enc(f.pairs)}, {"grouped", enc(f.grouped)}, {"kind", enc(f.kind)},
            {"states", enc(f.states)}, {"last_time", enc(f.last_time)}};
}

// The values are already encoded and go in raw, behind keys the writer puts into the same buffer.
// The header counts entries as given, so a repeated key still makes a well-formed map.
Bytes as_map(const std::vector<Entry>& entries) {
    Bytes out;
    codec::MsgpackWriter w(out);
    w.map_header(entries.size());
    for (const auto& [k, v] : entries) {
        w.str(k);
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

Bytes as_array(const std::vector<Entry>& entries) {
    Bytes out;
    codec::MsgpackWriter w(out);
    w.array_header(entries.size());
    for (const auto& e : entries) out.insert(out.end(), e.second.begin(), e.second.end());
    return out;
}

// Works on its own copy, so the caller's list can be reused. The map header shrinks with the list,
// so the result is a well-formed document that lacks the field, not a cut one.
std::vector<Entry> without(std::vector<Entry> entries, const std::string& key) {
    std::erase_if(entries, [&](const Entry& e) { return e.first == key; });
    return entries;
}

std::vector<Entry> with(std::vector<Entry> entries, const std::string& key, Bytes value) {
    for (Entry& e : entries)
        if (e.first == key) e.second = std::move(value);
    return entries;
}

// b completes the point at clock 2 and a at clock 3 opens the next interval, so the file holds a
// half-filled grid with pending 1 and last values 3 and 2.
RefreshFile fed_file() {
    RefreshTime t = RefreshTime::create({"a", "b"}, false, false);
    absorb(t, refresh_rows::rows({"a", "b", "a"}, {1, 2, 3}, {1, 2, 3}), kColumns);
    return to_file(t);
}

TEST(RefreshStateLoad, RefusalsInOrder) {
    const std::vector<Entry> good = entries_of(fed_file());
    std::vector<Entry> bank_tag = with(good, "magic", enc(std::string("vantrel-bank")));
    // Version 2 comes with names the caller does not ask for, and the version is what gets
    // reported: it is checked before the names.
    std::vector<Entry> v2 = with(with(good, "version", enc(std::uint32_t{2})), "names",
                                 enc(std::vector<std::string>{"x", "y"}));
    std::vector<Entry> twice = good;
    twice.push_back({"names", enc(std::vector<std::string>{"a", "b"})});
    std::vector<Entry> one_name = with(good, "names", enc(std::vector<std::string>{"a"}));
    Bytes truncated = as_map(good);
    // The document ends in an eight-byte double, the last clock, so cutting three bytes stops
    // inside a value, whereas the empty file already fails at its first marker.
    truncated.resize(truncated.size() - 3);
    // Bytes after the document, the first of them one no document starts with.
    Bytes trailing = as_map(good);
    trailing.insert(trailing.end(), {0xc1, 0x90, 0x00});

    struct Case {
        const char* what;
        Bytes bytes;
        std::vector<std::string> names;
        bool pairs;
        bool grouped;
        std::string message;
    };
    const std::vector<std::string> ab{"a", "b"};
    // The rows run from decoding through the tag, the version, names and pairs, and the group flag
    // to the number of names. The one-name case asks for the same single name the file holds, as
    // otherwise the comparison of names would refuse it first.
    const std::vector<Case> cases{
        {"empty", {}, ab, false, false,
         "not a refresh_time state (IO error while reading marker: failed to fill whole buffer)"},
        {"magic alone", as_map({good[0]}), ab, false, false, "not a refresh_time state (missing field `version`)"},
        {"no names", as_map(without(good, "names")), ab, false, false,
         "not a refresh_time state (missing field `names`)"},
        {"a key twice", as_map(twice), ab, false, false, "not a refresh_time state (duplicate field `names`)"},
        {"seven elements", as_array(without(good, "last_time")), ab, false, false,
         "not a refresh_time state (invalid length 7, expected struct RefreshFile with 8 elements)"},
        {"empty bin", hx("c4 00"), ab, false, false,
         "not a refresh_time state (invalid length 0, expected struct RefreshFile with 8 elements)"},
        {"a truncated file", truncated, ab, false, false,
         "not a refresh_time state (IO error while reading data: failed to fill whole buffer)"},
        {"bytes after the document", trailing, ab, false, false,
         "not a refresh_time state (3 bytes follow the end of the document)"},
        {"the bank's tag", as_map(bank_tag), ab, false, false, "not a refresh_time state"},
        {"version 2", as_map(v2), ab, false, false,
         "refresh_time state version 2 not supported (this build reads 1)"},
        {"names in another order", as_map(good), {"b", "a"}, false, false,
         "refresh_time: the state was saved with names = [\"a\", \"b\"] and pairs = false, not [\"b\", \"a\"] and "
         "false; a state resumes only the grid it holds"},
        {"pairs on", as_map(good), ab, true, false,
         "refresh_time: the state was saved with names = [\"a\", \"b\"] and pairs = false, not [\"a\", \"b\"] and "
         "true; a state resumes only the grid it holds"},
        {"a group column", as_map(good), ab, false, true,
         "refresh_time: the state was saved without a group column and is resumed with one; a grouped state holds a "
         "grid per key, an ungrouped one a single grid"},
        {"one name", as_map(one_name), {"a"}, false, false,
         "refresh_time: at least two series are needed (got 1); a grid over one series is that series' own ticks"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(refusal_of([&] { load_bytes(c.bytes, c.names, c.pairs, c.grouped); }), c.message) << c.what;

    std::vector<Entry> nine = good;
    // A ninth element is refused in an array, where it has no name, although an unknown key in a
    // map is skipped.
    nine.push_back({"extra", enc(std::uint32_t{0})});
    EXPECT_EQ(refusal_of([&] { load_bytes(as_array(nine), ab, false, false); }),
              "not a refresh_time state (array had incorrect length, expected 8)");
    const std::string bin_refusal = refusal_of([&] { load_bytes(hx("c4 01 05"), ab, false, false); });
    // A bin is read as a sequence of bytes, so its one byte, 5, is met where the tag should be.
    // Only the start of the text is compared.
    EXPECT_EQ(bin_refusal.rfind("not a refresh_time state (invalid type: integer `5`", 0), 0u) << bin_refusal;
}

TEST(RefreshStateLoad, AcceptedForms) {
    const RefreshFile f = fed_file();
    const std::vector<Entry> good = entries_of(f);
    const Bytes canonical = as_map(good);
    const std::vector<std::string> ab{"a", "b"};

    // Positional, reordered, with unknown keys of any value, and by field position.
    std::vector<Entry> reordered(good.rbegin(), good.rend());
    // The extra value is a nested map, so skipping it means stepping over everything inside it.
    // Whichever of the two forms was read, saving gives the canonical order again.
    reordered.insert(reordered.begin() + 3, {"note", hx("82 'x' 90 'y' c0")});
    for (const Bytes& b : {as_array(good), as_map(reordered)})
        EXPECT_EQ(to_bytes(load_bytes(b, ab, false, false)), canonical);

    // No kind, or a nil one: the clock kind unknown, for a sampler with no clocks.
    RefreshTime blank = RefreshTime::create(ab, false, false);
    const std::vector<Entry> blank_entries = entries_of(to_file(blank));
    for (const Bytes& b : {as_map(without(blank_entries, "kind")), as_map(blank_entries)}) {
        const RefreshTime t = load_bytes(b, ab, false, false);
        EXPECT_FALSE(t.kind.has_value());
        EXPECT_EQ(to_bytes(t), to_bytes(blank));
    }

    // A group listed twice keeps its later grids.
    RefreshFile twice = f;
    // Same key and same grids but for a's last value, 42 in place of 3, so the value found
    // afterwards tells which entry won.
    Grids later = twice.states[0].second;
    later[0].series[0].last = 42.0;
    twice.states.emplace_back(twice.states[0].first, later);
    const RefreshTime t = load_bytes(codec::to_msgpack(twice), ab, false, false);
    EXPECT_EQ(t.states.at(common::GroupKey::of(""))[0].series[0].last, 42.0);
}

// A loaded state's grids and clocks must fit the sampler it resumes.
TEST(RefreshStateLoad, RefusesAStateLaterFeedsCouldNotIndex) {
    const std::vector<std::string> abc{"a", "b", "c"};
    // k has seen a, and the null key has seen b. In k the grids (a,b) and (a,c) wait for one
    // series and (b,c) for two, which the cases below start from.
    RefreshTime base = RefreshTime::create(abc, true, true);
    absorb(base,
           refresh_rows::rows({"a", "b"}, {1, 2}, {1, 2}, refresh_rows::Texts{"k", std::nullopt}),
           kGroupedColumns);
    const RefreshFile good = to_file(base);
    ASSERT_EQ(good.states.size(), 2u);  // null, then "k"

    struct Case {
        const char* what;
        RefreshFile file;
        std::string message;
    };
    std::vector<Case> cases;
    {
        RefreshFile f = good;
        f.states[1].second.pop_back();
        cases.push_back({"a grid short", f,
                         "refresh_time: the state holds 2 grids for group \"k\", where its names and pairs keep 3; "
                         "a state resumes only the grid it holds"});
    }
    {
        RefreshFile f = good;
        f.states[0].second[1].series.push_back({});
        cases.push_back({"a series too many", f,
                         "refresh_time: the state's grid 1 of group <null group> holds 3 series, where its names and "
                         "pairs keep 2; a state resumes only the grid it holds"});
    }
    {
        RefreshFile f = good;
        // Grid 2 is (b,c) with neither seen, so its right value is 2. A pending that is too low
        // would complete the grid early, with a value never observed.
        f.states[1].second[2].pending = 1;
        cases.push_back({"pending off by one", f,
                         "refresh_time: the state's grid 2 of group \"k\" has pending = 1 with 2 of its series "
                         "unseen; a grid waits for exactly the series it has not seen, at least one"});
    }
    {
        RefreshFile f = good;
        // Here the count agrees with the flags, 0 and 0, and is refused still: a completed grid is
        // reset during the feed, so a saved one lacks at least one series.
        for (SeriesState& s : f.states[1].second[0].series) s.seen = true;
        f.states[1].second[0].pending = 0;
        cases.push_back({"every series seen", f,
                         "refresh_time: the state's grid 0 of group \"k\" has pending = 0 with 0 of its series "
                         "unseen; a grid waits for exactly the series it has not seen, at least one"});
    }
    {
        RefreshFile f = good;
        // The first entry is the null key's. The reverse, a clock with no grids, is an ordinary
        // outcome of rows whose values are null.
        f.last_time.erase(f.last_time.begin());
        cases.push_back({"grids without a clock", f,
                         "refresh_time: the state holds grids for group <null group> but no last clock for it"});
    }
    {
        RefreshFile f = good;
        f.last_time[1].second = Instant::nanos(5);
        cases.push_back({"a clock of the other kind", f,
                         "refresh_time: the state's last clock of group \"k\" is temporal, and its clock kind is "
                         "numeric"});
    }
    {
        RefreshFile f = good;
        f.kind.reset();
        cases.push_back({"clocks without a kind", f,
                         "refresh_time: the state's last clock of group <null group> is numeric, and its clock kind "
                         "is unknown"});
    }
    {
        RefreshFile f = good;
        // A NaN compares false with every number, so the check that clocks do not go back could
        // not work from it.
        f.last_time[1].second = Instant::number(std::numeric_limits<double>::quiet_NaN());
        cases.push_back({"a clock not finite", f,
                         "refresh_time: the state's last clock of group \"k\" is not finite"});
    }
    for (const Case& c : cases)
        EXPECT_EQ(refusal_of([&] { load_bytes(codec::to_msgpack(c.file), abc, true, true); }), c.message) << c.what;
    // The file before any edit loads and saves to the same bytes, so each refusal above comes from
    // its edit.
    EXPECT_EQ(to_bytes(load_bytes(codec::to_msgpack(good), abc, true, true)), codec::to_msgpack(good));
}

}  // namespace
}  // namespace tamsel::grelt::refresh
