/*
 * Splits a chunk's rows by group key and checks that monotone specs receive their keys in order.
 * group_rows picks a key reader by the column's type, and split_rows numbers the groups through a
 * hash table, then lays their rows out in one buffer that the entries of a SpecGroups view.
 * row_groups and group_first_rows read that layout afterwards. check_monotone takes the finished
 * groups together with the saved high-water keys and key kinds, and throws on the first violation;
 * it updates the key kinds as it goes but leaves the high-water keys alone.
 */
#include "grelt/bank/run/group.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <string_view>

#include "core/base/error.hpp"
#include "core/text/quote.hpp"
#include "grelt/arrow/input_error.hpp"
#include "grelt/spec/message.hpp"

namespace tamsel::grelt::bank {

namespace {

using input::InputValues;

// 64-bit keys spread over the table's buckets (the splitmix64 finaliser).
struct IntegerHash {
    template <class T>
    std::uint64_t operator()(T v) const noexcept {
        auto x = static_cast<std::uint64_t>(v);
        // The table takes its starting slot from the low bits alone, so the high bits must be
        // mixed down. Without this, keys that are multiples of 65536 would all start at slot 0 of
        // a table of that size or smaller.
        x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
        x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
        return x ^ (x >> 31);
    }
};

// Text keys bucketed by their FNV-1a hash; equal hashes are told apart by
// comparing the bytes, so two texts never share a group by accident.
struct TextHash {
    std::uint64_t operator()(std::string_view s) const noexcept { return common::fnv1a(s); }
};

// Writes the key's text into `out` in place: a chunk of many groups makes one
// text per group, and moving short texts costs a copy each.
template <class T>
void decimal(std::optional<std::string>& out, T v) {
    // The longest 64-bit value in decimal takes 20 characters, sign included, so to_chars cannot
    // run out of room and its error code needs no test.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.emplace(buf, r.ptr);
}

// The entry index of each distinct key, in an open-addressed table that
// holds only indices into the entries' own key list: one pass over a chunk
// allocates a few flat buffers, not a node per group.
template <class Key, class Hash>
class EntryIndex {
public:
    // The slot count must be a power of two, because `mask_` replaces a modulo. Expecting 4096
    // keys gives 8192 slots, and expecting none gives 16.
    explicit EntryIndex(std::size_t expected) {
        keys_.reserve(expected);
        rebuild(std::bit_ceil(std::max<std::size_t>(16, 2 * expected)));
    }

    // The entry of `key`, and whether it is new (then numbered `fresh`).
    std::pair<std::size_t, bool> find_or_add(const Key& key, std::size_t fresh) {
        // Keeps at least half the slots empty, which also guarantees that the probe below meets an
        // empty slot and ends. With 16 slots, eight keys fit and the ninth doubles the table to
        // 32.
        if (2 * (keys_.size() + 1) > slots_.size()) rebuild(2 * slots_.size());
        for (std::size_t i = Hash{}(key) & mask_;; i = (i + 1) & mask_) {
            const std::size_t at = slots_[i];
            if (at == kEmpty) {
                // The slot holds the key's position in `keys_`, not its entry number. The two can
                // differ, because the null group takes an entry without ever being added here.
                slots_[i] = keys_.size();
                keys_.push_back({key, fresh});
                return {fresh, true};
            }
            // A different key in this slot sends the search on to the next one, wrapping at the
            // end of the table.
            if (keys_[at].first == key) return {keys_[at].second, false};
        }
    }

    // Asks the memory for the place a later find_or_add of `key` starts at:
    // a chunk of many groups waits on one cache miss per row otherwise.
    void fetch_ahead(const Key& key) const noexcept { __builtin_prefetch(&slots_[Hash{}(key) & mask_]); }
    // Whether the places outgrow the nearer caches, so that fetching ahead
    // pays for its hashing.
    bool worth_fetching() const noexcept { return slots_.size() >= (std::size_t{1} << 15); }

private:
    static constexpr std::size_t kEmpty = SIZE_MAX;

    // Refills the slots from `keys_`, which keeps its order. The keys are already distinct, so
    // finding an empty slot is enough and no keys are compared.
    void rebuild(std::size_t size) {
        slots_.assign(size, kEmpty);
        mask_ = size - 1;
        for (std::size_t k = 0; k < keys_.size(); ++k) {
            std::size_t i = Hash{}(keys_[k].first) & mask_;
            while (slots_[i] != kEmpty) i = (i + 1) & mask_;
            slots_[i] = k;
        }
    }

