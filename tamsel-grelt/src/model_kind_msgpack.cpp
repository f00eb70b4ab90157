// Reading a `model` value from the bank state file: a map whose "type" entry
// (a str or bin key) may stand anywhere, or an array led by the kind; the
// kind is found as soon as it is read, every other entry is kept whole and
// handed to the kind's option reader once the value has been read.
#include "core/codec/msgpack_reader.hpp"
#include "core/codec/value.hpp"
#include "grelt/model_kind.hpp"
#include "core/wire_names.hpp"

namespace tamsel::grelt {

namespace {

namespace mk = codec::marker;
using codec::Value;

// A str that is not UTF-8 is kept as bytes: bytes name a kind or an option
// as texts do.
Value read_whole(codec::MsgpackReader& r) { return codec::read_value(r, codec::BadUtf8::as_bytes); }

std::size_t read_tag(codec::MsgpackReader& r) {
    const std::uint8_t next = r.peek();
    if (mk::is_str(next) || mk::is_bin(next)) {
        const Value name = read_whole(r);
        return name.kind == Value::Kind::text ? wire::model_kind.from_name(name.s)
                                              : wire::model_kind.from_bytes(name.s);
    }
    const std::uint8_t m = r.take();
    if (mk::is_uint(m)) return wire::model_kind.from_index(r.read_int(m).u);
    r.refuse(m, codec::expect::variant_identifier);
}

bool is_type_key(const Value& key) {
    return (key.kind == Value::Kind::text || key.kind == Value::Kind::bytes) && key.s == "type";
}

}  // namespace

ModelKind ModelKind::read_msgpack(codec::MsgpackReader& r) {
    // A str that is not UTF-8 is named as bytes, as a bin is.
    if (mk::is_str(r.peek())) {
        Value text = read_whole(r);
        codec::refuse_type(codec::ValueIn{text, codec::Dialect::msgpack}, expecting);
    }
    const std::uint8_t m = r.take();
    std::size_t kind = count;
    Value content;
    if (mk::is_map(m)) {
        const std::uint32_t n = r.read_length(m);
        r.enter();
        content.kind = Value::Kind::map;
        for (std::uint32_t e = 0; e < n; ++e) {
            Value key = read_whole(r);
            if (is_type_key(key)) {
                if (kind != count) codec::MsgpackReader::fail(codec::duplicate_field("type"));
                kind = read_tag(r);
            } else {
                Value option = read_whole(r);
                content.entries.emplace_back(std::move(key), std::move(option));
            }
        }
        if (kind == count) codec::MsgpackReader::fail(codec::missing_field("type"));
        r.leave();
    } else if (mk::is_array(m)) {
        const std::uint32_t n = r.read_length(m);
        r.enter();
        if (n == 0) codec::MsgpackReader::fail(codec::missing_field("type"));
        kind = read_tag(r);
        content.kind = Value::Kind::list;
        for (std::uint32_t i = 1; i < n; ++i) content.items.push_back(read_whole(r));
        r.leave();
    } else {
        r.refuse(m, expecting);
    }
    return read_options(kind, std::move(content), codec::Dialect::msgpack);
}

}  // namespace tamsel::grelt
