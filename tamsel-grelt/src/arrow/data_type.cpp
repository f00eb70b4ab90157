/*
 * Turns an Arrow schema, a tree of format strings, into a DataType and prints such a type as short
 * text. `from_schema` checks the schema's shape, has `parse_format` choose the id and its
 * parameters, then recurses into children or a dictionary's values. A broken schema goes to
 * `malformed`, and the code after each such call relies on it not returning. A format that is
 * merely unknown becomes `other` and keeps its text. The later queries and `display` count on the
 * children that `from_schema` has checked.
 */
#include "grelt/arrow/data_type.hpp"

#include <charconv>

#include "grelt/arrow/malformed.hpp"
#include "grelt/arrow/metadata.hpp"

namespace tamsel::grelt::arrow {

namespace {

// Matched by equality with the whole format, so formats with parameters are handled in
// `parse_format` instead. The four time formats share one id; their unit remains only in the
// format text.
struct Simple {
    std::string_view format;
    TypeId id;
};

// The formats that name a type on their own.
constexpr Simple kSimple[] = {
    {"n", TypeId::null},          {"b", TypeId::boolean},       {"c", TypeId::int8},
    {"s", TypeId::int16},         {"i", TypeId::int32},         {"l", TypeId::int64},
    {"_pli128", TypeId::int128},  {"C", TypeId::uint8},         {"S", TypeId::uint16},
    {"I", TypeId::uint32},        {"L", TypeId::uint64},        {"_plu128", TypeId::uint128},
    {"e", TypeId::float16},       {"f", TypeId::float32},       {"g", TypeId::float64},
    {"u", TypeId::utf8},          {"U", TypeId::large_utf8},    {"vu", TypeId::utf8_view},
    {"z", TypeId::binary},        {"Z", TypeId::large_binary},  {"vz", TypeId::binary_view},
    {"tdD", TypeId::date32},      {"tts", TypeId::time},        {"ttm", TypeId::time},
    {"ttu", TypeId::time},        {"ttn", TypeId::time},        {"+l", TypeId::list},
    {"+L", TypeId::large_list},   {"+s", TypeId::struct_},
};

// `unit` is written only on success, so a failed match leaves the type's unit as it was.
bool unit_of(char c, TimeUnit& unit) {
    switch (c) {
        case 'm': unit = TimeUnit::milli; return true;
        case 'u': unit = TimeUnit::micro; return true;
        case 'n': unit = TimeUnit::nano; return true;
        default: return false;  // seconds have no type of the library's
    }
}

// A decimal count that fills `text` whole.
bool whole_number(std::string_view text, std::int64_t& out) {
    // `from_chars` takes a leading minus, which a decimal's scale may need, so callers that want a
    // size must refuse negatives themselves. Comparing `p` with `end` refuses trailing text such
    // as "12x".
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && p == end && !text.empty();
}

// "d:P,S" or "d:P,S,128": a 128-bit decimal; other widths are left unread.
void parse_decimal(std::string_view params, DataType& t, std::string_view field) {
    // The third number starts at 128, the width meant when the format gives none.
    std::int64_t nums[3] = {0, 0, 128};
    int count = 0;
    while (count < 3) {
        const std::size_t comma = params.find(',');
        // Without a comma `find` gives npos, and `substr` then takes all that is left. "10,2"
        // reads 10, drops "10,", reads 2 and stops with a count of 2.
        if (!whole_number(params.substr(0, comma), nums[count]))
            malformed(field, "the decimal format \"" + t.format + "\" has no precision and scale");
        ++count;
        if (comma == std::string_view::npos) break;
        params.remove_prefix(comma + 1);
    }
    // "d:10" ends here, with a count of 1.
    if (count < 2) malformed(field, "the decimal format \"" + t.format + "\" has no scale");
    t.precision = static_cast<int>(nums[0]);
    t.scale = static_cast<int>(nums[1]);
    t.id = nums[2] == 128 ? TypeId::decimal128 : TypeId::other;
}

// Whole formats are tried first, then prefixes. `f` is a view of `t.format`, so that string must
// not change while parsing.
void parse_format(DataType& t, std::string_view field) {
    const std::string_view f = t.format;
    for (const Simple& s : kSimple)
        if (f == s.format) {
            t.id = s.id;
            return;
        }
    if (f.starts_with("d:")) return parse_decimal(f.substr(2), t, field);
    // "w:16" is binary of 16 bytes and "+w:3" a list of 3 items a row; the prefix cut off is one
    // character longer for the list. Size 0 is accepted.
    if (f.starts_with("w:") || f.starts_with("+w:")) {
        const bool list = f[0] == '+';
        if (!whole_number(f.substr(list ? 3 : 2), t.fixed_size) || t.fixed_size < 0)
            malformed(field, "the format \"" + t.format + "\" has no size");
        t.id = list ? TypeId::fixed_list : TypeId::fixed_binary;
        return;
    }
    // The size test must precede `f[3]`. "tsu:UTC" gives microseconds and the timezone "UTC";
    // "tsu:" gives an empty timezone.
    if (f.size() >= 4 && f.starts_with("ts") && f[3] == ':' && unit_of(f[2], t.unit)) {
        t.id = TypeId::timestamp;
        t.timezone = std::string(f.substr(4));
        return;
    }
    if (f.size() == 3 && f.starts_with("tD") && unit_of(f[2], t.unit)) {
        t.id = TypeId::duration;
        return;
    }
    // Also reached by timestamps and durations in seconds, since `unit_of` refuses them.
    t.id = TypeId::other;
}

// Relies on the order of the enum: every id from int8 to uint128 counts as an integer, so no other
// kind may be placed between them.
bool is_integer_id(TypeId id) {
    return id >= TypeId::int8 && id <= TypeId::uint128;
}

}  // namespace

// Children are parsed with the same `field`, so an error deep in a nested type is reported under
// the column's name as it was passed in.
DataType DataType::from_schema(const ArrowSchema& s, std::string_view field) {
    if (s.format == nullptr) malformed(field, "the schema has no format");
    if (s.n_children < 0) malformed(field, "the schema has a negative child count");
    if (s.n_children > 0 && s.children == nullptr) malformed(field, "the schema's children are missing");
    DataType t;
    t.format = s.format;
    parse_format(t, field);
    const bool nested = t.id == TypeId::list || t.id == TypeId::large_list || t.id == TypeId::fixed_list ||
                        t.id == TypeId::struct_;
    if (nested) {
        // Lists need their one child because `display` reads `children[0]` unchecked; a struct may
        // have any number, even none.
        if (t.id != TypeId::struct_ && s.n_children != 1)
            malformed(field, "a list schema must have exactly one child");
        for (std::int64_t i = 0; i < s.n_children; ++i) {
            if (s.children[i] == nullptr) malformed(field, "the schema has a null child");
            t.children.push_back(from_schema(*s.children[i], field));
        }
    }
    // In a dictionary schema the format describes the keys and `dictionary` the values. Format "I"
    // over "U" gives index uint32, id dictionary and large_utf8 as the only child.
    if (s.dictionary != nullptr) {
        if (!is_integer_id(t.id) || t.id == TypeId::int128 || t.id == TypeId::uint128)
            malformed(field, "a dictionary's keys must be integers of 8 to 64 bits, not \"" + t.format + "\"");
        t.index = t.id;
        t.id = TypeId::dictionary;
        t.children.clear();
        t.children.push_back(from_schema(*s.dictionary, field));
        const Metadata meta = read_metadata(s.metadata, field);
        // The presence of either key is enough to make it an enum; the categories listed there are
        // not read here.
        t.is_enum = find(meta, "_PL_ENUM_VALUES").has_value() || find(meta, "_PL_ENUM_VALUES2").has_value();
    }
    return t;
}

bool DataType::is_integer() const { return is_integer_id(id); }

bool DataType::is_float() const {
    return id == TypeId::float16 || id == TypeId::float32 || id == TypeId::float64;
}

bool DataType::is_text() const {
    switch (id) {
        case TypeId::utf8:
        case TypeId::large_utf8:
        case TypeId::utf8_view: return true;
        // A dictionary's child is its value type, always set by `from_schema`. The second test
        // refuses a dictionary of dictionaries, which would otherwise pass through the recursion.
        case TypeId::dictionary: return children[0].is_text() && children[0].id != TypeId::dictionary;
        default: return false;
    }
}

// 0 means that no width is given, not that values are empty. Booleans, packed as bits, get it, and
// so do time, fixed_binary and dictionary; a dictionary's key type is in `index`.
int DataType::byte_width() const {
    switch (id) {
        case TypeId::int8:
        case TypeId::uint8: return 1;
        case TypeId::int16:
        case TypeId::uint16:
        case TypeId::float16: return 2;
        case TypeId::int32:
        case TypeId::uint32:
        case TypeId::float32:
        case TypeId::date32: return 4;
        case TypeId::int64:
        case TypeId::uint64:
        case TypeId::float64:
        case TypeId::timestamp:
        case TypeId::duration: return 8;
        case TypeId::int128:
        case TypeId::uint128:
        case TypeId::decimal128: return 16;
        default: return 0;
    }
}

namespace {

std::string_view unit_text(TimeUnit u) {
    switch (u) {
        case TimeUnit::milli: return "ms";
        // The escape is the Greek letter mu, not the separate micro sign, which matters to anyone
        // comparing the text.
        case TimeUnit::micro: return "\u03bcs";
        case TimeUnit::nano: return "ns";
    }
    return "";
}

}  // namespace

// Meant for reading, not for parsing back: the text and binary layouts each share one name, a
// struct shows only its number of fields, and a dictionary does not show its value type.
std::string display(const DataType& t) {
    switch (t.id) {
        case TypeId::null: return "null";
        case TypeId::boolean: return "bool";
        case TypeId::int8: return "i8";
        case TypeId::int16: return "i16";
        case TypeId::int32: return "i32";
        case TypeId::int64: return "i64";
        case TypeId::int128: return "i128";
        case TypeId::uint8: return "u8";
        case TypeId::uint16: return "u16";
        case TypeId::uint32: return "u32";
        case TypeId::uint64: return "u64";
        case TypeId::uint128: return "u128";
        case TypeId::float16: return "f16";
        case TypeId::float32: return "f32";
        case TypeId::float64: return "f64";
        case TypeId::decimal128: return "decimal[" + std::to_string(t.precision) + "," + std::to_string(t.scale) + "]";
        case TypeId::utf8:
        case TypeId::large_utf8:
        case TypeId::utf8_view: return "str";
        case TypeId::binary:
        case TypeId::large_binary:
        case TypeId::binary_view:
        case TypeId::fixed_binary: return "binary";
        case TypeId::date32: return "date";
        case TypeId::time: return "time";
        case TypeId::timestamp: {
            std::string out = "datetime[";
            out += unit_text(t.unit);
            // Microseconds with timezone UTC print as "datetime[μs, UTC]"; without a timezone the
            // comma goes too.
            if (!t.timezone.empty()) out += ", " + t.timezone;
            return out + "]";
        }
        case TypeId::duration: return "duration[" + std::string(unit_text(t.unit)) + "]";
        case TypeId::dictionary: return t.is_enum ? "enum" : "cat";
        case TypeId::list:
        case TypeId::large_list: return "list[" + display(t.children[0]) + "]";
        case TypeId::fixed_list:
            // A fixed list of 3 doubles prints as "array[f64, 3]".
            return "array[" + display(t.children[0]) + ", " + std::to_string(t.fixed_size) + "]";
        case TypeId::struct_: return "struct[" + std::to_string(t.children.size()) + "]";
        // Leaves the switch for the last line, which quotes the raw format, the one thing known
        // about such a type.
        case TypeId::other: break;
    }
    return "format \"" + t.format + "\"";
}

}  // namespace tamsel::grelt::arrow
