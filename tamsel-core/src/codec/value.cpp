/*
 * Builds a Value tree from MessagePack bytes or JSON text, and words refusals about a node of such
 * a tree. Both read_value overloads choose a branch from the first marker or character and come
 * back to themselves for what a list or map holds, so the tree nests as the input does. A node
 * does not record which format it came from; found_of and the two refuse functions learn that from
 * the dialect passed with it. The reader carries the position in the input, so children have to be
 * read in document order.
 */
#include "core/codec/value.hpp"

#include <algorithm>

#include "core/codec/json_path.hpp"
#include "core/codec/scalars.hpp"
#include "core/text/utf8.hpp"

namespace tamsel::codec {

// The kind decides which member holds the number. An integer beyond 2^53 may be rounded:
// 9007199254740993 becomes 9007199254740992. A node that is no number gives f, which read_value
// leaves at 0, so only is_number tells it from a real zero.
double Value::as_double() const {
    switch (kind) {
        case Kind::uint: return static_cast<double>(u);
        case Kind::sint: return static_cast<double>(i);
        default: return f;
    }
}

namespace {

// Meant for integer markers only. The fixints at both ends carry their value in the marker and
// count as 8 bits; 0xcc to 0xcf and 0xd0 to 0xd3 each step through 8, 16, 32 and 64, so 0xd2 gives
// k = 2 and 8 << 2 = 32.
int int_width(std::uint8_t m) {
    if (m <= 0x7f || m >= 0xe0) return 8;
    const int k = (m >= 0xd0) ? m - 0xd0 : m - 0xcc;
    return 8 << k;
}

// A count from a header is not trusted: every entry takes at least one byte
// of what remains.
template <class Vec>
void reserve_capped(Vec& v, std::uint64_t n, const MsgpackReader& r) {
    // This sets no limit on what is read: the caller's loop still runs to n, and the vector grows
    // past the reservation where it must.
    v.reserve(reserve_count(n, r.remaining(), sizeof(typename Vec::value_type)));
}

}  // namespace

Value read_value(MsgpackReader& r, BadUtf8 bad_utf8) {
    using K = Value::Kind;
    Value v;
    const std::uint8_t m = r.take();
    if (marker::is_int(m)) {
        const MsgpackInt n = r.read_int(m);
        v.kind = n.signed_marker ? K::sint : K::uint;
        v.width = int_width(m);
        // Both members are filled whatever the sign, so kind has to be consulted to know which one
        // counts.
        v.u = n.u;
        v.i = n.i;
    } else if (marker::is_float(m)) {
        v.kind = m == 0xca ? K::f32 : K::f64;
        v.f = r.read_float(m);
    } else if (m == marker::nil) {
        v.kind = K::null;
    } else if (m == marker::true_ || m == marker::false_) {
        v.kind = K::boolean;
        v.b = m == marker::true_;
    } else if (marker::is_str(m) && bad_utf8 == BadUtf8::refuse) {
        v.kind = K::text;
        v.s = r.read_str(m);
    } else if (marker::is_str(m)) {
        // The raw bytes are taken first and checked afterwards, because under as_bytes invalid
        // UTF-8 must change the kind rather than fail the read.
        const auto b = r.read_bytes(r.read_length(m));
        v.s.assign(b.begin(), b.end());
        v.kind = text::is_valid_utf8(v.s) ? K::text : K::bytes;
    } else if (marker::is_bin(m)) {
        v.kind = K::bytes;
        const auto b = r.read_bytes(r.read_length(m));
        v.s.assign(b.begin(), b.end());
    } else if (marker::is_ext(m)) {
        v.kind = K::ext;
        const std::uint32_t n = r.read_length(m);
        r.enter();
        v.ext_type = r.read_ext_type();
        const auto b = r.read_bytes(n);
        v.s.assign(b.begin(), b.end());
        r.leave();
    } else if (marker::is_array(m)) {
        v.kind = K::list;
        const std::uint32_t n = r.read_length(m);
        // Entered before the elements, which recurse into read_value, and left after them, so
        // depth counts nesting and not siblings: [[1], [2]] is two levels deep, not three.
        r.enter();
        reserve_capped(v.items, n, r);
        for (std::uint32_t k = 0; k < n; ++k) v.items.push_back(read_value(r, bad_utf8));
        r.leave();
    } else if (marker::is_map(m)) {
        v.kind = K::map;
        const std::uint32_t n = r.read_length(m);
        r.enter();
        reserve_capped(v.entries, n, r);
        for (std::uint32_t k = 0; k < n; ++k) {
            // Key and value are read in separate statements because the evaluation order of
            // function arguments is unspecified; reading both inside emplace_back could swap them.
            Value key = read_value(r, bad_utf8);
            Value val = read_value(r, bad_utf8);
            v.entries.emplace_back(std::move(key), std::move(val));
        }
        r.leave();
    } else {
        MsgpackReader::wrong_marker(m);
    }
    return v;
}

namespace {

Value json_list(JsonReader& r) {
    Value v;
    v.kind = Value::Kind::list;
    r.begin_array(expect::sequence);
    for (std::uint64_t k = 0; r.next_element(); ++k) {
        JsonPlace place(r, k);
        v.items.push_back(read_value(r));
    }
    r.end_array();
    return v;
}

Value json_map(JsonReader& r) {
    Value v;
    v.kind = Value::Kind::map;
    r.begin_object("a map");
    std::string key;
    while (true) {
        {
            // The inner block ends this place before the member's own is made, so a fault at the
            // colon or in the value is reported at the key.
            auto place = JsonPlace::unreadable(r);
            if (!r.next_key(key)) break;
        }
        JsonPlace place(r, key);
        r.colon();
        Value val = read_value(r);
        v.entries.emplace_back(Value::of_text(std::move(key)), std::move(val));
    }
    r.end_object();
    return v;
}

// A number keeps the kind the reader found: unsigned, signed or float.
Value json_number(JsonReader& r) {
    using K = Value::Kind;
    Value v;
    const JsonNumber n = r.read_number("a number");
    // With this width an unsigned JSON number also passes the width test of is_index_key.
    v.width = 64;
    switch (n.kind) {
        case JsonNumber::Kind::u64: v.kind = K::uint; v.u = n.u; break;
        case JsonNumber::Kind::i64: v.kind = K::sint; v.i = n.i; break;
        case JsonNumber::Kind::f64: v.kind = K::f64; v.f = n.f; break;
    }
    return v;
}

}  // namespace

Value read_value(JsonReader& r) {
    using K = Value::Kind;
    Value v;
    const int c = r.peek();
    if (c < 0) r.fail_at_next("EOF while parsing a value");
    switch (c) {
        // The node is null from the start, so the word only has to be consumed.
        case 'n': r.read_null(expect::unit); return v;
        case 't':
        case 'f':
            v.kind = K::boolean;
            v.b = r.read_bool(expect::boolean);
            return v;
        case '"':
            v.kind = K::text;
            v.s = r.read_string(expect::string);
            return v;
        case '[': return json_list(r);
        case '{': return json_map(r);
        default: break;
    }
    // Only a minus sign or a digit can begin a JSON number, so +1 and .5 are refused here before
    // read_number is tried.
    if (c != '-' && (c < '0' || c > '9')) r.fail_at_next("expected value");
    return json_number(r);
}

Found found_of(const Value& v, Dialect dialect) {
    using K = Value::Kind;
    switch (v.kind) {
        case K::null: return Found::of(dialect == Dialect::json ? Found::Kind::null : Found::Kind::unit);
        case K::boolean: return Found::boolean_(v.b);
        case K::uint: return Found::unsigned_(v.u);
        case K::sint: return Found::signed_(v.i);
        case K::f32:
        case K::f64: return dialect == Dialect::json ? Found::float_json(v.f) : Found::float_msgpack(v.f);
        case K::text: return Found::string_(v.s);
        case K::bytes: return Found::of(Found::Kind::bytes);
        case K::list: return Found::of(Found::Kind::sequence);
        case K::map: return Found::of(Found::Kind::map);
        case K::ext: return Found::of(Found::Kind::newtype_struct);
    }
    // Every kind returns above; this serves only a value outside the enum.
    return Found::of(Found::Kind::unit);
}

// For a null node and the expectation "a string", JSON gives "invalid type: null, expected a
// string" and MessagePack "invalid type: unit value, expected a string".
void refuse_type(ValueIn in, std::string_view expected) {
    throw Refusal(invalid_type(found_of(in.node, in.dialect), expected));
}

void refuse_value(ValueIn in, std::string_view expected) {
    throw Refusal(invalid_value(found_of(in.node, in.dialect), expected));
}

}  // namespace tamsel::codec
