/*
 * Turns decoded values into typed options, with one read overload chosen by the form tag. Each
 * overload tests the value's kind first, then its content, and either returns the typed result or
 * throws. Composite forms call the scalar readers on their elements, so an element is refused in
 * the element's own wording. The dialect is passed along for refusals and does not change which
 * values are accepted.
 */
#include "grelt/options/read_forms.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/error.hpp"
#include "grelt/float_word.hpp"
#include "core/codec/vocabulary.hpp"
#include "core/text/utf8.hpp"
#include "core/wire_names.hpp"

namespace tamsel::grelt::options {

// For a value of the wrong kind; refuse_value is for the right kind with unacceptable content.
// Neither returns, which is why readers can end on such a call without a return statement.
void refuse_type(const Value& n, Dialect dialect, std::string_view expected) {
    throw Refusal(codec::invalid_type(codec::found_of(n, dialect), expected));
}

void refuse_value(const Value& n, Dialect dialect, std::string_view expected) {
    throw Refusal(codec::invalid_value(codec::found_of(n, dialect), expected));
}

namespace {

// An integer node as an unsigned value no larger than `max`; a negative or
// larger integer is an invalid value, anything else an invalid type.
std::uint64_t read_unsigned(const Value& n, Dialect s, std::uint64_t max, std::string_view expected) {
    if (n.kind == Value::Kind::uint) {
        if (n.u > max) refuse_value(n, s, expected);
        return n.u;
    }
    if (n.kind == Value::Kind::sint) {
        // The sign is tested before the cast: -1 would become 2^64 - 1 and pass the check when max
        // is the full 64-bit range.
        if (n.i < 0 || static_cast<std::uint64_t>(n.i) > max) refuse_value(n, s, expected);
        return static_cast<std::uint64_t>(n.i);
    }
    refuse_type(n, s, expected);
}

// A number, or a float word given as text; other texts are invalid values.
double read_number_or_word(const Value& n, Dialect s, std::string_view expected) {
    if (n.is_number()) return n.as_double();
    if (n.kind == Value::Kind::text) {
        if (auto v = spec::is_float_word(n.s)) return *v;
        refuse_value(n, s, expected);
    }
    refuse_type(n, s, expected);
}

}  // namespace

double read(form::Number, Value& n, Dialect s) {
    // Only the kind is checked, so a decoded infinity passes while the text "inf" is refused;
    // InfNumber is the form that takes the word.
    if (!n.is_number()) refuse_type(n, s, expecting(form::number));
    return n.as_double();
}

double read(form::InfNumber, Value& n, Dialect s) {
    return read_number_or_word(n, s, expecting(form::inf_number));
}

std::uint64_t read(form::Count, Value& n, Dialect s) {
    return read_unsigned(n, s, std::numeric_limits<std::uint64_t>::max(), expecting(form::count));
}

std::uint32_t read(form::Count32, Value& n, Dialect s) {
    // The narrowing loses nothing, because read_unsigned has already refused anything above the
    // 32-bit maximum.
    return static_cast<std::uint32_t>(
        read_unsigned(n, s, std::numeric_limits<std::uint32_t>::max(), expecting(form::count32)));
}

std::uint64_t read(form::Seed, Value& n, Dialect s) {
    return read_unsigned(n, s, std::numeric_limits<std::uint64_t>::max(), expecting(form::seed));
}

bool read(form::Flag, Value& n, Dialect s) {
    if (n.kind != Value::Kind::boolean) refuse_type(n, s, expecting(form::flag));
    return n.b;
}

std::string read(form::Text, Value& n, Dialect s) {
    // Moving empties the node's text for practical purposes, so a node can be read as text only
    // once.
    if (n.kind == Value::Kind::text) return std::move(n.s);
    if (n.kind == Value::Kind::bytes) {
        if (!text::is_valid_utf8(n.s)) refuse_value(n, s, expecting(form::text));
        return std::move(n.s);
    }
    refuse_type(n, s, expecting(form::text));
}

namespace {

Span read_span(Value& n, Dialect s) {
    if (n.is_number()) return Span::number(n.as_double());
    if (n.kind == Value::Kind::text) {
        // Float words are tried before durations, so "inf" becomes a number of clock units and
        // never reaches the duration parser.
        if (auto v = spec::is_float_word(n.s)) return Span::number(*v);
        return Span::parse_text(n.s);  // the duration message, unchanged
    }
    refuse_type(n, s, expecting(form::span));
}

}  // namespace

Span read(form::SpanForm, Value& n, Dialect s) { return read_span(n, s); }

ClockSpan read(form::ClockSpanForm, Value& n, Dialect s) {
    if (n.is_number() || n.kind == Value::Kind::text) return ClockSpan{read_span(n, s)};
    if (n.kind != Value::Kind::list) refuse_type(n, s, expecting(form::clock_span));
    std::vector<Span> spans;
    spans.reserve(std::min(n.items.size(), reserve_cap<Span>()));
    // Elements go through read_span rather than this reader, so a list inside the list is refused.
    for (Value& element : n.items) spans.push_back(read_span(element, s));
    return ClockSpan{std::move(spans)};
}

FloatList read(form::FloatListForm, Value& n, Dialect s) {
    if (n.is_number() || n.kind == Value::Kind::text)
        return FloatList{read_number_or_word(n, s, expecting(form::float_list))};
    if (n.kind != Value::Kind::list) refuse_type(n, s, expecting(form::float_list));
    std::vector<double> values;
    values.reserve(std::min(n.items.size(), reserve_cap<double>()));
    for (Value& element : n.items)
        values.push_back(read_number_or_word(element, s, expecting(form::inf_number)));
    return FloatList{std::move(values)};
}

namespace {

// The variant named by a one-entry map's key: a text or bytes by name, an
// index key by index (an enum's key follows the rule of an option key).
std::size_t read_variant(const Value& key, Dialect s, const wire::EnumNames& names) {
    // An integer key counts as an index only at width 8 or 64; the same number decoded from 16 or
    // 32 bits is refused as a wrong type.
    if (key.kind == Value::Kind::text) return names.from_name(key.s);
    if (key.kind == Value::Kind::bytes) return names.from_bytes(key.s);
    if (is_index_key(key)) return names.from_index(key.u);
    refuse_type(key, s, "variant identifier");
}

void require_single_entry(const Value& n, Dialect s) {
    if (n.entries.size() != 1) refuse_value(n, s, "map with a single key");
}

}  // namespace

WindowBudget read(form::WindowBudgetForm, Value& n, Dialect s) {
    if (n.kind == Value::Kind::text) {
        // The returned index is dropped: even a known policy word is refused when it stands alone,
        // because a budget also needs its number, as in a map from policy to MiB.
        wire::window_budget.from_name(n.s);
        throw Refusal(codec::invalid_type(codec::Found::of(codec::Found::Kind::unit_variant), "newtype variant"));
    }
    if (n.kind != Value::Kind::map) refuse_type(n, s, expecting(form::window_budget));
    require_single_entry(n, s);
    // The cast relies on the name table listing the policies in the order of the WindowPolicy
    // enumerators.
    const auto policy = static_cast<WindowPolicy>(read_variant(n.entries[0].first, s, wire::window_budget));
    return {policy, read_number_or_word(n.entries[0].second, s, expecting(form::inf_number))};
}

Shards read(form::ShardsForm, Value& n, Dialect s) {
    const std::string_view expected = expecting(form::shards);
    if (n.kind == Value::Kind::uint) {
        // Zero is refused here because Shards::of would store it unchecked, and a count has to be
        // at least 1.
        if (n.u == 0) refuse_value(n, s, expected);
        return Shards::of(n.u);
    }
    if (n.kind == Value::Kind::sint) {
        if (n.i < 1) refuse_value(n, s, expected);
        return Shards::of(static_cast<std::uint64_t>(n.i));
    }
    if (n.kind == Value::Kind::text) {
        if (n.s != "auto") refuse_value(n, s, expected);
        return Shards::auto_count();
    }
    refuse_type(n, s, expected);
}

TargetGaps read(form::TargetGapsForm, Value& n, Dialect s) {
    // A bare word is a text only: bytes or an index stand for a word only as
    // the key of the one-entry map.
    switch (n.kind) {
        case Value::Kind::text: return static_cast<TargetGaps>(wire::target_gaps.from_name(n.s));
        case Value::Kind::map: {
            require_single_entry(n, s);
            const auto gaps = static_cast<TargetGaps>(read_variant(n.entries[0].first, s, wire::target_gaps));
            const Value& unit = n.entries[0].second;
            const bool empty_map = unit.kind == Value::Kind::map && unit.entries.empty();
            // The word carries no data, so its map value may only be null or an empty map; false,
            // 0 or an empty list is refused.
            if (!unit.is_null() && !empty_map) refuse_type(unit, s, "unit");
            return gaps;
        }
        default: break;
    }
    refuse_type(n, s, expecting(form::target_gaps));
}

ColumnGroup read(form::ColumnGroupForm, Value& n, Dialect s) {
    const std::string_view expected = expecting(form::column_group);
    if (n.kind != Value::Kind::list) refuse_type(n, s, expected);
    // Checked first because both elements are indexed below.
    if (n.items.size() < 2)
        throw Refusal(codec::invalid_length(n.items.size(), expected));
    ColumnGroup group;
    group.name = read(form::text, n.items[0], s);
    group.columns = read(form::list_of<form::Text>, n.items[1], s);
    // Surplus elements are refused only after the first two have been read, so a three-element
    // list with a number as its name reports the bad name, not the length.
    if (n.items.size() > 2)
        throw Refusal(codec::invalid_length(n.items.size(), wire::elements_in_sequence(2)));
    return group;
}

}  // namespace tamsel::grelt::options
