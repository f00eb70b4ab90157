#pragma once
// ew_cov: the co-moment statistics, one value per statistic and column set.
#include <cstdint>

#include "grelt/kinds/base.hpp"
#include "grelt/kinds/model.hpp"
#include "grelt/kinds/namespace.hpp"

// The model's own types, declared only: every file that asks an adapter
// includes this header, and none of them need the model's.
namespace tamsel {
enum class EwCovStat : std::uint8_t;
}  // namespace tamsel

namespace tamsel::grelt::kinds {

template <>
struct Adapter<kinds::Kind::EwCov> : BaseAdapter {
    using Options = options::EwCov;
    static constexpr bool gram_features_only = true;
    static std::vector<kinds::OutputEntry> model_values(const Spec& s);
    static ClosingColumns closing_columns(const Spec& s) {
        const auto& o = s.model.as<options::EwCov>();
        return {.gram = true, .lag = o.lags.has_value(), .components = o.pca};
    }
    static void check(const Spec& s, const Options& o);
    static Model build(const Spec& s, const Options& o, const Decay& decay);
    static spec::FeatureLoad feature_load(const Spec& s, const Options& o);
    // Every word of `stats` in order, or mean, std, corr when it is absent;
    // the first unknown word is refused (Refusal).
    static std::vector<EwCovStat> stats(const Options& o);
};

}  // namespace tamsel::grelt::kinds
