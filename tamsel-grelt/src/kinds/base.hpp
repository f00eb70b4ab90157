#pragma once
// The shared shapes the kind adapters build on (see adapter.hpp): the
// defaults a kind keeps unless its adapter says otherwise, and the family of
// linear regressors that share one coefficient layout.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decay.hpp"
#include "grelt/bank/coef_fields.hpp"
#include "grelt/bank/output_entry.hpp"
#include "grelt/bank/pair_columns.hpp"
#include "grelt/spec.hpp"
#include "grelt/stream/model.hpp"

namespace tamsel::grelt::adapters {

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
    std::optional<bank::PairBlocks> pairs = std::nullopt;  // the pair statistics' blocks
    bool rcov = false;
};

// The two specs a comparing kind reads the residuals of, by name, each with
// the grid suffix of the residual it reads.
struct Arms {
    std::string a, a_suffix, b, b_suffix;
    bool operator==(const Arms&) const = default;
};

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

    static std::vector<bank::CoefField> coef_fields(const Spec&) { return {}; }
    static std::vector<bank::OutputEntry> model_values(const Spec&) { return {}; }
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
};

// The linear regressors: per target, one coefficient per term (the intercept,
// then each feature), per grid slot.
struct RegressionAdapter : BaseAdapter {
    static std::vector<bank::CoefField> coef_fields(const Spec& s);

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

}  // namespace tamsel::grelt::adapters
