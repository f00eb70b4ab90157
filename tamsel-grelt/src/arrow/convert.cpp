/*
 * Turns a column's chunks into one contiguous run of doubles, 64-bit keys, texts or multiplied
 * integers. Each numeric reader takes the chunk views, tries to borrow a lone chunk whose stored
 * type already fits, and otherwise copies row by row through `gather` with its own conversion.
 * Texts are always copied, in a loop of their own. A borrowed result points into the Arrow
 * buffers, so these must outlive it. A validity bitmap is attached only when a row is null.
 */
#include "grelt/arrow/convert.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace tamsel::grelt::arrow {

namespace {

using i128 = __int128;
using u128 = unsigned __int128;

// Borrows the one chunk's values when the column has exactly one and its
// stored type is T already; Contiguous's default is the empty run.
template <class T>
bool borrow_single(const std::vector<ArrayView>& views, Contiguous<T>& out) {
    // No chunks at all also answers false, and `gather` then yields an empty owned run. The stored
    // type is not tested here: the caller must know that it is T.
    if (views.size() != 1) return false;
    const ArrayView& v = views[0];
    // The bit offset goes along because a chunk's first row need not be the first bit of its
    // bitmap.
    Validity validity = v.null_count() > 0 ? Validity::borrowed(v.validity_bits(), v.bit_offset()) : Validity();
    out = Contiguous<T>::borrowed(v.values<T>(), static_cast<std::size_t>(v.length()), std::move(validity),
                                  v.null_count());
    return true;
}

// Copies the chunks into one run: `convert(view, i, row, out)` stores row i
// of a chunk, row `row` of the column (a valid row), and says whether it
// stays valid.
template <class T, class Convert>
Contiguous<T> gather(const Column& column, const std::vector<ArrayView>& views, Convert&& convert) {
    // Rows are written by index without a bounds check, so `column.length` must equal the sum of
    // the chunks' lengths.
    const auto n = static_cast<std::size_t>(column.length);
    std::vector<T> values(n);
    std::vector<std::uint8_t> bits(bitmap_bytes(column.length), 0);
    std::int64_t nulls = 0;
    std::int64_t row = 0;
    for (const ArrayView& v : views) {
        for (std::int64_t i = 0; i < v.length(); ++i, ++row) {
            // The validity test comes first, so `convert` never sees a null row, whose stored
            // value may be anything.
            if (v.valid(i) && convert(v, i, row, values[static_cast<std::size_t>(row)])) {
                set_bit(bits.data(), row);
            } else {
                // Clears what a refusing `convert` may have left behind, such as the wrapped key
                // of `int_key_at`. Stored nulls and refused values count alike.
                values[static_cast<std::size_t>(row)] = T{};
                ++nulls;
            }
        }
    }
    // Without nulls the bitmap is dropped, since a default Validity already means that every row
    // is valid.
    Validity validity = nulls > 0 ? Validity::owned(std::move(bits)) : Validity();
    return Contiguous<T>::owned(std::move(values), std::move(validity), nulls);
}

i128 load_i128(const ArrayView& v, std::int64_t i) {
    return v.value<i128>(i);
}

// The nearest double to `digits` × 10^-scale, through the decimal text, which
// rounds once and correctly.
double decimal_to_double(i128 unscaled, int scale) {
    // Unscaled -12345 with scale 2 becomes the text "-12345e-2" and so -123.45.
    char buf[64];  // sign, 39 digits, 'e' and the exponent
    char* p = buf;
    if (unscaled < 0) *p++ = '-';
    // Negated as unsigned, because the magnitude of the lowest value, 2^127, does not fit in the
    // signed type.
    u128 mag = unscaled < 0 ? -static_cast<u128>(unscaled) : static_cast<u128>(unscaled);
    char digits[40];
    int n = 0;
    // Digits come out lowest first and are copied back in reverse. The test stands at the end so
    // that zero still gives one digit.
    do {
        digits[n++] = static_cast<char>('0' + static_cast<int>(mag % 10));
        mag /= 10;
    } while (mag != 0);
    while (n > 0) *p++ = digits[--n];
    *p++ = 'e';
    // A negative scale gives a positive exponent: scale -3 ends the text in "e3".
    p = std::to_chars(p, buf + sizeof buf, -scale).ptr;
    double out = 0.0;
    // On this error `from_chars` leaves `out` unchanged, so the result is chosen by the scale's
    // sign. At most 39 digits can pass the top of the range only with a negative scale; otherwise
    // the value was too small.
    if (std::from_chars(buf, p, out).ec == std::errc::result_out_of_range) {
        // Past the doubles' range: an infinity above it, a zero below it.
        out = scale < 0 ? std::numeric_limits<double>::infinity() : 0.0;
        if (unscaled < 0) out = -out;
    }
    return out;
}

// Each half is exact as a double. With exponent 0 the fraction counts in steps of 2^-24, which
// covers zero and the subnormals; otherwise the implied bit 0x400 is added. So 0x3c00 has exponent
// 15 and fraction 0, giving 1024 × 2^-10 = 1.
double half_to_double(std::uint16_t h) {
    const int sign = (h >> 15) & 1;
    const int exp = (h >> 10) & 0x1f;
    const int frac = h & 0x3ff;
    double v;
    if (exp == 0)
        v = std::ldexp(static_cast<double>(frac), -24);
    else if (exp == 31)
        v = frac == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
    else
        v = std::ldexp(static_cast<double>(frac | 0x400), exp - 25);
    // The sign is applied last, so that 0x8000 gives -0.0.
    return sign ? -v : v;
}

// Integers beyond 2^53 in magnitude may round: 9007199254740993 becomes 9007199254740992. Decimals
// take the longer way through text, since their scale has to be applied without a second rounding.
double number_at(const ArrayView& v, std::int64_t i) {
    switch (v.type().id) {
        case TypeId::boolean: return v.bool_value(i) ? 1.0 : 0.0;
        case TypeId::int8: return v.value<std::int8_t>(i);
        case TypeId::int16: return v.value<std::int16_t>(i);
        case TypeId::int32: return v.value<std::int32_t>(i);
        case TypeId::int64: return static_cast<double>(v.value<std::int64_t>(i));
        case TypeId::int128: return static_cast<double>(load_i128(v, i));
        case TypeId::uint8: return v.value<std::uint8_t>(i);
        case TypeId::uint16: return v.value<std::uint16_t>(i);
        case TypeId::uint32: return v.value<std::uint32_t>(i);
        case TypeId::uint64: return static_cast<double>(v.value<std::uint64_t>(i));
        case TypeId::uint128: return static_cast<double>(v.value<u128>(i));
        case TypeId::float16: return half_to_double(v.value<std::uint16_t>(i));
        case TypeId::float32: return v.value<float>(i);
        case TypeId::float64: return v.value<double>(i);
        case TypeId::decimal128: return decimal_to_double(load_i128(v, i), v.type().scale);
        default: return std::numeric_limits<double>::quiet_NaN();
    }
}

// Row i of an integer chunk as a signed 64-bit key, when it fits.
bool int_key_at(const ArrayView& v, std::int64_t i, std::int64_t /*row*/, std::int64_t& out) {
    constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int64_t>::max();
    switch (v.type().id) {
        case TypeId::int8: out = v.value<std::int8_t>(i); return true;
        case TypeId::int16: out = v.value<std::int16_t>(i); return true;
        case TypeId::int32: out = v.value<std::int32_t>(i); return true;
        case TypeId::int64: out = v.value<std::int64_t>(i); return true;
        case TypeId::uint8: out = v.value<std::uint8_t>(i); return true;
        case TypeId::uint16: out = v.value<std::uint16_t>(i); return true;
        case TypeId::uint32: out = v.value<std::uint32_t>(i); return true;
        // `out` is written before the range is checked, here and in the 128-bit cases. For 2^63 it
        // holds a wrapped negative number, but the false answer makes `gather` zero it and mark
        // the row null.
        case TypeId::uint64: {
            const std::uint64_t u = v.value<std::uint64_t>(i);
            out = static_cast<std::int64_t>(u);
            return u <= static_cast<std::uint64_t>(hi);
        }
        case TypeId::int128: {
            const i128 x = load_i128(v, i);
            out = static_cast<std::int64_t>(x);
            return x >= lo && x <= hi;
        }
        case TypeId::uint128: {
            const u128 x = v.value<u128>(i);
            out = static_cast<std::int64_t>(x);
            return x <= static_cast<u128>(hi);
        }
        default: return false;
    }
}

}  // namespace

