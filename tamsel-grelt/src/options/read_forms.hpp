#pragma once
// Readers of one option value in its form, from a decoded value. Each takes
// the node by reference and may move texts out of it; a refusal throws
// Refusal with the message shapes every option reader shares.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/value.hpp"
#include "core/codec/vocabulary.hpp"
#include "grelt/options/decl.hpp"
#include "grelt/options/forms.hpp"

namespace tamsel::grelt::options {

using codec::Dialect;
using codec::Value;

// Refusals of a value found, worded as the dialect's reader words it.
[[noreturn]] void refuse_type(const Value& found, Dialect dialect, std::string_view expected);
[[noreturn]] void refuse_value(const Value& found, Dialect dialect, std::string_view expected);

// An unsigned integer key that stands for a position (an option's, or an
// enum variant's): only 8- or 64-bit encodings do, as in the state file.
inline bool is_index_key(const Value& key) {
    return key.kind == Value::Kind::uint && (key.width == 8 || key.width == 64);
}

// The "expected" text of each form.
constexpr std::string_view expecting(form::Number) { return "f64"; }
constexpr std::string_view expecting(form::InfNumber) { return "a number or \"inf\"/\"-inf\""; }
constexpr std::string_view expecting(form::Count) { return "usize"; }
constexpr std::string_view expecting(form::Count32) { return "u32"; }
constexpr std::string_view expecting(form::Seed) { return "u64"; }
constexpr std::string_view expecting(form::Flag) { return "a boolean"; }
constexpr std::string_view expecting(form::Text) { return "a string"; }
constexpr std::string_view expecting(form::SpanForm) {
    return "a number of clock units (\"inf\" allowed) or a duration such as \"10m\"";
}
constexpr std::string_view expecting(form::ClockSpanForm) {
    return "a number of clock units, a duration such as \"10m\", or a list of them (\"inf\" allowed)";
}
constexpr std::string_view expecting(form::FloatListForm) {
    return "a number or a list of numbers (\"inf\" allowed)";
}
constexpr std::string_view expecting(form::WindowBudgetForm) { return "string or map"; }
constexpr std::string_view expecting(form::ShardsForm) {
    return "a number of shards of at least 1, or \"auto\"";
}
constexpr std::string_view expecting(form::TargetGapsForm) { return "string or map"; }
constexpr std::string_view expecting(form::ColumnGroupForm) { return "a tuple of size 2"; }
template <class E>
constexpr std::string_view expecting(form::List<E>) { return "a sequence"; }

double read(form::Number, Value& n, Dialect s);
double read(form::InfNumber, Value& n, Dialect s);
std::uint64_t read(form::Count, Value& n, Dialect s);
std::uint32_t read(form::Count32, Value& n, Dialect s);
std::uint64_t read(form::Seed, Value& n, Dialect s);
bool read(form::Flag, Value& n, Dialect s);
std::string read(form::Text, Value& n, Dialect s);
Span read(form::SpanForm, Value& n, Dialect s);
ClockSpan read(form::ClockSpanForm, Value& n, Dialect s);
FloatList read(form::FloatListForm, Value& n, Dialect s);
WindowBudget read(form::WindowBudgetForm, Value& n, Dialect s);
Shards read(form::ShardsForm, Value& n, Dialect s);
TargetGaps read(form::TargetGapsForm, Value& n, Dialect s);
ColumnGroup read(form::ColumnGroupForm, Value& n, Dialect s);

// Room reserved ahead for a list: at most 1 MiB worth of elements.
template <class T>
constexpr std::size_t reserve_cap() { return (std::size_t{1} << 20) / sizeof(T); }

template <class E>
auto read(form::List<E>, Value& n, Dialect s) {
    using T = decltype(read(E{}, n, s));
    if (n.kind != Value::Kind::list) refuse_type(n, s, "a sequence");
    std::vector<T> out;
    out.reserve(std::min(n.items.size(), reserve_cap<T>()));
    for (Value& element : n.items) out.push_back(read(E{}, element, s));
    return out;
}

}  // namespace tamsel::grelt::options
