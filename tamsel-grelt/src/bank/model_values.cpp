// One instance's model values for the kinds whose row holds values of their
// own: the names their models give, with the kind word, the input columns
// each value describes and how the value is read.
#include <fmt/format.h>

#include "core/bocpd.hpp"
#include "core/corrchange.hpp"
#include "core/deco.hpp"
#include "core/error.hpp"
#include "core/ewcov_model.hpp"
#include "core/hmm.hpp"
#include "grelt/bank/kind_fields.hpp"
#include "grelt/spec_grid.hpp"
#include "grelt/stream/kind_config.hpp"
#include "grelt/stream/option_words.hpp"

namespace tamsel::grelt::bank {

namespace {

using M = ModelKind;
using Columns = std::vector<std::string>;

// Builds the row's values in order; each value's position is its index.
struct Values {
    std::vector<OutputEntry> out;

    // The position is the size before the append, so the first value gets 0. The returned
    // reference lets a caller fill in further tags, but the next add may move the storage and
    // invalidate it, so it must be used at once.
    OutputEntry& add(std::string name, std::string kind, Source src, Columns columns) {
        OutputEntry e = entry_with_source(std::move(name), std::move(kind), {src, 0, out.size()});
        e.columns = std::move(columns);
        return out.emplace_back(std::move(e));
    }
};

// The name up to its first "_", the whole name when it has none.
std::string head_word(const std::string& name) { return name.substr(0, name.find('_')); }

// The feature names of one resolved deco block.
Columns block_columns(const std::vector<std::vector<std::uint64_t>>& blocks, std::size_t block,
                      const std::vector<std::string>& features) {
    // Both index checks throw an internal error instead of reading past the block list or the
    // feature list.
    if (block >= blocks.size()) throw Internal("deco block position past the blocks");
    Columns out;
    for (std::uint64_t f : blocks[block]) {
        if (f >= features.size()) throw Internal("deco block names a feature past the features");
        out.push_back(features[f]);
    }
    return out;
}

// Names come from the model and descriptors are built here, and the two lists are joined by index
// alone. The order of the loops below must therefore match the order in which the model names its
// outputs, or values would carry the wrong kind and columns.
Values ew_cov_values(const Spec& s) {
    const auto& o = s.model.as<M::EwCov>();
    const Columns& f = s.features;
    // The default applies only when no list is given; a list that is present but empty yields no
    // statistics.
    const std::vector<std::string> words =
        o.stats ? *o.stats : std::vector<std::string>{"mean", "std", "corr"};
    const std::vector<double> quantiles = o.mahal_quantiles.value_or(std::vector<double>{});
    const std::vector<std::uint64_t> lags = o.lags.value_or(std::vector<std::uint64_t>{});
    // Absent options turn into empty lists or zero, so their loops below add nothing.
    const std::uint64_t pca = o.pca.value_or(0);

    // One descriptor per value, in the order the model names them.
    struct Descriptor {
        std::string kind;
        Columns columns;
        std::optional<std::uint64_t> lag;
        std::optional<double> quantile;
    };
    std::vector<Descriptor> desc;
    const auto describe = [&](const std::string& kind, Columns columns,
                              std::optional<std::uint64_t> lag = std::nullopt,
                              std::optional<double> quantile = std::nullopt) {
        desc.push_back(Descriptor{kind, std::move(columns), lag, quantile});
    };
    std::vector<EwCovStat> stats;
    for (const std::string& w : words) {
        // The spec check admits no other word; anything else reads as corr.
        EwCovStat st = EwCovStat::Corr;
        // The word's position is cast straight to the enum, so the word table and the enum must
        // list the statistics in the same order.
        if (const auto i = stream::word_position(w, stream::words::ew_cov_stat))
            st = static_cast<EwCovStat>(*i);
        stats.push_back(st);
        switch (st) {
            case EwCovStat::Mean:
            case EwCovStat::Var:
            case EwCovStat::Std:
                for (const std::string& x : f) describe(w, {x});
                break;
            case EwCovStat::Cov:
            case EwCovStat::Corr:
            case EwCovStat::PartialCorr:
                // Each unordered pair appears once and no feature is paired with itself: three
                // features give (0,1), (0,2), (1,2).
                for (std::size_t i = 0; i < f.size(); ++i)
                    for (std::size_t j = i + 1; j < f.size(); ++j) describe(w, {f[i], f[j]});
                break;
            case EwCovStat::Mahal: describe(w, f); break;
            case EwCovStat::LagCorr:
                // Lagged pairs are ordered and include a feature with itself, since a against a
                // later b differs from b against a later a. Two lags and three features give 2 * 3
                // * 3 = 18 values, all of the first lag before the second.
                for (std::uint64_t lag : lags)
                    for (const std::string& a : f)
                        for (const std::string& b : f) describe(w, {a, b}, lag);
                break;
        }
    }
    for (double q : quantiles) describe("mahal_q", f, std::nullopt, q);
    // Each component's values stay together: variance, share, one loading per feature, then score.
    // With three features that is 6 values, so the second component starts 6 places after the
    // first.
    for (std::uint64_t c = 0; c < pca; ++c) {
        describe("pc_var", f);
        describe("pc_share", f);
        for (const std::string& x : f) describe("pc_loading", {x});
        describe("pc_score", f);
    }

    const std::vector<std::string> names =
        EwCovModel::output_names(f, stats, quantiles, pca, lags);
    Values v;
    for (std::size_t i = 0; i < names.size() && i < desc.size(); ++i) {
        OutputEntry& e = v.add(names[i], desc[i].kind, Source::Value, desc[i].columns);
        e.lag = desc[i].lag;
        e.quantile = desc[i].quantile;
    }
    return v;
}

// The model's names are read as two runs of p values, each with b single blocks followed by the
// block pairs, and then values that describe all features. The columns are worked out from a
// name's index, not its text, so this depends on the order of deco_output_names.
Values deco_values(const Spec& s) {
    const std::vector<std::string> block_names = spec::deco_block_names(s);
    const auto blocks = stream::deco_options(s).blocks;
    // p counts the single blocks plus the unordered pairs of different blocks: for b = 3 it is 3 +
    // 3 = 6.
    const std::size_t b = block_names.size(), p = b * (b + 1) / 2;
    // The block pairs (a, c), a outer, in the order the names list them.
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (std::size_t a = 0; a < b; ++a)
        for (std::size_t c = a + 1; c < b; ++c) pairs.emplace_back(a, c);

    const std::vector<std::string> names = deco_output_names(block_names);
    Values v;
    for (std::size_t i = 0; i < names.size(); ++i) {
        Columns columns;
        // With no blocks p is 0, and this branch takes every value before i % p could divide by
        // zero.
        if (b == 0 || i >= 2 * p) {
            columns = s.features;
        } else if (const std::size_t j = i % p; j < b) {
            // For b = 3, i = 7 gives j = 1, so the value describes block 1 in the second run.
            columns = block_columns(blocks, j, s.features);
        } else {
            // Pairs follow the b single blocks, hence j - b. For b = 3, i = 10 gives j = 4 and
            // pairs[1], which is blocks 0 and 2; the columns are those of block 0, then those of
            // block 2.
            const auto [first, second] = pairs[j - b];
            columns = block_columns(blocks, first, s.features);
            for (std::string& x : block_columns(blocks, second, s.features)) columns.push_back(std::move(x));
        }
        v.add(names[i], head_word(names[i]), Source::Value, std::move(columns));
    }
    return v;
}

Values corrchange_values(const Spec& s) {
    Values v;
    for (std::string_view name : kCorrChangeOutputNames) {
        // The source tells how the stored value is to be read, so a boolean or integer output must
        // be matched by its exact name here; others are read as plain values.
        const Source src = name == "flag"         ? Source::BoolValue
                           : name == "since_flag" ? Source::Int64Value
                                                  : Source::Value;
        v.add(std::string(name), std::string(name), src, s.features);
    }
    return v;
}

Values hmm_values(const Spec& s) {
    Values v;
    for (const std::string& name : Hmm::output_names(s.model.as<M::Hmm>().k))
        v.add(name, head_word(name), name == "state" ? Source::Int32Value : Source::Value, s.features);
    return v;
}

Values bocpd_values(const Spec& s) {
    Values v;
    // The source is chosen by the full name but the kind is only its first word, so "run_mode" is
    // an integer value of kind "run".
    for (const std::string& name : Bocpd::output_names(s.features))
        v.add(name, head_word(name), name == "run_mode" ? Source::Int64Value : Source::Value,
              s.features);
    return v;
}

// Values named by their kind word, each read as `src`, all describing every feature.
Values fixed_values(const Spec& s, std::initializer_list<std::pair<const char*, Source>> values) {
    // The order of the list sets the positions, so a new value in the middle shifts those after
    // it.
    Values v;
    for (const auto& [name, src] : values) v.add(name, name, src, s.features);
    return v;
}

Values ew_class_values(const Spec& s) {
    // Only the first target is used, and front() requires the spec to have at least one.
    const std::string& target = s.targets.names.front();
    Values v;
    v.add("class", "class", Source::ClassLabel, s.features).target = target;
    // The class label holds position 0, so the probability of class i is at position i + 1, in the
    // order the spec lists the classes.
    for (const std::string& c : s.model.as<M::EwClass>().classes)
        v.add("p_" + c, "p", Source::Value, s.features).target = target;
    return v;
}

}  // namespace

// Kinds that are not listed have no values of their own here and give an empty list.
std::vector<OutputEntry> model_values(const Spec& s) {
    switch (s.model.kind()) {
        case kinds::Kind::EwCov: return ew_cov_values(s).out;
        case kinds::Kind::Deco: return deco_values(s).out;
        case kinds::Kind::CorrChange: return corrchange_values(s).out;
        case kinds::Kind::Hmm: return hmm_values(s).out;
        case kinds::Kind::Bocpd: return bocpd_values(s).out;
        case kinds::Kind::KMeans:
            return fixed_values(s, {{"cluster", Source::Int32Value},
                                    {"dist", Source::Value},
                                    {"dist2", Source::Value}})
                .out;
        case kinds::Kind::Micro:
            return fixed_values(s, {{"cluster", Source::Int64Value},
                                    {"dist", Source::Value},
                                    {"micro", Source::Int64Value},
                                    {"outlier", Source::BoolValue},
                                    {"n_clusters", Source::Int32Value},
                                    {"n_micro", Source::Int32Value}})
                .out;
        case kinds::Kind::EwClass: return ew_class_values(s).out;
        default: return {};
    }
}

}  // namespace tamsel::grelt::bank
