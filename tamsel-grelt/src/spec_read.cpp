// Reading specs from JSON text: strictly (exact keys, no repeats, no
// unknowns), in input order, and with the failing field's path in the error.
#include <array>
#include <bitset>

#include "core/codec/json_reader.hpp"
#include "core/codec/vocabulary.hpp"
#include "grelt/options/read_forms.hpp"
#include "grelt/spec.hpp"
#include "grelt/spec_path.hpp"
#include "grelt/spec_read_forms.hpp"
#include "core/text/quote.hpp"

namespace tamsel::grelt {

namespace {

using codec::JsonReader;

constexpr std::string_view kSpecExpecting = "struct Spec";

// Collected once by walking a default Spec through spec_fields, so a name's index is its field's
// position in that walk. required_field, read_field and the array form all rely on this numbering.
const std::array<std::string_view, kSpecFieldCount>& field_names() {
    static const auto names = [] {
        std::array<std::string_view, kSpecFieldCount> out{};
        std::size_t i = 0;
        const Spec probe;
        spec_fields(probe, [&](const char* name, const auto&, auto) { out[i++] = name; });
        return out;
    }();
    return names;
}

// The fields without a default: name, model, features.
bool required_field(std::size_t i) { return i == 0 || i == 1 || i == 3; }

// An unknown key gives the array's size, which read_spec_map recognises as kSpecFieldCount.
std::size_t field_index(std::string_view key) {
    const auto& names = field_names();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == key) return i;
    return names.size();
}

// Reads the value of field `index` with its form's reader.
void read_field(JsonReader& r, FieldPath& path, Spec& s, std::size_t index) {
    // The fields differ in type, so they cannot be indexed directly. The walk visits all of them,
    // counting as it goes, and reads only the one whose position matches; the overload follows
    // from that field's type and form.
    std::size_t i = 0;
    spec_fields(s, [&](const char*, auto& field, auto form) {
        if (i++ == index) spec_read::read_setting(r, path, field, form);
    });
}

// The object form takes keys in any order, and fields that are not given keep the defaults of
// Spec.
Spec read_spec_map(JsonReader& r, FieldPath& path) {
    r.begin_object(kSpecExpecting);
    Spec s;
    std::bitset<kSpecFieldCount> seen;
    std::string key;
    while (true) {
        {
            auto g = PathGuard::unreadable(path);
            if (!r.next_key(key)) break;
        }
        const std::size_t index = field_index(key);
        if (index == kSpecFieldCount) {
            // Opened just for the failure, so that the message is placed at the unknown key rather
            // than at the record.
            PathGuard g(path, key);
            r.fail(codec::unknown_field(key, field_names()));
        }
        // Tested before the value is read, so a repeated key is refused whatever its value and
        // cannot overwrite the first.
        if (seen[index]) r.fail(codec::duplicate_field(field_names()[index]));
        seen.set(index);
        PathGuard g(path, key);
        r.colon();
        read_field(r, path, s, index);
    }
    r.end_object();
    // Runs after the object is closed and in field order, so of several missing fields the first
    // declared is reported: an empty object is refused for name.
    for (std::size_t i = 0; i < kSpecFieldCount; ++i)
        if (required_field(i) && !seen[i]) r.fail(codec::missing_field(field_names()[i]));
    return s;
}

// The array form has no keys: element i is the value of field i.
Spec read_spec_array(JsonReader& r, FieldPath& path) {
    r.begin_array(kSpecExpecting);
    Spec s;
    bool exhausted = false;
    for (std::size_t i = 0; i < kSpecFieldCount; ++i) {
        // Once the array has ended, next_element is not called again and the remaining fields are
        // only checked for being required. With two elements, field 2 keeps its default and field
        // 3 is refused.
        if (!exhausted) exhausted = !r.next_element();
        if (exhausted) {
            if (required_field(i))
                r.fail(codec::invalid_length(
                    i, codec::with_elements(kSpecExpecting, kSpecFieldCount)));
            continue;
        }
        PathGuard g(path, static_cast<std::uint64_t>(i));
        read_field(r, path, s, i);
    }
    r.end_array();
    return s;
}

Spec read_spec(JsonReader& r, FieldPath& path) {
    const int c = r.peek();
    if (c == '{') return read_spec_map(r, path);
    if (c == '[') return read_spec_array(r, path);
    r.fail_invalid_type(kSpecExpecting);
}

// Text after the spec (or the list) would otherwise be dropped unseen, so a
// second spec or a stray character is refused rather than ignored.
void expect_end(JsonReader& r) {
    // A negative peek means the text has ended.
    if (r.peek() >= 0) r.fail_at_next("trailing characters");
}

// The reader's own message, without any position.
std::string bare_message(const Refusal& e) {
    // A JsonError keeps its message without the position in `bare`; any other Refusal is used as
    // it is.
    if (const auto* j = dynamic_cast<const codec::JsonError*>(&e)) return j->bare;
    return e.what();
}

// Runs one read over a whole document with a single reader and path. Each Refusal is rethrown with
// the path prefix, while other exceptions pass through unchanged.
template <class Read>
auto read_document(std::string_view text, Read read) {
    JsonReader r(text);
    FieldPath path;
    try {
        auto out = read(r, path);
        // Inside the try, so trailing text is reported in the same "invalid spec" shape; no guard
        // is open here, so it carries no path.
        expect_end(r);
        return out;
    } catch (const Refusal& e) {
        throw Refusal(format_spec_error(path, bare_message(e)));
    }
}

}  // namespace

Spec Spec::from_json(std::string_view text) {
    return read_document(text, [](JsonReader& r, FieldPath& path) { return read_spec(r, path); });
}

std::vector<Spec> Spec::list_from_json(std::string_view text) {
    return read_document(text, [](JsonReader& r, FieldPath& path) {
        if (r.peek() != '[') r.fail_invalid_type(codec::expect::sequence);
        r.begin_array(codec::expect::sequence);
        std::vector<Spec> specs;
        for (std::uint64_t i = 0; r.next_element(); ++i) {
            // Puts the spec's position first on the path, so a fault in the third spec's model
            // starts "[2].model".
            PathGuard g(path, i);
            specs.push_back(read_spec(r, path));
        }
        r.end_array();
        return specs;
    });
}

}  // namespace tamsel::grelt
