/*
 * Serves ew_cov specs, whose options choose which statistics, lags, quantiles and principal
 * components a row gives. check validates the options, build copies them into the configuration,
 * feature_load estimates what they cost as features grow, and model_values describes each output.
 * stats turns the chosen words into enum values for the last three, with the configuration's
 * defaults when the option is absent. model_values and stats do not repeat the rules of check, so
 * a spec should pass check before the others use it.
 */
#include "grelt/kinds/ew_cov.hpp"

#include <algorithm>
#include <optional>

#include "core/ewcov_model.hpp"
#include "core/ewlagcov.hpp"
#include "core/text/number.hpp"
#include "core/text/quote.hpp"
#include "grelt/spec/option_rules.hpp"
#include "grelt/kinds/value_list.hpp"
#include "grelt/kinds/build_common.hpp"
#include "grelt/spec/option_words.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

using kinds::OutputEntry;
using kinds::Source;

std::vector<OutputEntry> Adapter<kinds::Kind::EwCov>::model_values(const Spec& s) {
    const auto& o = s.model.as<options::EwCov>();
    const Columns& f = s.features;
    const std::vector<EwCovStat> chosen = stats(o);
    // Absent options become empty lists and a zero count, so the walk below yields no quantile,
    // lag or component values for them.
    const std::vector<double> quantiles = o.mahal_quantiles.value_or(std::vector<double>{});
    const std::vector<std::uint64_t> lags = o.lags.value_or(std::vector<std::uint64_t>{});
    const std::uint64_t pca = o.pca.value_or(0);

    // Each value's name and description from the one walk of the row, so
    // neither can miss a value of the other.
    Values v;
    // Called once per value by for_each_ewcov_value, whose order becomes the order of the entries.
    // Which of i, j and index carry meaning depends on the part and the statistic, so each is read
    // only in the cases that use it.
    const auto add = [&](const EwCovValue& value) {
        using Part = EwCovValue::Part;
        std::string kind;
        // The features a value names: every feature unless said below.
        // Copied only where kept, as a wide spec has tens of thousands of
        // values that each name one or two.
        std::optional<Columns> columns;
        switch (value.part) {
            case Part::Stat:
                // The enum value indexes the word table here, and stats casts a word's index back
                // to the enum. The words and the enumerators therefore have to stay in the same
                // order.
                kind = options::ew_cov_stat_words[static_cast<std::size_t>(value.stat)];
                switch (value.stat) {
                    case EwCovStat::Mean:
                    case EwCovStat::Var:
                    case EwCovStat::Std: columns = {f[value.i]}; break;
                    case EwCovStat::Cov:
                    case EwCovStat::Corr:
                    case EwCovStat::PartialCorr:
                    case EwCovStat::LagCorr: columns = {f[value.i], f[value.j]}; break;
                    case EwCovStat::Mahal: break;
                }
                break;
            case Part::MahalQuantile: kind = "mahal_q"; break;
            case Part::PcVar: kind = "pc_var"; break;
            case Part::PcShare: kind = "pc_share"; break;
            case Part::PcLoading:
                kind = "pc_loading";
                columns = {f[value.i]};
                break;
            case Part::PcScore: kind = "pc_score"; break;
        }
        OutputEntry& e = v.add(EwCovModel::output_name(value, f, quantiles, lags), std::move(kind),
                               Source::Value, columns ? std::move(*columns) : f);
        // index is a place in the list and not the lag itself: with lags = [1, 2, 5], index 2 is
        // lag 5. Quantiles are looked up in the same way.
        if (value.part == Part::Stat && value.stat == EwCovStat::LagCorr) e.lag = lags[value.index];
        if (value.part == Part::MahalQuantile) e.quantile = quantiles[value.index];
    };
    for_each_ewcov_value(f.size(), chosen, lags.size(), quantiles.size(), static_cast<std::size_t>(pca), add);
    return std::move(v.out);
}

