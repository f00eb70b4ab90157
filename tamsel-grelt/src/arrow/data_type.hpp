#pragma once
// The data type of an Arrow field, read from its C Data Interface schema, and
// the name the data-frame library prints for it ("i64", "datetime[μs, UTC]").
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "grelt/arrow/c_data.hpp"

namespace tamsel::grelt::arrow {

enum class TypeId : std::uint8_t {
    null,
    boolean,
    int8,
    int16,
    int32,
    int64,
    int128,
    uint8,
    uint16,
    uint32,
    uint64,
    uint128,
    float16,
    float32,
    float64,
    decimal128,
    utf8,
    large_utf8,
    utf8_view,
    binary,
    large_binary,
    binary_view,
    fixed_binary,
    date32,
    time,
    timestamp,
    duration,
    dictionary,
    list,
    large_list,
    fixed_list,
    struct_,
    other,  // a layout this reader does not read; kept by its format text
};

// The units the data-frame library's temporal types come in.
enum class TimeUnit : std::uint8_t { milli, micro, nano };

struct DataType {
    TypeId id = TypeId::other;
    TimeUnit unit = TimeUnit::nano;  // time, timestamp and duration
    std::string timezone;            // timestamp; empty for none
    int precision = 0;               // decimal
    int scale = 0;                   // decimal
    std::int64_t fixed_size = 0;     // fixed_binary bytes, fixed_list items
    TypeId index = TypeId::other;    // dictionary: the key type
    bool is_enum = false;            // dictionary: categories fixed by the schema
    std::vector<DataType> children;  // list items, struct fields, dictionary values
    std::string format;              // the format text as the producer gave it

    // Reads a field's schema; refuses it, naming `field`, when the schema
    // is malformed (a missing format, bad parameters, broken child pointers).
    static DataType from_schema(const ArrowSchema& s, std::string_view field);

    bool is_integer() const;  // signed or unsigned, 8 to 128 bits
    bool is_float() const;    // 16, 32 or 64 bits
    // Date, Datetime or Duration: the dtypes a temporal clock is read from.
    bool is_temporal() const { return id == TypeId::date32 || id == TypeId::timestamp || id == TypeId::duration; }
    // Strings, and dictionaries whose values are strings (Categorical, Enum).
    bool is_text() const;
    // The bytes one value takes in a fixed-width layout; 0 for other layouts.
    int byte_width() const;
};

// The library's short name of the type: "i64", "f64", "str", "bool", "date",
// "datetime[μs, Europe/Paris]", "duration[ms]", "time", "cat", "enum",
// "decimal[38,2]", "list[f64]", "array[f64, 2]", "struct[3]", "null".
std::string display(const DataType& t);

}  // namespace tamsel::grelt::arrow
