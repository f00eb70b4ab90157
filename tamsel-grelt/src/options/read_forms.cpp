#include "options/read_forms.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "error.hpp"
#include "float_word.hpp"
#include "codec/vocabulary.hpp"
#include "text/utf8.hpp"
#include "wire_names.hpp"

namespace tamsel::options {

codec::Found found(const Node& n, Source source) {
    using codec::Found;
    switch (n.kind) {
        case Node::Kind::null: return Found::of(source == Source::json ? Found::Kind::null : Found::Kind::unit);
        case Node::Kind::boolean: return Found::boolean_(n.flag);
        case Node::Kind::uint: return Found::unsigned_(n.u);
        case Node::Kind::sint: return Found::signed_(n.i);
        case Node::Kind::real: return source == Source::json ? Found::float_json(n.f) : Found::float_msgpack(n.f);
        case Node::Kind::text: return Found::string_(n.s);
        case Node::Kind::bytes: return Found::of(Found::Kind::bytes);
        case Node::Kind::list: return Found::of(Found::Kind::sequence);
        case Node::Kind::map: return Found::of(Found::Kind::map);
        case Node::Kind::ext: return Found::of(Found::Kind::newtype_struct);
    }
    return Found::of(Found::Kind::map);
}

void refuse_type(const Node& n, Source source, std::string_view expected) {
    throw Refusal(codec::invalid_type(found(n, source), expected));
}

void refuse_value(const Node& n, Source source, std::string_view expected) {
    throw Refusal(codec::invalid_value(found(n, source), expected));
}

namespace {

// An integer node as an unsigned value no larger than `max`; a negative or
// larger integer is an invalid value, anything else an invalid type.
std::uint64_t read_unsigned(const Node& n, Source s, std::uint64_t max, std::string_view expected) {
    if (n.kind == Node::Kind::uint) {
        if (n.u > max) refuse_value(n, s, expected);
        return n.u;
    }
    if (n.kind == Node::Kind::sint) {
        if (n.i < 0 || static_cast<std::uint64_t>(n.i) > max) refuse_value(n, s, expected);
        return static_cast<std::uint64_t>(n.i);
    }
    refuse_type(n, s, expected);
}

// A number, or a float word given as text; other texts are invalid values.
double read_number_or_word(const Node& n, Source s, std::string_view expected) {
    if (n.is_number()) return n.as_double();
    if (n.kind == Node::Kind::text) {
        if (auto v = spec::is_float_word(n.s)) return *v;
        refuse_value(n, s, expected);
    }
    refuse_type(n, s, expected);
}

}  // namespace

double read(form::Number, Node& n, Source s) {
    if (!n.is_number()) refuse_type(n, s, expecting(form::number));
    return n.as_double();
}

double read(form::InfNumber, Node& n, Source s) {
    return read_number_or_word(n, s, expecting(form::inf_number));
}

std::uint64_t read(form::Count, Node& n, Source s) {
    return read_unsigned(n, s, std::numeric_limits<std::uint64_t>::max(), expecting(form::count));
}

std::uint32_t read(form::Count32, Node& n, Source s) {
    return static_cast<std::uint32_t>(
        read_unsigned(n, s, std::numeric_limits<std::uint32_t>::max(), expecting(form::count32)));
}

std::uint64_t read(form::Seed, Node& n, Source s) {
    return read_unsigned(n, s, std::numeric_limits<std::uint64_t>::max(), expecting(form::seed));
}

bool read(form::Flag, Node& n, Source s) {
    if (n.kind != Node::Kind::boolean) refuse_type(n, s, expecting(form::flag));
    return n.flag;
}

std::string read(form::Text, Node& n, Source s) {
    if (n.kind == Node::Kind::text) return std::move(n.s);
    if (n.kind == Node::Kind::bytes) {
        if (!text::is_valid_utf8(n.s)) refuse_value(n, s, expecting(form::text));
        return std::move(n.s);
    }
    refuse_type(n, s, expecting(form::text));
}

namespace {

Span read_span(Node& n, Source s) {
    if (n.is_number()) return Span::number(n.as_double());
    if (n.kind == Node::Kind::text) {
        if (auto v = spec::is_float_word(n.s)) return Span::number(*v);
        return Span::parse_text(n.s);  // the duration message, unchanged
    }
    refuse_type(n, s, expecting(form::span));
}

}  // namespace

Span read(form::SpanForm, Node& n, Source s) { return read_span(n, s); }

ClockSpan read(form::ClockSpanForm, Node& n, Source s) {
    if (n.is_number() || n.kind == Node::Kind::text) return ClockSpan{read_span(n, s)};
    if (n.kind != Node::Kind::list) refuse_type(n, s, expecting(form::clock_span));
    std::vector<Span> spans;
    spans.reserve(std::min(n.items.size(), reserve_cap<Span>()));
    for (Node& element : n.items) spans.push_back(read_span(element, s));
    return ClockSpan{std::move(spans)};
}

FloatList read(form::FloatListForm, Node& n, Source s) {
    if (n.is_number() || n.kind == Node::Kind::text)
        return FloatList{read_number_or_word(n, s, expecting(form::float_list))};
    if (n.kind != Node::Kind::list) refuse_type(n, s, expecting(form::float_list));
    std::vector<double> values;
    values.reserve(std::min(n.items.size(), reserve_cap<double>()));
    for (Node& element : n.items)
        values.push_back(read_number_or_word(element, s, expecting(form::inf_number)));
    return FloatList{std::move(values)};
}

namespace {

// The variant named by a one-entry map's key or a bare word: a text or bytes
// by name, an unsigned integer of any width by index (unlike field keys,
// whose index must be 8 or 64 bits wide).
std::size_t read_variant(const Node& key, Source s, const wire::EnumNames& names) {
    switch (key.kind) {
        case Node::Kind::text: return names.from_name(key.s);
        case Node::Kind::bytes: return names.from_bytes(key.s);
        case Node::Kind::uint: return names.from_index(key.u);
        default: break;
    }
    refuse_type(key, s, "variant identifier");
}

void require_single_entry(const Node& n, Source s) {
    if (n.entry_count() != 1) refuse_value(n, s, "map with a single key");
}

}  // namespace

WindowBudget read(form::WindowBudgetForm, Node& n, Source s) {
    if (n.kind == Node::Kind::text) {
        wire::window_budget.from_name(n.s);
        throw Refusal(codec::invalid_type(codec::Found::of(codec::Found::Kind::unit_variant), "newtype variant"));
    }
    if (n.kind != Node::Kind::map) refuse_type(n, s, expecting(form::window_budget));
    require_single_entry(n, s);
    const auto policy = static_cast<WindowPolicy>(read_variant(n.key(0), s, wire::window_budget));
    return {policy, read_number_or_word(n.value(0), s, expecting(form::inf_number))};
}

Shards read(form::ShardsForm, Node& n, Source s) {
    const std::string_view expected = expecting(form::shards);
    if (n.kind == Node::Kind::uint) {
        if (n.u == 0) refuse_value(n, s, expected);
        return Shards::of(n.u);
    }
    if (n.kind == Node::Kind::sint) {
        if (n.i < 1) refuse_value(n, s, expected);
        return Shards::of(static_cast<std::uint64_t>(n.i));
    }
    if (n.kind == Node::Kind::text) {
        if (n.s != "auto") refuse_value(n, s, expected);
        return Shards::auto_count();
    }
    refuse_type(n, s, expected);
}

TargetGaps read(form::TargetGapsForm, Node& n, Source s) {
    switch (n.kind) {
        case Node::Kind::text:
        case Node::Kind::bytes:
            return static_cast<TargetGaps>(read_variant(n, s, wire::target_gaps));
        case Node::Kind::uint:
            if (s == Source::msgpack) return static_cast<TargetGaps>(read_variant(n, s, wire::target_gaps));
            break;
        case Node::Kind::map: {
            require_single_entry(n, s);
            const auto gaps = static_cast<TargetGaps>(read_variant(n.key(0), s, wire::target_gaps));
            const Node& unit = n.value(0);
            const bool empty_map = unit.kind == Node::Kind::map && unit.entry_count() == 0;
            if (!unit.is_null() && !empty_map) refuse_type(unit, s, "unit");
            return gaps;
        }
        default: break;
    }
    refuse_type(n, s, expecting(form::target_gaps));
}

ColumnGroup read(form::ColumnGroupForm, Node& n, Source s) {
    const std::string_view expected = expecting(form::column_group);
    if (n.kind != Node::Kind::list) refuse_type(n, s, expected);
    if (n.items.size() < 2)
        throw Refusal(codec::invalid_length(n.items.size(), expected));
    ColumnGroup group;
    group.name = read(form::text, n.items[0], s);
    group.columns = read(form::list_of<form::Text>, n.items[1], s);
    if (n.items.size() > 2)
        throw Refusal(codec::invalid_length(n.items.size(), wire::elements_in_sequence(2)));
    return group;
}

}  // namespace tamsel::options
