#pragma once
// ftrl: a linear regressor whose strict_binary targets must be 0 or 1.
#include <cstdint>

#include "grelt/kinds/base.hpp"
#include "grelt/kinds/namespace.hpp"

// The model's own types, declared only: every file that asks an adapter
// includes this header, and none of them need the model's.
namespace tamsel {
enum class FtrlLoss : std::uint8_t;
}  // namespace tamsel

namespace tamsel::grelt::kinds {

template <>
struct Adapter<kinds::Kind::Ftrl> : RegressionAdapter {
    using Options = options::Ftrl;
    static std::optional<ValueRule> target_rule(const Spec& s);
    static void check(const Spec& s, const Options& o);
    static Model build(const Spec& s, const Options& o, const Decay& decay);
    // `loss`, "logistic" when absent.
    static FtrlLoss loss(const Options& o);
    static const char* relative_refusal(const Spec& s);
    // Without a loss it is logistic.
    static bool logistic_loss(const Spec& s);
};

}  // namespace tamsel::grelt::kinds
