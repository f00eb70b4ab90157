// The group pass: a spec's rows split by its group column (integer, text,
// Categorical and null keys, texts that collide under the hash), the row
// order that lays groups out contiguously, the first rows, and the checks of
// a monotone-closing spec with their exact messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arrow_fixture.hpp"
#include "bank_inputs.hpp"
#include "core/base/error.hpp"
#include "grelt/input/extract.hpp"
#include "grelt/arrow/input_error.hpp"
#include "grelt/arrow/table.hpp"
#include "grelt/bank/run/group.hpp"

namespace common = tamsel::grelt::common;

namespace bank = tamsel::grelt::bank;
namespace arrow = tamsel::grelt::arrow;
namespace input = tamsel::grelt::input;
using bank::GroupEntry;
using common::GroupKey;
using bank::KeyKind;
using bank_inputs::Inputs;
using bank_inputs::refusal_of;
using tamsel::testing::checked_spec;
using bank_inputs::specs_of;
using tamsel::grelt::Spec;

namespace {

using Rows = std::vector<std::uint64_t>;

// Builds a checked one-spec JSON keyed by the given column. The names are pasted in unescaped, so
// they must hold no quotes or backslashes. An empty `close` leaves the `group_close` key out
// altogether rather than writing it as an empty text.
Spec grouped(const std::string& group, const std::string& close = "") {
    std::string json = R"({"name": "s", "model": {"type": "ew_ridge"}, "halflife": 10, "targets": ["y"],
                           "features": ["x"], "group": ")" +
                       group + "\"";
    if (!close.empty()) json += R"(, "group_close": ")" + close + "\"";
    return checked_spec(json + "}");
}
const Spec ungrouped = checked_spec(R"({"name": "u", "model": {"type": "ew_ridge"}, "halflife": 10, "targets": ["y"],
                                   "features": ["x"]})");

using Entries = std::vector<std::pair<std::optional<std::string>, Rows>>;
// Flattens groups into plain pairs, so one EXPECT_EQ compares the order of the groups, their keys
// and the order of the rows within each. A null key stays nullopt here and so never equals the
// empty text, which a printed form could blur.
Entries entries(const bank::SpecGroups& g) {
    Entries out;
    for (const GroupEntry& e : g) out.emplace_back(e.key.text, Rows(e.rows.begin(), e.rows.end()));
    return out;
}
// The groups listed, each added with its rows.
bank::SpecGroups groups_of(const Entries& listed) {
    // The inverse of `entries`: nullopt becomes the null key and any other text, the empty one
    // included, an ordinary key. Groups are added in the order listed, so a round trip gives the
    // same list back.
    bank::SpecGroups g;
    for (const auto& [key, rows] : listed) g.add(key ? common::GroupKey::of(*key) : common::GroupKey::null(), rows);
    return g;
}
constexpr auto kNull = std::nullopt;

TEST(GroupRows, WithoutAGroupColumnOneGroupKeyedByTheEmptyText) {
    Inputs three(3);
    EXPECT_EQ(entries(bank::group_rows(three.in, ungrouped)), (Entries{{"", {0, 1, 2}}}));
    // No rows still give one group, with an empty row list, when the spec names no group column.
    Inputs empty(0);
    EXPECT_EQ(entries(bank::group_rows(empty.in, ungrouped)), (Entries{{"", {}}}));
    // with a group column an empty chunk has no group
    Inputs none(0);
    none.ints("g", {});
    EXPECT_TRUE(bank::group_rows(none.in, grouped("g")).empty());
}

