/*
 * Holds four optional texts and lists their keys for the codec. None is required, so any
 * combination of them reads, including none at all, while an unknown key is refused.
 */
#pragma once
// The options of the `seqtest` kind.
#include <optional>
#include <string>

#include "core/codec/field_options.hpp"
#include "grelt/spec/options/forms.hpp"

namespace tamsel::grelt::options {

struct SeqTest {
    TAMSEL_OPTION_RECORD(SeqTest);
    std::optional<std::string> a;
    std::optional<std::string> b;
    std::optional<std::string> a_suffix;
    std::optional<std::string> b_suffix;
    // An empty text counts as set, so it differs from an unset one.
    bool operator==(const SeqTest&) const = default;
};
template <class V, codec::Self<SeqTest> R>
void fields(V& v, R& o) {
    v("a", o.a);
    v("b", o.b);
    v("a_suffix", o.a_suffix);
    v("b_suffix", o.b_suffix);
}

template <>
struct OptionsOf<kinds::Kind::SeqTest> {
    using type = SeqTest;
};

}  // namespace tamsel::grelt::options
