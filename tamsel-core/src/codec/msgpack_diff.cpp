#include "core/codec/msgpack_diff.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "core/codec/json_path.hpp"
#include "core/codec/msgpack_reader.hpp"
#include "core/base/error.hpp"
#include "core/text/utf8.hpp"

namespace tamsel::codec {

namespace {

using Segment = JsonPath::Segment;

// One document being walked.
struct Side {
    std::span<const std::uint8_t> in;
    MsgpackReader r{in};
    // The bytes of the next whole value, consumed.
    std::span<const std::uint8_t> value() {
        const std::size_t from = r.offset();
        r.skip();
        return in.subspan(from, r.offset() - from);
    }
};

enum class Shape { array, map, other };

Shape shape_of(std::uint8_t m) {
    if (marker::is_array(m)) return Shape::array;
    if (marker::is_map(m)) return Shape::map;
    return Shape::other;
}

// A map key as a path segment: its text, or the number an integer key holds.
Segment key_segment(std::span<const std::uint8_t> key) {
    MsgpackReader r(key);
    const std::uint8_t m = r.take();
    std::string text = "?";
    if (marker::is_str(m) || marker::is_bin(m)) {
        const auto b = r.read_bytes(r.read_length(m));
        text = text::decode_lossy(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    } else if (marker::is_int(m)) {
        const MsgpackInt n = r.read_int(m);
        text = n.signed_marker ? std::to_string(n.i) : std::to_string(n.u);
    }
    return {Segment::Kind::key, 0, std::move(text)};
}

// Whether the bytes of a whole value are a float holding NaN.
bool is_nan(std::span<const std::uint8_t> value) {
    if (value.empty() || !marker::is_float(value[0])) return false;
    MsgpackReader r(value);
    return std::isnan(r.read_float(r.take()));
}

// Compares the next value of both documents: true when equal, else false
// with `path` ending at the first place they differ.
bool same(Side& a, Side& b, std::vector<Segment>& path, NanBits nans) {
    const std::uint8_t ma = a.r.peek();
    const std::uint8_t mb = b.r.peek();
    const Shape shape = shape_of(ma);
    if (shape != shape_of(mb)) return false;
    if (shape == Shape::other) {
        const auto va = a.value();
        const auto vb = b.value();
        return std::ranges::equal(va, vb) || (nans == NanBits::alike && is_nan(va) && is_nan(vb));
    }
    a.r.take();
    b.r.take();
    const std::uint32_t na = a.r.read_length(ma);
    const std::uint32_t nb = b.r.read_length(mb);
    a.r.enter();
    b.r.enter();
    for (std::uint32_t i = 0; i < std::min(na, nb); ++i) {
        if (shape == Shape::array) {
            path.push_back({Segment::Kind::index, i, {}});
        } else {
            const auto ka = a.value();
            const auto kb = b.value();
            path.push_back(key_segment(nb > na ? kb : ka));
            if (!std::ranges::equal(ka, kb)) return false;
        }
        if (!same(a, b, path, nans)) return false;
        path.pop_back();
    }
    if (na != nb) {
        if (shape == Shape::map) path.push_back(key_segment((na > nb ? a : b).value()));
        return false;
    }
    a.r.leave();
    b.r.leave();
    return true;
}

}  // namespace

std::optional<std::string> first_difference(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                                            NanBits nans) {
    if (std::ranges::equal(a, b)) return std::nullopt;
    Side sa{a};
    Side sb{b};
    JsonPath path;
    try {
        if (same(sa, sb, path.stack, nans) && std::ranges::equal(a.subspan(sa.r.offset()), b.subspan(sb.r.offset())))
            return std::nullopt;
    } catch (const Refusal&) {
        // Bytes that do not decode: the walk ends where it stands.
    }
    path.record();
    return path.render();
}

}  // namespace tamsel::codec
