/*
 * Reads a spec's session gap, clock-reset word, targets and model from JSON text, each through a
 * read_setting overload picked by its form tag. Targets take two passes: entries are first read as
 * written into RawTarget, then make_target checks each one and builds the TargetSpec. Enum words
 * go through read_word, whose result is cast straight to the enum, so the order of a wire name
 * table has to match the order of its enumerators.
 */
#include "grelt/spec_read_forms.hpp"

#include <array>
#include <bitset>

#include <fmt/format.h>

#include "core/codec/vocabulary.hpp"
#include "core/text/quote.hpp"
#include "core/wire_names.hpp"

namespace tamsel::grelt::spec_read {

namespace {

constexpr std::string_view kSessionGapExpecting =
    "a gap in clock units (\"inf\" for never), a duration such as \"10m\", or the word \"reset\"";
constexpr std::string_view kTargetEntryExpecting =
    "a column name, or a table with `column` and optionally `relative_to`, `relative` and "
    "`name`";

constexpr std::array<std::string_view, 4> kTargetKeys = {"column", "relative_to", "relative",
                                                         "name"};

// The refusal for an unknown word lists all the names in the table.
std::size_t word_index(JsonReader& r, std::string_view word, const wire::EnumNames& words) {
    const std::size_t i = words.find(word);
    if (i == words.size()) r.fail(codec::unknown_variant(word, words.names));
    return i;
}

// An enum word read straight from JSON text: "word", or {"word": null}.
std::size_t read_word(JsonReader& r, FieldPath& path, const wire::EnumNames& words) {
    const int c = r.peek();
    if (c == '"') return word_index(r, r.read_string(codec::expect::variant_identifier), words);
    // A negative peek is the end of the text, which gets a message of its own.
    if (c != '{') r.fail_at_next(c < 0 ? "EOF while parsing a value" : "expected value");
    r.begin_object(codec::expect::variant_identifier);
    const int k = r.peek();
    // An empty object has to be caught here: next_key would find no key, and its result is not
    // looked at below.
    if (k == '}') r.fail_at_next("expected value");
    std::string word;
    r.next_key(word);  // refuses a key that is no string
    // Looked up before the colon and value are read, so an unknown word is reported ahead of any
    // fault in what follows it.
    const std::size_t index = word_index(r, word, words);
    r.colon();
    {
        // The guard covers the value alone; a fault at the closing brace is placed at the setting
        // itself.
        PathGuard g(path, word);
        if (r.peek() != 'n') r.fail_invalid_type(codec::expect::unit);
        r.read_null(codec::expect::unit);
    }
    const int e = r.peek();
    // Exactly one member is allowed, so a comma after the null is refused here.
    if (e != '}') r.fail_at_next(e < 0 ? "EOF while parsing an object" : "expected value");
    r.end_object();
    return index;
}

// Null gives the same result as leaving the key out.
std::optional<std::string> read_optional_text(JsonReader& r) {
    if (r.peek() == 'n') {
        r.read_null("null");
        return std::nullopt;
    }
    return r.read_string(codec::expect::string);
}

// A target entry as written, before the checks that need the whole entry.
struct RawTarget {
    std::optional<std::string> column;
    std::optional<std::string> relative_to;
    std::optional<Relative> relative;
    std::optional<std::string> name;
    // True for the object form. make_target uses it to tell an entry such as {"column": "x"} from
    // the plain string "x".
    bool table = false;
};

RawTarget read_target_table(JsonReader& r, FieldPath& path) {
    RawTarget t;
    t.table = true;
    r.begin_object(kTargetEntryExpecting);
    std::bitset<kTargetKeys.size()> seen;
    std::string key;
    while (true) {
        {
            auto g = PathGuard::unreadable(path);
            if (!r.next_key(key)) break;
        }
        // The array's size marks a key that matched none of the four.
        std::size_t index = kTargetKeys.size();
        for (std::size_t i = 0; i < kTargetKeys.size(); ++i)
            if (kTargetKeys[i] == key) index = i;
        if (index == kTargetKeys.size()) {
            PathGuard g(path, key);
            r.fail(codec::unknown_field(key, kTargetKeys));
        }
        // `seen` tracks keys rather than values, so a key first given as null still counts when it
        // is repeated.
        if (seen[index]) r.fail(codec::duplicate_field(kTargetKeys[index]));
        seen.set(index);
        PathGuard g(path, key);
        r.colon();
        // The case numbers are positions in kTargetKeys, so reordering that array means
        // renumbering the cases.
        switch (index) {
            case 0: t.column = r.read_string(codec::expect::string); break;
            case 1: t.relative_to = read_optional_text(r); break;
            case 2:
                // Null leaves `relative` unset, which later means the default and does not call
                // for relative_to.
                if (r.peek() == 'n')
                    r.read_null("null");
                else
                    t.relative = static_cast<Relative>(read_word(r, path, wire::relative));
                break;
            default: t.name = read_optional_text(r); break;
        }
    }
    r.end_object();
    // Thrown after the object is closed, with no key on the path, so it is placed at the entry.
    if (!t.column) r.fail(codec::missing_field("column"));
    return t;
}

RawTarget read_target(JsonReader& r, FieldPath& path) {
    const int c = r.peek();
    if (c == '"') {
        RawTarget t;
        t.column = r.read_string(codec::expect::string);
        return t;
    }
    if (c == '{') return read_target_table(r, path);
    r.fail_invalid_type_any(kTargetEntryExpecting);
}

TargetSpec make_target(JsonReader& r, RawTarget&& raw) {
    // A plain string goes straight to TargetSpec::bare; the checks below apply to the object form.
    if (!raw.table) return TargetSpec::bare(std::move(*raw.column));
    const std::string& column = *raw.column;
    if (raw.relative && !raw.relative_to)
        r.fail(fmt::format(
            "target {}: relative needs relative_to, the column of the same row the target is "
            "taken against",
            text::quoted(column)));
    // Does not return: r.fail throws, so the tests below stop at the first empty field, in the
    // order column, name, relative_to.
    const auto must_not_be_empty = [&](const char* field) {
        r.fail(fmt::format("target {}: {} must not be empty", text::quoted(column), field));
    };
    if (column.empty()) must_not_be_empty("column");
    if (raw.name && raw.name->empty()) must_not_be_empty("name");
    if (raw.relative_to && raw.relative_to->empty()) must_not_be_empty("relative_to");
    TargetSpec t;
    // Copied rather than moved, because `column` refers into `raw` and is read again for the
    // default name.
    t.column = column;
    t.relative_to = std::move(raw.relative_to);
    t.relative = raw.relative.value_or(Relative::difference);
    // Without a name the target goes by its column, so {"column": "x"} is named x.
    t.name = raw.name ? std::move(*raw.name) : column;
    return t;
}

}  // namespace

void read_setting(JsonReader& r, FieldPath&, SessionGap& out, form::SessionGapForm) {
    // Refused on the opening bracket, before read_value would read the array or object.
    if (opens_container(r)) r.fail_invalid_type_any(kSessionGapExpecting);
    codec::Value n = codec::read_value(r);
    const bool text = n.kind == codec::Value::Kind::text;
    // "reset" has to be picked out first, since the span reader below would take it for a badly
    // written duration.
    if (text && n.s == "reset") {
        out = SessionGap::reset();
        return;
    }
    // Null and booleans stop here; numbers and all other texts go on to the span reader.
    if (!text && !n.is_number()) options::refuse_type(n, codec::Dialect::json, kSessionGapExpecting);
    // Otherwise a span, whose only refusal (a bad duration) learns of "reset".
    try {
        out.gap = options::read(form::span, n, codec::Dialect::json);
    } catch (const Refusal& e) {
        throw Refusal(std::string(e.what()) + ", or the word \"reset\"");
    }
}

void read_setting(JsonReader& r, FieldPath& path, OnClockReset& out, form::OnClockResetForm) {
    out = static_cast<OnClockReset>(read_word(r, path, wire::on_clock_reset));
}

void read_setting(JsonReader& r, FieldPath& path, Targets& out, form::TargetsForm) {
    r.begin_array(codec::expect::sequence);
    std::vector<RawTarget> raw;
    for (std::uint64_t i = 0; r.next_element(); ++i) {
        PathGuard g(path, i);
        raw.push_back(read_target(r, path));
    }
    r.end_array();
    // Checked once the whole list is read, and placed at `targets` itself.
    out = Targets{};
    // Since the checks wait for the whole list, a syntax fault in a later entry is reported ahead
    // of a bad combination in an earlier one.
    for (RawTarget& t : raw) out.push(make_target(r, std::move(t)));
}

void read_setting(JsonReader& r, FieldPath& path, ModelKind& out, form::ModelForm) {
    // The path is handed on with the reader, so guards opened inside the model add to the segments
    // already there.
    out = ModelKind::read_spec_json(r, path);
}

}  // namespace tamsel::grelt::spec_read
