/*
 * Decodes MessagePack by moving one cursor forward over a borrowed span. A caller takes a marker,
 * then passes that same marker to the method that consumes its payload. It walks a container
 * itself, pairing enter with leave around the elements, while skip does that pairing internally
 * for a value that is not wanted. Failures are thrown, so no partial value is returned.
 */
#include "core/codec/msgpack_reader.hpp"

#include <bit>
#include <vector>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/text/utf8.hpp"

namespace tamsel::codec {

std::string marker::name(std::uint8_t m) {
    if (m <= 0x7f) return fmt::format("FixPos({})", m);
    if (m >= 0xe0) return fmt::format("FixNeg({})", static_cast<int>(static_cast<std::int8_t>(m)));
    if (m <= 0x8f) return fmt::format("FixMap({})", m & 0x0f);
    if (m <= 0x9f) return fmt::format("FixArray({})", m & 0x0f);
    if (m <= 0xbf) return fmt::format("FixStr({})", m & 0x1f);
    static constexpr const char* names[] = {
        "Null",  "Reserved", "False",    "True",     "Bin8",     "Bin16", "Bin32", "Ext8",
        "Ext16", "Ext32",    "F32",      "F64",      "U8",       "U16",   "U32",   "U64",
        "I8",    "I16",      "I32",      "I64",      "FixExt1",  "FixExt2", "FixExt4", "FixExt8",
        "FixExt16", "Str8",  "Str16",    "Str32",    "Array16",  "Array32", "Map16", "Map32"};
    // The tests above leave 0xc0 to 0xdf, one for each of the 32 names: 0xd9 gives index 25, Str8.
    return names[m - 0xc0];
}

std::string utf8_fault(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        const text::CodePoint cp = text::decode_at(bytes, pos);
        if (!cp.valid) {
            const auto lead = static_cast<unsigned char>(bytes[pos]);
            const bool lead_ok = lead >= 0xC2 && lead <= 0xF4;
            // Incomplete means a possible lead byte whose faulty run reaches the end of the text.
            // In 3 bytes, a fault of length 2 at index 1 does (1 + 2 >= 3); at index 0 it is
            // invalid instead.
            if (lead_ok && pos + cp.length >= bytes.size())
                return fmt::format("incomplete utf-8 byte sequence from index {}", pos);
            return fmt::format("invalid utf-8 sequence of {} bytes from index {}", cp.length, pos);
        }
        pos += cp.length;
    }
    return {};
}

MsgpackReader::MsgpackReader(std::span<const std::uint8_t> input, std::uint16_t depth_budget)
    : in_(input), depth_(depth_budget) {}

void MsgpackReader::fail(std::string message) { throw Refusal(std::move(message)); }

void MsgpackReader::wrong_marker(std::uint8_t m) { fail("wrong msgpack marker " + marker::name(m)); }

void MsgpackReader::expect_end() const {
    const std::size_t n = remaining();
    if (n == 1) fail("1 byte follows the end of the document");
    if (n > 1) fail(fmt::format("{} bytes follow the end of the document", n));
}

std::uint8_t MsgpackReader::peek() {
    if (pos_ >= in_.size()) fail("IO error while reading marker: failed to fill whole buffer");
    return in_[pos_];
}

std::uint8_t MsgpackReader::take() {
    const std::uint8_t m = peek();
    ++pos_;
    return m;
}

std::uint64_t MsgpackReader::read_be(int nbytes) {
    if (remaining() < static_cast<std::size_t>(nbytes)) {
        // The cursor goes to the end first, so a caller that catches the refusal finds no bytes
        // remaining.
        pos_ = in_.size();
        fail("IO error while reading data: failed to fill whole buffer");
    }
    std::uint64_t v = 0;
    for (int i = 0; i < nbytes; ++i) v = (v << 8) | in_[pos_++];
    return v;
}

// Needs a marker for which is_int holds: the last branch assumes 0xd0 to 0xd3 and derives the
// width from it, 0xd2 giving 1 << 2 = 4 bytes.
MsgpackInt MsgpackReader::read_int(std::uint8_t m) {
    MsgpackInt r;
    if (m <= 0x7f) {
        r.u = m;
    } else if (m >= 0xe0) {
        r.signed_marker = true;
        r.i = static_cast<std::int8_t>(m);
    } else if (m >= 0xcc && m <= 0xcf) {
        r.u = read_be(1 << (m - 0xcc));
    } else {
        r.signed_marker = true;
        const int n = 1 << (m - 0xd0);
        const std::uint64_t raw = read_be(n);
        // Narrowing to the encoded width restores the sign: a one-byte 0xff becomes -1, where raw
        // alone would read 255.
        switch (n) {
            case 1: r.i = static_cast<std::int8_t>(raw); break;
            case 2: r.i = static_cast<std::int16_t>(raw); break;
            case 4: r.i = static_cast<std::int32_t>(raw); break;
            default: r.i = static_cast<std::int64_t>(raw);
        }
    }
    return r;
}

