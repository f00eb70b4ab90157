/*
 * Checks ew_class specs, estimates their load, describes their outputs and coefficients, and
 * builds the classifier. The class list ties these together: coefficient rows and the p_ outputs
 * follow its order, and its size becomes n_classes. check has to come before model_values, which
 * takes the first target without testing that there is one. The covariance word is resolved in one
 * place for check, feature_load and build, so the three agree on the default.
 */
#include "grelt/kinds/ew_class.hpp"

#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/ewclass.hpp"
#include "core/text/quote.hpp"
#include "grelt/spec/option_rules.hpp"
#include "grelt/spec/option_words.hpp"
#include "grelt/kinds/value_list.hpp"
#include "grelt/kinds/build_common.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

// Classes are the rows and features the terms, with no intercept: class a and feature x give
// coef_a_x, followed by any grid and decay labels.
std::vector<kinds::CoefField> Adapter<kinds::Kind::EwClass>::coef_fields(const Spec& s) {
    return kinds::grid_coef_fields(s, s.model.as<options::EwClass>().classes, s.features);
}

std::vector<kinds::OutputEntry> Adapter<kinds::Kind::EwClass>::model_values(const Spec& s) {
    using kinds::Source;
    const std::string& target = s.targets.names.front();
    Values v;
    // add returns the entry it made, so the target can be set on it in place.
    v.add("class", "class", Source::ClassLabel, s.features).target = target;
    for (const std::string& c : s.model.as<options::EwClass>().classes)
        v.add("p_" + c, "p", Source::Value, s.features).target = target;
    return std::move(v.out);
}

void Adapter<kinds::Kind::EwClass>::check(const Spec& s, const Options& o) {
    using namespace spec::rules;
    using text::quoted;
    if (o.window) {
        if (!finite_pos(o.window->as_f64()))
            refuse(s.name, "window must be finite and > 0 (got {})", o.window->display_text());
    } else if (o.window_every) {
        refuse(s.name, "window_every needs `window`");
    }
    if (s.targets.size() != 1)
        refuse(s.name, "ew_class takes exactly one target, the label column (got {})",
               s.targets.size());
    if (o.classes.size() < 2)
        refuse(s.name, "ew_class classes must list at least 2 classes (got {})", o.classes.size());
    // The set holds views into o.classes, so no class name is copied.
    std::unordered_set<std::string_view> seen;
    for (const std::string& c : o.classes)
        if (!seen.insert(c).second)
            refuse(s.name, "ew_class classes lists {} more than once", quoted(c));
    for (const std::string& c : o.classes)
        if (c.empty()) refuse(s.name, "ew_class classes must not contain an empty name");
    // Called only for its refusal of an unknown word; the result is dropped.
    readable(s, [&] { covariance(o); });
    if (!finite_pos(o.precision_prior))
        refuse(s.name, "ew_class precision_prior must be finite and > 0");
}

// A block of moments per class and, with full covariances, its factor; a
// row refactors the class it learned (every class under a window, whose
// view moves on each row), a shared covariance is pooled and factored.
spec::FeatureLoad Adapter<kinds::Kind::EwClass>::feature_load(const Spec&, const Options& o) {
    using spec::matrices;
    const std::uint64_t classes = o.classes.size();
    const Covariance cov = covariance(o);
    spec::FeatureLoad load;
    // For 3 classes, full covariances hold 6 matrices and the other structures 3. A row then adds
    // one solve, or 3 with full covariances under a window, and none when the covariance is
    // diagonal.
    load.values = matrices(saturating_sum(classes, cov == Covariance::Full ? classes : 0));
    load.steps = matrices(classes);
    if (cov != Covariance::Diagonal)
        load.steps += Growth{0, 0, saturating_product(o.window && cov == Covariance::Full ? classes : 1,
                                                      spec::kSolveSteps)};
    return load;
}

Covariance Adapter<kinds::Kind::EwClass>::covariance(const Options& o) {
    return spec::option_word(o.covariance, EwClassCfg{}.covariance, kUnknownCovariance);
}

Model Adapter<kinds::Kind::EwClass>::build(const Spec& s, const Options& o, const Decay& decay) {
    EwClassCfg c;
    c.n_features = s.features.size();
    c.n_classes = o.classes.size();
    c.decay = decay;
    c.min_periods = kinds::first_min_periods(s);
    c.covariance = covariance(o);
    c.precision_prior = o.precision_prior;
    c.window = kinds::seconds(o.window);
    c.window_every = o.window_every;
    return Model(std::in_place_type<EwClass>, std::move(c));
}

}  // namespace tamsel::grelt::kinds
