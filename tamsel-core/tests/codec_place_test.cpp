// The way a MessagePack refusal records down to the value it could not
// read, with the names the document had told by then: a pair headed by a
// value that names it names its later elements, and a field's names_places
// names the way inside it from the fields read before it. Nothing else is
// named, and a document that tells a name only later leaves the step
// unnamed.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/codec/codec.hpp"
#include "testing/msgpack_hex.hpp"

namespace place_fixture {

using tamsel::ReadPlace;

// A key that names the entry it heads.
struct Key {
    static constexpr std::string_view codec_newtype_name = "Key";
    std::string value;
};
std::string codec_entry_name(const Key& k) { return "<" + k.value + ">"; }

struct Inner {
    static constexpr std::string_view codec_name = "Inner";
    double x = 0;
};
template <class V, tamsel::codec::Self<Inner> R>
void fields(V& v, R& r) {
    v("x", r.x, tamsel::codec::setting);
}

// Entry i of `items` belongs to owner i, whose name `owners` gives.
struct Owned {
    static constexpr std::string_view codec_name = "Owned";
    std::vector<std::string> owners;
    std::vector<std::pair<Key, Inner>> items;
    std::vector<std::pair<std::uint64_t, Inner>> numbered;
};
template <class V, tamsel::codec::Self<Owned> R>
void fields(V& v, R& r) {
    using namespace tamsel::codec;
    v("owners", r.owners, defaulted);
    v("items", r.items, defaulted, names_places([&r](std::vector<ReadPlace>& place) {
          ReadPlace& entry = place[place.size() - 2];
          if (entry.index < r.owners.size()) entry.name = r.owners[entry.index];
      }));
    v("numbered", r.numbered, defaulted);
}

}  // namespace place_fixture

namespace {

using place_fixture::Owned;
using tamsel::Refusal;
using tamsel::testing::hx;

// The way of the refusal reading `input` gives, outermost first, a step a
// line: "field" or "[i]", then "=name" where it has one and "(setting)"
// where it is one.
std::string way_of(std::string_view input) {
    try {
        (void)tamsel::codec::from_msgpack<Owned>(hx(input));
    } catch (const Refusal& e) {
        std::string out;
        for (auto at = e.place.rbegin(); at != e.place.rend(); ++at) {
            out += at->field.empty() ? "[" + std::to_string(at->index) + "]" : std::string(at->field);
            if (!at->name.empty()) out += "=" + at->name;
            if (!at->setting.empty()) out += "(" + at->setting + ")";
            out += ' ';
        }
        return out + "| " + e.message();
    }
    return "no failure";
}

struct Case {
    const char* what;
    const char* input;
    const char* way;
};

TEST(ReadPlaces, NameWhatTheDocumentToldBeforeTheFailure) {
    const Case cases[] = {
        {"the owner and the key named",
         "82 'owners' 92 'ann' 'bob' 'items' 92 92 'k0' 81 'x' 00 92 'k1' 81 'x' 'no'",
         "items [1]=bob [1]=<k1> x(x) | wrong msgpack marker FixStr(2)"},
        {"the owners told after the items",
         "82 'items' 91 92 'k0' 81 'x' 'no' 'owners' 91 'ann'",
         "items [0] [1]=<k0> x(x) | wrong msgpack marker FixStr(2)"},
        {"an entry past the owners",
         "82 'owners' 91 'ann' 'items' 92 92 'k0' 81 'x' 00 92 'k1' 81 'x' 'no'",
         "items [1] [1]=<k1> x(x) | wrong msgpack marker FixStr(2)"},
        {"the key itself unreadable: nothing named it yet",
         "82 'owners' 91 'ann' 'items' 91 92 07 81 'x' 00",
         "items [0]=ann [0] | invalid type: integer `7`, expected a string"},
        {"a pair headed by a number names nothing",
         "81 'numbered' 91 92 03 81 'x' 'no'",
         "numbered [0] [1] x(x) | wrong msgpack marker FixStr(2)"},
    };
    for (const Case& c : cases) EXPECT_EQ(way_of(c.input), c.way) << c.what;
}

}  // namespace
