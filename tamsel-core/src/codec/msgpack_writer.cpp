/*
 * Encodes values by appending bytes to a vector the caller owns. Nesting is not tracked: after
 * array_header(n) the caller must write exactly n values, and after map_header(n) n keys each
 * followed by its value.
 */
#include "core/codec/msgpack_writer.hpp"

#include <bit>
#include <cmath>

#include "core/base/error.hpp"

namespace tamsel::codec {

// Writes the low nbytes of v, highest byte first, so 258 in 2 bytes becomes 01 02; nbytes must not
// exceed the 8 of buf.
void MsgpackWriter::be(std::uint64_t v, int nbytes) {
    std::uint8_t buf[8];
    for (int i = 0; i < nbytes; ++i) buf[i] = static_cast<std::uint8_t>(v >> (8 * (nbytes - 1 - i)));
    out_.insert(out_.end(), buf, buf + nbytes);
}

void MsgpackWriter::uint(std::uint64_t v) {
    if (v < 0x80) {
        out_.push_back(static_cast<std::uint8_t>(v));
    } else if (v <= 0xff) {
        out_.push_back(0xcc);
        be(v, 1);
    } else if (v <= 0xffff) {
        out_.push_back(0xcd);
        be(v, 2);
    } else if (v <= 0xffffffffu) {
        out_.push_back(0xce);
        be(v, 4);
    } else {
        out_.push_back(0xcf);
        be(v, 8);
    }
}

void MsgpackWriter::sint(std::int64_t v) {
    // Non-negative values share the unsigned forms, so 200 gives cc c8 from either method.
    if (v >= 0) return uint(static_cast<std::uint64_t>(v));
    const auto u = static_cast<std::uint64_t>(v);
    if (v >= -32) {
        // The low byte is already the marker here: -1 gives 0xff and -32 gives 0xe0.
        out_.push_back(static_cast<std::uint8_t>(u));
    } else if (v >= -128) {
        out_.push_back(0xd0);
        be(u, 1);
    } else if (v >= -32768) {
        out_.push_back(0xd1);
        be(u, 2);
    } else if (v >= INT64_C(-2147483648)) {
        out_.push_back(0xd2);
        be(u, 4);
    } else {
        out_.push_back(0xd3);
        be(u, 8);
    }
}

void MsgpackWriter::f64(double v) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    std::uint8_t buf[9] = {0xcb};
    for (int i = 0; i < 8; ++i) buf[1 + i] = static_cast<std::uint8_t>(bits >> (8 * (7 - i)));
    out_.insert(out_.end(), buf, buf + 9);
}

void MsgpackWriter::header(std::size_t n, std::size_t fix_limit, std::uint8_t fix, std::uint8_t m8,
                           std::uint8_t m16, std::uint8_t m32) {
    // Checked before anything is appended, so a refused length leaves the buffer unchanged.
    if (n > 0xffffffffu) throw Internal("a MessagePack length above 4294967295 cannot be written");
    if (n < fix_limit) {
        out_.push_back(static_cast<std::uint8_t>(fix | n));
    } else if (m8 != 0 && n <= 0xff) {
        out_.push_back(m8);
        be(n, 1);
    } else if (n <= 0xffff) {
        out_.push_back(m16);
        be(n, 2);
    } else {
        out_.push_back(m32);
        be(n, 4);
    }
}

void MsgpackWriter::inf_text(double v) {
    if (std::isfinite(v))
        f64(v);
    else
        str(std::isnan(v) ? "nan" : v > 0 ? "inf" : "-inf");
}

void MsgpackWriter::str(std::string_view s) {
    header(s.size(), 32, 0xa0, 0xd9, 0xda, 0xdb);
    out_.insert(out_.end(), s.begin(), s.end());
}

void MsgpackWriter::array_header(std::size_t n) {
    looks_.at(out_.size());
    header(n, 16, 0x90, 0, 0xdc, 0xdd);
}

void MsgpackWriter::map_header(std::size_t n) {
    looks_.at(out_.size());
    header(n, 16, 0x80, 0, 0xde, 0xdf);
}

}  // namespace tamsel::codec
