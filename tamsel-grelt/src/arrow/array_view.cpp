/*
 * Checks a window of a foreign Arrow array once, then reads its rows without checking again.
 * ArrayView::check validates the counts, the buffer list and, depending on the type, the string
 * offsets, string views or dictionary keys; text and key rely on what those passes established. A
 * dictionary column holds a second checked view over its values, made before the keys are compared
 * with its length. Rows are numbered from the start of the window, so reads add offset_ to reach
 * the array's own position.
 */
#include "grelt/arrow/array_view.hpp"

#include <limits>
#include <string>

#include "grelt/arrow/malformed.hpp"

namespace tamsel::grelt::arrow {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// A string view: 16 bytes; its length first, then either the whole text
// (12 bytes or fewer) or a 4-byte prefix, a data-buffer index and an offset.
struct View {
    std::int32_t length;
    std::int32_t prefix;
    std::int32_t buffer;
    std::int32_t offset;
};
static_assert(sizeof(View) == 16);
constexpr std::int32_t kInline = 12;

// Copies the 16 bytes out instead of casting the pointer, so the foreign buffer need not be
// aligned for View. Here i counts from the start of the buffer, so the caller has already added
// offset_.
View view_at(const void* views, std::int64_t i) {
    View v;
    std::memcpy(&v, static_cast<const unsigned char*>(views) + i * 16, sizeof v);
    return v;
}

template <class O>
O offset_at(const void* offsets, std::int64_t i) {
    O v;
    std::memcpy(&v, static_cast<const unsigned char*>(offsets) + i * sizeof(O), sizeof v);
    return v;
}

bool is_offset_text(TypeId id) { return id == TypeId::utf8 || id == TypeId::large_utf8; }

// The buffers an array of type `t` has, when this reader reads its values;
// -1 for a layout it does not read (its buffers are never touched).
std::int64_t expected_buffers(const DataType& t) {
    if (t.id == TypeId::dictionary) return 2;
    if (t.id == TypeId::boolean || t.byte_width() > 0) return 2;
    if (is_offset_text(t.id)) return 3;
    return -1;
}

std::string count_text(std::int64_t n) { return std::to_string(n); }

}  // namespace

void check_counts(const ArrowArray& a, std::string_view field) {
    if (a.release == nullptr) malformed(field, "the array was already released");
    // A null count of -1 is let through: in the C Data Interface it means the count was not
    // computed.
    if (a.length < 0 || a.offset < 0 || a.null_count < -1 || a.n_buffers < 0 || a.n_children < 0)
        malformed(field, "the array has a negative length, offset, null count or buffer count");
    // The extra 1 leaves room for the closing offset of a string array, which has length + 1
    // offsets; offset_ + length_ therefore never overflows later.
    if (a.offset > kMax - a.length - 1) malformed(field, "the array's offset and length overflow");
}

void check_buffers(const ArrowArray& a, std::string_view field) {
    if (a.n_buffers > 0 && a.buffers == nullptr) malformed(field, "the array's buffers are missing");
}

