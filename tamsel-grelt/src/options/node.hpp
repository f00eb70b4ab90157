#pragma once
// One decoded value held whole, so that a model's options can be read after
// its "type" has been found wherever it stood. Integers and floats keep the
// width they were decoded with; map keys are values of any kind.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tamsel::options {

struct Node {
    enum class Kind : std::uint8_t {
        null, boolean, uint, sint, real, text, bytes, list, map,
        ext,  // a MessagePack extension value, which no option takes
    };
    Kind kind = Kind::null;
    std::uint8_t bits = 64;  // width of an integer or float as decoded
    bool flag = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
    std::string s;            // text, or bytes
    std::vector<Node> items;  // list elements; map as key, value, key, value...

    static Node null_value() { return {}; }
    static Node boolean(bool b) { Node n; n.kind = Kind::boolean; n.flag = b; return n; }
    static Node unsigned_int(std::uint64_t v, std::uint8_t bits = 64) {
        Node n; n.kind = Kind::uint; n.u = v; n.bits = bits; return n;
    }
    static Node signed_int(std::int64_t v, std::uint8_t bits = 64) {
        Node n; n.kind = Kind::sint; n.i = v; n.bits = bits; return n;
    }
    static Node real_number(double v, std::uint8_t bits = 64) {
        Node n; n.kind = Kind::real; n.f = v; n.bits = bits; return n;
    }
    static Node text(std::string t) { Node n; n.kind = Kind::text; n.s = std::move(t); return n; }
    static Node byte_string(std::string b) { Node n; n.kind = Kind::bytes; n.s = std::move(b); return n; }
    static Node list(std::vector<Node> elements = {}) {
        Node n; n.kind = Kind::list; n.items = std::move(elements); return n;
    }
    static Node map() { Node n; n.kind = Kind::map; return n; }

    // Map entries.
    std::size_t entry_count() const { return items.size() / 2; }
    Node& key(std::size_t e) { return items[2 * e]; }
    Node& value(std::size_t e) { return items[2 * e + 1]; }
    const Node& key(std::size_t e) const { return items[2 * e]; }
    const Node& value(std::size_t e) const { return items[2 * e + 1]; }
    Node& add(Node k, Node v) {
        items.push_back(std::move(k));
        items.push_back(std::move(v));
        return *this;
    }
    Node& add(std::string k, Node v) { return add(text(std::move(k)), std::move(v)); }

    bool is_null() const { return kind == Kind::null; }
    bool is_integer() const { return kind == Kind::uint || kind == Kind::sint; }
    bool is_number() const { return is_integer() || kind == Kind::real; }
    // Any integer or float as the nearest 64-bit float.
    double as_double() const {
        return kind == Kind::uint ? static_cast<double>(u)
             : kind == Kind::sint ? static_cast<double>(i) : f;
    }
};

// Which reader's wording a refusal uses for the value it found: the state
// file (MessagePack) and the JSON texts differ for null and floats only.
enum class Source : std::uint8_t { json, msgpack };


}  // namespace tamsel::options
