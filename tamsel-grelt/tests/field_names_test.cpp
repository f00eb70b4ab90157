// The field names of every saved record: the names its keys are matched by,
// in the order of its array form, with the second names two records take,
// and the one record that refuses a key naming none of its fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bocpd.hpp"
#include "core/kmeans.hpp"
#include "core/micro.hpp"
#include "core/codec/codec.hpp"
#include "core/ewclass.hpp"
#include "core/ewcov.hpp"
#include "core/ewcov_model.hpp"
#include "core/ewdiag.hpp"
#include "core/corrchange.hpp"
#include "core/deco.hpp"
#include "core/ewridge.hpp"
#include "core/ftrl.hpp"
#include "core/gaps.hpp"
#include "core/gram.hpp"
#include "core/hmm.hpp"
#include "core/holt.hpp"
#include "core/kalman.hpp"
#include "core/lasso.hpp"
#include "core/margbins.hpp"
#include "core/marginal.hpp"
#include "core/marglag.hpp"
#include "core/moments.hpp"
#include "core/pa.hpp"
#include "core/rcov.hpp"
#include "core/rls.hpp"
#include "core/robust.hpp"
#include "core/seqtest.hpp"
#include "core/sgd.hpp"
#include "core/state.hpp"
#include "core/strided_rv.hpp"
#include "core/window.hpp"
#include "grelt/bank/state/bank_file.hpp"
#include "grelt/bank/closed/closed_row.hpp"
#include "grelt/stream/resid_window.hpp"
#include "grelt/stream/row_outputs.hpp"
#include "grelt/stream/state.hpp"
#include "grelt/stream/state_codec.hpp"
#include "grelt/stream/summary.hpp"

