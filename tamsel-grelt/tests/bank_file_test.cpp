// The bank's state file: the document's frame byte by byte, its header read
// alone, and the loader's refusals, each with its exact text, for files that
// are not banks, newer, of another schema, malformed anywhere, or holding
// streams and closed groups that do not fit the bank they rebuild.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/codec.hpp"
#include "core/base/error.hpp"
#include "grelt/bank/state/bank_file.hpp"
#include "grelt/common/group_key.hpp"
#include "grelt/bank/state/load.hpp"
#include "grelt/bank/state/save.hpp"
#include "grelt/stream/state_codec.hpp"

namespace tamsel::grelt::bank {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Grouped, so that the tests may hold streams of any key.
const char* const kRidge =
    R"({"name": "r", "model": {"type": "ew_ridge"}, "targets": ["y"], "features": ["x"], "halflife": 100, "group": "g"})";
// No targets are written here, although the saved spec gets one filled in.
// GivenSpecsMustMatchOnceFilled depends on that gap, because the same text must still match the
// file when it is given back.
const char* const kCov =
    R"({"name": "c", "model": {"type": "ew_cov"}, "features": ["a", "b"], "halflife": 10, "group": "g"})";

// Expects the text of a JSON array, so callers wrap kRidge and kCov in brackets and join them with
// a comma.
Bank bank_of(const std::string& specs_json) { return Bank::create(Spec::list_from_json(specs_json)); }

// Encodes a MessagePack short string: one byte of 0xa0 plus the length, then the characters.
// "magic" becomes 0xa5 and five bytes. This form holds at most 31 characters; a longer text would
// push the first byte out of the short string range and into other markers.
Bytes text(std::string_view s) {
    Bytes out{static_cast<std::uint8_t>(0xa0 + s.size())};
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

// Joins pieces in the order given. A piece written {0x02} is a vector holding that one byte, not a
// vector of two elements, because the braces select the initializer list constructor.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Turns a load into a text that can be compared, so that one expectation covers both outcomes.
// Only Refusal is caught; another exception type escapes and fails the test. With no specs given,
// the file's own specs stand unchecked against others.
std::string load_failure(const Bytes& bytes, const std::optional<std::vector<Spec>>& given = std::nullopt) {
    try {
        load_bytes(bytes, given);
    } catch (const Refusal& e) {
        return e.message();
    }
    // Reached only when load_bytes returned normally. The brackets keep this word apart from the
    // refusal texts.
    return "(loaded)";
}

// A document of one ridge spec whose fields the test then changes.
BankFile ridge_file() { return to_bank_file(bank_of(std::string("[") + kRidge + "]")); }

// A closed row of the first spec's instance "r".
ClosedRow closed_row(std::optional<std::string> group, double n_eff) {
    // The spec field keeps its default. The closed Gram cases below leave it alone too and are
    // reported against spec r, at index 0, so the default must go on naming the first spec.
    ClosedRow row;
    row.group = std::move(group);
    row.instance = "r";
    row.n_eff = n_eff;
    return row;
}

// A stream state holding the given saved models and nothing else.
StreamState stream_with(std::vector<SavedModel> models) {
    StreamState s;
    s.models = std::move(models);
    return s;
}

TEST(BankFileBytes, AFreshBankIsTheSevenKeyFrame) {
    const Bank bank = bank_of(std::string("[") + kRidge + "]");
    // The spec's bytes come from the codec itself, so this test fixes the frame around the spec
    // and leaves the spec's own encoding free to change.
    const Bytes spec = codec::to_msgpack(bank.specs()[0]);
    // 0x87 opens a map of seven entries. 0x13 is schema version 19, 0x91 a list of one spec, and
    // {0x91, 0x90} a list of one spec's streams, itself empty. Keys are compared in order, so
    // moving a field in the encoder breaks this even if the file would still load.
    const Bytes want = cat({{0x87}, text("magic"), text("vantrel-bank"), text("format_version"), {0x02},
                            text("schema_version"), {0x13}, text("package_version"), text("0.12.0"), text("specs"),
                            {0x91}, spec, text("states"), {0x91, 0x90}, text("rows_fed"), {0x00}});
    EXPECT_EQ(save_bytes(bank), want);
    // Saving twice must give the same bytes, so a save may neither alter the bank nor depend on
    // anything but its contents.
    EXPECT_EQ(save_bytes(bank), save_bytes(bank));
}

TEST(BankFileBytes, DurationTextMakesFormatThree) {
    const Bank numeric = bank_of(std::string("[") + kRidge + "]");
    const Bank text_clock = bank_of(
        R"([{"name": "r", "model": {"type": "ew_ridge"}, "targets": ["y"], "features": ["x"], "clock": "t", "halflife": "10m", "max_dclock": "1h"}])");
    // The version follows from what the bank holds, not from the newest format known: number
    // settings are saved as 2, while duration texts such as "10m" raise the file to 3.
    EXPECT_EQ(to_bank_file(numeric).format_version, 2u);
    EXPECT_EQ(to_bank_file(text_clock).format_version, 3u);
}

TEST(BankFileBytes, ListEntriesAreArraysAndEmptyListsAreLeftOut) {
    BankFile f = ridge_file();
    f.states.emplace_back();  // a second spec with no streams keeps its place
    f.high_water = {{0, common::GroupKey::null()}};
    // The entry names spec 2, though the file holds one spec. encode writes the fields as they
    // stand and leaves such checks to the loader.
    f.key_integer = {{2, true}};
    const Bytes bytes = encode(f);
    // Seven fixed entries plus high_water and key_integer make nine, hence 0x89. The closed rows
    // and both PCA lists are empty and add no key.
    EXPECT_EQ(bytes[0], 0x89);
    // Each entry is an array of two (0x92), not a map: spec 0 with nil (0xc0) for the null group,
    // then spec 2 with true (0xc3). Comparing against the end of the file also fixes high_water
    // before key_integer, with nothing after them.
    const Bytes tail = cat({text("high_water"), {0x91, 0x92, 0x00, 0xc0}, text("key_integer"), {0x91, 0x92, 0x02, 0xc3}});
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), bytes.end() - static_cast<std::ptrdiff_t>(tail.size())));
    // Unlike the optional lists, an empty stream list is written as 0x90, because a spec's streams
    // are found by position. Dropping it would shift the streams of later specs.
    const Bytes states = cat({text("states"), {0x92, 0x90, 0x90}});
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), states.begin(), states.end()), bytes.end());
}

