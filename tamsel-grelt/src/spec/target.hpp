#pragma once
// A spec's targets: each a column, optionally taken against a second column
// of the same row, under a name of its own. A target is written as its bare
// column name when it is nothing more, else as a table; the table is the
// declared record TargetTable, read first as written and then turned into a
// TargetSpec once the whole list is read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/codec/codec.hpp"
#include "core/wire_names.hpp"

namespace tamsel::grelt {

enum class Relative : std::uint8_t { difference, ratio, log_ratio };
constexpr codec::UnitEnum<3> codec_enum(Relative) { return {"Relative", wire::names::relative}; }

struct TargetSpec {
    std::string column;
    std::optional<std::string> relative_to;
    Relative relative = Relative::difference;
    std::string name;  // the column when not given

    // The entry a bare column name gives.
    static TargetSpec bare(std::string column) {
        TargetSpec t;
        t.name = column;
        t.column = std::move(column);
        return t;
    }
    bool operator==(const TargetSpec&) const = default;
};

// A target's table as written: `relative_to` and `relative` are left out
// when there is no `relative_to`, and `name` when it is the column, in
// MessagePack and JSON alike.
struct TargetTable {
    static constexpr std::string_view codec_name = "TargetSpec";
    static constexpr bool codec_deny_unknown = true;
    std::string column;
    std::optional<std::string> relative_to;
    std::optional<Relative> relative;
    std::optional<std::string> name;
};
template <class V, codec::Self<TargetTable> R>
void fields(V& v, R& t) {
    v("column", t.column);
    v("relative_to", t.relative_to, codec::omit_none);
    v("relative", t.relative, codec::omit_none);
    v("name", t.name, codec::omit_if([&t] { return t.name == t.column; }));
}

// One target as written: a bare column name, or a table.
struct WrittenTarget {
    std::variant<std::string, TargetTable> value;
};

// The target entries together with their names, in the same order.
struct Targets {
    std::vector<TargetSpec> entries;
    std::vector<std::string> names;
    bool empty() const { return entries.empty(); }
    std::size_t size() const { return entries.size(); }
    void push(TargetSpec t) {
        names.push_back(t.name);
        entries.push_back(std::move(t));
    }
    bool operator==(const Targets&) const = default;
};

// The entries of a targets list as written, turned into targets: a bare
// entry as it is, a table checked and completed. Throws Refusal with the
// first broken rule of the first entry in list order that breaks one.
Targets make_targets(std::vector<WrittenTarget>&& written);
// A target as it is written back.
WrittenTarget written_form(const TargetSpec& t);

// Targets are written as the list of their written forms; the rules of a
// whole entry are checked once the list is read (in JSON text, refused at
// the list's own place).
std::vector<WrittenTarget> codec_as(const Targets& t);
inline void codec_from(std::vector<WrittenTarget>&& written, Targets& t) { t = make_targets(std::move(written)); }

inline constexpr std::string_view kTargetEntryExpecting =
    "a column name, or a table with `column` and optionally `relative_to`, `relative` and `name`";

}  // namespace tamsel::grelt

namespace tamsel::codec {

template <Flavour F>
struct Codec<grelt::WrittenTarget, F> {
    using Table = Codec<grelt::TargetTable>;
    static std::string expecting() { return std::string(grelt::kTargetEntryExpecting); }
    template <class W>
    static void write(W& w, const grelt::WrittenTarget& e) {
        if (const auto* bare = std::get_if<std::string>(&e.value)) return Codec<std::string>::write(w, *bare);
        Table::write(w, std::get<grelt::TargetTable>(e.value));
    }
    static void read(JsonReader& r, grelt::WrittenTarget& e) {
        const int c = r.peek();
        if (c == '"') {
            e.value = r.read_string(expect::string);
        } else {
            if (c != '{') r.fail_invalid_type_any(expecting());
            read_record(r, e.value.emplace<grelt::TargetTable>(), Table::expecting());
        }
    }
    // A bare entry is a text of UTF-8 bytes; any other bytes, a bin among
    // them, are refused as a byte array.
    static void read(MsgpackReader& r, grelt::WrittenTarget& e) {
        const std::uint8_t m = r.take();
        if (marker::is_str(m)) {
            const auto b = r.read_bytes(r.read_length(m));
            const std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
            if (!text::is_valid_utf8(s)) MsgpackReader::fail(invalid_type(Found::of(Found::Kind::bytes), expecting()));
            e.value = std::string(s);
        } else if (marker::is_map(m)) {
            read_record(r, m, e.value.emplace<grelt::TargetTable>(), Table::expecting());
        } else {
            r.refuse(m, expecting());
        }
    }
    static void from_byte(std::uint8_t b, grelt::WrittenTarget&) { refuse_byte(b, expecting()); }
};

}  // namespace tamsel::codec
