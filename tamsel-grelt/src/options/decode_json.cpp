/*
 * Builds a Node tree from JSON text by looking at a value's first character and calling itself for
 * each member and element. One reader and one path run through the whole recursion, and a guard
 * keeps each key or index on the path just while its value is read.
 */
#include "options/decode_json.hpp"

namespace tamsel::options {

Node decode_json(codec::JsonReader& r, FieldPath& path) {
    constexpr std::string_view any = "any value";
    const int c = r.peek();
    switch (c) {
        case '{': {
            r.begin_object(any);
            Node map = Node::map();
            std::string key;
            while (r.next_key(key)) {
                r.colon();
                Node value;
                {
                    // The inner scope ends the guard before the key is moved into the map below.
                    PathGuard guard(path, key);
                    value = decode_json(r, path);
                }
                map.add(Node::text(std::move(key)), std::move(value));
                // A moved-from string has an unspecified value, so it is emptied before the next
                // key is read into it.
                key.clear();
            }
            r.end_object();
            return map;
        }
        case '[': {
            r.begin_array(any);
            Node list = Node::list();
            for (std::uint64_t i = 0; r.next_element(); ++i) {
                PathGuard guard(path, i);
                list.items.push_back(decode_json(r, path));
            }
            r.end_array();
            return list;
        }
        case '"': return Node::text(r.read_string(any));
        case 't':
        case 'f': return Node::boolean(r.read_bool(any));
        case 'n': r.read_null(any); return Node::null_value();
        default: break;
    }
    // Numbers have many possible first characters, so they are tested after the switch; the
    // reader's unsigned, signed and real results stay distinct node kinds.
    if (c == '-' || (c >= '0' && c <= '9')) {
        const codec::JsonNumber n = r.read_number(any);
        switch (n.kind) {
            case codec::JsonNumber::Kind::u64: return Node::unsigned_int(n.u);
            case codec::JsonNumber::Kind::i64: return Node::signed_int(n.i);
            case codec::JsonNumber::Kind::f64: return Node::real_number(n.f);
        }
    }
    r.fail_invalid_type(any);  // "expected value", or the end of the text
}

}  // namespace tamsel::options
