// Reading a `model` value from the bank state file: a map whose "type" entry
// (a str or bin key) may stand anywhere, or an array led by the kind; the
// kind is found as soon as it is read, every other entry is kept whole and
// handed to the kind's option reader once the value has been read.
#include "codec/msgpack_reader.hpp"
#include "model_kind.hpp"
#include "options/decode_msgpack.hpp"
#include "wire_names.hpp"

namespace tamsel {

namespace {

namespace mk = codec::marker;

std::size_t read_tag(codec::MsgpackReader& r) {
    const std::uint8_t m = r.take();
    if (mk::is_str(m) || mk::is_bin(m)) {
        const options::Node name = options::decode_msgpack_string(r, m);
        return name.kind == options::Node::Kind::text ? wire::model_kind.from_name(name.s)
                                                      : wire::model_kind.from_bytes(name.s);
    }
    if (mk::is_uint(m)) return wire::model_kind.from_index(r.read_int(m).u);
    r.refuse(m, "variant identifier");
}

bool is_type_key(const options::Node& key) {
    return (key.kind == options::Node::Kind::text || key.kind == options::Node::Kind::bytes) && key.s == "type";
}

}  // namespace

ModelKind ModelKind::read_msgpack(codec::MsgpackReader& r) {
    const std::uint8_t m = r.take();
    std::size_t kind = count;
    options::Node content;
    if (mk::is_map(m)) {
        const std::uint32_t n = r.read_length(m);
        r.enter();
        content = options::Node::map();
        for (std::uint32_t e = 0; e < n; ++e) {
            options::Node key = options::decode_msgpack(r);
            if (is_type_key(key)) {
                if (kind != count) codec::MsgpackReader::fail(codec::duplicate_field("type"));
                kind = read_tag(r);
            } else {
                content.add(std::move(key), options::decode_msgpack(r));
            }
        }
        if (kind == count) codec::MsgpackReader::fail(codec::missing_field("type"));
        r.leave();
    } else if (mk::is_array(m)) {
        const std::uint32_t n = r.read_length(m);
        r.enter();
        if (n == 0) codec::MsgpackReader::fail(codec::missing_field("type"));
        kind = read_tag(r);
        content = options::Node::list();
        for (std::uint32_t i = 1; i < n; ++i) content.items.push_back(options::decode_msgpack(r));
        r.leave();
    } else {
        r.refuse(m, "internally tagged enum ModelKind");
    }
    return read_options(kind, std::move(content), Source::msgpack);
}

}  // namespace tamsel
