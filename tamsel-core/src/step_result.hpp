#pragma once
// What a model's update hands back and its predict returns for one row: the
// score made before the row is learned. The values live in the model's own
// output buffer or (ew_cov, bocpd, hmm and ew_class, so that a group holds
// none) in the thread's, valid until the thread's next update or predict of
// any model; the caller copies them out at once.
#include <optional>
#include <span>

namespace tamsel {

struct StepResult {
    std::span<const double> pred;                        // the kind's row values, NaN where none
    std::optional<std::span<const double>> lam_selected; // lasso only
    double n_eff = 0.0;                                  // the model's held weight
};

}  // namespace tamsel