TEST(GroupRows, IntegerKeysInDecimalInOrderOfFirstRow) {
    Inputs a(4);
    // Groups come in the order their first row appears, not in key order: 7 is met at row 0 and so
    // precedes -3, met at row 1. The null rows form a group of their own.
    a.ints("g", {7, -3, 7, std::nullopt});
    EXPECT_EQ(entries(bank::group_rows(a.in, grouped("g"))),
              (Entries{{"7", {0, 2}}, {"-3", {1}}, {kNull, {3}}}));

    // The lowest 64-bit value has no positive counterpart in its type, so printing it by negating
    // first would overflow. Here it must come out with all its digits.
    constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
    Inputs b(5);
    b.ints("g", {std::nullopt, lo, 0, std::nullopt, lo});
    EXPECT_EQ(entries(bank::group_rows(b.in, grouped("g"))),
              (Entries{{kNull, {0, 3}}, {"-9223372036854775808", {1, 4}}, {"0", {2}}}));

    Inputs c(3);
    // Read as signed, the largest unsigned value would become -1, so the expected text shows that
    // unsigned keys keep their own range.
    c.uints("g", {UINT64_MAX, 5, UINT64_MAX});
    EXPECT_EQ(entries(bank::group_rows(c.in, grouped("g"))),
              (Entries{{"18446744073709551615", {0, 2}}, {"5", {1}}}));
}

TEST(GroupRows, TextKeysByTheirBytesWithOneNullGroup) {
    Inputs a(6);
    // Four groups from six rows: null and the empty text stay apart, and so do "b" and "B", since
    // bytes are compared without folding case.
    a.text("g", {"b", std::nullopt, "", "b", std::nullopt, "B"});
    EXPECT_EQ(entries(bank::group_rows(a.in, grouped("g"))),
              (Entries{{"b", {0, 3}}, {kNull, {1, 4}}, {"", {2}}, {"B", {5}}}));
}

TEST(GroupRows, TextsWhoseHashesCollideStayTwoGroups) {
    // Two texts found by a collision search: distinct, with one 64-bit FNV-1a
    // hash. Each must keep a group of its own, under its own text.
    const std::string first = "Jx_POvsffTM";
    const std::string second = "qDm9OsrNxRE";
    // These three assertions are the test's preconditions. Were the hash to change, the pair would
    // no longer collide and the grouping below could pass without proving anything, so the test
    // stops here instead.
    ASSERT_NE(first, second);
    ASSERT_EQ(common::fnv1a(first), common::fnv1a(second));
    ASSERT_EQ(common::fnv1a(first), 0x2e44573c3326383dULL);
    Inputs a(4);
    // The order first, second, second, first interleaves the pair. A table that matched on the
    // hash alone would return a single group holding rows 0 to 3.
    a.text("g", {first, second, second, first});
    EXPECT_EQ(entries(bank::group_rows(a.in, grouped("g"))), (Entries{{first, {0, 3}}, {second, {1, 2}}}));
}

// Many distinct keys, well past any table's first size, in a scrambled order
// with repeats and nulls: the groups against a plain ordered-map reference of
// "order of first row, then that group's rows ascending".
Entries reference_entries(const std::vector<std::optional<std::string>>& keys) {
    Entries out;
    // Maps each key to its place in `out`. Nullopt is an ordinary key of the map, so null rows
    // gather in one entry like those of any other key.
    std::map<std::optional<std::string>, std::size_t> at;
    for (std::uint64_t r = 0; r < keys.size(); ++r) {
        // `out.size()` is taken before the push, so a new key is given the index its entry is
        // about to have. A key already present keeps its old index and `fresh` is false.
        const auto [it, fresh] = at.try_emplace(keys[r], out.size());
        if (fresh) out.push_back({keys[r], {}});
        out[it->second].second.push_back(r);
    }
    return out;
}

// One parameter set for the scrambled-key test, which draws its keys from a fixed sequence and
// compares the groups with `reference_entries`.
struct ManyKeysCase {
    // Becomes part of the test's name, where GoogleTest takes only letters, digits and
    // underscores.
    const char* name;
    std::uint64_t rows;
    // The modulus of the draw, hence an upper bound on the number of different keys and not a
    // promise that each one turns up.
    std::uint64_t distinct;
    std::int64_t scale;  // keys are (scrambled index) × scale
    bool text;
    bool nulls;
};