    std::vector<std::size_t> slots_;
    std::vector<std::pair<Key, std::size_t>> keys_;  // each key with its entry
    std::size_t mask_ = 0;
};

// Rows between two looks at the run's interrupt.
constexpr std::uint64_t kRowsPerLook = 1 << 16;

// The rows split by `key_of(r)` (none for a null row, all of which share one
// group), in order of each group's first row; `text_of` renders a new
// group's key in place. The rows are counted per group, then placed by a
// counting sort into one buffer that lists them group after group.
template <class Key, class Hash, class KeyOf, class TextOf>
SpecGroups split_rows(std::uint64_t height, std::size_t expected, const common::Interrupt* interrupt,
                      const char* interrupted, KeyOf&& key_of, TextOf&& text_of) {
    // Room for at least 4096 groups but never more than there are rows: 100 rows reserve 100, and
    // a million rows with 10 groups expected reserve 4096.
    const std::size_t room = std::min<std::uint64_t>(height, std::max<std::size_t>(expected, 4096));
    std::vector<GroupEntry> entries;
    entries.reserve(room);
    std::vector<std::size_t> entry_of(height);
    std::vector<std::size_t> count;
    count.reserve(room);
    EntryIndex<Key, Hash> index(room);
    constexpr std::size_t kNone = SIZE_MAX;
    std::size_t null_entry = kNone;
    constexpr std::uint64_t kAhead = 16;
    for (std::uint64_t r = 0; r < height; ++r) {
        // Row 0 also passes this test, so even a short chunk looks at the interrupt once.
        if (r % kRowsPerLook == 0) common::check_interrupt(interrupt, interrupted);
        // Looks 16 rows ahead, once the table has 32768 slots or more. The prefetch is a hint that
        // changes no result, and a null row has no slot to fetch.
        if (r + kAhead < height && index.worth_fetching())
            if (const std::optional<Key> later = key_of(r + kAhead)) index.fetch_ahead(*later);
        const std::optional<Key> key = key_of(r);
        std::size_t e;
        if (!key) {
            // The null group is created at the first null row, so it takes its place by first
            // appearance like the others. No text is written into its key.
            if (null_entry == kNone) {
                null_entry = entries.size();
                entries.emplace_back();
                count.push_back(0);
            }
            e = null_entry;
        } else {
            // Passing the current entry count as the new number makes it match the position that
            // emplace_back fills just below. `entries` and `count` must grow together for this to
            // hold.
            const auto [found, fresh] = index.find_or_add(*key, entries.size());
            if (fresh) {
                text_of(entries.emplace_back().key.text, *key);
                count.push_back(0);
            }
            e = found;
        }
        entry_of[r] = e;
        ++count[e];
    }
    // Each group's next place in the buffer, starting at its first.
    std::vector<std::size_t> next(count.size());
    // Running sums of the counts: groups of 2, 1 and 3 rows start at 0, 2 and 3.
    std::size_t at = 0;
    for (std::size_t e = 0; e < count.size(); ++e) {
        next[e] = at;
        at += count[e];
    }
    std::vector<std::uint64_t> rows(height);
    // Going through the rows in ascending order keeps each group's rows ascending. Keys a, b, a
    // give entries 0, 1, 0 and starts 0 and 2, so the buffer becomes 0, 2, 1.
    for (std::uint64_t r = 0; r < height; ++r) rows[next[entry_of[r]]++] = r;
    return SpecGroups(std::move(entries), count, std::move(rows));
}

SpecGroups text_groups(const arrow::TextValues& v, std::uint64_t height, std::size_t expected,
                       const common::Interrupt* interrupt, const char* interrupted) {
    // The table's keys are views into the column's bytes, which must outlive the pass. A text is
    // copied once per new group, when its entry is made.
    return split_rows<std::string_view, TextHash>(
        height, expected, interrupt, interrupted,
        [&](std::uint64_t r) {
            return v.valid(static_cast<std::int64_t>(r)) ? std::optional<std::string_view>(v.at(r)) : std::nullopt;
        },
        [](std::optional<std::string>& out, std::string_view t) { out.emplace(t); });
}

template <class T>
SpecGroups integer_groups(const arrow::Contiguous<T>& v, std::uint64_t height, std::size_t expected,
                          const common::Interrupt* interrupt, const char* interrupted) {
    const std::span<const T> values = v.values();
    // Integers are hashed and compared as numbers, and become decimal text once per new group for
    // the entry's key.
    return split_rows<T, IntegerHash>(
        height, expected, interrupt, interrupted,
        [&](std::uint64_t r) {
            return v.valid(static_cast<std::int64_t>(r)) ? std::optional<T>(values[r]) : std::nullopt;
        },
        [](std::optional<std::string>& out, T x) { decimal(out, x); });
}

// Kinds that cannot be a group key report 0 rows.
std::size_t length_of(const InputValues& v) {
    if (v.is<InputValues::Text>()) return v.as<InputValues::Text>().values.size();
    if (v.is<InputValues::Int>()) return v.as<InputValues::Int>().values.size();
    if (v.is<InputValues::UInt>()) return v.as<InputValues::UInt>().values.size();
    return 0;
}

[[noreturn]] void refuse(const Spec& spec, const std::string& rest) {
    throw arrow::InputError(arrow::ErrorKind::compute, spec::message(spec.name, rest));
}

}  // namespace

// Wraps the keys in entries with empty row views and leaves the checks and the views to the other
// constructor.
SpecGroups::SpecGroups(std::vector<common::GroupKey> keys, std::span<const std::size_t> counts,
                       std::vector<std::uint64_t> rows)
    : SpecGroups(
          [&] {
              std::vector<GroupEntry> entries(keys.size());
              for (std::size_t e = 0; e < keys.size(); ++e) entries[e].key = std::move(keys[e]);
              return entries;
          }(),
          counts, std::move(rows)) {}

// The views are set after `rows_` has taken over the buffer, so they point into the memory this
// object owns. The counts must match the entries in number and add up to the number of rows, or
// the stretches would not tile the buffer.
SpecGroups::SpecGroups(std::vector<GroupEntry> entries, std::span<const std::size_t> counts,
                       std::vector<std::uint64_t> rows)
    : rows_(std::move(rows)), entries_(std::move(entries)) {
    if (counts.size() != entries_.size()) throw Internal("a group list needs one row count per key");
    std::size_t total = 0;
    for (const std::size_t c : counts) total += c;
    if (total != rows_.size()) throw Internal("a group list's row counts do not cover its rows");
    std::size_t at = 0;
    for (std::size_t e = 0; e < entries_.size(); ++e) {
        entries_[e].rows = std::span<const std::uint64_t>(rows_).subspan(at, counts[e]);
        at += counts[e];
    }
}

// `rows` must not view this object's own buffer, since inserting a vector's own range into itself
// is undefined. The new group is whatever lies from the old end onward.
void SpecGroups::add(common::GroupKey key, std::span<const std::uint64_t> rows) {
    const std::uint64_t* before = rows_.data();
    const std::size_t at = rows_.size();
    rows_.insert(rows_.end(), rows.begin(), rows.end());
    entries_.push_back({std::move(key), std::span<const std::uint64_t>(rows_).subspan(at)});
    // A changed address means the insert reallocated and left the earlier entries' views dangling.
    // If the buffer stayed in place, they still hold.
    if (rows_.data() != before) rebind();
}

// Uses just the lengths of the old views, never their stale pointers. This works because the
// entries follow one another in `rows_` without gaps.
void SpecGroups::rebind() {
    std::size_t at = 0;
    for (GroupEntry& g : entries_) {
        g.rows = std::span<const std::uint64_t>(rows_).subspan(at, g.rows.size());
        at += g.rows.size();
    }
}

SpecGroups group_rows(const input::ChunkInputs& in, const Spec& spec, const common::Interrupt* interrupt,
                      const char* interrupted, std::size_t expected) {
    // Without a group column the rows keep their chunk order under one key. A chunk of no rows
    // still yields that one group, holding nothing.
    if (!spec.group) {
        std::vector<std::uint64_t> rows(in.height);
        for (std::uint64_t r = 0; r < in.height; ++r) rows[r] = r;
        const std::size_t count[] = {static_cast<std::size_t>(in.height)};
        return SpecGroups({common::GroupKey::of("")}, count, std::move(rows));
    }
    const input::InputColumn& c = input::key_column(in, spec, "group", *spec.group);
    const InputValues& v = c.values;
    if (v.is<InputValues::Number>() || v.is<InputValues::Nanos>())
        throw Internal("internal error: entered unreachable code: a group key is never read as a number or a clock");
    // The key readers index the column by chunk row without a bounds check, so its length must
    // equal the chunk's height first.
    if (length_of(v) != in.height)
        throw Internal(fmt::format("the group column {} has {} rows in a chunk of {}", text::quoted(c.name),
                                   length_of(v), in.height));
    if (v.is<InputValues::Text>())
        return text_groups(v.as<InputValues::Text>().values, in.height, expected, interrupt, interrupted);
    if (v.is<InputValues::Int>())
        return integer_groups(v.as<InputValues::Int>().values, in.height, expected, interrupt, interrupted);
    return integer_groups(v.as<InputValues::UInt>().values, in.height, expected, interrupt, interrupted);
}

// Returning none spares the caller a reordering. Keys a, a, b list rows 0, 1, 2 and give none,
// while a, b, a list 0, 2, 1 and give that order.
RowOrder row_groups(const SpecGroups& groups) {
    const std::span<const std::uint64_t> rows = groups.rows();
    bool in_order = true;
    for (std::size_t i = 0; i < rows.size() && in_order; ++i) in_order = rows[i] == i;
    if (in_order) return std::nullopt;
    return std::vector<std::uint64_t>(rows.begin(), rows.end());
}

std::vector<std::pair<common::GroupKey, std::uint64_t>> group_first_rows(const SpecGroups& groups) {
    std::vector<std::pair<common::GroupKey, std::uint64_t>> out;
    out.reserve(groups.size());
    for (const GroupEntry& g : groups) {
        if (g.rows.empty()) throw Internal("a group of a chunk holds no row");
        // Rows are ascending within a group, so the front one is the group's earliest in the
        // chunk.
        out.emplace_back(g.key, g.rows.front());
    }
    return out;
}

namespace {

const char* kind_word(bool integer) { return integer ? "integer" : "text"; }

// A high-water key saved under one key kind cannot bound keys of the other.
void check_key_kind(const Spec& spec, const std::string& column, const std::optional<common::GroupKey>& hw,
                    KeyKind saved, bool integer) {
    // With no high-water key, or a kind not yet known, there is nothing to disagree with and the
    // chunk's kind is accepted.
    if (saved != KeyKind::unknown && hw && (saved == KeyKind::integer) != integer)
        refuse(spec, fmt::format("the high-water key {} was saved under a {} group column {} and this chunk's "
                                 "is {}; the two order keys differently, so the mark cannot be honoured",
                                 hw->display(), kind_word(saved == KeyKind::integer), text::quoted(column),
                                 kind_word(integer)));
}

void refuse_null_group(const Spec& spec, const input::ChunkInputs& in, const SpecGroups& entries) {
    for (const GroupEntry& g : entries) {
        if (!g.key.is_null()) continue;
        if (g.rows.empty()) throw Internal("a group of a chunk holds no row");
        // The row is reported with the chunk's base added: chunk row 3 with a base of 100 is named
        // as row 103.
        refuse(spec, fmt::format("row {} has a null group; group_close = \"monotone\" orders the keys, and a "
                                 "null has no place in that order (a null key is an ordinary group under "
                                 "group_close = \"session\")",
                                 in.row_base + g.rows.front()));
    }
}

// Each row's entry; a change of entry between neighbouring rows must not
// step down in key order.
void check_rows_in_order(const Spec& spec, const input::ChunkInputs& in, const SpecGroups& entries, bool integer,
                         const std::string& column) {
    // Turns the group lists back into a row-to-entry table, since the order to check is that of
    // the rows as they arrived, which the grouped layout no longer shows.
    constexpr std::size_t kNone = SIZE_MAX;
    std::vector<std::size_t> entry_of(in.height, kNone);
    for (std::size_t e = 0; e < entries.size(); ++e)
        for (const std::uint64_t r : entries[e].rows) {
            if (r >= in.height) throw Internal("a group names a row past the chunk's end");
            entry_of[r] = e;
        }
    for (std::uint64_t r = 1; r < in.height; ++r) {
        const std::size_t now = entry_of[r];
        const std::size_t before = entry_of[r - 1];
        // Rows of the same group need no key comparison, so keys are compared just where the group
        // changes. Comparing neighbours is enough, as order carries along the chain.
        if (now == before) continue;
        if (now == kNone || before == kNone) throw Internal("a row of the chunk is in no group");
        const common::GroupKey& key = entries[now].key;
        const common::GroupKey& prev = entries[before].key;
        // The key kind matters here: 9 then 10 rises as integers but falls as text, where "10"
        // sorts before "9".
        if (common::compare_keys(key, prev, integer) < 0)
            refuse(spec, fmt::format("row {}: group {} after group {} -- group_close = \"monotone\" needs the "
                                     "keys in non-decreasing order, read as numbers for an integer column and "
                                     "as text otherwise (sort the input by {} under that same order -- a "
                                     "Categorical column sorts by its physical order unless you cast it to "
                                     "String -- or use group_close = \"session\")",
                                     in.row_base + r, key.display(), prev.display(), text::quoted(column)));
    }
}

// The chunk's first group may not reopen one the bank has closed past.
void check_above_high_water(const Spec& spec, const input::ChunkInputs& in, const SpecGroups& entries,
                            const common::GroupKey& hw, bool integer, const std::string& column) {
    // Comparing as integers needs a mark that reads as one. The null test comes first because the
    // text is dereferenced right after it.
    if (integer && (hw.is_null() || !common::reads_as_integer(*hw.text)))
        refuse(spec, fmt::format("the saved high-water key {} is not an integer, and the group column {} is; "
                                 "the state was saved under a different key column",
                                 hw.display(), text::quoted(column)));
    // Entries stand in order of first appearance and the rows are already known not to step down,
    // so the first group has the lowest key. Equality passes, which lets a group continue from an
    // earlier chunk.
    const GroupEntry& first = entries.front();
    if (first.rows.empty()) throw Internal("a group of a chunk holds no row");
    if (common::compare_keys(first.key, hw, integer) < 0)
        refuse(spec, fmt::format("row {}: group {} is below {}, which this bank has already closed past; a "
                                 "closed group cannot be reopened",
                                 in.row_base + first.rows.front(), first.key.display(), hw.display()));
}

}  // namespace

// Runs the checks spec by spec, with the four inputs matched by index. Each check relies on those
// before it: nulls are refused before keys are ordered, and the order is established before the
// first key alone is held against the high-water key.
MonotoneFlags check_monotone(common::Strided<const Spec> specs, const input::ChunkInputs& in,
                             const std::vector<SpecGroups>& groups,
                             common::Strided<const std::optional<common::GroupKey>> high_water,
                             common::Strided<KeyKind> key_integer) {
    if (groups.size() != specs.size() || high_water.size() != specs.size() || key_integer.size() != specs.size())
        throw Internal("the monotone checks need one group list, high-water key and key kind per spec");
    MonotoneFlags flags{std::vector<bool>(specs.size(), false)};
    for (std::size_t s = 0; s < specs.size(); ++s) {
        const Spec& spec = specs[s];
        // A spec that closes another way keeps its saved key kind, and its flag stays false.
        if (spec.group_close != GroupClose::monotone) continue;
        const std::string column = spec.group ? *spec.group : std::string();
        // A spec without a group column counts as having text keys.
        const bool integer = spec.group && input::key_column(in, spec, "group", column).values.is_int_key();
        flags.chunk_integer[s] = integer;
        // Must come before the next line, which overwrites the saved kind this check reads.
        check_key_kind(spec, column, high_water[s], key_integer[s], integer);
        key_integer[s] = integer ? KeyKind::integer : KeyKind::text;
        const SpecGroups& entries = groups[s];
        // A spec with no groups has no first entry to test, but its key kind has been recorded by
        // now.
        if (entries.empty()) continue;
        refuse_null_group(spec, in, entries);
        check_rows_in_order(spec, in, entries, integer, column);
        if (high_water[s]) check_above_high_water(spec, in, entries, *high_water[s], integer, column);
    }
    return flags;
}

}  // namespace tamsel::grelt::bank
