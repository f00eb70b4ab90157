#include "grelt/spec/difference.hpp"

#include <type_traits>
#include <variant>

#include "core/codec/field_difference.hpp"

namespace tamsel::grelt::spec {

namespace {

std::string json_word(std::string_view word) { return "\"" + std::string(word) + "\""; }

}  // namespace

std::optional<SettingDifference> first_difference(const Spec& a, const Spec& b) {
    std::optional<codec::FieldDifference> d = codec::first_field_difference(a, b);
    if (!d) return std::nullopt;
    if (d->field == "model") {
        // Its kind, else the first option of that kind: the whole model's
        // text would hide which one.
        if (a.model.index() != b.model.index())
            return SettingDifference{"model.type", json_word(a.model.type_name()), json_word(b.model.type_name())};
        std::optional<codec::FieldDifference> option = std::visit(
            [&](const auto& x) {
                return codec::first_field_difference(x, std::get<std::remove_cvref_t<decltype(x)>>(b.model.options));
            },
            a.model.options);
        if (option) return SettingDifference{"model." + std::string(option->field), option->a, option->b};
    }
    return SettingDifference{std::string(d->field), std::move(d->a), std::move(d->b)};
}

}  // namespace tamsel::grelt::spec
