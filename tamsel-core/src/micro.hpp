#pragma once
// The `micro` model: density-based stream clustering. Rows are absorbed into
// small decaying micro-clusters of bounded radius; one whose weight reaches
// `beta_mu` becomes potential, and potential micro-clusters close together
// are linked into macro-clusters. The list is capped and pruned on a fixed
// schedule of learned rows; distances standardise the features.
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
#include "core/state.hpp"
#include "core/step_result.hpp"
#include "core/summary.hpp"

namespace tamsel {

struct MicroCfg {
    static constexpr std::string_view codec_name = "MicroCfg";
    // What a spec decides, all of it: a saved model must hold it as built.
    static constexpr bool codec_settings = true;

    std::uint64_t n_features = 0;
    Decay decay = Halflife{std::numeric_limits<double>::infinity()};
    double min_periods = 0.0;
    double eps = 0.0;                   // absorption radius per feature, standardised
    double beta_mu = 3.0;               // weight of a potential micro-cluster
    std::uint64_t max_clusters = 200;
    std::uint32_t prune_every = 100;
    std::optional<double> macro_link;   // link radius in absorption radii; none: adaptive
    bool standardize = true;
    double scale_floor = 0.1;

    bool operator==(const MicroCfg&) const = default;

    // The first rule the configuration breaks, as its message.
    std::optional<std::string> check() const;
    // The rule on the cap that sizes the micro-clusters and their distances,
    // and the most the cap may be for these features.
    std::optional<std::string> check_sizes() const;
    std::uint64_t most_clusters() const;
};

template <class V, codec::Self<MicroCfg> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("n_features", r.n_features, count, codec::derived_from("features"));
    v("decay", r.decay);
    v("min_periods", r.min_periods);
    v("eps", r.eps);
    v("beta_mu", r.beta_mu);
    v("max_clusters", r.max_clusters, count);
    v("prune_every", r.prune_every);
    v("macro_link", r.macro_link);
    v("standardize", r.standardize);
    v("scale_floor", r.scale_floor, defaulted, default_to([] { return 0.0; }));
}

struct MicroCluster {
    static constexpr std::string_view codec_name = "MicroCluster";
    std::uint64_t id = 0;
    ClusterSummary s;
    double age = 0.0;        // clock time since it was made
    bool potential = false;  // false: an outlier micro-cluster
    std::uint64_t label = 0; // its macro-cluster: an id of a potential micro-cluster in it

    bool operator==(const MicroCluster&) const = default;
};

template <class V, codec::Self<MicroCluster> R>
void fields(V& v, R& r) {
    v("id", r.id);
    v("s", r.s);
    v("age", r.age, codec::made_in(made::clock_of_rows));
    v("potential", r.potential);
    v("label", r.label);
}

// What a micro model saves: exactly its persisted fields.
struct MicroState {
    static constexpr std::string_view codec_name = "Micro";
    Shared<MicroCfg> cfg;
    FeatureMoments moments;
    InlineList<double> mw;          // distance weights, one per feature
    double eps2 = 0.0;              // squared absorption radius: n_features·eps²
    std::vector<MicroCluster> mc;   // in creation order
    std::uint64_t next_id = 0;
    std::uint32_t since = 0;        // learned rows since the last pruning
    std::uint64_t n_clusters = 0;   // macro-clusters
    double link2 = 0.0;             // squared link radius
    std::uint64_t n_evicted = 0;
    std::uint64_t n_pruned = 0;
};

template <class V, codec::Self<MicroState> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("cfg", r.cfg);
    v("moments", r.moments);
    v("mw", r.mw, made_in(made::distance_weights));
    v("eps2", r.eps2, derived_from("eps"));
    v("mc", r.mc);
    v("next_id", r.next_id);
    v("since", r.since);
    v("n_clusters", r.n_clusters, codec::count);
    // The spec's where it gives macro_link; learned where the radius adapts,
    // +inf where the spacing's square overflows.
    v("link2", r.link2, derived_from("macro_link"), setting_when([&r] { return r.cfg->macro_link.has_value(); }),
      made_in(made::non_negative_or_inf));
    v("n_evicted", r.n_evicted);
    v("n_pruned", r.n_pruned);
}
// Its codec is compiled once, in micro.cpp.
void codec_outlined(std::type_identity<MicroState>);

// The live model: its saved record and working storage beside it.
class Micro : public MicroState {
public:
    using Cfg = MicroCfg;
    using SavedRecord = MicroState;
    static constexpr kinds::SavedKind kind = kinds::SavedKind::Micro;
    // cluster, dist, micro, outlier, n_clusters, n_micro
    static constexpr std::size_t kWidth = 6;

    // Where a row goes: the micro-cluster that takes it, the nearest
    // potential one with its distance, and whether it is an outlier.
    struct Match {
        std::optional<std::size_t> absorb;
        std::optional<std::pair<std::size_t, double>> nearest;
        bool outlier = true;
    };
    // The nearest micro-cluster of a kind: index, squared distance, distance.
    struct Closest {
        std::size_t index = 0;
        double d2 = 0.0;
        double d = 0.0;
    };

    Micro() = default;
    // Refuses (Refusal) a configuration that fails its check.
    explicit Micro(MicroCfg cfg);

    // Scores x with the micro-clusters before the row, then learns it; the
    // model learns from the features alone and takes no targets.
    StepResult update(std::span<const double> x, std::span<const TargetEntry> y, double dt, double w);
    // Scores x with the weights decayed over dt; changes nothing.
    StepResult predict(std::span<const double> x, std::span<const TargetEntry> y, double dt) const;

    double n_eff() const noexcept { return moments.w; }
    std::size_t row_width() const noexcept { return kWidth; }
    // One row per potential micro-cluster: id, label, weight, radius, centre.
    bool coef(CoefWriter& out) const;

    // `w` scales every weight in the absorption test.
    Match nearest(std::span<const double> x, double w) const;
    std::optional<Closest> closest(std::span<const double> x, bool potential) const;

    const MicroState& saved() const noexcept { return *this; }
    // The model a saved record stands for, after the checks that every later
    // read relies on; refuses with StateError.
    static Micro restore_record(MicroState saved);
    template <class ModelState>
    static Micro restore(const State<ModelState>& state) {
        return restore_record(saved_record<kind>(state));
    }

private:
    explicit Micro(MicroState saved) : MicroState(std::move(saved)) {}

    void output(const std::optional<Match>& match, double weight) const;
    // Whether micro-cluster i, its weights scaled by w, stays within eps2
    // after taking a row d2 away.
    bool takes(std::size_t i, double d2, double w) const noexcept;
    void learn(const Match& match, std::span<const double> x, double w);
    void create(std::span<const double> x, double w);
    void link(std::size_t k);
    void evict();
    void remove(std::size_t i);
    void prune();
    void relabel();

    // Working storage, never saved.
    mutable std::vector<double> out_ = std::vector<double>(kWidth);
    std::vector<std::vector<double>> spare_;  // centres of removed micro-clusters, reused
    std::vector<std::size_t> potential_;      // the relabelling's potential micro-clusters
    std::vector<double> d_;                   // their squared distances, m × m
    std::vector<double> nn_;                  // each one's nearest distance
    std::vector<std::size_t> parent_;         // the union-find forest
};

static_assert(LiveModel<Micro>);
static_assert(HasCoef<Micro>);

template <>
struct kinds::ModelOf<kinds::SavedKind::Micro> {
    using type = Micro;
};

}  // namespace tamsel
