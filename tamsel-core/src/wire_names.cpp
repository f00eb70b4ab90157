#include "wire_names.hpp"

#include <array>

#include "codec/vocabulary.hpp"
#include "error.hpp"
#include "text/utf8.hpp"

namespace tamsel::wire {

std::string elements_in_sequence(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

std::size_t EnumNames::find(std::string_view name) const {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    return names.size();
}

std::size_t EnumNames::from_name(std::string_view name) const {
    const std::size_t i = find(name);
    if (i == names.size())
        throw Refusal(codec::unknown_variant(name, names));
    return i;
}

std::size_t EnumNames::from_bytes(std::string_view bytes) const {
    const std::size_t i = find(bytes);
    if (i == names.size())
        throw Refusal(codec::unknown_variant(text::decode_lossy(bytes), names));
    return i;
}

std::size_t EnumNames::from_index(std::uint64_t index) const {
    if (index >= names.size())
        throw Refusal(codec::invalid_value(codec::Found::unsigned_(index), codec::variant_index_range(names.size())));
    return static_cast<std::size_t>(index);
}

namespace {

template <std::size_t N>
using Names = std::array<std::string_view, N>;

constexpr Names<21> model_kind_names{
    "ew_ridge", "lasso", "kalman",  "huber",    "quantile", "ftrl", "ew_cov",
    "sgd",      "pa",    "holt",    "rls",      "kmeans",   "micro", "ew_class",
    "seqtest",  "marginal", "deco", "rcov",     "hmm",      "corrchange", "bocpd"};
constexpr Names<2> on_clock_reset_names{"error", "reset_state"};
constexpr Names<3> relative_names{"difference", "ratio", "log_ratio"};
constexpr Names<2> target_gaps_names{"own_rows", "pairwise"};
constexpr Names<2> window_budget_names{"thin", "refuse"};

constexpr Names<21> model_state_names{
    "EwCov", "EwRidge", "Rls",   "Lasso",   "Kalman",   "Robust", "Ftrl",
    "EwCovModel", "Sgd", "Pa",   "Holt",    "KMeans",   "Micro",  "EwClass",
    "SeqTest", "Marginal", "Deco", "Rcov",  "Hmm",      "CorrChange", "Bocpd"};
constexpr Names<2> decay_names{"Halflife", "Lam"};
constexpr Names<2> clock_value_names{"F64", "Ns"};
constexpr Names<2> instant_names{"Number", "Nanos"};
constexpr Names<2> time_kind_names{"Numeric", "Temporal"};

constexpr Names<2> change_norm_names{"l1", "l_inf"};
constexpr Names<2> corr_change_kind_names{"monitor", "window"};
constexpr Names<3> pa_mode_names{"pa", "pa1", "pa2"};
constexpr Names<3> learning_rate_names{"constant", "inv_scaling", "ada_grad"};
constexpr Names<6> sgd_loss_names{"squared", "huber", "quantile", "epsilon_insensitive",
                                  "poisson", "logistic"};
constexpr Names<2> ftrl_loss_names{"logistic", "squared"};
constexpr Names<2> robust_loss_names{"huber", "quantile"};
constexpr Names<2> deco_dynamics_names{"ew", "linear"};
constexpr Names<3> rcov_kind_names{"plain", "kernel", "preavg"};
constexpr Names<3> bocpd_emission_names{"gaussian", "diag", "robust"};
constexpr Names<8> ew_cov_stat_names{"mean", "var",          "std",   "cov",
                                     "corr", "partial_corr", "mahal", "lag_corr"};
constexpr Names<3> covariance_names{"full", "shared", "diagonal"};
constexpr Names<4> seed_rule_names{"first", "farthest", "kmeanspp", "lloyd"};
constexpr Names<2> bin_rule_names{"quantile", "fixed"};
constexpr Names<2> serial_rule_names{"truncated", "geometric"};

}  // namespace

const EnumNames model_kind{model_kind_names};
const EnumNames on_clock_reset{on_clock_reset_names};
const EnumNames relative{relative_names};
const EnumNames target_gaps{target_gaps_names};
const EnumNames window_budget{window_budget_names};
const EnumNames model_state{model_state_names};
const EnumNames decay{decay_names};
const EnumNames clock_value{clock_value_names};
const EnumNames instant{instant_names};
const EnumNames time_kind{time_kind_names};
const EnumNames change_norm{change_norm_names};
const EnumNames corr_change_kind{corr_change_kind_names};
const EnumNames pa_mode{pa_mode_names};
const EnumNames learning_rate{learning_rate_names};
const EnumNames sgd_loss{sgd_loss_names};
const EnumNames ftrl_loss{ftrl_loss_names};
const EnumNames robust_loss{robust_loss_names};
const EnumNames deco_dynamics{deco_dynamics_names};
const EnumNames rcov_kind{rcov_kind_names};
const EnumNames bocpd_emission{bocpd_emission_names};
const EnumNames ew_cov_stat{ew_cov_stat_names};
const EnumNames covariance{covariance_names};
const EnumNames seed_rule{seed_rule_names};
const EnumNames bin_rule{bin_rule_names};
const EnumNames serial_rule{serial_rule_names};

}  // namespace tamsel::wire
