#pragma once
// The options of the `holt` kind.
#include <optional>
#include <string_view>

#include "core/codec/field_options.hpp"
#include "grelt/spec/options/forms.hpp"

namespace tamsel::grelt::options {

struct Holt {
    TAMSEL_OPTION_RECORD(Holt);
    std::optional<Span> level_halflife;
    std::optional<Span> trend_halflife;
    bool operator==(const Holt&) const = default;

    // The halflife the model decays by when the spec gives neither halflife
    // nor lam, and the setting that gives it.
    static constexpr std::string_view own_halflife_setting = "level_halflife";
    const std::optional<Span>& own_halflife() const { return level_halflife; }
};
template <class V, codec::Self<Holt> R>
void fields(V& v, R& o) {
    v("level_halflife", o.level_halflife);
    v("trend_halflife", o.trend_halflife);
}

template <>
struct OptionsOf<kinds::Kind::Holt> {
    using type = Holt;
};

}  // namespace tamsel::grelt::options
