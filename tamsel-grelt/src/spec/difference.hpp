#pragma once
// Where two specs part: the first setting that makes them unequal, named as a
// spec writes it ("halflife", "model.ridge", "model.type"), with the value of
// each as JSON text, for a message that shows what each side holds.
#include <optional>

#include "core/codec/difference.hpp"
#include "grelt/spec/spec.hpp"

namespace tamsel::grelt::spec {

// The first setting, in declaration order, whose written bytes differ (a
// model option counts where its model stands), `a`'s value as the one read
// and `b`'s as the one built; none when every setting
// writes the same bytes, as two specs equal but for a NaN of the same bits
// do. Slow beside operator==: for the path that has found two specs unequal.
std::optional<codec::SettingDifference> first_difference(const Spec& a, const Spec& b);

}  // namespace tamsel::grelt::spec