class GroupRowsManyKeys : public ::testing::TestWithParam<ManyKeysCase> {};

TEST_P(GroupRowsManyKeys, MatchTheReference) {
    const ManyKeysCase c = GetParam();
    // Every row starts as null in all three columns, so a row the loop skips is null in the input
    // and in the reference alike.
    std::vector<std::optional<std::string>> keys(c.rows);
    bank_inputs::Col<std::int64_t> ints(c.rows);
    bank_inputs::Col<std::string> texts(c.rows);
    // State of a xorshift generator. The fixed start gives the same keys on each run, and it must
    // not be zero, because shifting and xoring zero yields zero for ever.
    std::uint64_t x = 88172645463325252ULL;
    for (std::uint64_t r = 0; r < c.rows; ++r) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        // About one row in eleven stays null. The generator has already stepped, so skipping a row
        // does not repeat its draw on the next one.
        if (c.nulls && x % 11 == 0) continue;
        // The offset brings in negative keys: at scale 1 the remainders 0, 1, 2 and 3 give -3, -2,
        // -1 and 0. The largest products of the cases below, near 2^40 and 3000 × 2^40, stay well
        // inside 64 bits.
        const std::int64_t k = static_cast<std::int64_t>(x % c.distinct) * c.scale - 3;
        keys[r] = std::to_string(k);
        ints[r] = k;
        texts[r] = "k" + std::to_string(k);
        // The reference must hold the text the column holds, so a text case replaces "-3" with
        // "k-3".
        if (c.text) keys[r] = *texts[r];
    }
    Inputs in(c.rows);
    if (c.text)
        in.text("g", texts);
    else
        in.ints("g", ints);
    EXPECT_EQ(entries(bank::group_rows(in.in, grouped("g"))), reference_entries(keys));
}