bool number_readable(const DataType& t) {
    return t.id == TypeId::null || t.id == TypeId::boolean || t.is_integer() || t.is_float() ||
           t.id == TypeId::decimal128;
}

// A stored NaN stays a valid row, since the conversion refuses nothing; only the column's own
// nulls are null in the result.
Contiguous<double> read_numbers(const Column& column) {
    const std::vector<ArrayView> views = column.views();
    Contiguous<double> out;
    if (column.type.id == TypeId::float64 && borrow_single(views, out)) return out;
    return gather<double>(column, views, [](const ArrayView& v, std::int64_t i, std::int64_t, double& x) {
        x = number_at(v, i);
        return true;
    });
}

// A column of another type is not an error here: `int_key_at` refuses each of its values, so every
// row comes out null.
Contiguous<std::int64_t> read_int_keys(const Column& column) {
    const std::vector<ArrayView> views = column.views();
    Contiguous<std::int64_t> out;
    if (column.type.id == TypeId::int64 && borrow_single(views, out)) return out;
    return gather<std::int64_t>(column, views, int_key_at);
}

// The type is not checked before borrowing, so the column must already be unsigned 64-bit. The
// copy only serves to join several chunks, or to give an empty run for none.
Contiguous<std::uint64_t> read_uint_keys(const Column& column) {
    const std::vector<ArrayView> views = column.views();
    Contiguous<std::uint64_t> out;
    if (borrow_single(views, out)) return out;
    return gather<std::uint64_t>(column, views, [](const ArrayView& v, std::int64_t i, std::int64_t, std::uint64_t& x) {
        x = v.value<std::uint64_t>(i);
        return true;
    });
}

