/*
 * Turns one chunk's columns into the typed values that the specs compute from, or throws on the
 * first one that does not suit its role. each_use flattens a spec into uses, and read_list merges
 * the uses of all specs into distinct reads. text_cast_columns and extract_inputs both walk that
 * list, so the columns the caller is asked to cast are the ones looked up here later. The caller
 * therefore asks for the cast list first, makes the casts, then extracts with the same chunk and
 * specs. A column that the chunk lacks is skipped without an error, and nothing is kept between
 * calls.
 */
#include "grelt/input/extract.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/text/quote.hpp"
#include "grelt/input/clock_column.hpp"
#include "grelt/arrow/convert.hpp"
#include "grelt/arrow/input_error.hpp"
#include "grelt/kinds/adapter.hpp"
#include "grelt/spec/message.hpp"

namespace tamsel::grelt::input {

// A chunk's columns are read through the Arrow layer's views.
using namespace arrow;

namespace {

// A key differs from text in one way: an integer column stays an integer as a key, but as text it
// needs a cast to String.
enum class ReadKind { number, text, key };

// The views point into the spec's own strings, so a Use must not outlive the spec it came from.
struct Use {
    std::string_view column;
    std::string_view role;
    ReadKind kind;
    bool read;  // false where the spec names the column but never reads it
};

// The columns a spec names, by role, in the order they are read: each
// feature; each target, followed at once by its relative_to column; the
// clock; the weight; the session; the group.
template <class F>
void each_use(const Spec& s, F&& f) {
    for (const std::string& c : s.features) f(Use{c, "feature", ReadKind::number, true});
    const bool labels = kinds::takes_labels(s);
    // When the kind does not read its targets, they and their relative_to columns are still passed
    // on with read = false, so read_list drops them while role_of in extract_inputs still records
    // them.
    const bool targets_read = kinds::reads_targets(s);
    for (const TargetSpec& t : s.targets.entries) {
        f(Use{t.column, labels ? "label" : "target", labels ? ReadKind::text : ReadKind::number, targets_read});
        if (t.relative_to) f(Use{*t.relative_to, "relative_to", ReadKind::number, targets_read});
    }
    if (s.clock) f(Use{*s.clock, "clock", ReadKind::number, true});
    if (s.weight) f(Use{*s.weight, "weight", ReadKind::number, true});
    if (s.session) f(Use{*s.session, "session", ReadKind::text, true});
    if (s.group) f(Use{*s.group, "group", ReadKind::key, true});
}

struct Read {
    std::string_view column;
    ReadKind kind;
};

// The distinct (column, kind) pairs the specs read, in order of first use.
std::vector<Read> read_list(common::Strided<const Spec> specs) {
    std::vector<Read> out;
    std::set<std::pair<std::string_view, ReadKind>> seen;
    for (const Spec& s : specs)
        each_use(s, [&](const Use& u) {
            // The kind is part of the key, so a column that is a feature in one spec and a session
            // in another is listed twice, once as number and once as text.
            if (u.read && seen.emplace(u.column, u.kind).second) out.push_back({u.column, u.kind});
        });
    return out;
}

bool is_clock_of_any(common::Strided<const Spec> specs, std::string_view column) {
    for (const Spec& s : specs)
        if (s.clock == column) return true;
    return false;
}

// Reads as text without the library's help.
bool needs_cast(const DataType& t, ReadKind kind) {
    // Numbers get no cast: a column that cannot be read as one is refused in extract_inputs
    // instead.
    if (kind == ReadKind::number) return false;
    if (kind == ReadKind::key && t.is_integer()) return false;
    return !text_readable(t);
}

void check_monotone_groups(const Table& chunk, common::Strided<const Spec> specs) {
    for (const Spec& s : specs) {
        if (s.group_close != GroupClose::monotone || !s.group) continue;
        const Column* c = chunk.find(*s.group);
        if (c == nullptr) continue;
        const DataType& t = c->type;
        const bool categorical = t.id == TypeId::dictionary && t.is_text() && !t.is_enum;
        const bool string = t.is_text() && t.id != TypeId::dictionary;
        // An Enum held as a dictionary meets none of the three tests and is refused, while a
        // 128-bit integer passes here and has its values checked later by check_key_range.
        if (t.is_integer() || string || categorical) continue;
        throw InputError(ErrorKind::compute,
                         spec::message(s.name, fmt::format("group_close = \"monotone\" needs a group column it can "
                                                           "order, and {} is {}; use an integer, String or "
                                                           "Categorical key (a float or a temporal column can be "
                                                           "cast to one)",
                                                           text::quoted(*s.group), display(t))));
    }
}

// Who to name when a column is refused: a spec that uses it and the role it has there.
struct RoleOf {
    std::string_view spec;
    std::string_view role;
};

// The first row that holds a value in `column` but that its reading as
// 64-bit keys made null, if any: such keys would merge distinct values into
// the null group.
std::optional<std::int64_t> first_lost_row(const Column& column, const Contiguous<std::int64_t>& read) {
    const std::int64_t read_nulls = read.null_count();
    const std::vector<ArrayView> views = column.views();
    std::int64_t source_nulls = 0;
    for (const ArrayView& v : views) source_nulls += v.null_count();
    // Equal totals are taken to mean that no value was lost, which spares the usual chunk the
    // row-by-row scan below.
    if (read_nulls == source_nulls) return std::nullopt;
    // `i` restarts in each view while `row` runs on, because `read` is one contiguous column: with
    // views of 3 and 2 rows, i = 1 in the second view is row 4.
    std::int64_t row = 0;
    for (const ArrayView& v : views)
        for (std::int64_t i = 0; i < v.length(); ++i, ++row)
            if (v.valid(i) && !read.valid(row)) return row;
    return std::nullopt;
}

// A 128-bit integer group column whose values do not all fit the 64-bit
// keys is refused, naming the first spec that groups by it.
void check_key_range(const Column& c, const Contiguous<std::int64_t>& keys, common::Strided<const Spec> specs,
                     std::uint64_t row_base) {
    // Narrower integers always fit a signed 64-bit key, and uint64 columns take their own branch
    // in extract_inputs.
    if (c.type.id != TypeId::int128 && c.type.id != TypeId::uint128) return;
    const std::optional<std::int64_t> lost = first_lost_row(c, keys);
    if (!lost) return;
    std::string_view spec_name;
    // A key read arises only from a spec's group, so one of the specs matches.
    for (const Spec& s : specs)
        if (s.group == c.name) {
            spec_name = s.name;
            break;
        }
    // The row reported counts from row_base: a value lost at index 4 of a chunk with row_base 1000
    // is named as row 1004.
    throw InputError(ErrorKind::compute,
                     spec::message(spec_name, fmt::format("group column {} has dtype {} and a value at row {} beyond "
                                                          "the 64-bit integer range, which cannot be a key (cast the "
                                                          "column to String to key by its decimal text)",
                                                          text::quoted(c.name), display(c.type),
                                                          row_base + static_cast<std::uint64_t>(*lost))));
}

}  // namespace

std::vector<std::string> text_cast_columns(const Table& chunk, common::Strided<const Spec> specs) {
    std::vector<std::string> out;
    for (const Read& r : read_list(specs)) {
        const Column* c = chunk.find(r.column);
        if (c == nullptr || !needs_cast(c->type, r.kind)) continue;
        // A float column that is one spec's session and another's group comes up as both text and
        // key, but one cast serves both.
        if (std::find(out.begin(), out.end(), r.column) == out.end()) out.emplace_back(r.column);
    }
    return out;
}

TextValues key_values(const Column& column, const TextCasts& casts, std::string_view spec_name,
                      std::string_view role) {
    if (text_readable(column.type)) return read_texts(column);
    // Refusals are searched before the cast table, so a refused column fails with the library's
    // reason and not as a missing cast.
    for (const TextCasts::Refusal& r : casts.refusals) {
        if (r.column != column.name) continue;
        std::string message = fmt::format("{} column {} has dtype {}, which cannot be used as a key: {}", role,
                                          text::quoted(column.name), r.object ? "object" : display(column.type),
                                          r.error);
        // The library casts no object to text, but maps each to its str().
        if (r.object)
            message += fmt::format("; convert it to String first, e.g. pl.col({}).map_elements(str, "
                                   "return_dtype=pl.String)",
                                   text::quoted(column.name));
        throw InputError(ErrorKind::compute, spec::message(spec_name, message));
    }
    const Column* cast = casts.table ? casts.table->find(column.name) : nullptr;
    // The cast is read in place of the column, row for row, so its length must match. A miss here
    // is Internal because the caller did not supply what text_cast_columns lists, whatever the
    // user's data holds.
    if (cast == nullptr || !text_readable(cast->type) || cast->length != column.length)
        throw Internal("column " + text::quoted(column.name) + " was not given a text form to read as a key");
    return read_texts(*cast);
}

ChunkInputs extract_inputs(const Table& chunk, const TextCasts& casts, common::Strided<const Spec> specs,
                           std::uint64_t row_base) {
    ChunkInputs in;
    for (const Column& c : chunk.columns()) {
        in.names.push_back(c.name);
        in.name_set.insert(c.name);
    }
    in.height = static_cast<std::uint64_t>(chunk.height());
    in.row_base = row_base;

    // These checks cover all specs before any column is read, so their refusals come ahead of a
    // dtype refusal from the loop below.
    check_monotone_groups(chunk, specs);
    check_clock_columns(chunk, specs);

    std::map<std::string_view, RoleOf> role_of;
    // try_emplace keeps the first spec and role that name a column. Unread uses are recorded too,
    // and read_list draws on the same uses, so the role_of.at lookup below always finds its
    // column.
    for (const Spec& s : specs) each_use(s, [&](const Use& u) { role_of.try_emplace(u.column, RoleOf{s.name, u.role}); });

    std::set<std::pair<std::string_view, std::string_view>> done;  // (column, read-as text)
    for (const Read& r : read_list(specs)) {
        const Column* c = chunk.find(r.column);
        if (c == nullptr) continue;
        const DataType& t = c->type;
        const std::string_view as = r.kind == ReadKind::number                  ? "a number"
                                    : r.kind == ReadKind::key && t.is_integer() ? "an integer key"
                                                                                : "text";
        // The form decides here, not the kind: a String column used as both session and group is
        // text twice and is read once, while an integer column in those two roles is read as text
        // and again as an integer key.
        if (!done.emplace(r.column, as).second) continue;
        const RoleOf who = role_of.at(r.column);
        InputValues v;
        if (r.kind == ReadKind::number) {
            // The test asks about the column, not the use, because read_list holds one number read
            // per column: a Datetime that is a clock in any spec is read as nanoseconds for all
            // its number uses.
            if ((t.is_temporal() || t.id == TypeId::time) && is_clock_of_any(specs, r.column)) {
                v.form = InputValues::Nanos{clock_values(*c, row_base)};
            } else if (number_readable(t)) {
                v.form = InputValues::Number{read_numbers(*c)};
            } else {
                throw InputError(ErrorKind::compute,
                                 spec::message(who.spec, fmt::format("{} column {} has dtype {}; it must be numeric "
                                                                     "(cast it, e.g. pl.col({}).cast(pl.Float64))",
                                                                     who.role, text::quoted(c->name), display(t),
                                                                     text::quoted(c->name))));
            }
        } else if (r.kind == ReadKind::key && t.id == TypeId::uint64) {
            // uint64 keys stay unsigned, since values from 2^63 up do not fit a signed 64-bit
            // integer. This test must stay ahead of the general integer branch, which reads into
            // int64.
            v.form = InputValues::UInt{read_uint_keys(*c)};
        } else if (r.kind == ReadKind::key && t.is_integer()) {
            Contiguous<std::int64_t> keys = read_int_keys(*c);
            check_key_range(*c, keys, specs, row_base);
            v.form = InputValues::Int{std::move(keys)};
        } else {
            v.form = InputValues::Text{key_values(*c, casts, who.spec, who.role)};
        }
        // The size is taken before the push below, so it is the new column's position. A name maps
        // to a list because one column can have several forms, such as positions 0 and 1 for text
        // and an integer key.
        in.index[c->name].push_back(in.columns.size());
        in.columns.push_back(InputColumn{c->name, std::move(v)});
    }
    return in;
}

}  // namespace tamsel::grelt::input
