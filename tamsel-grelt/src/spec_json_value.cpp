/*
 * Decodes JSON text into Node values by recursive descent. read_json_value handles arrays and
 * objects, calling itself for each element or member, and leaves everything else to
 * read_json_scalar; both choose their branch by peeking at the next character.
 */
#include "spec_json_value.hpp"

namespace tamsel {

using options::Node;

Node read_json_scalar(codec::JsonReader& r) {
    switch (r.peek()) {
        case 'n': r.read_null("null"); return Node::null_value();
        case 't':
        case 'f': return Node::boolean(r.read_bool("a boolean"));
        case '"': return Node::text(r.read_string("a string"));
        default: break;
    }
    const int c = r.peek();
    // A number can only open with '-' or a digit, so anything else is refused before read_number
    // is tried.
    if (c != '-' && !(c >= '0' && c <= '9')) r.fail_invalid_type("a value");  // "expected value"
    const codec::JsonNumber n = r.read_number("f64");
    // Integers keep a node kind of their own, since a double cannot hold every 64-bit integer:
    // 2^53 + 1 would be rounded.
    switch (n.kind) {
        case codec::JsonNumber::Kind::u64: return Node::unsigned_int(n.u);
        case codec::JsonNumber::Kind::i64: return Node::signed_int(n.i);
        case codec::JsonNumber::Kind::f64: break;
    }
    return Node::real_number(n.f);
}

Node read_json_value(codec::JsonReader& r, FieldPath& path) {
    const int c = r.peek();
    if (c == '[') {
        r.begin_array("a sequence");
        Node list = Node::list();
        for (std::uint64_t i = 0; r.next_element(); ++i) {
            PathGuard g(path, i);
            list.items.push_back(read_json_value(r, path));
        }
        r.end_array();
        return list;
    }
    if (c == '{') {
        r.begin_object("a map");
        Node map = Node::map();
        std::string key;
        while (true) {
            {
                // This guard has to close before the key's own guard opens, or the path would show
                // "?" ahead of the key.
                auto g = PathGuard::unreadable(path);
                if (!r.next_key(key)) break;
            }
            PathGuard g(path, key);
            r.colon();
            Node value = read_json_value(r, path);
            map.add(key, std::move(value));
        }
        r.end_object();
        return map;
    }
    return read_json_scalar(r);
}

}  // namespace tamsel