namespace tamsel::grelt {
namespace {

// Used for both sides of the comparison: `names_of` fills one from the codec's description of a
// type, and the table spells out the other by hand. Both must therefore use the same text layout
// for the fields.
struct Names {
    // This is the type's `codec_name`, which need not match the C++ name: SavedModel goes by
    // "State", KalmanState by "KalmanV3" and EwDiag by "EwDiagWire". Renaming a C++ type alone
    // leaves this value as it is, while changing `codec_name` makes the row fail.
    std::string record;  // the name messages give it
    // One space separates fields and a slash ties a second name to its field. "c/s" in the EwCov
    // row is therefore one field that goes by c or s, not two. The layout stays unambiguous as
    // long as no field name contains a space or a slash.
    std::string fields;  // in order, a second name after a slash
    // Expected true in a single row, the one for EwDiag, and false in the others. Giving another
    // record this strictness, or taking it from EwDiag, shows up as a failure here even if no
    // field name changed.
    bool refuses_unknown;
};

// Works from the type alone: no record is built, encoded or decoded, so a mismatch points at the
// description of the fields and not at their values. T needs a `codec_name` and a description that
// the two codec helpers can read. For EwDiag the result is "EwDiagWire", the five names "k w_sum m
// c m_lo" and true.
template <class T>
Names names_of() {
    // The braces follow the order of the members of Names. `fields` starts as an empty string on
    // purpose, because the loop below takes emptiness as the sign that no name has been written
    // yet.
    Names out{std::string(T::codec_name), {}, codec::detail::denies_unknown<T>()};
    // Takes the fields in the order the codec lists them and does not sort them. Two fields that
    // swap places therefore give a different string, although the set of names is the same.
    for (const auto& f : codec::detail::field_names<T>()) {
        // The space goes in front of each name but the first, so the string has none at either
        // end. One stray space would make the comparison with the table fail, since the strings
        // are matched character for character.
        if (!out.fields.empty()) out.fields += ' ';
        // The main name comes before its second names. For the third field of Cross the string
        // grows from "w m" to "w m ", then to "w m mj", and the alias loop completes it to "w m
        // mj/d".
        out.fields += f.name;
        // A field without second names skips this loop and adds no slash; several would be
        // chained, each behind its own slash. The explicit std::string is what lets the literal
        // slash be joined to the alias with +.
        for (const auto alias : f.aliases) out.fields += "/" + std::string(alias);
    }
    // Returned by value, so the table owns its strings and does not depend on the codec's field
    // list staying alive.
    return out;
}

// Holds the saved layout in place. A renamed field changes which keys are matched, and a moved,
// added or removed one shifts positions in the array form, so either must come with a deliberate
// edit of the table. The list is kept by hand: a new record type is not picked up until a row is
// added for it. The templates Snapshots, Windowed and Restart are each checked through one
// instantiation only, so a change made for another type argument would not show here.
TEST(FieldNames, EverySavedRecordMatchesItsTable) {
    // Each entry pairs what the codec reports with what is expected, in that order, which the loop
    // at the end unpacks as `got` and `want`. The expected side is written out as literals so that
    // it cannot follow a change in the code. Long lists are split into adjacent literals, which
    // the compiler joins with nothing between them, so each piece but the last has to end in a
    // space. Without it, "pca_prev " and "pca_prev_by_group" in the BankFile row would run
    // together into one name.
    const std::vector<std::pair<Names, Names>> table = {
        // The bank file and its header.
        {names_of<bank::BankHeader>(), {"BankHeader", "magic format_version schema_version", false}},
        {names_of<bank::BankFile>(),
         {"BankFile",
          "magic format_version schema_version package_version specs states rows_fed closed high_water pca_prev "
          "pca_prev_by_group key_integer",
          false}},
        // Stream records.
        {names_of<StreamState>(),
         {"StreamState",
          "clock models rows_seen resid_var resid_w drift resid_q autocorr metrics conformal last_row summary "
          "decay_time pending_clock notified pending score_pred resid_win last_session",
          false}},
        {names_of<ClockState>(), {"ClockState", "prev_clock prev_session pending started", false}},
        {names_of<SavedModel>(), {"State", "schema_version model", false}},
        {names_of<LastRow>(),
         {"LastRow",
          "pred resid sigma resid_z autocorr metrics conformal resid_q drift n_eff lam_selected coef settled "
          "reason inflation support_coef",
          false}},
        {names_of<PendingRow>(), {"PendingRow", "remaining d_clock w xs ys", false}},
        {names_of<PageHinkley>(), {"PageHinkley", "delta threshold n mean cum min_cum", false}},
        {names_of<EwAutoCorr>(), {"EwAutoCorr", "lag buf w mean var cross mean_lo", false}},
        {names_of<Conformal>(), {"Conformal", "alpha rate q cov cov_w", false}},
        {names_of<DataSummary>(),
         {"DataSummary",
          "rows_fed rows_learned rows_zero_weight weight_sum clock_min clock_max session_changes clock_backwards "
          "resets columns",
          false}},
        {names_of<ColumnStats>(), {"ColumnStats", "count nulls mean m2 min max", false}},
        // Closed-group rows.
        {names_of<bank::ClosedRow>(),
         {"ClosedRow",
          "spec group instance session n_eff n_kish rows_fed rows_learned clock_min clock_max gram coef eig_vals "
          "eig_vecs pairs rcov",
          false}},
        {names_of<Gram>(),
         {"Gram",
          "group instance k n_eff n_kish means comoments targets cross_moments means_by_target cross_centred "
          "target_weights target_means target_vars target_n_kish lags lag_comoments",
          false}},
        {names_of<bank::PairRow>(),
         {"PairRow",
          "feature target n_eff n_kish mean_x var_x mean_y var_y cov corr beta t lagcorr_xx lagcorr_yy lagcorr_xy "
          "lagcorr_yx n_serial t_serial phi_x phi_y bin_edges bin_n bin_mean_y bin_var_y split_gain split_at "
          "split_gain_t",
          false}},
        {names_of<bank::RcovRow>(),
         {"RcovRow", "rcov rcorr n kind bandwidth_used omega2 iv_sparse iq psd_repaired", false}},
        // Saved models.
        {names_of<EwCov>(),
         {"EwCov",
          "k w_sum q_sum prior_scale m c/s precision_prior/inv_prior precision_scale/inv_scale runs rows_learned "
          "m_lo pending",
          false}},
        {names_of<EwRidgeState>(),
         {"EwRidge",
          "cfg acc wsig sig2 beta slow clock_since_solve rows_since_solve solve_failures ready keep_factor win",
          false}},
        {names_of<RlsState>(), {"Rls", "cfg r u beta w_sum seen", false}},
        {names_of<LassoState>(),
         {"Lasso", "cfg acc beta sel_err sel_w sel_idx clock_since_solve rows_since_solve solve_failures win", false}},
        {names_of<KalmanState>(), {"KalmanV3", "cfg stats beta p sig2 wsig wj", false}},
        {names_of<RobustState>(),
         {"Robust",
          "cfg cov wj wobs cross ybar sig2 wsig w_raw beta clock_since_solve rows_since_solve solve_failures "
          "ybar_lo",
          false}},
        {names_of<EwCovModelState>(), {"EwCovModel", "cfg cov mahal_q pca since_pca lag win", false}},
        {names_of<FtrlState>(), {"Ftrl", "cfg n zz prox w_sum", false}},
        {names_of<SgdV3>(), {"SgdV3", "cfg scaler beta g2 w_sum", false}},
        {names_of<PaState>(), {"Pa", "cfg beta w_sum", false}},
        {names_of<HoltState>(), {"Holt", "cfg level trend seen w_sum since w_level w_trend", false}},
        {names_of<KMeansState>(),
         {"KMeans",
          "cfg moments mw clusters rows batch buf buf_w far far_rows far_factor r2_typical far_cut window_w since "
          "since_sm n_merges n_dead",
          false}},
        {names_of<MicroState>(),
         {"Micro", "cfg moments mw eps2 mc next_id since n_clusters link2 n_evicted n_pruned", false}},
        {names_of<EwClassState>(), {"EwClass", "cfg classes n_eff solve_failures win window_total", false}},
        {names_of<SeqTestState>(), {"SeqTest", "cfg n_pos n_neg log_e_pos log_e_neg w_sum", false}},
        {names_of<MarginalState>(),
         {"Marginal", "cfg w_sum wt qt my syy mx sxx sxy lag bins mx_lo my_lo x_runs y_runs rows_t win", false}},
        {names_of<DecoState>(), {"Deco", "cfg diag blocks rho rho_bar rho_w rho_bar_lo", false}},
        {names_of<RcovState>(),
         {"Rcov", "cfg n w_sum raw head tail fin gamma emitted pre_ring pre_sum pre_count dense sparse", false}},
        {names_of<HmmState>(), {"Hmm", "cfg states p a n_eff buffer seeded solve_failures", false}},
        {names_of<CorrChangeState>(),
         {"CorrChange", "cfg ring diag n_eff since_flag perm_crit since_perm rng", false}},
        {names_of<BocpdState>(), {"Bocpd", "cfg runs logjoint n_eff solve_failures", false}},
        // Model configurations.
        {names_of<EwRidgeCfg>(),
         {"EwRidgeCfg",
          "n_features n_targets add_intercept decay ridge feature_sets standardize ridge_decay coef_prior "
          "session_shrink long_halflife min_periods solve_every max_rows_between_solves gram_block_rows "
          "target_gaps window window_every",
          false}},
        {names_of<RlsCfg>(),
         {"RlsCfg", "n_features n_targets add_intercept decay ridge coef_prior min_periods", false}},
        {names_of<LassoCfg>(),
         {"LassoCfg",
          "n_features n_targets add_intercept decay lasso_path l1_ratio select_halflife min_periods solve_every "
          "max_rows_between_solves max_cd_iters cd_tol target_gaps window window_every",
          false}},
        {names_of<KalmanCfg>(),
         {"KalmanCfg",
          "n_features n_targets add_intercept decay halflife q obs_var p0 share_p min_periods revert_halflife "
          "standardize",
          false}},
        {names_of<RobustCfg>(),
         {"RobustCfg",
          "n_features n_targets add_intercept decay loss ridge standardize min_periods solve_every "
          "max_rows_between_solves quantile_eps",
          false}},
        {names_of<EwCovCfg>(),
         {"EwCovCfg",
          "n_features decay stats min_periods precision_prior mahal_quantiles pca pca_every lags window "
          "window_every",
          false}},
        {names_of<FtrlCfg>(),
         {"FtrlCfg", "n_features n_targets add_intercept decay alpha beta l1 l2 min_periods strict_binary loss",
          false}},
        {names_of<SgdCfg>(),
         {"SgdCfg",
          "n_features n_targets add_intercept decay loss learning_rate schedule l2 min_periods scale_features "
          "clip_gradient constraint",
          false}},
        {names_of<PaCfg>(),
         {"PaCfg", "n_features n_targets add_intercept decay mode c eps min_periods constraint", false}},
        {names_of<HoltCfg>(), {"HoltCfg", "n_targets level_halflife trend_halflife min_periods", false}},
        {names_of<KMeansCfg>(),
         {"KMeansCfg",
          "n_features k decay min_periods warm_rows seed_rule seed update_every split_merge split_merge_every "
          "dead_frac standardize scale_floor",
          false}},
        {names_of<MicroCfg>(),
         {"MicroCfg",
          "n_features decay min_periods eps beta_mu max_clusters prune_every macro_link standardize scale_floor",
          false}},
        {names_of<EwClassCfg>(),
         {"EwClassCfg", "n_features n_classes decay min_periods covariance precision_prior window window_every",
          false}},
        {names_of<SeqTestCfg>(), {"SeqTestCfg", "n_targets min_periods", false}},
        {names_of<MarginalCfg>(),
         {"MarginalCfg",
          "n_features n_targets decay min_periods lags serial_rule bins cross_lags window window_every", false}},
        {names_of<DecoCfg>(), {"DecoCfg", "n_features decay dynamics alpha beta blocks min_periods", false}},
        {names_of<RcovCfg>(),
         {"RcovCfg",
          "n_features kind kernel bandwidth jitter theta psd block_rows max_bandwidth preavg_rows noise_stride "
          "iv_stride",
          false}},
        {names_of<HmmCfg>(),
         {"HmmCfg",
          "n_features k decay covariance precision_prior min_periods learn transition_prior transition means covs "
          "warm_rows seed_rule seed tvtp",
          false}},
        {names_of<CorrChangeCfg>(),
         {"CorrChangeCfg",
          "n_features kind span_rows alpha alpha_adjust bandwidth scalar decay crit n_perm permute_every perm_block "
          "norm seed reset",
          false}},
        {names_of<BocpdCfg>(),
         {"BocpdCfg",
          "n_features hazard hazard_from_row emission prior_mean prior_kappa prior_nu prior_scale robust_beta "
          "prune_below max_run min_periods",
          false}},
        // Sub-records.
        {names_of<Pending>(), {"Pending", "block_rows x lam w w_open", false}},
        {names_of<Cross>(), {"Cross", "w m mj/d my c m_lo my_lo mj_lo", false}},
        {names_of<EwDiag>(), {"EwDiagWire", "k w_sum m c m_lo", true}},
        {names_of<Snapshots<Moments>>(), {"Snapshots", "window every since ring", false}},
        {names_of<Windowed<Moments>>(), {"Windowed", "clock snaps restart", false}},
        {names_of<Restart<EwCov>>(), {"Restart", "total older", false}},
        {names_of<ClassTotal>(), {"ClassTotal", "n_eff classes", false}},
        {names_of<LassoTotal>(), {"LassoTotal", "acc sel_w sel_err", false}},
        {names_of<MarginalTotal>(), {"MarginalTotal", "w_sum wt qt my syy mx sxx sxy mx_lo my_lo", false}},
        {names_of<SpreadTotal>(), {"SpreadTotal", "w var", false}},
        {names_of<StridedRv>(), {"StridedRv", "stride k partial rv rq counts t", false}},
        {names_of<tamsel::Run>(), {"Run", "len n mean m2 mean_lo", false}},
        {names_of<FeatureMomentsRecord>(),
         {"FeatureMoments",
          "w mean var mean_lo w_long mean_long mean_long_lo var_long start start_w n_start", false}},
        {names_of<System>(), {"System", "a z s mean centred scale gram", false}},
        {names_of<Readiness>(), {"Readiness", "edf support systems system_of", false}},
        {names_of<MarginalMoments>(), {"MarginalMoments", "w_sum wt qt my syy mx sxx sxy rows", false}},
        {names_of<MarginalLags>(),
         {"MarginalLags", "p t lags cyy cxx cxy cyx ring_x ring_y cross_lags", false}},
        {names_of<MarginalBins>(),
         {"MarginalBins", "p n_targets edges off w mean m2 scale empty mean_lo", false}},
        {names_of<BinCfg>(), {"BinCfg", "n_bins edges rule warm_rows budget_mib", false}},
        {names_of<MicroCluster>(), {"MicroCluster", "id s age potential label", false}},
    };
    // The checks inside are EXPECT, not ASSERT, so one run reports every record that differs
    // instead of stopping at the first. That helps when a change to a shared piece touches several
    // records at once.
    for (const auto& [got, want] : table) {
        // Needs no added label, since a mismatch already prints both names. The two checks below
        // add the expected record name, because a list of fields or a bare true or false would not
        // tell which row it came from.
        EXPECT_EQ(got.record, want.record);
        // The whole list is compared as one string, so names, their order and their second names
        // are covered by a single check, and the failure prints both lists in full.
        EXPECT_EQ(got.fields, want.fields) << want.record;
        // Checked apart from the names, because strictness about unknown keys can change while the
        // field list stays the same.
        EXPECT_EQ(got.refuses_unknown, want.refuses_unknown) << want.record;
    }
}

}  // namespace
}  // namespace tamsel::grelt