ArrayView ArrayView::check(const ArrowArray& a, const DataType& t, std::int64_t parent_offset,
                           std::int64_t length, std::string_view field) {
    check_counts(a, field);
    // parent_offset is compared with a.length first, so the subtraction cannot go negative. With
    // 10 rows and a parent offset of 4, a length of 6 passes and 7 is refused.
    if (parent_offset < 0 || length < 0 || parent_offset > a.length || length > a.length - parent_offset)
        malformed(field, "the array has " + count_text(a.length) + " rows, fewer than its table's " +
                             count_text(parent_offset) + " + " + count_text(length));
    if (a.null_count > a.length) malformed(field, "the array's null count exceeds its length");
    check_buffers(a, field);

    ArrayView v;
    v.array_ = &a;
    v.type_ = &t;
    v.offset_ = a.offset + parent_offset;
    v.length_ = length;
    if (t.id == TypeId::null) {
        v.all_null_ = true;
        v.null_count_ = length;
        return v;
    }
    const std::int64_t want = expected_buffers(t);
    // Such a view carries only its type and window. values_ stays null and valid() answers true
    // for every row, so the value accessors must not be used on it.
    if (want < 0 && t.id != TypeId::utf8_view) return v;  // never read
    // String views have a variable number of buffers: validity, views, any number of data buffers,
    // then the buffer of sizes, hence at least 3. The count is settled here before buffers[0] and
    // buffers[1] are read.
    if (t.id == TypeId::utf8_view ? a.n_buffers < 3 : a.n_buffers != want)
        malformed(field, "an array of type " + display(t) + " has " + count_text(a.n_buffers) + " buffers");

    v.validity_ = static_cast<const std::uint8_t*>(a.buffers[0]);
    if (v.validity_ == nullptr) {
        if (a.null_count > 0) malformed(field, "the array counts nulls but has no validity bitmap");
    } else {
        // Counted afresh from the bitmap, because the array's own count covers all its rows, not
        // just this window, and may be -1.
        v.null_count_ = length - count_set_bits(v.validity_, v.offset_, length);
    }
    v.values_ = a.buffers[1];
    if (v.values_ == nullptr && length > 0) malformed(field, "the array's value buffer is missing");

    if (is_offset_text(t.id)) {
        v.data_ = static_cast<const char*>(a.buffers[2]);
        v.check_offsets(field);
    } else if (t.id == TypeId::utf8_view) {
        v.n_data_ = a.n_buffers - 3;
        v.check_views(field);
    } else if (t.id == TypeId::dictionary) {
        if (a.dictionary == nullptr) malformed(field, "the dictionary array is missing");
        const ArrowArray& d = *a.dictionary;
        if (d.length < 0) malformed(field, "the dictionary has a negative length");
        const DataType& values = t.children[0];
        // Refusing a dictionary whose values are again a dictionary also limits the recursive
        // check below to one level.
        if (!values.is_text() || values.id == TypeId::dictionary)
            malformed(field, "a dictionary of " + display(values) + " is not read");
        // The whole dictionary is checked, not only the entries this window uses. It must be in
        // place before check_keys, which takes its length as the bound.
        v.dictionary_ = std::make_shared<const ArrayView>(check(d, values, 0, d.length, field));
        v.check_keys(field);
    }
    return v;
}

void ArrayView::check_offsets(std::string_view field) {
    if (length_ == 0 && values_ == nullptr) return;
    const bool large = type_->id == TypeId::large_utf8;
    auto at = [&](std::int64_t i) -> std::int64_t {
        return large ? offset_at<std::int64_t>(values_, offset_ + i) : offset_at<std::int32_t>(values_, offset_ + i);
    };
    std::int64_t prev = at(0);
    if (prev < 0) malformed(field, "a string offset is negative");
    const std::int64_t first = prev;
    // Runs through i == length_ because n rows have n + 1 offsets. Offsets 0, 3, 2 fail at i = 2,
    // reported as row 1, the row whose end lies before its start.
    for (std::int64_t i = 1; i <= length_; ++i) {
        const std::int64_t o = at(i);
        if (o < prev) malformed(field, "the string offsets decrease at row " + count_text(i - 1));
        prev = o;
    }
    // A missing data buffer is accepted when the window's offsets are all equal, since every
    // string is then empty.
    if (prev > first && data_ == nullptr) malformed(field, "the string data buffer is missing");
}