// The atomic writer removes a killed save's leftover only when it bears the
// kind's mark: every bank file does, from its second byte, whatever its count
// of keys (its first byte) and its format version.
TEST(BankFileBytes, EveryFileBearsTheBankMark) {
    // The two files are the extremes: one with no optional list and one with all five filled. The
    // mark must sit at the same place in both.
    BankFile fresh = ridge_file();
    BankFile full = ridge_file();
    full.format_version = kFormatVersion;
    full.closed.push_back(closed_row("g", 2.5));
    full.high_water = {{0, common::GroupKey::of("k")}};
    full.pca_prev = {{0, "x", Pca{}}};
    full.pca_prev_by_group = {{0, common::GroupKey::of("g"), "r", Pca{}}};
    full.key_integer = {{0, true}};
    // The mark includes the length bytes of both strings, 0xa5 before the key and 0xac before the
    // tag, so a longer tag that merely starts the same way does not match.
    const Bytes mark = cat({text("magic"), text("vantrel-bank")});
    EXPECT_EQ(Bytes(kBankFileMark.bytes.begin(), kBankFileMark.bytes.end()), mark);
    // The offset of 1 holds while the map's count fits in its first byte, which MessagePack allows
    // up to 15 entries. A sixteenth would lengthen the map header to three bytes and move the
    // mark.
    EXPECT_EQ(kBankFileMark.offset, 1u);
    for (const BankFile& f : {fresh, full}) {
        const Bytes bytes = encode(f);
        // An assertion rather than an expectation, since the comparison below would read past the
        // end of a shorter file.
        ASSERT_GT(bytes.size(), 1 + mark.size());
        EXPECT_TRUE(std::equal(mark.begin(), mark.end(), bytes.begin() + 1));
    }
    EXPECT_EQ(encode(fresh)[0], 0x87);
    // Seven fixed entries and the five optional lists make twelve, 0x8c.
    EXPECT_EQ(encode(full)[0], 0x8c);
}

