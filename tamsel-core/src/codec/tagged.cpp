/*
 * Splits a tagged value into the index of the variant its tag names and the remaining content,
 * kept as generic values for a later reader. One loop, read_with, drives three sources with the
 * same set of calls: JSON text, MessagePack bytes and a decoded value. Each step to a key or
 * element must be followed by exactly one call that reads the tag or keeps the entry, since that
 * call consumes what the step announced. In a map the tag may stand anywhere among the keys; in a
 * list it must be the first element.
 */
#include "core/codec/tagged.hpp"

#include <optional>

#include "core/base/error.hpp"
#include "core/text/utf8.hpp"

namespace tamsel::codec {

namespace {

std::size_t match_tag(std::string_view word, const TagShape& shape) {
    // Returns the number of names when none matches, which callers must test for before using the
    // result as an index.
    for (std::size_t i = 0; i < shape.names.size(); ++i)
        if (shape.names[i] == word) return i;
    return shape.names.size();
}

// A tag word given as text, or as bytes (shown as UTF-8 with invalid
// sequences replaced).
std::size_t named_tag(std::string_view word, bool bytes, const TagShape& shape) {
    const std::size_t i = match_tag(word, shape);
    // Matching uses the raw bytes; the lossy decoding serves the message alone.
    if (i == shape.names.size())
        throw Refusal(unknown_variant(bytes ? text::decode_lossy(word) : std::string(word), shape.names));
    return i;
}

std::size_t indexed_tag(std::uint64_t index, const TagShape& shape) {
    // With three names, 0 to 2 pass and 3 is refused. The comparison is made at 64 bits, before
    // the value is narrowed.
    if (index >= shape.names.size())
        throw Refusal(invalid_value(Found::unsigned_(index), variant_index_range(shape.names.size())));
    return static_cast<std::size_t>(index);
}

enum class Form { map, list };

// What the shared loop asks of each reader: open the value as a map or a
// list (refusing anything else), step through keys and elements, read the
// tag, keep an entry whole, close, and fail at the reader's place.

class JsonSource {
public:
    JsonSource(JsonReader& r, const TagShape& shape) : r_(r), shape_(shape) {}
    Form open() {
        // Peeking leaves the bracket for begin_object or begin_array to consume.
        const int c = r_.peek();
        if (c == '{') {
            r_.begin_object(shape_.expecting);
            return Form::map;
        }
        if (c == '[') {
            r_.begin_array(shape_.expecting);
            return Form::list;
        }
        r_.fail_invalid_type(shape_.expecting);
    }
    bool next_key() {
        // The key is unknown until it has been read, so this place cannot carry its name as those
        // in tag_entry and keep_entry do.
        auto place = JsonPlace::unreadable(r_);
        return r_.next_key(key_);
    }
    bool key_is_tag() const { return key_ == shape_.key; }
    std::size_t tag_entry() {
        // The place is set before the colon is read, so that a failure at the colon or in the tag
        // falls under the tag's key.
        JsonPlace place(r_, shape_.key);
        r_.colon();
        return tag();
    }
    void keep_entry(Value& map) {
        JsonPlace place(r_, key_);
        r_.colon();
        // The value is read while `key_` still names the place; only then is the key moved into
        // the map. next_key fills it again.
        Value value = read_value(r_);
        map.entries.emplace_back(Value::of_text(std::move(key_)), std::move(value));
    }
    bool next_element() { return r_.next_element(); }
    std::size_t tag_element() {
        JsonPlace place(r_, std::uint64_t{0});
        return tag();
    }
    void keep_element(Value& list) {
        // The tag took position 0 and is not in the list, hence the 1 added: the first element
        // kept, with the list still empty, is at position 1.
        JsonPlace place(r_, std::uint64_t{list.items.size() + 1});
        list.items.push_back(read_value(r_));
    }
    void close(Form f) {
        if (f == Form::map)
            r_.end_object();
        else
            r_.end_array();
    }
    [[noreturn]] void fail(std::string message) { r_.fail(std::move(message)); }

private:
    std::size_t tag() {
        // JSON names a tag by string only; a number is refused here, while MessagePack also takes
        // an index.
        if (r_.peek() != '"') r_.fail_invalid_type_any(expect::variant_identifier);
        const std::string word = r_.read_string(expect::variant_identifier);
        const std::size_t i = match_tag(word, shape_);
        // Tested here and not through named_tag, so that the refusal goes out through the reader
        // and its place.
        if (i == shape_.names.size()) r_.fail(unknown_variant(word, shape_.names));
        return i;
    }