void Adapter<kinds::Kind::EwCov>::check(const Spec& s, const Options& o) {
    using namespace spec::rules;
    using spec::joined_words;
    using text::format_plain_number;
    using text::quoted;
    if (o.window) {
        const double w = o.window->as_f64();
        if (!finite_pos(w))
            refuse(s.name,
                   "window must be finite and > 0 (got {}); it is clock units of history to keep",
                   o.window->display_text());
        // A zero window_every without a window needs no test of its own, as the next branch
        // refuses any window_every there.
        if (o.window_every && *o.window_every == 0) refuse(s.name, "window_every must be >= 1");
    } else if (o.window_every) {
        refuse(s.name, "window_every needs `window`");
    }
    // False for every word when `stats` is absent, even though the model then takes its default
    // statistics. mahal_quantiles therefore need "mahal" written out in the option.
    const auto has = [&](std::string_view w) { return o.stats && contains(*o.stats, w); };
    if (o.stats) {
        for (const std::string& st : *o.stats)
            if (!known(st, options::ew_cov_stat_words))
                refuse(s.name, "unknown ew_cov statistic {}; expected one of {}", quoted(st),
                       joined_words(options::ew_cov_stat_words));
        // These statistics are between pairs, and a single feature has none.
        if (s.features.size() < 2 && (has("cov") || has("corr") || has("partial_corr")))
            refuse(s.name, "ew_cov cov/corr/partial_corr need at least two features");
        if (has("partial_corr") && !o.precision_prior)
            refuse(s.name, "ew_cov partial_corr needs `precision_prior`");
        if (has("mahal") && !o.precision_prior)
            refuse(s.name, "ew_cov mahal needs `precision_prior`");
    }
    // Applies whichever statistics are chosen: a prior that is given has to be valid even if
    // nothing uses it. The tests above only ask that it is present.
    if (o.precision_prior && !finite_pos(*o.precision_prior))
        refuse(s.name, "precision_prior must be finite and > 0");
    if (has("lagcorr") && (!o.lags || o.lags->empty()))
        refuse(s.name,
               "ew_cov lagcorr needs `lags` (which lags to accumulate, e.g. lags = [1, 2, 5])");
    // An empty list is no lags (the model takes it so); the lag checker
    // wants at least one.
    if (o.lags && !o.lags->empty()) {
        // check_lags throws a Refusal that knows nothing of the spec, so it is caught and refused
        // again under the spec's name. The feature count passed is at least 1, even for an empty
        // feature list.
        try {
            ewlagcov::check_lags(std::max<std::size_t>(s.features.size(), 1), *o.lags);
        } catch (const Refusal& e) {
            refuse(s.name, "ew_cov {}", e.message());
        }
    }
    if (o.mahal_quantiles && !o.mahal_quantiles->empty()) {
        if (!has("mahal")) refuse(s.name, "ew_cov mahal_quantiles needs \"mahal\" in `stats`");
        // Both ends are excluded, so 0 and 1 are refused themselves.
        for (double q : *o.mahal_quantiles)
            if (!in_unit_open(q))
                refuse(s.name, "ew_cov mahal_quantiles must be strictly between 0 and 1, got {}",
                       format_plain_number(q));
    }
    // There are at most as many components as features. A pca of 0 passes and means no components,
    // which is why pca_every below treats it like an absent option.
    if (o.pca && *o.pca > s.features.size())
        refuse(s.name, "ew_cov pca asks for {} components of {} features", *o.pca,
               s.features.size());
    if (o.pca_every) {
        if (*o.pca_every == 0) refuse(s.name, "ew_cov pca_every must be >= 1");
        if (!o.pca || *o.pca == 0)
            refuse(s.name, "ew_cov pca_every needs `pca` (the number of components)");
    }
}

Model Adapter<kinds::Kind::EwCov>::build(const Spec& s, const Options& o, const Decay& decay) {
    using kinds::set_if;
    EwCovCfg c;
    c.n_features = s.features.size();
    c.decay = decay;
    c.stats = stats(o);
    c.min_periods = ewcov_min_periods(kinds::first_min_periods(s));
    // This field, window and window_every are assigned directly, so an absent option stays absent
    // in the configuration. The set_if fields keep the configuration's own default instead.
    c.precision_prior = o.precision_prior;
    set_if(c.mahal_quantiles, o.mahal_quantiles);
    set_if(c.pca, o.pca);
    set_if(c.pca_every, o.pca_every);
    set_if(c.lags, o.lags);
    c.window = kinds::seconds(o.window);
    c.window_every = o.window_every;
    return Model(std::in_place_type<EwCovModel>, std::move(c));
}

spec::FeatureLoad Adapter<kinds::Kind::EwCov>::feature_load(const Spec&, const Options& o) {
    using spec::matrices;
    const std::uint64_t lags = o.lags ? o.lags->size() : 0;
    const std::uint64_t pca = o.pca.value_or(0);
    spec::FeatureLoad load;
    // The co-moments and a block of them per lag, the means, the loadings.
    load.values = matrices(1 + lags);
    load.values += Growth{3 + pca, 0, 0};
    // A row pushes every block; with a window it also reads the live one.
    load.steps = matrices(1 + lags + (o.window ? 1 : 0));
    // Each chosen statistic adds its own share to the outputs and steps, on top of the moments
    // that are kept whatever is chosen.
    for (const EwCovStat st : stats(o)) {
        switch (st) {
            case EwCovStat::Mean:
            case EwCovStat::Var:
            case EwCovStat::Std:
                load.outputs += Growth{1, 0, 0};
                break;
            case EwCovStat::Cov:
            case EwCovStat::Corr:
                load.outputs += Growth{0, 1, 0};
                load.steps += Growth{0, 1, 0};
                break;
            // The precision matrix: a factorisation and its inverse.
            case EwCovStat::PartialCorr:
                load.outputs += Growth{0, 1, 0};
                load.steps += Growth{0, 1, spec::kInverseSteps};
                break;
            // A copy of the co-moments and a solve.
            case EwCovStat::Mahal:
                // The distance names no single feature or pair, so it adds work per row but
                // nothing to the outputs that grow with the features.
                load.steps += matrices(1);
                load.steps += Growth{0, 0, spec::kSolveSteps};
                break;
            case EwCovStat::LagCorr:
                // Each lag has a full block of its own: lags = [1, 2, 5] gives three times the
                // outputs and steps of a single lag.
                load.outputs += matrices(lags);
                load.steps += matrices(lags);
                break;
        }
    }
    // The components: a loading per feature each, and an eigendecomposition
    // on the rows that recompute them.
    if (pca > 0) {
        // Only the loadings name a single feature, so they alone grow with the feature count: a
        // pca of 2 over 10 features gives 20 of them. The decomposition is charged once, whatever
        // the number of components.
        load.outputs += Growth{pca, 0, 0};
        load.steps += Growth{0, 0, spec::kEigenSteps};
    }
    return load;
}

std::vector<EwCovStat> Adapter<kinds::Kind::EwCov>::stats(const Options& o) {
    if (!o.stats) return EwCovCfg::default_stats();
    std::vector<EwCovStat> out;
    out.reserve(o.stats->size());
    // known_word yields the word's index in the table, which is cast to the enum, and refuses a
    // word that is not there. The order of the option and any repeats in it are kept.
    for (const std::string& w : *o.stats)
        out.push_back(static_cast<EwCovStat>(
            spec::known_word(w, options::ew_cov_stat_words, "unknown ew_cov statistic {}")));
    return out;
}

}  // namespace tamsel::grelt::kinds