TEST(BankFileBytes, APcaMemoryLiteral) {
    BankFile f;
    f.pca_prev = {{1, "x", Pca{{2.0}, 2.0, {1.0}}}};
    const Bytes bytes = encode(f);
    // One entry, an array of three: spec 1, the instance, and a map of three named fields. 0xcb
    // introduces a big-endian 64-bit float, so 0x40 followed by seven zero bytes is 2.0, and 0x3f
    // 0xf0 followed by six is 1.0.
    const Bytes entry = cat({{0x91, 0x93, 0x01}, text("x"), {0x83}, text("eig"), {0x91, 0xcb, 0x40, 0, 0, 0, 0, 0, 0, 0},
                             text("trace"), {0xcb, 0x40, 0, 0, 0, 0, 0, 0, 0}, text("loadings"),
                             {0x91, 0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}});
    EXPECT_TRUE(std::equal(entry.begin(), entry.end(), bytes.end() - static_cast<std::ptrdiff_t>(entry.size())));
}

TEST(BankFileBytes, StreamsAndPcaMemoriesAreSortedByKey) {
    // Everything below is restored out of order, so the order found in the file can only come from
    // saving.
    Bank bank = bank_of(std::string("[") + kRidge + "]");
    for (const auto& key : {common::GroupKey::of("b"), common::GroupKey::of("ab"), common::GroupKey::null(), common::GroupKey::of("a")})
        bank.restore_group(0, key, [](const Stream& fresh) { return fresh; });
    // The key names spec 1 in a bank of one spec. restore_pca accepts it, and the memory is still
    // saved below.
    bank.restore_pca(PcaKey{1, std::nullopt, "y"}, Pca{});
    bank.restore_pca(PcaKey{1, std::nullopt, "x"}, Pca{});
    bank.restore_pca(PcaKey{0, std::nullopt, "z"}, Pca{});
    bank.restore_pca(PcaKey{0, common::GroupKey::of("b"), "z"}, Pca{});
    bank.restore_pca(PcaKey{0, common::GroupKey::of("a"), "z"}, Pca{});
    // The null group's memory under session closing is a group's memory.
    bank.restore_pca(PcaKey{0, common::GroupKey::null(), "z"}, Pca{});
    // A key with no group goes to pca_prev. One with a group, the null group included, goes to
    // pca_prev_by_group, so std::nullopt and GroupKey::null() must not be swapped.
    const BankFile f = to_bank_file(bank);
    std::vector<std::optional<std::string>> keys;
    for (const StreamEntry& e : f.states[0]) keys.push_back(e.first.text);
    // The null group sorts before all texts, and "a" before the longer "ab".
    EXPECT_EQ(keys, (std::vector<std::optional<std::string>>{std::nullopt, "a", "ab", "b"}));
    std::vector<std::pair<std::uint64_t, std::string>> memories;
    for (const auto& [s, instance, pca] : f.pca_prev) memories.emplace_back(s, instance);
    // The spec index is compared first and the instance name second, so "z" of spec 0 precedes "x"
    // of spec 1.
    EXPECT_EQ(memories, (std::vector<std::pair<std::uint64_t, std::string>>{{0, "z"}, {1, "x"}, {1, "y"}}));
    std::vector<std::optional<std::string>> groups;
    for (const auto& [s, key, instance, pca] : f.pca_prev_by_group) groups.push_back(key.text);
    EXPECT_EQ(groups, (std::vector<std::optional<std::string>>{std::nullopt, "a", "b"}));
}

