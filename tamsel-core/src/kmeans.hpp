#pragma once
// The `kmeans` model: incremental k-means of the rows' feature vectors under
// standardising distance weights. The first rows are held until k centres
// can be seeded from them (rows far from the bulk set aside); then every row
// is assigned to its nearest centre and folded in by mini-batches, rows far
// beyond a typical radius are summarised apart, and on a schedule two
// overlapping clusters merge and free a slot for a cluster at the heaviest
// far summary, or a dwindling cluster is revived there.
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/inline_list.hpp"
#include "core/base/shared.hpp"
#include "core/codec/field_options.hpp"
#include "core/decay.hpp"
#include "core/handover.hpp"
#include "core/live_model.hpp"
#include "core/made_ranges.hpp"
#include "core/seed.hpp"
#include "core/state.hpp"
#include "core/step_result.hpp"
#include "core/summary.hpp"

namespace tamsel {

struct KMeansCfg {
    static constexpr std::string_view codec_name = "KMeansCfg";
    // What a spec decides, all of it: a saved model must hold it as built.
    static constexpr bool codec_settings = true;

    std::uint64_t n_features = 0;
    std::uint64_t k = 0;
    Decay decay = Halflife{std::numeric_limits<double>::infinity()};
    double min_periods = 0.0;
    std::uint64_t warm_rows = 500;
    SeedRule seed_rule = SeedRule::Lloyd;
    std::uint64_t seed = 0;
    std::uint32_t update_every = 1;
    double split_merge = 0.5;          // 0: no far rows, merges or revivals
    std::uint32_t split_merge_every = 100;
    double dead_frac = 0.05;           // 0: no revivals
    bool standardize = true;
    double scale_floor = 0.1;

    bool operator==(const KMeansCfg&) const = default;

    // The first rule the configuration breaks, as its message.
    std::optional<std::string> check() const;
    // The rules on the counts that size the centres and the warm-up rows.
    std::optional<std::string> check_sizes() const;
};

template <class V, codec::Self<KMeansCfg> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("n_features", r.n_features, count, codec::derived_from("features"));
    v("k", r.k, count);
    v("decay", r.decay);
    v("min_periods", r.min_periods);
    v("warm_rows", r.warm_rows, count);
    v("seed_rule", r.seed_rule);
    v("seed", r.seed);
    v("update_every", r.update_every);
    v("split_merge", r.split_merge);
    v("split_merge_every", r.split_merge_every);
    v("dead_frac", r.dead_frac);
    v("standardize", r.standardize);
    v("scale_floor", r.scale_floor, defaulted, default_to([] { return 0.0; }));
}

// What a kmeans model saves: exactly its persisted fields.
struct KMeansState {
    static constexpr std::string_view codec_name = "KMeans";
    Shared<KMeansCfg> cfg;
    FeatureMoments moments;
    InlineList<double> mw;                 // distance weights, one per feature
    std::vector<ClusterSummary> clusters;  // none before seeding, k after
    std::vector<std::uint64_t> rows;       // rows taken into each cluster's mini-batches
    std::vector<ClusterSummary> batch;     // each cluster's current mini-batch
    std::vector<std::vector<double>> buf;  // warm-up rows held until seeding
    std::vector<double> buf_w;
    std::vector<ClusterSummary> far;       // each cluster's rows beyond the far cut, since the last pass
    std::vector<std::uint64_t> far_rows;
    double far_factor = 0.0;               // 1 + 4·sqrt(2/n)
    double r2_typical = 0.0;               // squared radius of a typical mature cluster
    double far_cut = std::numeric_limits<double>::infinity();
    double window_w = 0.0;                 // weight learned since the last pass
    std::uint32_t since = 0;               // learned rows since the last fold
    std::uint32_t since_sm = 0;            // learned rows since the last pass
    std::uint64_t n_merges = 0;
    std::uint64_t n_dead = 0;
};

template <class V, codec::Self<KMeansState> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("cfg", r.cfg);
    v("moments", r.moments);
    v("mw", r.mw, made_in(made::distance_weights));
    v("clusters", r.clusters);
    v("rows", r.rows);
    v("batch", r.batch);
    v("buf", r.buf, made_in(made::usable));
    v("buf_w", r.buf_w, made_in(made::weight_of_a_row));
    v("far", r.far);
    v("far_rows", r.far_rows);
    v("far_factor", r.far_factor, derived_from("features"));
    // Both learned, but the cut is the typical radius times the far factor,
    // or +inf while no radius is typical yet.
    v("r2_typical", r.r2_typical, made_in(made::squares));
    v("far_cut", r.far_cut, codec::tagged,
      made_in([&r](double cut) { return made::far_cut(cut, r.far_factor, r.r2_typical); }));
    v("window_w", r.window_w, made_in(made::weight_of_rows));
    v("since", r.since);
    v("since_sm", r.since_sm);
    v("n_merges", r.n_merges);
    v("n_dead", r.n_dead);
}
// Its codec is compiled once, in kmeans.cpp.
void codec_outlined(std::type_identity<KMeansState>);

