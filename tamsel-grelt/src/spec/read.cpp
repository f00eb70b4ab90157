// Reading specs from JSON text: strictly (exact keys, no repeats, no
// unknowns), in input order, and with the failing field's path in the error.
// The record loop is the codec's, driven by the spec's declaration.
#include "core/codec/codec.hpp"
#include "core/codec/json_path.hpp"
#include "grelt/spec/spec.hpp"
#include "grelt/spec/path.hpp"

namespace tamsel::grelt {

namespace {

using codec::JsonReader;

// The reader's own message, without any position.
const std::string& bare_message(const Refusal& e) {
    if (const auto* j = dynamic_cast<const codec::JsonError*>(&e)) return j->bare;
    return e.message();
}

// One value of type T as the whole document: text after it would otherwise
// be dropped unseen, so a second spec or a stray character is refused.
template <class T>
T read_document(std::string_view text) {
    JsonReader r(text);
    codec::JsonPath path;
    r.follow(path);
    try {
        T out;
        codec::Codec<T>::read(r, out);
        if (r.peek() >= 0) r.fail_at_next("trailing characters");
        return out;
    } catch (const Refusal& e) {
        throw Refusal(format_spec_error(path, bare_message(e)));
    }
}

}  // namespace

Spec Spec::from_json(std::string_view text) { return read_document<Spec>(text); }

std::vector<Spec> Spec::list_from_json(std::string_view text) { return read_document<std::vector<Spec>>(text); }

}  // namespace tamsel::grelt
