#pragma once
// One closed model instance of a closed group, queued in the bank until it is
// read: its identity, weight, counts, clock range, coefficients and, by kind,
// its accumulators (Gram), its marginal pair statistics or its realised
// covariance block.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/field_options.hpp"
#include "core/made_ranges.hpp"
#include "core/gram.hpp"
#include "core/pair_row.hpp"
#include "core/live_model.hpp"
#include "core/rcov_row.hpp"
#include "grelt/common/group_key.hpp"

namespace tamsel::grelt {
struct Spec;
class Model;
struct DataSummary;
}  // namespace tamsel::grelt

namespace tamsel::grelt::bank {

// The statistics of one (feature, target) pair of a marginal instance.
using PairRow = tamsel::PairRow;

// The realised-covariance block an rcov instance closes with its group, its
// matrices packed as upper triangles; declared beside the model.
using RcovRow = tamsel::RcovRow;

// The coefficient rows a model reports, one list per row.
using CoefRows = std::vector<std::vector<double>>;

// What every closed row of one closing stream shares.
struct ClosingContext {
    std::uint64_t spec_index;
    const Spec& spec;
    const common::GroupKey& key;
    std::optional<std::string> session;  // only under group_close = "session"
    const DataSummary* summary;          // null when the stream keeps none
    std::uint64_t close_row;
};

// One instance of the closing stream: its model and its label.
struct ClosingInstance {
    const Model& model;
    const std::string& label;
};

struct ClosedRow {
    static constexpr std::string_view codec_name = "ClosedRow";
    std::uint64_t spec = 0;
    std::optional<std::string> group;  // none: the null group
    std::string instance;
    std::optional<std::string> session;
    double n_eff = 0.0;
    std::optional<double> n_kish;
    std::optional<std::uint64_t> rows_fed;
    std::optional<std::uint64_t> rows_learned;
    std::optional<double> clock_min;
    std::optional<double> clock_max;
    std::optional<Gram> gram;
    std::optional<std::vector<double>> coef;
    std::optional<std::vector<double>> eig_vals;
    std::optional<std::vector<double>> eig_vecs;
    std::vector<PairRow> pairs;
    std::optional<RcovRow> rcov;
    std::uint64_t close_row = 0;  // the chunk row at which the group closed; not saved

    // Appends the rows of one instance of the closing stream: one per Gram
    // record the model reports, in their order, or one without a Gram.
    static void build(const ClosingContext& ctx, const ClosingInstance& inst, std::vector<ClosedRow>& out);

    // One row of an instance from the pieces `build` gathers; the eigen data
    // stay absent (the bank's ordering fills them).
    static ClosedRow pack(const ClosingContext& ctx, const ClosingInstance& inst, std::optional<Gram> gram,
                          const std::optional<CoefRows>& coef, const std::vector<PairRow>& pairs,
                          const std::optional<ClosedBlock>& block);
};

// Written with only the values a row holds: four keys always, the others when
// present (the pair rows when any). The numbers are the model's and the data
// summary's at the close: a weight sum, Kish's size (w_sum² / q_sum, +inf
// where the square overflows), the finite clock range, the coefficients as
// the model reported them (NaN where it had none, infinite where bringing
// them back to the features' units overflowed) and components kept only when
// finite.
template <class V, codec::Self<ClosedRow> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("spec", r.spec, count);
    v("group", r.group, required, group_key);
    v("instance", r.instance);
    v("session", r.session, defaulted, omit_none);
    v("n_eff", r.n_eff, made_in(made::kept_apart_weight));
    v("n_kish", r.n_kish, defaulted, omit_none, made_in(made::non_negative_or_inf));
    v("rows_fed", r.rows_fed, defaulted, omit_none);
    v("rows_learned", r.rows_learned, defaulted, omit_none);
    v("clock_min", r.clock_min, defaulted, omit_none, made_in(made::finite));
    v("clock_max", r.clock_max, defaulted, omit_none, made_in(made::finite));
    v("gram", r.gram, defaulted, omit_none);
    v("coef", r.coef, defaulted, omit_none, made_in(made::any_number));
    v("eig_vals", r.eig_vals, defaulted, omit_none, made_in(made::finite));
    v("eig_vecs", r.eig_vecs, defaulted, omit_none, made_in(made::finite));
    v("pairs", r.pairs, defaulted, omit_empty);
    v("rcov", r.rcov, defaulted, omit_none);
}

// The coefficient rows flattened row by row. With a Gram that lists targets,
// and at least as many rows as the spec has targets (`n_targets`, at least
// 1), only each listed target's share of the rows, in the Gram's order;
// otherwise every row. A target whose share lies outside the rows is a
// broken invariant (Internal).
std::vector<double> flatten_coef(const CoefRows& rows, std::uint64_t n_targets, const Gram* gram);

}  // namespace tamsel::grelt::bank