    JsonReader& r_;
    const TagShape& shape_;
    std::string key_;
};

// A str that is not UTF-8 is kept as bytes: bytes name a tag or a field as
// texts do.
Value read_whole(MsgpackReader& r) { return read_value(r, BadUtf8::as_bytes); }

// Text and bytes both keep their content in `s`, so one comparison serves both kinds.
bool is_tag_key(const Value& key, bool bytes_allowed, const TagShape& shape) {
    return (key.kind == Value::Kind::text || (bytes_allowed && key.kind == Value::Kind::bytes)) &&
           key.s == shape.key;
}

class MsgpackSource {
public:
    MsgpackSource(MsgpackReader& r, const TagShape& shape) : r_(r), shape_(shape) {}
    Form open() {
        // A str that is not UTF-8 is named as bytes, as a bin is.
        if (marker::is_str(r_.peek())) {
            // The string is read whole first, because only then is it known whether the refusal
            // should call it text or bytes.
            Value text = read_whole(r_);
            refuse_type(ValueIn{text, Dialect::msgpack}, shape_.expecting);
        }
        const std::uint8_t m = r_.take();
        if (!marker::is_map(m) && !marker::is_array(m)) r_.refuse(m, shape_.expecting);
        // MessagePack has no closing marker, so this count alone tells where the value ends. For a
        // map it counts pairs: next_key takes one off, and reading the pair's value takes off
        // nothing more.
        left_ = r_.read_length(m);
        // Paired with the leave() in close, which read_with calls once all the entries are
        // consumed.
        r_.enter();
        return marker::is_map(m) ? Form::map : Form::list;
    }
    bool next_key() {
        if (left_ == 0) return false;
        --left_;
        key_ = read_whole(r_);
        return true;
    }
    bool key_is_tag() const { return is_tag_key(key_, true, shape_); }
    std::size_t tag_entry() { return tag(); }
    void keep_entry(Value& map) {
        Value option = read_whole(r_);
        map.entries.emplace_back(std::move(key_), std::move(option));
    }
    bool next_element() {
        if (left_ == 0) return false;
        --left_;
        return true;
    }
    std::size_t tag_element() { return tag(); }
    void keep_element(Value& list) { list.items.push_back(read_whole(r_)); }
    void close(Form) { r_.leave(); }
    [[noreturn]] static void fail(std::string message) { MsgpackReader::fail(std::move(message)); }

private:
    std::size_t tag() {
        // Only peeked, since read_whole needs the marker still in place.
        const std::uint8_t next = r_.peek();
        if (marker::is_str(next) || marker::is_bin(next)) {
            const Value word = read_whole(r_);
            // A str that is not valid UTF-8 comes back as bytes, so the kind of the word read
            // decides, not its marker.
            return named_tag(word.s, word.kind != Value::Kind::text, shape_);
        }
        const std::uint8_t m = r_.take();
        if (marker::is_uint(m)) return indexed_tag(r_.read_int(m).u, shape_);
        r_.refuse(m, expect::variant_identifier);
    }