// The specs of a file read back as written, their targets too.
TEST(BankFileSpecs, TargetsReadBackFromTheStateFile) {
    const std::vector<Spec> specs = Spec::list_from_json(
        R"([{"name": "r", "model": {"type": "ew_ridge"}, "features": ["x"], "halflife": 10,
             "targets": ["y", {"column": "z", "relative_to": "x", "relative": "ratio", "name": "zr"}]}])");
    // The whole specs are compared, so the plain target and the table target must both keep their
    // settings.
    EXPECT_EQ(codec::from_msgpack<std::vector<Spec>>(codec::to_msgpack(specs)), specs);
    const std::string entry =
        "a column name, or a table with `column` and optionally `relative_to`, `relative` and `name`";
    const auto targets_refusal = [](const Bytes& value) {
        try {
            codec::from_msgpack<Targets>(value);
        } catch (const Refusal& e) {
            return e.message();
        }
        return std::string("(read)");
    };
    // An array holding a one-character string whose byte 0xff is not valid UTF-8. The reader
    // reports it as a byte array instead of a string.
    EXPECT_EQ(targets_refusal({0x91, 0xa1, 0xff}), "invalid type: byte array, expected " + entry);
    // A binary value is read as a sequence of integers, so its single byte 0x79 is refused as the
    // number 121.
    EXPECT_EQ(targets_refusal({0xc4, 0x01, 0x79}), "invalid type: integer `121`, expected " + entry);
    EXPECT_EQ(targets_refusal({0x91, 0x81, 0xa4, 'n', 'a', 'm', 'e', 0xa1, 'r'}), "missing field `column`");
    // The table reads without error, and the refusal comes from the rule between its fields:
    // relative is present and relative_to is not.
    EXPECT_EQ(targets_refusal({0x91, 0x82, 0xa6, 'c', 'o', 'l', 'u', 'm', 'n', 0xa1, 'y', 0xa8, 'r', 'e', 'l', 'a',
                               't', 'i', 'v', 'e', 0x01}),
              "target \"y\": relative needs relative_to, the column of the same row the target is taken against");
    // By the same reading of binary values as sequences, an empty one gives an empty target list
    // and no refusal.
    EXPECT_EQ(codec::from_msgpack<Targets>(Bytes{0xc4, 0x00}).size(), 0u);
}

TEST(BankFileHeader, ReadsTheFirstThreeFieldsAlone) {
    BankFile f = ridge_file();
    const Bytes bytes = encode(f);
    // The header is read from the complete file, so the fields after the first three must be
    // passed over without an error.
    const BankHeader h = read_header(bytes);
    EXPECT_EQ(h.magic, "vantrel-bank");
    EXPECT_EQ(h.format_version, 2u);
    EXPECT_EQ(h.schema_version, 19u);
    // Without a format version the header reads version 1.
    const Bytes no_format = cat({{0x82}, text("magic"), text("vantrel-bank"), text("schema_version"), {0x13}});
    EXPECT_EQ(read_header(no_format).format_version, 1u);
}