// The first case draws 20,000 rows from 2^40 values, so nearly every row opens a group. The others
// put several rows on a key, about six in the second before nulls are taken out.
INSTANTIATE_TEST_SUITE_P(
    Keys, GroupRowsManyKeys,
    ::testing::Values(ManyKeysCase{"one_row_each", 20000, std::uint64_t{1} << 40, 1, false, false},
                      ManyKeysCase{"repeats_and_nulls", 30000, 5000, 1, false, true},
                      // multiples of a large power of two share their low bits
                      ManyKeysCase{"same_low_bits", 10000, 3000, std::int64_t{1} << 40, false, true},
                      ManyKeysCase{"texts", 30000, 7000, 1, true, true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(GroupRows, AnIntegerKeyFormWinsOverTheTextForm) {
    // The same column name carries both forms with different groupings. Reading the texts would
    // give one group "x" of three rows, so the two groups expected show that the integers were
    // used.
    Inputs a(3);
    a.text("g", {"x", "x", "x"}).ints("g", {1, 2, 1});
    EXPECT_EQ(entries(bank::group_rows(a.in, grouped("g"))), (Entries{{"1", {0, 2}}, {"2", {1}}}));
}

TEST(GroupRows, LookupFailuresNameTheColumnAndTheInput) {
    // "y" is declared without values and still appears in the message's list of columns, while "x"
    // exists but in a form that cannot be a key. The two refusals therefore differ.
    Inputs a(2);
    a.number("x", {1, 2}).declared("y");
    EXPECT_EQ(refusal_of([&] { bank::group_rows(a.in, grouped("g")); }),
              R"(spec "s": group column "g" not found; the input has columns ["x", "y"])");
    EXPECT_EQ(refusal_of([&] { bank::group_rows(a.in, grouped("x")); }),
              R"(spec "s": group column "x" is given as a number, but a group is read as text or an integer key)");
    // `refusal_of` hands back only the message, so the error is caught by hand to check its kind
    // as well.
    try {
        bank::group_rows(a.in, grouped("g"));
        FAIL();
    } catch (const arrow::InputError& e) {
        EXPECT_EQ(e.kind, arrow::ErrorKind::not_found);
    }
}

// Group keys read from Arrow data, through the chunk reader.
using fixture::Chunk;
using fixture::chunk_of;

TEST(GroupRows, CategoricalKeysGroupByTheirTexts) {
    // The codes point into the dictionary set on the next line: 1, 0, 1, null, 2 read as hi, lo,
    // hi, null, mid. Row 3 has code 0 beneath its null bit, and must not join "lo".
    fixture::Arr cat = fixture::primitive("i", "g", 5, fixture::le<std::int32_t>({1, 0, 1, 0, 2}), fixture::bits("11101"), 1);
    cat.dictionary = std::make_shared<fixture::Arr>(fixture::utf8("", {"lo", "hi", "mid"}));
    Chunk c = chunk_of({std::move(cat)});
    const Spec s = grouped("g");
    const input::ChunkInputs in = input::extract_inputs(*c.table, {}, std::vector<Spec>{s}, 0);
    // Groups follow the first row of each text, so "hi" leads although "lo" comes first in the
    // dictionary.
    EXPECT_EQ(entries(bank::group_rows(in, s)), (Entries{{"hi", {0, 2}}, {"lo", {1}}, {kNull, {3}}, {"mid", {4}}}));
}

TEST(GroupRows, WideIntegerKeysAreReadExactlyOrRefusedNeverNulled) {
    const std::vector<Spec> s{grouped("g")};
    const __int128 big = static_cast<__int128>(1) << 64;  // past every 64-bit integer
    // The column is 128 bits wide but its values fit in 64, so it is accepted: the width of the
    // type alone does not refuse it. The last row is null by its validity bit, whatever value lies
    // there.
    Chunk fits = chunk_of({fixture::primitive("_pli128", "g", 4, fixture::le<__int128>({-5, 1, -5, 0}),
                                              fixture::bits("1110"), 1)});
    const input::ChunkInputs in = input::extract_inputs(*fits.table, {}, s, 0);
    EXPECT_EQ(entries(bank::group_rows(in, s[0])), (Entries{{"-5", {0, 2}}, {"1", {1}}, {kNull, {3}}}));

    // Two distinct values past 64 bits would both have read as null: refused.
    Chunk wide = chunk_of({fixture::primitive("_pli128", "g", 4, fixture::le<__int128>({1, big, 0, -big}),
                                              fixture::bits("1101"), 1)});
    // The last argument is the number of the chunk's first row: 10 plus index 1 gives the row 11
    // of the message. The value at index 3 is out of range too, but the first one is reported.
    EXPECT_EQ(refusal_of([&] { input::extract_inputs(*wide.table, {}, s, 10); }),
              R"(spec "s": group column "g" has dtype i128 and a value at row 11 beyond the 64-bit integer range, )"
              R"(which cannot be a key (cast the column to String to key by its decimal text))");
    // 2^63 is one more than the largest signed 64-bit value and would still fit an unsigned one.
    // It is refused all the same, so the signed bound holds for unsigned 128-bit columns too.
    const unsigned __int128 past_i64 = static_cast<unsigned __int128>(1) << 63;
    Chunk uwide = chunk_of({fixture::primitive("_plu128", "g", 2, fixture::le<unsigned __int128>({3, past_i64}))});
    EXPECT_EQ(refusal_of([&] { input::extract_inputs(*uwide.table, {}, s, 0); }),
              R"(spec "s": group column "g" has dtype u128 and a value at row 1 beyond the 64-bit integer range, )"
              R"(which cannot be a key (cast the column to String to key by its decimal text))");
}

TEST(RowGroups, AbsentExactlyWhenGroupsAlreadyLieOneAfterAnother) {
    // `want` is the row order that lays the groups end to end, or nullopt when that order is
    // already 0, 1, 2 and so on, and nothing needs to move.
    struct Case {
        Entries groups;
        std::optional<Rows> want;
    };
    // The last case has groups of a single row, each contiguous in itself, yet "b" at row 1 is
    // listed before "a" at row 0. The order of the groups counts as well, so an order is returned.
    const std::vector<Case> cases{
        {{{"a", {0, 1, 2, 3}}}, std::nullopt},
        {{{"a", {0, 1}}, {"b", {2, 3, 4}}}, std::nullopt},
        {{{"", {}}}, std::nullopt},
        {{}, std::nullopt},
        {{{"a", {0, 2}}, {"b", {1}}}, Rows{0, 2, 1}},
        {{{"a", {0, 3}}, {"b", {1, 2}}}, Rows{0, 3, 1, 2}},
        // the first and last rows fit, an inner one does not: first and last
        // of a group are contiguous only when every row between them is its own
        {{{"a", {0, 1}}, {"b", {2, 4}}, {"c", {3}}}, Rows{0, 1, 2, 4, 3}},
        {{{"b", {1}}, {"a", {0}}}, Rows{1, 0}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bank::row_groups(groups_of(cases[i].groups)), cases[i].want);
    }
}

TEST(RowGroups, FollowsTheGroupPass) {
    Inputs a(6);
    a.text("g", {"x", "y", "x", "z", "y", "x"});
    const auto groups = bank::group_rows(a.in, grouped("g"));
    // x holds rows 0, 2, 5, y rows 1, 4 and z row 3; joined in group order they give the list
    // expected.
    EXPECT_EQ(bank::row_groups(groups), (Rows{0, 2, 5, 1, 4, 3}));
    const auto firsts = bank::group_first_rows(groups);
    // An assertion and not an expectation, since the lines after it index up to 2.
    ASSERT_EQ(firsts.size(), 3u);
    EXPECT_EQ(firsts[0], std::make_pair(common::GroupKey::of("x"), std::uint64_t{0}));
    EXPECT_EQ(firsts[1], std::make_pair(common::GroupKey::of("y"), std::uint64_t{1}));
    EXPECT_EQ(firsts[2], std::make_pair(common::GroupKey::of("z"), std::uint64_t{3}));
}

TEST(SpecGroups, EachGroupViewsItsOwnRowsAsTheBufferGrowsAndMoves) {
    // Enough groups that the shared buffer moves several times while they are added.
    Entries listed;
    // Group g has g % 4 rows, so every fourth one is empty, and views of no rows are covered too.
    // The repeated value 1000 + g marks whose rows they are, so a view shifted into a neighbour's
    // part would show.
    for (std::uint64_t g = 0; g < 200; ++g) listed.push_back({std::to_string(g), Rows(g % 4, 1000 + g)});
    bank::SpecGroups groups = groups_of(listed);
    EXPECT_EQ(entries(groups), listed);
    // The entries are read again after the move, when their views must reach the rows through the
    // new owner.
    const bank::SpecGroups moved = std::move(groups);
    EXPECT_EQ(entries(moved), listed);
    Rows all;
    for (const auto& [key, rows] : listed) all.insert(all.end(), rows.begin(), rows.end());
    // The shared buffer holds the groups' rows back to back in the order they were added, with no
    // gaps for the empty groups.
    EXPECT_EQ(Rows(moved.rows().begin(), moved.rows().end()), all);
}

TEST(SpecGroups, CountsMustCoverTheRowsExactly) {
    // Three rows and two keys throughout: counts adding up to 2 leave a row over, counts adding up
    // to 4 run past the end, and a single 3 matches the rows but not the number of keys.
    const std::vector<std::size_t> counts[] = {{1, 1}, {2, 2}, {3}};
    for (const auto& c : counts) {
        SCOPED_TRACE(c.size());
        try {
            bank::SpecGroups({GroupKey::of("a"), GroupKey::of("b")}, c, Rows{0, 1, 2});
            FAIL();
        } catch (const tamsel::Internal& e) {
            // Two counts match the two keys, so those cases fail on the sum; the lone count fails
            // on the number of counts, although its sum is right.
            EXPECT_EQ(e.message(), c.size() == 2 ? "a group list's row counts do not cover its rows"
                                                 : "a group list needs one row count per key");
        }
    }
    // The counts cut the row list in order: the first two rows, 0 and 2, go to "a" and the
    // remaining 1 to the null key.
    const std::size_t fits[] = {2, 1};
    const bank::SpecGroups ok({GroupKey::of("a"), GroupKey::null()}, fits, Rows{0, 2, 1});
    EXPECT_EQ(entries(ok), (Entries{{"a", {0, 2}}, {kNull, {1}}}));
}

// The monotone checks of a list of specs on one chunk, with the bank's
// high-water keys and key kinds as they were before it.
struct Monotone {
    std::vector<Spec> specs;
    // One entry per spec, by index; nullopt means there is no mark to compare with. The tests set
    // it by hand.
    std::vector<std::optional<common::GroupKey>> high_water;
    // Carried from one run to the next and updated in place, also by a run that ends in a refusal.
    std::vector<KeyKind> kinds;
    // Assigned from the returned result, so a refused run leaves the value of the run before.
    std::vector<bool> chunk_integer;

    // The sizes are read from the member `specs`, not from the parameter already moved from. This
    // relies on `specs` being declared first, since members are initialised in order of
    // declaration.
    explicit Monotone(std::vector<Spec> s)
        : specs(std::move(s)), high_water(specs.size()), kinds(specs.size(), KeyKind::unknown) {}

    // Returns the refusal's message, or "(accepted)". Grouping runs outside `refusal_of`, so a
    // failed column lookup there escapes as an exception and does not become the returned text.
    std::string run(const input::ChunkInputs& in) {
        std::vector<bank::SpecGroups> groups;
        for (const Spec& s : specs) groups.push_back(bank::group_rows(in, s));
        return refusal_of([&] { chunk_integer = bank::check_monotone(specs, in, groups, high_water, kinds).chunk_integer; });
    }
};

TEST(MonotoneChecks, IntegerKeysOrderAsNumbersTextKeysAsBytes) {
    Monotone m({grouped("g", "monotone")});
    // The second argument numbers the chunk's first row 100. As numbers 2 comes before 10, so
    // these keys are in order.
    Inputs ints(4, 100);
    ints.ints("g", {1, 2, 2, 10});
    EXPECT_EQ(m.run(ints.in), "(accepted)");
    EXPECT_EQ(m.kinds[0], KeyKind::integer);
    EXPECT_EQ(m.chunk_integer, std::vector<bool>{true});

    Monotone t({grouped("g", "monotone")});
    Inputs texts(4, 100);
    // The same keys as texts: "10" sorts before "2" by its first byte, so index 3, row 103, is
    // refused.
    texts.text("g", {"1", "2", "2", "10"});
    EXPECT_EQ(t.run(texts.in),
              R"(spec "s": row 103: group 10 after group 2 -- group_close = "monotone" needs the keys in )"
              R"(non-decreasing order, read as numbers for an integer column and as text otherwise (sort the input )"
              R"(by "g" under that same order -- a Categorical column sorts by its physical order unless you cast )"
              R"(it to String -- or use group_close = "session"))");
    // the kind is recorded although the chunk is refused
    EXPECT_EQ(t.kinds[0], KeyKind::text);
}

TEST(MonotoneChecks, ReturningToAnEarlierKeyIsCaughtAtTheReturn) {
    Monotone m({grouped("g", "monotone")});
    Inputs a(5);
    a.text("g", {"a", "a", "b", "a", "c"});
    // Only the start is compared, which carries the row and the two keys; the long advice after it
    // is spelled out in full by the test before.
    EXPECT_TRUE(m.run(a.in).starts_with(R"(spec "s": row 3: group a after group b -- )"));
}

TEST(MonotoneChecks, ANullKeyFailsBeforeTheOrderAndIsFineUnderSession) {
    Inputs a(4, 7);
    // "a" after "b" at row 8 already breaks the order, yet the null at row 9 is what gets
    // reported, so nulls are looked for first.
    a.text("g", {"b", "a", std::nullopt, std::nullopt});
    Monotone m({grouped("g", "monotone")});
    EXPECT_EQ(m.run(a.in),
              R"(spec "s": row 9 has a null group; group_close = "monotone" orders the keys, and a null has no place )"
              R"(in that order (a null key is an ordinary group under group_close = "session"))");
    // The same rows under session closing: neither the null nor the falling key is refused, and no
    // kind is recorded, because the order of keys plays no part.
    Monotone session({checked_spec(R"({"name": "s", "model": {"type": "ew_ridge"}, "halflife": 10, "targets": ["y"],
        "features": ["x"], "group": "g", "session": "g", "group_close": "session"})")});
    EXPECT_EQ(session.run(a.in), "(accepted)");
    EXPECT_EQ(session.kinds[0], KeyKind::unknown);
    EXPECT_EQ(session.chunk_integer, std::vector<bool>{false});
}

TEST(MonotoneChecks, HighWaterKey) {
    Inputs a(3, 50);
    a.ints("g", {9, 9, 12});
    {
        Monotone m({grouped("g", "monotone")});
        m.high_water[0] = common::GroupKey::of("9");
        m.kinds[0] = KeyKind::integer;
        EXPECT_EQ(m.run(a.in), "(accepted)");  // equal to the mark: the group still open
    }
    {
        Monotone m({grouped("g", "monotone")});
        // Read as numbers, 9 lies below the mark 10, so the chunk's very first row, 50, is refused
        // although the chunk is in order within itself.
        m.high_water[0] = common::GroupKey::of("10");
        m.kinds[0] = KeyKind::integer;
        EXPECT_EQ(m.run(a.in), R"(spec "s": row 50: group 9 is below 10, which this bank has already closed past; )"
                               R"(a closed group cannot be reopened)");
    }
    {
        // under text the mark "10" orders below "9": passes
        Inputs t(2);
        t.text("g", {"9", "9"});
        Monotone m({grouped("g", "monotone")});
        m.high_water[0] = common::GroupKey::of("10");
        m.kinds[0] = KeyKind::text;
        EXPECT_EQ(m.run(t.in), "(accepted)");
    }
    {
        Monotone m({grouped("g", "monotone")});
        // The kind is left unknown, so there is no recorded kind to disagree with and the refusal
        // comes from the mark's own text, which does not read as a number.
        m.high_water[0] = common::GroupKey::of("abc");
        EXPECT_EQ(m.run(a.in), R"(spec "s": the saved high-water key abc is not an integer, and the group column "g" )"
                               R"(is; the state was saved under a different key column)");
        EXPECT_EQ(m.kinds[0], KeyKind::integer);
    }
}

TEST(MonotoneChecks, KindAgreementWithTheSavedMark) {
    Inputs t(2);
    // 5 and 6 lie above the mark 4 both as numbers and as texts, so only the disagreement of kinds
    // can cause the refusal.
    t.text("g", {"5", "6"});
    Monotone m({grouped("g", "monotone")});
    m.high_water[0] = common::GroupKey::of("4");
    m.kinds[0] = KeyKind::integer;
    EXPECT_EQ(m.run(t.in), R"(spec "s": the high-water key 4 was saved under a integer group column "g" and this )"
                           R"(chunk's is text; the two order keys differently, so the mark cannot be honoured)");
    EXPECT_EQ(m.kinds[0], KeyKind::integer);  // the recorded kind stays

    Inputs i(1);
    i.ints("g", {5});
    m.kinds[0] = KeyKind::text;
    EXPECT_EQ(m.run(i.in), R"(spec "s": the high-water key 4 was saved under a text group column "g" and this )"
                           R"(chunk's is integer; the two order keys differently, so the mark cannot be honoured)");
    // without a mark the kind simply takes this chunk's
    m.high_water[0] = std::nullopt;
    EXPECT_EQ(m.run(i.in), "(accepted)");
    EXPECT_EQ(m.kinds[0], KeyKind::integer);
}

TEST(MonotoneChecks, AnEmptyChunkPassesAndRecordsTheKind) {
    Inputs a(0);
    a.ints("g", {});
    Monotone m({grouped("g", "monotone")});
    // With no rows there is no key to hold against the mark 100, and the column's kind agrees with
    // the recorded one.
    m.high_water[0] = common::GroupKey::of("100");
    m.kinds[0] = KeyKind::integer;
    EXPECT_EQ(m.run(a.in), "(accepted)");
    EXPECT_EQ(m.kinds[0], KeyKind::integer);
}

TEST(MonotoneChecks, SpecsInOrderTheFirstFailureWinsKindsBeforeItStay) {
    Inputs a(3);
    // "n" rises, "t" falls at row 1 and "bad" falls from the start, so two of the checked specs
    // would fail and the message shows which is met first.
    a.ints("n", {1, 2, 3}).text("t", {"b", "a", "c"}).ints("bad", {3, 2, 1});
    Monotone m(specs_of(R"([
        {"name": "p", "model": {"type": "ew_ridge"}, "halflife": 10, "targets": ["y"], "features": ["x"], "group": "n", "group_close": "monotone"},
        {"name": "q", "model": {"type": "ew_ridge"}, "halflife": 10, "targets": ["y"], "features": ["x"], "group": "t"},
        {"name": "r", "model": {"type": "ew_ridge"}, "halflife": 10, "targets": ["y"], "features": ["x"], "group": "t", "group_close": "monotone"},
        {"name": "z", "model": {"type": "ew_ridge"}, "halflife": 10, "targets": ["y"], "features": ["x"], "group": "bad", "group_close": "monotone"}])"));
    EXPECT_TRUE(m.run(a.in).starts_with(R"(spec "r": row 1: group a after group b -- )"));
    // p passed and r had its kind recorded before its order was refused. q is not monotone, and z
    // was not reached, so both stay unknown.
    EXPECT_EQ(m.kinds, (std::vector<KeyKind>{KeyKind::integer, KeyKind::unknown, KeyKind::text, KeyKind::unknown}));

    Inputs ok(3);
    ok.ints("n", {1, 2, 3}).text("t", {"a", "b", "c"}).ints("bad", {1, 1, 1});
    EXPECT_EQ(m.run(ok.in), "(accepted)");
    // Equal keys, as in "bad", count as in order. q and r both give false, the one because it is
    // not checked, the other because its column is text.
    EXPECT_EQ(m.chunk_integer, (std::vector<bool>{true, false, false, true}));
}

TEST(MonotoneChecks, AMissingGroupColumnIsTheLookupFailure) {
    Inputs a(1);
    a.number("x", {1});
    const std::vector<Spec> specs{grouped("g", "monotone")};
    // An empty group list is passed in place of calling `group_rows`, which would fail on the
    // missing column itself. The refusal thus comes from the lookup inside `check_monotone`.
    std::vector<bank::SpecGroups> groups(1);
    std::vector<std::optional<common::GroupKey>> hw(1);
    std::vector<KeyKind> kinds(1, KeyKind::unknown);
    EXPECT_EQ(refusal_of([&] { bank::check_monotone(specs, a.in, groups, hw, kinds); }),
              R"(spec "s": group column "g" not found; the input has columns ["x"])");
    // The lookup fails before any kind is recorded, unlike the order refusals above.
    EXPECT_EQ(kinds[0], KeyKind::unknown);
}

}  // namespace