void ArrayView::check_views(std::string_view field) {
    const void* const* bufs = array_->buffers;
    // The sizes sit in the last buffer, one 64-bit number per data buffer. With 5 buffers, n_data_
    // is 2, the data is in buffers 2 and 3, and the sizes are in buffer 4.
    const auto* sizes_buf = static_cast<const unsigned char*>(bufs[array_->n_buffers - 1]);
    if (n_data_ > 0 && sizes_buf == nullptr) malformed(field, "the string view buffer sizes are missing");
    auto size_of = [&](std::int64_t b) {
        std::int64_t s;
        std::memcpy(&s, sizes_buf + b * 8, sizeof s);
        return s;
    };
    for (std::int64_t b = 0; b < n_data_; ++b) {
        const std::int64_t s = size_of(b);
        if (s < 0) malformed(field, "a string view buffer has a negative size");
        if (s > 0 && bufs[2 + b] == nullptr) malformed(field, "a string view data buffer is missing");
    }
    for (std::int64_t i = 0; i < length_; ++i) {
        // The view bytes of a null row may hold anything, so they are not judged; text must be
        // called for valid rows only.
        if (!valid(i)) continue;
        const View w = view_at(values_, offset_ + i);
        if (w.length < 0) malformed(field, "a string view at row " + count_text(i) + " has a negative length");
        if (w.length <= kInline) continue;
        // The buffer index is tested before size_of uses it, and the sum is made in 64 bits, where
        // two 32-bit numbers cannot overflow.
        if (w.buffer < 0 || w.buffer >= n_data_ || w.offset < 0 ||
            static_cast<std::int64_t>(w.offset) + w.length > size_of(w.buffer))
            malformed(field, "the string view at row " + count_text(i) + " points outside its data buffers");
    }
}

void ArrayView::check_keys(std::string_view field) {
    const std::int64_t n = dictionary_->length();
    for (std::int64_t i = 0; i < length_; ++i) {
        if (!valid(i)) continue;
        const std::int64_t k = key(i);
        // Only the range is checked; the dictionary entry a key names may itself be null.
        if (k < 0 || k >= n)
            malformed(field, "the dictionary key " + count_text(k) + " at row " + count_text(i) +
                                 " is outside the dictionary's " + count_text(n) + " values");
    }
}

std::int64_t ArrayView::key(std::int64_t i) const {
    switch (type_->index) {
        case TypeId::int8: return value<std::int8_t>(i);
        case TypeId::int16: return value<std::int16_t>(i);
        case TypeId::int32: return value<std::int32_t>(i);
        case TypeId::int64: return value<std::int64_t>(i);
        case TypeId::uint8: return value<std::uint8_t>(i);
        case TypeId::uint16: return value<std::uint16_t>(i);
        case TypeId::uint32: return value<std::uint32_t>(i);
        case TypeId::uint64: {
            const std::uint64_t u = value<std::uint64_t>(i);
            // A key too large for int64 becomes -1, which check_keys refuses as out of range
            // instead of seeing a wrapped number.
            return u > static_cast<std::uint64_t>(kMax) ? -1 : static_cast<std::int64_t>(u);
        }
        default: return -1;  // 128-bit keys: refused by check_keys
    }
}

std::string_view ArrayView::text(std::int64_t i) const {
    switch (type_->id) {
        case TypeId::utf8: {
            const auto b = offset_at<std::int32_t>(values_, offset_ + i);
            const auto e = offset_at<std::int32_t>(values_, offset_ + i + 1);
            return {data_ + b, static_cast<std::size_t>(e - b)};
        }
        case TypeId::large_utf8: {
            const auto b = offset_at<std::int64_t>(values_, offset_ + i);
            const auto e = offset_at<std::int64_t>(values_, offset_ + i + 1);
            return {data_ + b, static_cast<std::size_t>(e - b)};
        }
        case TypeId::utf8_view: {
            const auto* raw = static_cast<const char*>(values_) + (offset_ + i) * 16;
            const View w = view_at(values_, offset_ + i);
            // Short text is returned from the views buffer itself, just past the 4-byte length.
            // Pointing into w would leave the result dangling, as w is a local copy.
            if (w.length <= kInline) return {raw + 4, static_cast<std::size_t>(w.length)};
            const auto* data = static_cast<const char*>(array_->buffers[2 + w.buffer]);
            return {data + w.offset, static_cast<std::size_t>(w.length)};
        }
        default: return {};
    }
}

}  // namespace tamsel::grelt::arrow