// Every refusal of the loader, by the step that makes it.
TEST(BankLoad, RefusalsCarryTheirExactTexts) {
    // Changes a file that would load and encodes it without checks, so that each case is wrong
    // only in what its change touches.
    const auto with = [](auto change) {
        BankFile f = ridge_file();
        change(f);
        return encode(f);
    };
    // Complete as a header but not as a document. It passes the header read and the version
    // checks, and fails only when the whole file is read.
    const Bytes header_only = cat({{0x83}, text("magic"), text("vantrel-bank"), text("format_version"), {0x02},
                                   text("schema_version"), {0x13}});
    // Another kind of file that also starts with magic. It is refused for its missing
    // schema_version, which shows that the header must read completely before the tag is compared.
    const Bytes refresh = cat({{0x82}, text("magic"), text("vantrel refresh_time"), text("version"), {0x01}});
    const Bytes twice = cat({{0x82}, text("magic"), text("vantrel-bank"), text("magic"), text("vantrel-bank")});
    const std::string not_bank = "not a vantrel bank state file";
    struct Case {
        const char* what;
        Bytes bytes;
        std::string message;
    };
    // A reader's error is added in brackets after not_bank, while a wrong tag gives the bare text.
    // "tag before version" has both a wrong tag and version 9 and still gets the bare text, so the
    // tag is compared first. The format version is checked against an upper limit; the schema
    // version must be exactly 19, so both 18 and 20 are refused.
    const std::vector<Case> cases{
        {"empty", {}, not_bank + " (IO error while reading marker: failed to fill whole buffer)"},
        {"a number", {0x07}, not_bank + " (invalid type: integer `7`, expected struct BankHeader)"},
        {"another tag", with([](BankFile& f) { f.magic = "vantrel-bonk"; }), not_bank},
        {"tag before version", with([](BankFile& f) { f.magic = "x"; f.format_version = 9; }), not_bank},
        {"refresh-time file", refresh, not_bank + " (missing field `schema_version`)"},
        {"tag twice", twice, not_bank + " (duplicate field `magic`)"},
        {"newer format", with([](BankFile& f) { f.format_version = 4; }),
         "bank state file format version 4 is newer than this build supports (3)"},
        {"older schema", with([](BankFile& f) { f.schema_version = 18; }),
         "state schema version 18 not supported (this build loads 19..=19); a bank saved before schema 19 names clock "
         "settings that no longer exist, so refit it from its input"},
        {"newer schema", with([](BankFile& f) { f.schema_version = 20; }),
         "state schema version 20 not supported (this build loads 19..=19); a bank saved before schema 19 names clock "
         "settings that no longer exist, so refit it from its input"},
        {"only the header", header_only, not_bank + " (missing field `package_version`)"},
        {"no specs", with([](BankFile& f) { f.specs.clear(); f.states.clear(); }), "at least one spec is required"},
        {"header array", cat({{0x91}, text("vantrel-bank")}),
         not_bank + " (invalid length 2, expected struct BankHeader with 3 elements)"},
        {"header bin", {0xc4, 0x01, 0x05}, not_bank + " (invalid type: integer `5`, expected a string)"},
        {"accumulator model",
         with([](BankFile& f) {
             // A fresh saved model holds the bare accumulator.
             f.states[0].emplace_back(common::GroupKey::of("g"), stream_with({SavedModel{19, ModelState()}}));
         }),
         "state is for a different model: expected a bank-supported model, found ew_cov_accumulator"},
        {"instance count", with([](BankFile& f) { f.states[0].emplace_back(common::GroupKey::null(), stream_with({})); }),
         "saved state has a different number of model instances"},
        {"streams past the specs", with([](BankFile& f) { f.states.push_back({{common::GroupKey::null(), stream_with({})}}); }),
         "saved streams name spec 1 of a bank of 1 specs"},
        {"closed row past the specs",
         with([](BankFile& f) {
             ClosedRow r;
             // With one spec, 0 is the only valid index, so 1 is the first value out of range.
             r.spec = 1;
             f.closed.push_back(r);
         }),
         "saved closed group names spec 1 of a bank of 1 specs"},
        {"closed Gram with a target the spec lacks",
         with([](BankFile& f) {
             ClosedRow r;
             r.gram.emplace();
             // One coordinate with one co-moment is enough, so the target index is the only fault.
             // The spec has the single target "y" at index 0, and 1 is just past it.
             r.gram->k = 1;
             r.gram->comoments = {1.0};
             r.gram->targets = {1};
             f.closed.push_back(r);
         }),
         "a closed group of spec r holds a Gram with a target the spec does not have; the state it was loaded from "
         "is damaged"},
        {"closed Gram short of co-moments",
         with([](BankFile& f) {
             ClosedRow r;
             r.gram.emplace();
             // Two coordinates call for more than three values. Three would fill one triangle of a
             // 2 by 2 matrix, so this case also shows that a packed triangle is not accepted; the
             // full square has four.
             r.gram->k = 2;
             r.gram->comoments = {1.0, 0.0, 0.0};
             f.closed.push_back(r);
         }),
         "a closed group of spec r holds a Gram with fewer co-moments than its coordinates call for; the state it was "
         "loaded from is damaged"},
    };
    // Expectations, not assertions, so one wrong text does not hide the cases after it.
    for (const Case& c : cases) EXPECT_EQ(load_failure(c.bytes), c.message) << c.what;
}