    MsgpackReader& r_;
    const TagShape& shape_;
    std::uint32_t left_ = 0;
    Value key_;
};

class ValueSource {
public:
    // Holds a reference and moves entries out of the value as it goes, so the value is used up by
    // the read.
    ValueSource(Value& value, Dialect dialect, const TagShape& shape) : v_(value), d_(dialect), shape_(shape) {}
    Form open() {
        if (v_.kind == Value::Kind::map) return Form::map;
        if (v_.kind == Value::Kind::list) return Form::list;
        refuse_type(ValueIn{v_, d_}, shape_.expecting);
    }
    // `at_` stands one past the current entry, which is why the accessors use `at_ - 1`. With two
    // entries it goes to 1, then 2, then the call returns false and leaves it there. They are
    // valid only after a call that returned true.
    bool next_key() { return at_ < v_.entries.size() && (++at_, true); }
    bool key_is_tag() const { return is_tag_key(entry().first, d_ == Dialect::msgpack, shape_); }
    std::size_t tag_entry() { return tag(entry().second); }
    void keep_entry(Value& map) { map.entries.push_back(std::move(entry())); }
    bool next_element() { return at_ < v_.items.size() && (++at_, true); }
    std::size_t tag_element() { return tag(v_.items[at_ - 1]); }
    void keep_element(Value& list) { list.items.push_back(std::move(v_.items[at_ - 1])); }
    void close(Form) {}
    [[noreturn]] static void fail(std::string message) { throw Refusal(std::move(message)); }

private:
    std::pair<Value, Value>& entry() const { return v_.entries[at_ - 1]; }
    std::size_t tag(Value& t) const {
        const bool msgpack = d_ == Dialect::msgpack;
        if (t.kind == Value::Kind::text) return named_tag(t.s, false, shape_);
        // Bytes and indices name a tag only in the MessagePack dialect; in any other they are type
        // errors.
        if (t.kind == Value::Kind::bytes && msgpack) return named_tag(t.s, true, shape_);
        if (t.kind == Value::Kind::uint && msgpack) return indexed_tag(t.u, shape_);
        refuse_type(ValueIn{t, d_}, expect::variant_identifier);
    }

    Value& v_;
    Dialect d_;
    const TagShape& shape_;
    std::size_t at_ = 0;
};

// The one loop every reader shares.
template <class Source>
TaggedContent read_with(Source& src, const TagShape& shape) {
    TaggedContent out;
    const Form form = src.open();
    if (form == Form::map) {
        // Set before the loop, so a map holding nothing but its tag yields an empty map.
        out.content = Value::of(Value::Kind::map);
        std::optional<std::size_t> tag;
        while (src.next_key()) {
            if (!src.key_is_tag()) {
                // Entries keep their input order, and repeated keys are all kept, as only the tag
                // is checked for duplicates here.
                src.keep_entry(out.content);
                continue;
            }
            // A second tag is refused before its value is read, even if it would name the same
            // variant.
            if (tag) src.fail(duplicate_field(shape.key));
            tag = src.tag_entry();
        }
        // Can be judged only after the last entry, since the tag may come last: with the key `t`,
        // {"a": 1, "t": "x"} gives the index of x and the content {"a": 1}.
        if (!tag) src.fail(missing_field(shape.key));
        out.index = *tag;
    } else {
        out.content = Value::of(Value::Kind::list);
        // An empty list has no tag, and is reported as the missing field just as a map without one
        // is.
        if (!src.next_element()) src.fail(missing_field(shape.key));
        out.index = src.tag_element();
        while (src.next_element()) src.keep_element(out.content);
    }
    src.close(form);
    return out;
}

}  // namespace

TaggedContent read_tagged(JsonReader& r, const TagShape& shape) {
    JsonSource src(r, shape);
    return read_with(src, shape);
}

TaggedContent read_tagged(MsgpackReader& r, const TagShape& shape) {
    MsgpackSource src(r, shape);
    return read_with(src, shape);
}

// The content returned owns what was moved out of `value`, so it does not depend on the argument
// afterwards.
TaggedContent read_tagged(Value&& value, Dialect dialect, const TagShape& shape) {
    ValueSource src(value, dialect, shape);
    return read_with(src, shape);
}

}  // namespace tamsel::codec
