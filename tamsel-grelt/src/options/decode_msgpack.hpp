#pragma once
// Reads one MessagePack value whole into a decoded value, keeping the width
// of every integer and float; a str whose bytes are not UTF-8 is kept as bytes.
#include "codec/msgpack_reader.hpp"
#include "options/node.hpp"

namespace tamsel::options {

// Reads the value whose marker `m` was just taken.
Node decode_msgpack(codec::MsgpackReader& r, std::uint8_t m);
inline Node decode_msgpack(codec::MsgpackReader& r) { return decode_msgpack(r, r.take()); }

// The bytes of a str or bin whose marker was just taken: text when a str is
// valid UTF-8, bytes otherwise.
Node decode_msgpack_string(codec::MsgpackReader& r, std::uint8_t m);

}  // namespace tamsel::options