TEST(BankLoad, VersionsUpToThreeLoad) {
    // Version 0 loads as well, since only versions above 3 are refused. Version 3 loads here
    // without any duration text, so the loader does not hold the version against the contents.
    for (std::uint32_t v : {0u, 1u, 2u, 3u}) {
        BankFile f = ridge_file();
        f.format_version = v;
        EXPECT_EQ(load_failure(encode(f)), "(loaded)") << v;
    }
}

// A file is its one document: bytes after it, whatever they are, are refused
// once the header has passed, and the header's own refusals come first.
TEST(BankLoad, BytesAfterTheDocumentAreRefused) {
    const auto followed = [](BankFile f, Bytes tail) {
        Bytes bytes = encode(f);
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        return bytes;
    };
    const std::string not_bank = "not a vantrel bank state file";
    // 0xc1 is a byte that MessagePack never uses. The tail is therefore counted and not decoded,
    // or the error would be about the marker.
    EXPECT_EQ(load_failure(followed(ridge_file(), {0xc1, 0xff, 0x00})),
              not_bank + " (3 bytes follow the end of the document)");
    EXPECT_EQ(load_failure(followed(ridge_file(), {0x00})), not_bank + " (1 byte follows the end of the document)");
    // A second whole document is no exception.
    EXPECT_EQ(load_failure(followed(ridge_file(), encode(ridge_file()))),
              not_bank + " (" + std::to_string(encode(ridge_file()).size()) + " bytes follow the end of the document)");
    BankFile other = ridge_file();
    other.magic = "vantrel-bonk";
    // The tag is wrong and a byte follows, yet the bare text comes back with no count, so the tag
    // was checked first.
    EXPECT_EQ(load_failure(followed(other, {0x00})), not_bank);
    other = ridge_file();
    other.schema_version = 18;
    // rfind with position 0 tests for a prefix; the rest of the text is compared in full in the
    // refusal cases above.
    EXPECT_EQ(load_failure(followed(other, {0x00})).rfind("state schema version 18 not supported", 0), 0u);
}

// One spec holds one stream per group: a second saved stream for a group,
// the null group too, would replace the first unseen.
TEST(BankLoad, TwoStreamsOfOneGroupAreRefused) {
    const std::string two = std::string("[") + kRidge + "," + kCov + "]";
    Bank bank = bank_of(two);
    for (const auto& key : {common::GroupKey::null(), common::GroupKey::of("g\"q\"")})
        bank.restore_group(1, key, [](const Stream& fresh) { return fresh; });
    const BankFile saved = to_bank_file(bank);
    // The unchanged file must load, or the refusals below could have another cause.
    ASSERT_EQ(load_failure(encode(saved)), "(loaded)");
    // Streams are saved with the null group first, so index 0 is the null group and index 1 is the
    // text key. The message shows the first as <null group>, and the second in quotes with its
    // inner quotes escaped.
    for (std::size_t twice : {0u, 1u}) {
        BankFile f = saved;
        f.states[1].push_back(f.states[1][twice]);
        EXPECT_EQ(load_failure(encode(f)), twice == 0 ? "saved streams of spec \"c\" hold group <null group> twice"
                                                      : "saved streams of spec \"c\" hold group \"g\\\"q\\\"\" twice");
    }
    // The same key under two specs is two streams.
    BankFile f = saved;
    RowShapes shapes(bank.specs()[0]);
    // A new stream is built from spec 0 instead of copying one from spec 1, so that its models fit
    // the spec and only the repeated key is tested.
    f.states[0].push_back(
        {common::GroupKey::of("g\"q\""), to_state(Stream::create(bank.specs()[0]), bank.stream_facts()[0], shapes)});
    EXPECT_EQ(load_failure(encode(f)), "(loaded)");
}

