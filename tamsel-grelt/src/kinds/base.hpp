#pragma once
// The shared shapes the kind adapters build on (see adapter.hpp): the
// defaults a kind keeps unless its adapter says otherwise, and the family of
// linear regressors that share one coefficient layout.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/decay.hpp"
#include "grelt/kinds/coef_fields.hpp"
#include "grelt/kinds/output_entry.hpp"
#include "grelt/kinds/pair_columns.hpp"
#include "grelt/spec/feature_load.hpp"
#include "grelt/spec/spec.hpp"
#include "grelt/kinds/model.hpp"
#include "grelt/spec/grid.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {


// One kind's adapter; each kind specialises it in its own header.
template <kinds::Kind K>
struct Adapter;

// A rule every value of an input column must keep: a value for which `bad`
// holds is refused with `message`, formatted with the quoted column, the
// value and the row.
struct ValueRule {
    bool (*bad)(double);
    std::string_view message;
};

// The optional column groups a group-closing spec of the kind calls for.
struct ClosingColumns {
    bool gram = false;
    bool lag = false;
    std::optional<std::uint64_t> components = std::nullopt;  // the principal components asked for
    std::optional<kinds::PairBlocks> pairs = std::nullopt;  // the pair statistics' blocks
    bool closed_block = false;  // the block a closing model reports
};

// The two specs a comparing kind reads the residuals of, by name, each with
// the grid suffix of the residual it reads.
struct Arms {
    std::string a, a_suffix, b, b_suffix;
    bool operator==(const Arms&) const = default;
};

// A window over past residual spreads: its length in clock units and the
// rows between its snapshots.
struct WindowSetting {
    double length;
    std::uint64_t every;
};

// The window setting of options that carry `window` and `window_every`.
template <class O>
std::optional<WindowSetting> window_setting(const O& o) {
    if (!o.window) return std::nullopt;
    return WindowSetting{o.window->as_units(), o.window_every.value_or(1)};
}

// What a kind is unless its adapter says otherwise: no coefficient fields, no
// model values of its own, numeric targets read as targets, no value rules,
// no optional closing columns.
struct BaseAdapter {
    // Each instance's "n_eff" is followed by "settled_frac" and "withheld_reason".
    static constexpr bool reports_settling = true;
    // Each instance's "coef" is followed by "support_coef".
    static constexpr bool reports_support = false;
    // Each instance's fields end with "lam_selected" per target.
    static constexpr bool reports_lam_selected = false;
    // It compares other specs' residuals, and has none of its own.
    static constexpr bool compares_residuals = false;
    // Its Gram holds the features alone: no intercept, no targets.
    static constexpr bool gram_features_only = false;

    static std::vector<kinds::CoefField> coef_fields(const Spec&) { return {}; }
    static std::vector<kinds::OutputEntry> model_values(const Spec&) { return {}; }
    // false: the targets are columns the model reads by another role.
    static bool reads_targets(const Spec&) { return true; }
    // Its targets as class labels (text), the classes in index order; null
    // for numeric targets.
    static const std::vector<std::string>* label_classes(const Spec&) { return nullptr; }
    static std::optional<ValueRule> target_rule(const Spec&) { return std::nullopt; }
    static std::optional<ValueRule> weight_rule(const Spec&) { return std::nullopt; }
    static ClosingColumns closing_columns(const Spec&) { return {}; }
    // The specs it compares, when it is linked to two.
    static std::optional<Arms> arms(const Spec&) { return std::nullopt; }
    // Its ridge system gives the error inflation a gate and the leverage to
    // read.
    static constexpr bool has_ridge_system = false;
    // Why a relative target (relative_to) does not apply to it, as the end of
    // "this model ..."; null when nothing of the kind itself refuses one.
    static const char* relative_refusal(const Spec&) { return nullptr; }

    // It reads features. A kind that takes none has, in place of the rule
    // that they be given, `static void check_inputs(const Spec&)`.
    static constexpr bool takes_features = true;
    // It keeps feature-target pair statistics, read with the bank's pair query.
    static constexpr bool keeps_pairs = false;
    // The fits it makes per target besides its decay instances, and how many.
    static std::vector<GridSlot> grid_slots(const Spec&) { return {GridSlot{}}; }
    static std::size_t grid_slot_count(const Spec&) { return 1; }
    // The window of past residual spreads its options ask for.
    static std::optional<WindowSetting> resid_window(const Spec&) { return std::nullopt; }
    // Its predictions are probabilities of a logistic loss.
    static bool logistic_loss(const Spec&) { return false; }
    // What one instance holds, gives and does as the features grow, for the
    // spec's features rule; nothing here, where the model's own checks
    // bound its sizes or they grow no faster than its input rows.
    template <class O>
    static spec::FeatureLoad feature_load(const Spec&, const O&) {
        return {};
    }
};

// The linear regressors: per target, one coefficient per term (the intercept,
// then each feature), per grid slot.
struct RegressionAdapter : BaseAdapter {
    static std::vector<kinds::CoefField> coef_fields(const Spec& s);

    // What every linear learner's configuration takes from the spec alone:
    // the counts, the intercept, and the instance's decay.
    template <class Cfg>
    static Cfg linear_cfg(const Spec& s, const Decay& decay) {
        Cfg c;
        c.n_features = s.features.size();
        c.n_targets = s.targets.size();
        c.add_intercept = s.add_intercept;
        c.decay = decay;
        return c;
    }

    // Why a learner with the logistic loss takes no relative target.
    static constexpr const char* logistic_refusal =
        "fits a probability to a 0/1 target (loss = \"logistic\")";
};

}  // namespace tamsel::grelt::kinds
