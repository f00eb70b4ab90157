/*
 * Builds a Node tree from a MessagePack stream by branching on the marker byte. Lists and maps
 * recurse through the one-argument overload, which takes the next marker itself. The whole
 * recursion shares one reader, so each branch has to consume exactly its own value's bytes or the
 * next marker is misread.
 */
#include "options/decode_msgpack.hpp"

#include <algorithm>

#include "text/utf8.hpp"

namespace tamsel::options {

namespace {

// A fixint holds its value in the marker and counts as 8 bits. Otherwise the distance from 0xcc or
// 0xd0 doubles the width: 0xcd gives 8 << 1 = 16, 0xd3 gives 8 << 3 = 64. The marker must already
// be known to be an integer's.
std::uint8_t int_bits(std::uint8_t m) {
    if (m <= 0x7f || m >= 0xe0) return 8;
    if (m >= 0xcc && m <= 0xcf) return static_cast<std::uint8_t>(8 << (m - 0xcc));
    return static_cast<std::uint8_t>(8 << (m - 0xd0));
}

// Counts from a header are not trusted to size a reservation.
constexpr std::size_t kReserveCap = (std::size_t{1} << 20) / sizeof(Node);

}  // namespace

Node decode_msgpack_string(codec::MsgpackReader& r, std::uint8_t m) {
    const auto b = r.read_bytes(r.read_length(m));
    std::string bytes(reinterpret_cast<const char*>(b.data()), b.size());
    if (codec::marker::is_str(m) && text::is_valid_utf8(bytes)) return Node::text(std::move(bytes));
    return Node::byte_string(std::move(bytes));
}

Node decode_msgpack(codec::MsgpackReader& r, std::uint8_t m) {
    namespace mk = codec::marker;
    if (mk::is_int(m)) {
        const codec::MsgpackInt v = r.read_int(m);
        return v.signed_marker ? Node::signed_int(v.i, int_bits(m)) : Node::unsigned_int(v.u, int_bits(m));
    }
    if (mk::is_float(m)) return Node::real_number(r.read_float(m), m == 0xca ? 32 : 64);
    if (m == mk::nil) return Node::null_value();
    if (m == mk::false_ || m == mk::true_) return Node::boolean(m == mk::true_);
    if (mk::is_str(m) || mk::is_bin(m)) return decode_msgpack_string(r, m);
    if (mk::is_array(m) || mk::is_map(m)) {
        const std::uint32_t n = r.read_length(m);
        r.enter();
        Node out = mk::is_array(m) ? Node::list() : Node::map();
        // Widened before doubling: in 32 bits, a map header of 0x80000000 entries would wrap to 0
        // items.
        const std::size_t items = mk::is_map(m) ? 2 * std::size_t{n} : n;
        out.items.reserve(std::min(items, kReserveCap));
        for (std::size_t i = 0; i < items; ++i) out.items.push_back(decode_msgpack(r));
        r.leave();
        return out;
    }
    if (mk::is_ext(m)) {
        const std::uint32_t n = r.read_length(m);
        r.enter();
        // One type byte stands before the payload; the 64-bit sum keeps a length of 0xffffffff
        // from wrapping to 0.
        r.read_bytes(1 + std::uint64_t{n});
        r.leave();
        Node out;
        out.kind = Node::Kind::ext;
        return out;
    }
    codec::MsgpackReader::wrong_marker(m);
}

}  // namespace tamsel::options
