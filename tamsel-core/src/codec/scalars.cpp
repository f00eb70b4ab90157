/*
 * Reads one scalar from any of three sources, a MessagePack reader, a JSON reader or an already
 * decoded value, and returns it or ends in a refusal. The MessagePack functions take the marker
 * byte first and pass that same marker on to the call that reads the payload. The JSON functions
 * peek instead, so the character that decides the branch is still there for the reader call that
 * follows. No state is held here between calls: the position lives in the reader passed in.
 */
#include "core/codec/scalars.hpp"

#include <cmath>
#include <limits>

#include "core/text/float_word.hpp"
#include "core/text/utf8.hpp"

namespace tamsel::codec {

namespace {

// The refusals shared by the number and flag readers: nil, flags and numbers
// of the wrong kind are type errors; every other marker is a marker error.
[[noreturn]] void refuse_scalar(MsgpackReader& r, std::uint8_t m, std::string_view expected) {
    // Callers test for the markers they accept first, so what arrives here is already unwanted: a
    // flag reader sends integers here, an integer reader sends floats.
    if (m == marker::nil || m == marker::false_ || m == marker::true_ || marker::is_int(m) || marker::is_float(m))
        r.refuse(m, expected);
    MsgpackReader::wrong_marker(m);
}

}  // namespace

void refuse_byte(std::uint8_t b, std::string_view expected) {
    // The byte is reported as an unsigned integer, so a byte of 7 reads as the integer 7 in the
    // message.
    MsgpackReader::fail(invalid_type(Found::unsigned_(b), expected));
}

double float_from_tag(std::string_view text) {
    // The match is exact: "Inf", "+inf" and "infinity" are all refused. The refusal carries no
    // position, because no reader is known here.
    if (text == "inf") return std::numeric_limits<double>::infinity();
    if (text == "-inf") return -std::numeric_limits<double>::infinity();
    if (text == "nan") return std::numeric_limits<double>::quiet_NaN();
    throw Refusal(bad_float_tag(text));
}

double read_f64(MsgpackReader& r) {
    const std::uint8_t m = r.take();
    // Integers widen to double, so one beyond 2^53 can lose its last digits: 9007199254740993 has
    // no exact double.
    if (marker::is_int(m)) return r.read_int(m).as_double();
    if (marker::is_float(m)) return r.read_float(m);
    refuse_scalar(r, m, expect::f64);
}

double read_tagged_f64(MsgpackReader& r) {
    const std::uint8_t m = r.take();
    if (marker::is_int(m)) return r.read_int(m).as_double();
    if (marker::is_float(m)) return r.read_float(m);
    if (marker::is_str(m)) return float_from_tag(r.read_str(m));
    // Containers and bins are refused with the expected word here, where read_f64 treats them as
    // wrong markers.
    r.refuse(m, expect::tagged_float);
}

std::uint64_t read_uint(MsgpackReader& r, std::uint64_t max, std::string_view word) {
    const std::uint8_t m = r.take();
    if (!marker::is_int(m)) refuse_scalar(r, m, word);
    const MsgpackInt v = r.read_int(m);
    // The marker decides which member holds the value. A negative one wraps in this cast, −1
    // becoming 2^64−1, which would pass the range test when `max` is that large; the separate
    // negative() test is what stops it.
    const std::uint64_t u = v.signed_marker ? static_cast<std::uint64_t>(v.i) : v.u;
    if (v.negative() || u > max) MsgpackReader::fail(invalid_value(v.found(), word));
    return u;
}

std::int64_t read_i64(MsgpackReader& r) {
    const std::uint8_t m = r.take();
    if (!marker::is_int(m)) refuse_scalar(r, m, expect::i64);
    const MsgpackInt v = r.read_int(m);
    if (v.signed_marker) return v.i;
    // Only unsigned markers get this far. 2^63 is the first value refused; without the test the
    // cast below would turn it negative.
    if (v.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        MsgpackReader::fail(invalid_value(v.found(), expect::i64));
    return static_cast<std::int64_t>(v.u);
}

bool read_bool(MsgpackReader& r) {
    const std::uint8_t m = r.take();
    // Only the two flag markers count, so the integers 0 and 1 are refused as the wrong type.
    if (m == marker::true_ || m == marker::false_) return m == marker::true_;
    refuse_scalar(r, m, expect::boolean);
}

std::string read_string(MsgpackReader& r) {
    const std::uint8_t m = r.take();
    if (marker::is_str(m)) return std::string(r.read_str(m));
    if (marker::is_bin(m)) {
        // The length follows the marker and must be read before the bytes it counts.
        const auto b = r.read_bytes(r.read_length(m));
        const std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
        if (!text::is_valid_utf8(s)) MsgpackReader::fail(invalid_value(Found::of(Found::Kind::bytes), expect::string));
        return std::string(s);
    }
    r.refuse(m, expect::string);
}

double read_f64(JsonReader& r) {
    // Without export floats, a quote or a null falls through to read_number and is judged there as
    // a plain number.
    if (r.export_floats_accepted()) {
        const int c = r.peek();
        if (c == '"') return read_tagged_f64(r);
        if (c == 'n') {
            r.read_null(expect::f64);
            return std::numeric_limits<double>::quiet_NaN();
        }
    }
    return r.read_number(expect::f64).as_double();
}

double read_bound_f64(JsonReader& r, double start) {
    // Null has to be caught before the call below, which refuses it. It gives back `start`, say
    // +inf for a running minimum, where read_f64 would give NaN.
    if (r.export_floats_accepted() && r.peek() == 'n') {
        r.read_null(expect::tagged_float);
        return start;
    }
    return read_tagged_f64(r);
}

double read_tagged_f64(JsonReader& r) {
    const int c = r.peek();
    if (c < 0) r.fail_at_next("EOF while parsing a value");
    // An unquoted -inf also starts with a minus, so it goes to the number reader and not to the
    // tags.
    if (c == '-' || (c >= '0' && c <= '9')) return r.read_number(expect::tagged_float).as_double();
    if (c == '"') {
        const std::string s = r.read_string(expect::tagged_float);
        try {
            return float_from_tag(s);
        } catch (const Refusal& e) {
            // The tag's message is raised again through the reader, which knows where in the input
            // it stands.
            r.fail(e.message());
        }
    }
    r.fail_invalid_type_any(expect::tagged_float);
}

std::uint64_t read_uint(JsonReader& r, std::uint64_t max, std::string_view word) {
    const JsonNumber n = r.read_number(word);
    // A number of the f64 kind is a type error, whether or not its value is whole.
    if (n.kind == JsonNumber::Kind::f64) r.fail(invalid_type(n.found(), word));
    // The i64 kind is refused without looking at its value, so a non-negative integer has to
    // arrive in `u`.
    if (n.kind == JsonNumber::Kind::i64 || n.u > max) r.fail(invalid_value(n.found(), word));
    return n.u;
}

std::int64_t read_i64(JsonReader& r) {
    const JsonNumber n = r.read_number(expect::i64);
    if (n.kind == JsonNumber::Kind::f64) r.fail(invalid_type(n.found(), expect::i64));
    if (n.kind == JsonNumber::Kind::i64) return n.i;
    if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        r.fail(invalid_value(n.found(), expect::i64));
    return static_cast<std::int64_t>(n.u);
}

double read_f64(ValueIn in) {
    if (!in.node.is_number()) refuse_type(in, expect::f64);
    return in.node.as_double();
}

double read_inf_number(ValueIn in) {
    if (in.node.is_number()) return in.node.as_double();
    if (in.node.kind == Value::Kind::text) {
        // A text that is no float word is a value error; any other kind of node is a type error.
        if (const auto v = text::float_word(in.node.s)) return *v;
        refuse_value(in, expect::inf_number);
    }
    refuse_type(in, expect::inf_number);
}

std::uint64_t read_uint(ValueIn in, std::uint64_t max, std::string_view word) {
    const Value& n = in.node;
    if (n.kind == Value::Kind::uint) {
        if (n.u > max) refuse_value(in, word);
        return n.u;
    }
    if (n.kind == Value::Kind::sint) {
        // The sign is tested before the cast, so −1 never becomes a huge unsigned number. A signed
        // 7 with a `max` of 10 is accepted as 7.
        if (n.i < 0 || static_cast<std::uint64_t>(n.i) > max) refuse_value(in, word);
        return static_cast<std::uint64_t>(n.i);
    }
    refuse_type(in, word);
}

bool read_bool(ValueIn in) {
    if (in.node.kind != Value::Kind::boolean) refuse_type(in, expect::boolean);
    return in.node.b;
}

std::string read_string(ValueIn in) {
    Value& n = in.node;
    // The text is moved out of the node, so the caller must not read that node's text afterwards.
    if (n.kind == Value::Kind::text) return std::move(n.s);
    if (n.kind == Value::Kind::bytes) {
        // Checked before the move, so that the refusal still sees the node's bytes.
        if (!text::is_valid_utf8(n.s)) refuse_value(in, expect::string);
        return std::move(n.s);
    }
    refuse_type(in, expect::string);
}

}  // namespace tamsel::codec
