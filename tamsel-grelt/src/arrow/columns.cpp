/*
 * Builds Arrow columns in memory and packs them as BuiltArray values ready for export. A builder
 * is sized or grown, filled row by row, and finished once, since finish moves its vectors into the
 * result. Validity is a bitmap with a set bit for a valid row, and it is left out altogether when
 * a column has no nulls. Enum and reason columns are 32-bit keys over a string dictionary, and
 * both go through with_categories.
 */
#include "grelt/arrow/columns.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core/base/error.hpp"

namespace tamsel::grelt::arrow {

namespace {

// Signed and unsigned integers differ only in the case of the letter, "i" for int32 and "I" for
// uint32, so a mix-up would make the consumer read the same bits with the wrong sign.
template <class T>
constexpr const char* fixed_format() {
    if constexpr (std::is_same_v<T, std::int8_t>) return "c";
    if constexpr (std::is_same_v<T, std::uint8_t>) return "C";
    if constexpr (std::is_same_v<T, std::int16_t>) return "s";
    if constexpr (std::is_same_v<T, std::uint16_t>) return "S";
    if constexpr (std::is_same_v<T, std::int32_t>) return "i";
    if constexpr (std::is_same_v<T, std::uint32_t>) return "I";
    if constexpr (std::is_same_v<T, std::int64_t>) return "l";
    if constexpr (std::is_same_v<T, std::uint64_t>) return "L";
    if constexpr (std::is_same_v<T, float>) return "f";
    if constexpr (std::is_same_v<T, double>) return "g";
}

// The order is fixed by the Arrow layout: validity is buffer 0 and values are buffer 1. Dictionary
// keys and bit-packed Booleans use the same shape.
BuiltArray primitive(const char* format, std::int64_t length, std::int64_t nulls, Buffer validity, Buffer values) {
    BuiltArray a;
    a.format = format;
    a.length = length;
    a.null_count = nulls;
    a.buffers.push_back(std::move(validity));
    a.buffers.push_back(std::move(values));
    return a;
}

// A bitmap of n rows, every bit set: a column's validity before any null.
AlignedVector<std::uint8_t> all_set(std::size_t n) {
    // For 10 rows this makes 2 bytes, and the 6 spare bits are set too. They do no harm to the
    // null count, which mark_null keeps separately.
    AlignedVector<std::uint8_t> bits(bitmap_bytes(static_cast<std::int64_t>(n)), 0xff);
    return bits;
}

// Turns one row null in a bitmap made with every bit set.
void mark_null(AlignedVector<std::uint8_t>& bits, std::size_t row, std::int64_t& nulls) {
    // Testing the bit first keeps a row that is made null twice from being counted twice.
    if (get_bit(bits.data(), static_cast<std::int64_t>(row))) {
        clear_bit(bits.data(), static_cast<std::int64_t>(row));
        ++nulls;
    }
}

template <class Bits>
Buffer bitmap_or_none(Bits&& bits, std::int64_t nulls) {
    // Without a bitmap a consumer takes every row as valid, so a column free of nulls need not
    // carry one.
    if (nulls == 0) return Buffer();
    return Buffer(std::move(bits));
}

}  // namespace

void BitAppender::push(bool valid) {
    // A zero byte is added at rows 0, 8, 16 and so on, so a null row needs no write: its bit is
    // already clear.
    if ((count_ & 7) == 0) bytes_.push_back(0);
    if (valid)
        set_bit(bytes_.data(), count_);
    else
        ++nulls_;
    ++count_;
}

Buffer BitAppender::finish() {
    if (nulls_ == 0) return Buffer();
    return Buffer(std::move(bytes_));
}


// Every row starts as NaN with a clear validity bit, so a row that is never stored comes out null.
FloatColumnBuilder::FloatColumnBuilder(std::size_t n)
    : values_(n, std::numeric_limits<double>::quiet_NaN()), validity_(bitmap_bytes(static_cast<std::int64_t>(n)), 0) {}

// Skips the NaN fill of the constructor, because gather writes every value and every validity
// byte.
FloatColumnBuilder FloatColumnBuilder::for_gather(std::size_t n) {
    FloatColumnBuilder b;
    b.values_.resize(n);
    b.validity_.resize(static_cast<std::size_t>(bitmap_bytes(static_cast<std::int64_t>(n))));
    return b;
}

namespace {

// Rows in whole bytes of eight flags, then the tail; g(p) names the row read.
template <bool AnyValue, class Row>
void gather_rows(double* out, std::uint8_t* bits, std::size_t n, const double* values, const std::uint8_t* mask,
                 Row&& g) {
    const auto one = [&](std::size_t p) {
        const std::size_t at = g(p);
        const double v = values[at];
        // A masked-out row is null in either mode. With AnyValue a NaN or infinity under a set
        // mask stays a valid value; without it, only finite numbers are valid.
        const bool ok = mask[at] != 0 && (AnyValue || std::isfinite(v));
        out[p] = ok ? v : std::numeric_limits<double>::quiet_NaN();
        return unsigned{ok};
    };
    std::size_t p = 0;
    // Each validity byte is put together in a register and stored whole, so what the bitmap held
    // before does not matter.
    for (; p + 8 <= n; p += 8) {
        unsigned byte = 0;
        for (unsigned j = 0; j < 8; ++j) byte |= one(p + j) << j;
        bits[p >> 3] = static_cast<std::uint8_t>(byte);
    }
    // With n = 10 the loop above stops at p = 8, and this writes byte 1 from rows 8 and 9, leaving
    // its upper 6 bits clear.
    if (p < n) {
        unsigned byte = 0;
        for (unsigned j = 0; p + j < n; ++j) byte |= one(p + j) << j;
        bits[p >> 3] = static_cast<std::uint8_t>(byte);
    }
}

template <bool AnyValue>
void gather_into(double* out, std::uint8_t* bits, std::size_t n, const double* values, const std::uint8_t* mask,
                 const std::uint64_t* source) {
    // Both values and mask are indexed by the source row, not the output row, so source may repeat
    // or reorder rows. Without a source, row p is read from position p.
    if (source)
        gather_rows<AnyValue>(out, bits, n, values, mask, [&](std::size_t p) { return source[p]; });
    else
        gather_rows<AnyValue>(out, bits, n, values, mask, [](std::size_t p) { return p; });
}

}  // namespace

void FloatColumnBuilder::gather(const double* values, const std::uint8_t* mask, const std::uint64_t* source,
                                bool any_value) {
    // The row count comes from the builder, not the inputs: source, when given, must have n
    // entries, each a position within values and mask; otherwise both of those need n entries.
    const std::size_t n = values_.size();
    if (any_value)
        gather_into<true>(values_.data(), validity_.data(), n, values, mask, source);
    else
        gather_into<false>(values_.data(), validity_.data(), n, values, mask, source);
}

BuiltArray FloatColumnBuilder::finish() {
    const auto n = static_cast<std::int64_t>(values_.size());
    // Unless exact_ is set, validity is derived from the values alone and earlier bits are
    // dropped. The values 1.5, NaN and infinity give one valid row and two nulls.
    if (!exact_) {
        std::fill(validity_.begin(), validity_.end(), 0);
        for (std::int64_t i = 0; i < n; ++i)
            if (std::isfinite(values_[static_cast<std::size_t>(i)])) set_bit(validity_.data(), i);
    }
    // Taken before the bitmap is moved away, and limited to n bits so that spare bits in the last
    // byte are not counted.
    const std::int64_t nulls = n - count_set_bits(validity_.data(), 0, n);
    Buffer validity = bitmap_or_none(std::move(validity_), nulls);
    return primitive("g", n, nulls, std::move(validity), Buffer(std::move(values_)));
}

BuiltArray optional_float_column(std::span<const std::optional<double>> values) {
    FloatColumnBuilder b(values.size());
    // Rows without a value are passed over and keep the null state the constructor gave them.
    for (std::size_t i = 0; i < values.size(); ++i)
        if (values[i]) b.store_valid(i, *values[i]);
    return b.finish();
}

// Unlike a float column, this one starts with every row valid and zero, so a row that is to be
// null needs set_null.
template <class T>
FixedColumnBuilder<T>::FixedColumnBuilder(std::size_t n) : values_(n, T{}), validity_(all_set(n)) {}

template <class T>
void FixedColumnBuilder<T>::set_null(std::size_t row) {
    // Resets the value so that the exported buffer does not keep whatever was stored in the row
    // before.
    values_[row] = T{};
    mark_null(validity_, row, nulls_);
}

template <class T>
BuiltArray FixedColumnBuilder<T>::finish() {
    const auto n = static_cast<std::int64_t>(values_.size());
    Buffer validity = bitmap_or_none(std::move(validity_), nulls_);
    return primitive(fixed_format<T>(), n, nulls_, std::move(validity), Buffer(std::move(values_)));
}

// The member functions are defined in this source file, so other code can link only against the
// types instantiated here. A further type needs a line here and a letter in fixed_format.
template class FixedColumnBuilder<std::int8_t>;
template class FixedColumnBuilder<std::uint8_t>;
template class FixedColumnBuilder<std::int16_t>;
template class FixedColumnBuilder<std::uint16_t>;
template class FixedColumnBuilder<std::int32_t>;
template class FixedColumnBuilder<std::uint32_t>;
template class FixedColumnBuilder<std::int64_t>;
template class FixedColumnBuilder<std::uint64_t>;
template class FixedColumnBuilder<float>;
template class FixedColumnBuilder<double>;

// The row count is stored because the bitmap gives it only in whole bytes: 10 rows and 16 rows
// both take 2 bytes.
BoolColumnBuilder::BoolColumnBuilder(std::size_t n)
    : rows_(n), values_(bitmap_bytes(static_cast<std::int64_t>(n)), 0), validity_(all_set(n)) {}

// Writes the value bit only; a row already made null stays null.
void BoolColumnBuilder::set(std::size_t row, bool v) {
    if (v)
        set_bit(values_.data(), static_cast<std::int64_t>(row));
    else
        clear_bit(values_.data(), static_cast<std::int64_t>(row));
}

void BoolColumnBuilder::set_null(std::size_t row) {
    clear_bit(values_.data(), static_cast<std::int64_t>(row));
    mark_null(validity_, row, nulls_);
}

BuiltArray BoolColumnBuilder::finish() {
    Buffer validity = bitmap_or_none(std::move(validity_), nulls_);
    return primitive("b", static_cast<std::int64_t>(rows_), nulls_, std::move(validity), Buffer(std::move(values_)));
}

// Both arguments are amounts to add to what the builder already holds, not totals.
void StringColumnBuilder::reserve(std::size_t rows, std::size_t bytes) {
    offsets_.reserve(offsets_.size() + rows);
    bytes_.reserve(bytes_.size() + bytes);
    validity_.reserve(static_cast<std::size_t>(validity_.size()) + rows);
}

void StringColumnBuilder::push(std::string_view s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    // The offset pushed is the end of this row and the start of the next: after "ab" and "c" the
    // ends are 2 and 3. The bytes must therefore be appended first.
    offsets_.push_back(static_cast<std::int64_t>(bytes_.size()));
    validity_.push(true);
}

void StringColumnBuilder::push_null() {
    // Repeating the last offset gives the null row an empty span and keeps one end offset per row.
    offsets_.push_back(static_cast<std::int64_t>(bytes_.size()));
    validity_.push(false);
}

BuiltArray StringColumnBuilder::finish() {
    BuiltArray a;
    a.length = validity_.size();
    a.null_count = validity_.nulls();
    // The large string format, which matches the 64-bit offsets; the buffers follow as validity,
    // offsets, bytes.
    a.format = "U";
    a.buffers.push_back(validity_.finish());
    a.buffers.emplace_back(std::move(offsets_));
    a.buffers.emplace_back(std::move(bytes_));
    return a;
}

namespace {

// An Enum column's keys and validity with its categories: the dictionary and
// the field metadata that make the library read it as pl.Enum(categories).
BuiltArray with_categories(std::span<const std::string_view> categories, std::int64_t nulls, Buffer validity,
                           AlignedVector<std::uint32_t> keys) {
    StringColumnBuilder names;
    std::string encoded;
    for (std::string_view c : categories) {
        names.push(c);
        // Each category is preceded by its length in bytes, so "ab" and "c" become "2;ab1;c", and
        // a category that contains a semicolon still reads back correctly.
        encoded += std::to_string(c.size());
        encoded += ';';
        encoded += c;
    }
    const auto n = static_cast<std::int64_t>(keys.size());
    // The format describes the keys, here uint32; the attached dictionary is what makes the array
    // a categorical one.
    BuiltArray a = primitive("I", n, nulls, std::move(validity), Buffer(std::move(keys)));
    a.dictionary = std::make_unique<BuiltArray>(names.finish());
    a.metadata.emplace_back("_PL_ENUM_VALUES", std::move(encoded));
    return a;
}

}  // namespace

BuiltArray enum_column(std::span<const std::string_view> categories, AlignedVector<std::uint32_t> keys,
                       std::span<const std::uint8_t> valid) {
    if (valid.size() != keys.size()) throw Internal("an enum column has one validity flag per key");
    BitAppender validity;
    validity.push_each(keys.size(), [&](std::size_t i) {
        const bool ok = valid[i] != 0;
        // A null row's key is replaced by 0, so a stray number there is neither checked nor
        // exported.
        if (!ok) keys[i] = 0;
        // With 3 categories the keys 0, 1 and 2 pass and 3 is refused.
        if (ok && keys[i] >= categories.size()) throw Internal("an enum key names no category");
        return ok;
    });
    const std::int64_t nulls = validity.nulls();
    return with_categories(categories, nulls, validity.finish(), std::move(keys));
}

std::span<const std::string_view> reason_categories() {
    // The position in this list is the key, and a reason code is the key plus 1, so reordering the
    // names would relabel existing codes. Static storage keeps the returned span valid after the
    // call.
    static constexpr std::array<std::string_view, 3> kNames = {"below_min_settled_frac", "below_min_periods",
                                                              "above_max_error_inflation"};
    return kNames;
}

BuiltArray reason_column(std::span<const std::uint8_t> codes) {
    AlignedVector<std::uint32_t> keys(codes.size(), 0);
    std::vector<std::uint8_t> valid(codes.size(), 0);
    for (std::size_t i = 0; i < codes.size(); ++i) {
        // A code outside 1 to 3 leaves the row null. Codes 0, 2, 3 give keys 0, 1, 2 with the
        // first row null.
        if (codes[i] < 1 || codes[i] > 3) continue;
        keys[i] = codes[i] - 1u;
        valid[i] = 1;
    }
    return enum_column(reason_categories(), std::move(keys), valid);
}

ReasonColumnBuilder::ReasonColumnBuilder(std::size_t n)
    : keys_(n, 0), validity_(bitmap_bytes(static_cast<std::int64_t>(n)), 0) {}

void ReasonColumnBuilder::set(std::size_t row, std::uint8_t code) {
    const auto at = static_cast<std::int64_t>(row);
    // The former state lets valid_ change only when validity does: setting a row to 2 and then to
    // 3 counts it once, and a later 0 takes it off again.
    const bool was = get_bit(validity_.data(), at);
    if (code >= 1 && code <= 3) {
        keys_[row] = code - 1u;
        set_bit(validity_.data(), at);
        valid_ += !was;
    } else {
        keys_[row] = 0;
        clear_bit(validity_.data(), at);
        valid_ -= was;
    }
}

BuiltArray ReasonColumnBuilder::finish() {
    const std::int64_t nulls = static_cast<std::int64_t>(keys_.size()) - valid_;
    Buffer validity = bitmap_or_none(std::move(validity_), nulls);
    return with_categories(reason_categories(), nulls, std::move(validity), std::move(keys_));
}

BuiltArray struct_array(std::vector<BuiltField> fields, std::int64_t length) {
    // Checked before the fields are moved into the struct, whose children must cover the same
    // rows.
    for (const BuiltField& f : fields)
        if (f.array.length != length) throw Internal("every field of a struct has the struct's length");
    BuiltArray a;
    a.format = "+s";
    a.length = length;
    // A struct has a single buffer, its validity. The empty one exports as a null pointer, so
    // every struct row is valid and nulls live in the fields.
    a.buffers.emplace_back();
    a.children = std::move(fields);
    return a;
}

}  // namespace tamsel::grelt::arrow