bool text_readable(const DataType& t) { return t.id == TypeId::null || t.is_text(); }

// Each row adds one offset, null or not, so a null row is an empty range: "ab", null, "c" give the
// offsets 0, 2, 2, 3.
TextValues read_texts(const Column& column) {
    const std::vector<ArrayView> views = column.views();
    TextValues out;
    out.offsets.reserve(static_cast<std::size_t>(column.length) + 1);
    std::vector<std::uint8_t> bits(bitmap_bytes(column.length), 0);
    std::int64_t row = 0;
    for (const ArrayView& v : views) {
        const bool dict = v.type().id == TypeId::dictionary;
        for (std::int64_t i = 0; i < v.length(); ++i, ++row) {
            bool ok = v.valid(i);
            // A dictionary row is null in two ways: its key is null, or the key leads to a null
            // entry. The key is read only once the row is known to be valid.
            if (ok && dict) {
                const std::int64_t k = v.key(i);
                ok = v.dictionary().valid(k);
                if (ok) out.bytes += v.dictionary().text(k);
            } else if (ok) {
                out.bytes += v.text(i);
            }
            if (ok)
                set_bit(bits.data(), row);
            else
                ++out.nulls;
            out.offsets.push_back(static_cast<std::int64_t>(out.bytes.size()));
        }
    }
    if (out.nulls > 0) out.validity = Validity::owned(std::move(bits));
    return out;
}

Scaled read_scaled(const Column& column, std::int64_t multiplier) {
    const std::vector<ArrayView> views = column.views();
    Scaled out;
    // Dates are stored in 32 bits, so they are copied even when the multiplier is 1.
    const bool days = column.type.id == TypeId::date32;
    if (!days && multiplier == 1 && borrow_single(views, out.values)) return out;
    out.values = gather<std::int64_t>(
        column, views, [&](const ArrayView& v, std::int64_t i, std::int64_t row, std::int64_t& x) {
            const std::int64_t stored = days ? v.value<std::int32_t>(i) : v.value<std::int64_t>(i);
            // The builtin stores the wrapped product and answers true on overflow. The row stays
            // valid and the loop runs on, keeping only the first such row, so callers must look at
            // `overflow_row` before using the values. With multiplier 1000, 9223372036854775 still
            // fits and 9223372036854776 does not.
            if (__builtin_mul_overflow(stored, multiplier, &x) && !out.overflow_row) out.overflow_row = row;
            return true;
        });
    return out;
}

}  // namespace tamsel::grelt::arrow