double MsgpackReader::read_float(std::uint8_t m) {
    if (m == 0xca) return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(read_be(4))));
    return std::bit_cast<double>(read_be(8));
}

// Consumes the length bytes if the marker has any; small forms hold the count in their low bits,
// so 0x93 gives 3 without moving the cursor. For a map the result counts key and value pairs.
std::uint32_t MsgpackReader::read_length(std::uint8_t m) {
    if ((m >= 0x80 && m <= 0x8f) || (m >= 0x90 && m <= 0x9f)) return m & 0x0f;
    if (m >= 0xa0 && m <= 0xbf) return m & 0x1f;
    switch (m) {
        case 0xd9: case 0xc4: case 0xc7: return static_cast<std::uint32_t>(read_be(1));
        case 0xda: case 0xc5: case 0xc8: case 0xdc: case 0xde: return static_cast<std::uint32_t>(read_be(2));
        case 0xdb: case 0xc6: case 0xc9: case 0xdd: case 0xdf: return static_cast<std::uint32_t>(read_be(4));
        case 0xd4: return 1;
        case 0xd5: return 2;
        case 0xd6: return 4;
        case 0xd7: return 8;
        case 0xd8: return 16;
        default: break;
    }
    wrong_marker(m);
}

std::span<const std::uint8_t> MsgpackReader::read_bytes(std::uint64_t n) {
    // Comparing n with what remains, rather than adding it to pos_, cannot overflow for any 64-bit
    // n.
    if (remaining() < n) {
        pos_ = in_.size();
        fail("IO error while reading data: unexpected end of file");
    }
    const auto out = in_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
}

std::string_view MsgpackReader::read_str(std::uint8_t m) {
    const auto b = read_bytes(read_length(m));
    const std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
    if (const std::string fault = utf8_fault(s); !fault.empty()) fail("string found to be invalid utf8: " + fault);
    return s;
}

void MsgpackReader::enter() {
    looks_.at(pos_);
    // The level that reaches zero is refused, so a budget of 2 allows one open container: the
    // first leaves 1, the second fails.
    if (--depth_ == 0) fail("depth limit exceeded");
}

// Uses its own stack instead of recursion, so deep input does not grow the call stack. For the
// bytes 92 01 90 it goes {1}, {0,2}, {0,1}, {0,0,0}, then unwinds with two calls of leave.
void MsgpackReader::skip() {
    // Values still to skip in each open container; bounded by the depth budget.
    std::vector<std::uint64_t> open{1};
    for (;;) {
        while (open.back() == 0) {
            open.pop_back();
            // The bottom entry is the skipped value itself, which took no level, so this returns
            // before leave.
            if (open.empty()) return;
            leave();
        }
        // Counted before the marker is handled, because a container pushes a new back.
        --open.back();
        const std::uint8_t m = take();
        if (marker::is_int(m)) {
            read_int(m);
        } else if (marker::is_float(m)) {
            read_float(m);
        } else if (m == marker::nil || m == marker::false_ || m == marker::true_) {
        } else if (marker::is_str(m) || marker::is_bin(m)) {
            read_bytes(read_length(m));
        } else if (marker::is_ext(m)) {
            const std::uint32_t n = read_length(m);
            enter();
            read_ext_type();
            read_bytes(n);
            leave();
        } else if (marker::is_array(m) || marker::is_map(m)) {
            // Held in 64 bits because a map doubles it, and 2 * 0xffffffff does not fit in 32.
            const std::uint64_t n = read_length(m);
            enter();
            open.push_back(marker::is_map(m) ? 2 * n : n);
        } else {
            wrong_marker(m);
        }
    }
}

Found MsgpackReader::found(std::uint8_t m) {
    using K = Found::Kind;
    if (marker::is_int(m)) return read_int(m).found();
    if (marker::is_float(m)) return Found::float_msgpack(read_float(m));
    if (m == marker::nil) return Found::of(K::unit);
    if (m == marker::false_ || m == marker::true_) return Found::boolean_(m == marker::true_);
    if (marker::is_str(m)) return Found::string_(read_str(m));
    if (marker::is_bin(m)) {
        read_bytes(read_length(m));
        return Found::of(K::bytes);
    }
    if (marker::is_array(m) || marker::is_map(m) || marker::is_ext(m)) {
        // The length is read only to check it and move past it. The level entered next is not
        // given back here.
        read_length(m);
        enter();
        return Found::of(marker::is_array(m) ? K::sequence : marker::is_map(m) ? K::map : K::newtype_struct);
    }
    wrong_marker(m);
}

void MsgpackReader::refuse(std::uint8_t m, std::string_view expected) {
    // Reading the payload can itself fail, so a truncated value reports that error instead of the
    // type mismatch.
    const Found f = found(m);
    fail(invalid_type(f, expected));
}

}  // namespace tamsel::codec
