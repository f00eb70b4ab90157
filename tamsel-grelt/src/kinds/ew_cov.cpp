#include "grelt/kinds/ew_cov.hpp"

#include <optional>

#include "core/ewcov_model.hpp"
#include "grelt/kinds/values.hpp"
#include "grelt/stream/option_words.hpp"

namespace tamsel::grelt::adapters {

using bank::OutputEntry;
using bank::Source;

std::vector<OutputEntry> Adapter<kinds::Kind::EwCov>::model_values(const Spec& s) {
    const auto& o = s.model.as<ModelKind::EwCov>();
    const Columns& f = s.features;
    const std::vector<std::string> words =
        o.stats ? *o.stats : std::vector<std::string>{"mean", "std", "corr"};
    const std::vector<double> quantiles = o.mahal_quantiles.value_or(std::vector<double>{});
    const std::vector<std::uint64_t> lags = o.lags.value_or(std::vector<std::uint64_t>{});
    const std::uint64_t pca = o.pca.value_or(0);

    // One descriptor per value, in the order the model names them.
    struct Descriptor {
        std::string kind;
        Columns columns;
        std::optional<std::uint64_t> lag;
        std::optional<double> quantile;
    };
    std::vector<Descriptor> desc;
    const auto describe = [&](const std::string& kind, Columns columns,
                              std::optional<std::uint64_t> lag = std::nullopt,
                              std::optional<double> quantile = std::nullopt) {
        desc.push_back(Descriptor{kind, std::move(columns), lag, quantile});
    };
    std::vector<EwCovStat> stats;
    for (const std::string& w : words) {
        // The spec check admits no other word; anything else reads as corr.
        EwCovStat st = EwCovStat::Corr;
        if (const auto i = stream::word_position(w, stream::words::ew_cov_stat))
            st = static_cast<EwCovStat>(*i);
        stats.push_back(st);
        switch (st) {
            case EwCovStat::Mean:
            case EwCovStat::Var:
            case EwCovStat::Std:
                for (const std::string& x : f) describe(w, {x});
                break;
            case EwCovStat::Cov:
            case EwCovStat::Corr:
            case EwCovStat::PartialCorr:
                for (std::size_t i = 0; i < f.size(); ++i)
                    for (std::size_t j = i + 1; j < f.size(); ++j) describe(w, {f[i], f[j]});
                break;
            case EwCovStat::Mahal: describe(w, f); break;
            case EwCovStat::LagCorr:
                for (std::uint64_t lag : lags)
                    for (const std::string& a : f)
                        for (const std::string& b : f) describe(w, {a, b}, lag);
                break;
        }
    }
    for (double q : quantiles) describe("mahal_q", f, std::nullopt, q);
    for (std::uint64_t c = 0; c < pca; ++c) {
        describe("pc_var", f);
        describe("pc_share", f);
        for (const std::string& x : f) describe("pc_loading", {x});
        describe("pc_score", f);
    }

    const std::vector<std::string> names =
        EwCovModel::output_names(f, stats, quantiles, pca, lags);
    Values v;
    for (std::size_t i = 0; i < names.size() && i < desc.size(); ++i) {
        OutputEntry& e = v.add(names[i], desc[i].kind, Source::Value, desc[i].columns);
        e.lag = desc[i].lag;
        e.quantile = desc[i].quantile;
    }
    return std::move(v.out);
}

}  // namespace tamsel::grelt::adapters