// The live model: its saved record and an output buffer.
class KMeans : public KMeansState {
public:
    using Cfg = KMeansCfg;
    using SavedRecord = KMeansState;
    static constexpr kinds::SavedKind kind = kinds::SavedKind::KMeans;
    static constexpr std::size_t kWidth = 3;  // cluster, distance, distance to the second

    // The nearest cluster and, with two or more, the second nearest.
    struct Nearest {
        std::size_t best = 0;
        double d2 = 0.0;
        std::optional<std::size_t> second;
        double d2_second = std::numeric_limits<double>::quiet_NaN();
    };

    KMeans() = default;
    // Refuses (Refusal) a configuration that fails its check.
    explicit KMeans(KMeansCfg cfg);

    // Scores x with the clusters before the row, then learns it; the model
    // learns from the features alone and takes no targets.
    StepResult update(std::span<const double> x, std::span<const TargetEntry> y, double dt, double w);
    // Scores x; changes nothing.
    StepResult predict(std::span<const double> x, std::span<const TargetEntry> y, double dt) const;

    double n_eff() const noexcept { return moments.w; }
    std::size_t row_width() const noexcept { return kWidth; }
    // The centres in cluster order; none before seeding.
    bool coef(CoefWriter& out) const;
    // Over at least one cluster.
    Nearest nearest_two(std::span<const double> x) const;

    const KMeansState& saved() const noexcept { return *this; }
    // The model a saved record stands for, after the checks that every later
    // read relies on; refuses with StateError.
    static KMeans restore_record(KMeansState saved);
    template <class ModelState>
    static KMeans restore(const State<ModelState>& state) {
        return restore_record(saved_record<kind>(state));
    }

private:
    explicit KMeans(KMeansState saved);

    // The three values of a row from its nearest clusters; NaN without them
    // (no clusters, or x not finite) or while `weight` is below min_periods.
    void score_into(std::span<const double> x, const std::optional<Nearest>& near, double weight) const;
    // Takes a row into cluster j's mini-batch, or its far summary.
    void absorb(std::size_t j, std::span<const double> x, bool far_row, double w, double d2);
    void fold();
    void typical_radius();
    // On its schedule: merges the closest overlapping pair and refills the
    // freed slot, or else revives a dwindling cluster; then opens a new
    // window of far rows.
    void split_merge_pass(std::span<const double> x, std::size_t b);
    // Whether every row of the pass's window lay beyond the far cut (of a
    // window of ten rows or more).
    bool window_all_far() const noexcept;
    // Far rows count in their cluster's radius at the far cut, or, where
    // `measured` (standardised, and no row of the window was near), at their
    // own distance.
    void far_rows_into_radii(bool measured);
    // The closest pair of clusters, if they overlap enough to merge.
    std::optional<std::pair<std::size_t, std::size_t>> pair_to_merge() const;
    // Merges u into v when a far summary is heavy enough to seed slot u;
    // whether it did.
    bool merge_pair(std::size_t v, std::size_t u);
    // The lightest cluster (the first on ties), and whether cluster u has
    // dwindled below dead_frac of an even share.
    std::size_t lightest() const noexcept;
    bool dwindled(std::size_t u) const noexcept;
    // Moves the lightest cluster to the heaviest far summary when it has
    // dwindled; whether it did.
    bool revive_lightest();
    // Where the pass moved no cluster: moves a dwindled lightest cluster
    // that lies a hundred radii of the heaviest, b, away to b's row x,
    // taking half of b's weight.
    void bring_back(std::span<const double> x, std::size_t b);
    void start_window();
    // Slot t becomes a new cluster at far summary s, taking half of cluster s's weight.
    void split_far(std::size_t t, std::size_t s);
    // Slot t becomes a new cluster at `centre` with squared radius r2, taking
    // half of cluster s's weight.
    void split_at(std::size_t t, std::size_t s, std::span<const double> centre, double r2);
    void warm_up(std::span<const double> x, double w);
    // The bulk distance of each held row and the far bound over them.
    double bulk_distances(std::vector<double>& e) const;
    void start_clusters(const std::vector<std::vector<double>>& centres);

    mutable std::vector<double> out_ = std::vector<double>(kWidth);
    std::vector<std::vector<double>> buf_ahead_;  // warm-up rows' storage, made as the room grows
};

static_assert(LiveModel<KMeans>);
static_assert(HasCoef<KMeans>);

template <>
struct kinds::ModelOf<kinds::SavedKind::KMeans> {
    using type = KMeans;
};

}  // namespace tamsel
