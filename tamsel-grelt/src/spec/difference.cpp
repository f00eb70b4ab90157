/*
 * Compares two specs field by field and narrows a difference in the model down to its type or to
 * one option. Other settings are reported just as the field comparison found them.
 */
#include "grelt/spec/difference.hpp"

#include <type_traits>
#include <variant>

#include "core/codec/field_difference.hpp"

namespace tamsel::grelt::spec {

namespace {

std::string json_word(std::string_view word) { return "\"" + std::string(word) + "\""; }

}  // namespace

std::optional<codec::SettingDifference> first_difference(const Spec& a, const Spec& b) {
    std::optional<codec::SettingDifference> d = codec::first_field_difference(a, b);
    if (!d) return std::nullopt;
    if (d->read_name == "model") {
        // Its kind, else the first option of that kind: the whole model's
        // text would hide which one.
        if (a.model.index() != b.model.index())
            return codec::SettingDifference::of_field("model.type", json_word(a.model.type_name()),
                                                     json_word(b.model.type_name()));
        std::optional<codec::SettingDifference> option = std::visit(
            [&](const auto& x) {
                // The indexes matched above, so b holds the same options type as a and the get
                // does not throw.
                return codec::first_field_difference(x, std::get<std::remove_cvref_t<decltype(x)>>(b.model.options));
            },
            a.model.options);
        if (option)
            return codec::SettingDifference::of_field("model." + option->read_name, std::move(option->read),
                                                      std::move(option->built));
    }
    // Reached with the whole model's text when no single option differs.
    return d;
}

}  // namespace tamsel::grelt::spec