TEST(BankLoad, GivenSpecsMustMatchOnceFilled) {
    const std::string two = std::string("[") + kRidge + "," + kCov + "]";
    const Bytes bytes = save_bytes(bank_of(two));
    const auto specs = [](const std::string& json) { return std::optional(Spec::list_from_json(json)); };
    // The ew_cov spec saved with its first feature as target, given without.
    EXPECT_EQ(load_failure(bytes, specs(two)), "(loaded)");
    // The refusal names the first spec and setting that differ, as the
    // spec writes it, and both values.
    const auto edited = [&](std::string_view from, std::string_view to) {
        std::string out = two;
        out.replace(out.find(from), from.size(), to);
        return out;
    };
    // The first difference decides the message: with the specs swapped, spec 0 already differs in
    // its name. A different count is reported without naming a spec. Values are shown as the spec
    // writes them, so 100 reads as 100.0 and a setting left out as null.
    const std::pair<std::string, std::string> cases[] = {
        {std::string("[") + kCov + "," + kRidge + "]", R"(spec 0 ("r") has name = "r" in the file and "c" in the specs given)"},
        {std::string("[") + kRidge + "]", "the file holds 2 specs and 1 was given"},
        {edited(R"("name": "r")", R"("name": "q")"), R"(spec 0 ("r") has name = "r" in the file and "q" in the specs given)"},
        {edited(R"("halflife": 100)", R"("halflife": 200)"),
         R"(spec 0 ("r") has halflife = 100.0 in the file and 200.0 in the specs given)"},
        {edited(R"({"type": "ew_ridge"})", R"({"type": "ew_ridge", "ridge": 2})"),
         R"(spec 0 ("r") has model.ridge = null in the file and 2.0 in the specs given)"},
        {edited(R"({"type": "ew_cov"})", R"({"type": "ew_cov", "precision_prior": 0.5})"),
         R"(spec 1 ("c") has model.precision_prior = null in the file and 0.5 in the specs given)"},
        {edited(R"({"type": "ew_ridge"})", R"({"type": "sgd"})"),
         R"(spec 0 ("r") has model.type = "ew_ridge" in the file and "sgd" in the specs given)"},
    };
    for (const auto& [given, where] : cases)
        EXPECT_EQ(load_failure(bytes, specs(given)),
                  "saved specs do not match the bank's specs; refusing to load: " + where)
            << given;
}

TEST(BankLoad, BankLevelListsComeBack) {
    BankFile f = ridge_file();
    f.closed.push_back(closed_row("g", 2.5));
    // The second entry here and in key_integer names spec 1, which this bank of one spec does not
    // have. Loading drops both without a refusal, unlike streams or closed rows past the specs.
    f.high_water = {{0, common::GroupKey::of("k")}, {1, common::GroupKey::of("skipped")}};
    f.key_integer = {{0, true}, {1, false}};
    f.pca_prev = {{1, "x", Pca{{1.0}, 1.0, {1.0}}}};
    f.pca_prev_by_group = {{0, common::GroupKey::of("g"), "r", Pca{{2.0}, 2.0, {1.0}}}};
    f.rows_fed = 12;
    const Bank b = load_bytes(encode(f));
    ASSERT_EQ(b.closed().size(), 1u);
    EXPECT_EQ(b.closed()[0].group, "g");
    EXPECT_EQ(b.high_water()[0], common::GroupKey::of("k"));
    EXPECT_EQ(b.key_integer()[0], KeyKind::integer);
    // Both saved lists end up in one map, told apart by whether the key holds a group. The memory
    // of spec 1 is kept although no such spec exists.
    EXPECT_EQ(b.pca_prev().size(), 2u);
    EXPECT_EQ(b.pca_prev().at(PcaKey{1, std::nullopt, "x"}).trace, 1.0);
    EXPECT_EQ(b.pca_prev().at(PcaKey{0, common::GroupKey::of("g"), "r"}).trace, 2.0);
    EXPECT_EQ(b.rows_fed(), 12u);
    EXPECT_FALSE(b.refusal());
    // Saved again, the lists read back are the lists written.
    EXPECT_EQ(save_bytes(b), [&] {
        BankFile g = f;
        // Only the two dropped entries are removed from the expected file. The PCA memory of spec
        // 1 stays, as the bank still holds it.
        g.high_water.pop_back();
        g.key_integer.pop_back();
        return encode(g);
    }());
}

