#pragma once
// Where two specs part: the first setting that makes them unequal, named as a
// spec writes it ("halflife", "model.ridge", "model.type"), with the value of
// each as JSON text, for a message that shows what each side holds.
#include <optional>
#include <string>

#include "grelt/spec/spec.hpp"

namespace tamsel::grelt::spec {

struct SettingDifference {
    std::string setting;
    std::string a;  // the setting's value in the first spec, as JSON
    std::string b;  // and in the second
};

// The first setting, in declaration order, whose written bytes differ (a
// model option counts where its model stands); none when every setting
// writes the same bytes, as two specs equal but for a NaN of the same bits
// do. Slow beside operator==: for the path that has found two specs unequal.
std::optional<SettingDifference> first_difference(const Spec& a, const Spec& b);

}  // namespace tamsel::grelt::spec