// Every prefix of a small file is refused as not a bank file, never read.
TEST(BankLoad, EveryTruncationIsRefused) {
    BankFile f = ridge_file();
    f.closed.push_back(closed_row(std::nullopt, 1.0));
    f.high_water = {{0, common::GroupKey::of("k")}};
    const Bytes bytes = encode(f);
    // Runs over all strict prefixes, from the empty file to one byte short. Even a cut that falls
    // exactly between two entries is refused, because the map's first byte has announced how many
    // entries must come.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        const std::string m = load_failure(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)));
        // Only the start of the text is compared, because what was being read at the cut depends
        // on where it falls.
        EXPECT_EQ(m.rfind("not a vantrel bank state file (IO error while reading ", 0), 0u) << n << ": " << m;
    }
    // The uncut file loads, so the refusals above come from the cuts alone.
    EXPECT_EQ(load_failure(bytes), "(loaded)");
}

// A list header announcing four billion specs holds no memory for them: the
// read fails at the missing first element.
TEST(BankLoad, AHugeDeclaredCountReservesNothing) {
    // specs is placed last so that the file ends right after its header: 0xdd and a 32-bit count
    // of 4294967295. The map has six entries because format_version is left out, which the header
    // reads as version 1.
    Bytes bytes = cat({{0x86}, text("magic"), text("vantrel-bank"), text("schema_version"), {0x13},
                       text("package_version"), text("0.12.0"), text("states"), {0x90}, text("rows_fed"), {0x00},
                       text("specs"), {0xdd, 0xff, 0xff, 0xff, 0xff}});
    EXPECT_EQ(load_failure(bytes), "not a vantrel bank state file (IO error while reading marker: failed to fill whole buffer)");
}

// The document's map is the first of at most 1023 nested containers.
TEST(BankLoad, NestingPastTheLimitIsRefused) {
    const auto nested = [](std::size_t levels) {
        Bytes b = encode(ridge_file());
        // Raises the count from 0x87 to 0x88, so the added key belongs to the document and is not
        // refused as trailing bytes.
        b[0] += 1;  // one more entry: an unknown key holding the nested arrays
        Bytes extra = text("x");
        extra.insert(extra.end(), levels, 0x91);
        extra.push_back(0x90);
        b.insert(b.end(), extra.begin(), extra.end());
        return b;
    };
    // The map, 1021 arrays of one element and the empty array inside them make 1023 levels, the
    // most allowed; one more makes 1024. Loading here also shows that an unknown key is skipped.
    EXPECT_EQ(load_failure(nested(1021)), "(loaded)");
    EXPECT_EQ(load_failure(nested(1022)), "not a vantrel bank state file (depth limit exceeded)");
}

// A stream record whose list has the wrong shape is refused by the reader.
TEST(BankLoad, AWrongShapedListIsRefused) {
    BankFile f = ridge_file();
    // A stream without models would later be refused for its instance count. Getting the reader's
    // message instead shows that the document is read in full before the bank is rebuilt.
    f.states[0].emplace_back(common::GroupKey::of("g"), stream_with({}));
    Bytes bytes = encode(f);
    // resid_var, saved as [] (0x90), becomes [1.0], a list of floats instead of lists.
    const Bytes key = text("resid_var");
    auto at = std::search(bytes.begin(), bytes.end(), key.begin(), key.end()) + static_cast<std::ptrdiff_t>(key.size());
    // Makes sure that the byte about to be changed is the empty list, so a change in the encoding
    // stops the test here and not with a puzzling message.
    ASSERT_EQ(*at, 0x90);
    *at = 0x91;
    // The marker is overwritten before this insertion because inserting may move the vector's
    // storage and leave the iterator invalid. The nine bytes are one 64-bit float, 1.0.
    bytes.insert(at + 1, {0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(load_failure(bytes), "not a vantrel bank state file (invalid type: floating point `1.0`, expected a sequence)");
}

}  // namespace
}  // namespace tamsel::grelt::bank
