/*
 * Serves deco specs, with or without named blocks of features. config resolves each block's column
 * names to feature positions; check, build and model_values all go through it, so they share its
 * refusals. Output names come from deco_output_names, and both the coefficient list and the output
 * list are derived from that one sequence. The order of the blocks in the options therefore fixes
 * the order of positions, pairs and names, and has to stay the same in all of them.
 */
#include "grelt/kinds/deco.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "core/deco.hpp"
#include "core/base/error.hpp"
#include "grelt/spec/option_rules.hpp"
#include "grelt/kinds/value_list.hpp"
#include "grelt/spec/derive.hpp"
#include "grelt/spec/grid.hpp"
#include "grelt/spec/option_words.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

using kinds::OutputEntry;
using kinds::Source;
using namespace spec::rules;
using text::quoted;

std::vector<std::uint64_t> Adapter<kinds::Kind::Deco>::block_features(const FeaturePositions& position,
                                                                      const ColumnGroup& block) {
    std::vector<std::uint64_t> out;
    out.reserve(block.columns.size());
    for (const std::string& c : block.columns) {
        const auto at = position.find(c);
        // The first unknown column ends the walk with a Refusal, so a returned list has exactly
        // one position per column of the block.
        if (at == position.end())
            throw Refusal(fmt::format("deco block {} names {}, which is not a feature",
                                      quoted(block.name), quoted(c)));
        out.push_back(at->second);
    }
    return out;
}

namespace {

// What each instance holds, gives and does per block and pair of blocks:
// the correlations of every pair and their means, the blocks' matrix and
// its factor, which a row builds and factors; u and rho per block and pair.
spec::FeatureLoad block_load() {
    // These amounts grow with the number of blocks, not of features: check passes them to
    // check_load together with the block count.
    spec::FeatureLoad load;
    load.values = Growth{10, 8, 0};
    load.outputs = Growth{2, 2, 0};
    load.steps = spec::matrices(1);
    load.steps += Growth{0, 1, spec::kSolveSteps};
    return load;
}

}  // namespace

// Every output names the columns it covers: a block's, two blocks', or all
// of them (logl, and the outputs of the unblocked equicorrelation).
spec::FeatureLoad Adapter<kinds::Kind::Deco>::feature_load(const Spec&, const Options& o) {
    spec::FeatureLoad load;
    // A column in one of b blocks is named by 2 values of its own block, by 2 for each of the b -
    // 1 pairs that block is in, and by logl, which makes 2b + 1, or 7 for 3 blocks. The saturating
    // arithmetic keeps a huge count from wrapping to a small one.
    load.names = Growth{o.blocks ? saturating_sum(saturating_product(2, o.blocks->size()), 1) : 3, 0, 0};
    return load;
}

// The two texts with a run of 18 blanks mid-sentence are the ones users have
// always been shown; they are kept byte for byte.
DecoCfg Adapter<kinds::Kind::Deco>::config(const Spec& s) {
    const auto& o = options_of<Options>(s, "not a deco spec");
    DecoCfg cfg;
    cfg.dynamics =
        spec::option_word(o.dynamics, cfg.dynamics, "unknown deco dynamics {}; expected \"ew\" or \"linear\"");
    if (o.blocks) {
        // An empty list is not read as "no blocks": past this point, blocks that are given hold at
        // least one entry.
        if (o.blocks->empty())
            throw Refusal(
                "deco blocks is empty; leave it out for the unblocked equicorrelation, or name"
                "                  at least one block");
        cfg.blocks.reserve(o.blocks->size());
        FeaturePositions position;
        // The keys are views into s.features, which outlives this local map. emplace keeps the
        // first position if a name comes twice.
        for (std::size_t i = 0; i < s.features.size(); ++i) position.emplace(s.features[i], i);
        for (const ColumnGroup& b : *o.blocks) cfg.blocks.push_back(block_features(position, b));
        std::unordered_set<std::string_view> names;
        for (const ColumnGroup& b : *o.blocks)
            if (!names.insert(b.name).second)
                throw Refusal(fmt::format(
                    "deco block {} is named twice; block names are the output labels, so they"
                    "                  have to be distinct",
                    quoted(b.name)));
    }
    cfg.n_features = s.features.size();
    cfg.alpha = o.alpha;
    cfg.beta = o.beta;
    cfg.min_periods = spec::min_periods_floor(s);
    return cfg;
}

void Adapter<kinds::Kind::Deco>::check(const Spec& s, const Options& o) {
    if (o.blocks) {
        // Tested ahead of config, whose block_features would refuse the same column with a message
        // that does not mention the spec.
        const auto features = feature_names(s);
        for (const ColumnGroup& block : *o.blocks)
            for (const std::string& c : block.columns)
                if (!features.contains(c))
                    refuse(s.name, "deco block {} names {}, which is not a feature of this spec",
                           quoted(block.name), quoted(c));
    }
    readable(s, [&] { config(s); });
    if (o.blocks) check_load(s, "deco blocks", "block", o.blocks->size(), block_load());
}

Model Adapter<kinds::Kind::Deco>::build(const Spec& s, const Options&, const Decay& decay) {
    DecoCfg c = config(s);
    c.decay = decay;
    return Model(std::in_place_type<Deco>, std::move(c));
}

namespace {

// The feature names of one resolved deco block.
Columns block_columns(const std::vector<std::vector<std::uint64_t>>& blocks, std::size_t block,
                      const std::vector<std::string>& features) {
    // The positions come from config, which resolved them against the same feature list, so one
    // out of range is an error of the program (Internal) and not of the user's spec (Refusal).
    if (block >= blocks.size()) throw Internal("deco block position past the blocks");
    Columns out;
    for (std::uint64_t f : blocks[block]) {
        if (f >= features.size()) throw Internal("deco block names a feature past the features");
        out.push_back(features[f]);
    }
    return out;
}

}  // namespace

// One coefficient per correlation, named by its block part.
std::vector<kinds::CoefField> Adapter<kinds::Kind::Deco>::coef_fields(const Spec& s) {
    const std::vector<DecaySlot> decays = spec::checked_decays(s);
    std::vector<std::string> terms;
    // Keeps only the correlations among the outputs. The bare "rho" stays whole, while a name such
    // as rho_a loses its 4-character prefix, giving the term a and the column coef_a plus the
    // decay label.
    for (const std::string& name : deco_output_names(Adapter::block_names(s))) {
        if (name == "rho")
            terms.push_back(name);
        else if (name.starts_with("rho_"))
            terms.push_back(name.substr(4));
    }
    std::vector<kinds::CoefField> out;
    for (const DecaySlot& d : decays)
        for (std::size_t i = 0; i < terms.size(); ++i) {
            kinds::CoefField c;
            c.field = "coef" + d.label;
            // The index into terms serves as the position, so it starts again at 0 in each decay
            // slot's own field.
            c.position = i;
            c.name = fmt::format("coef_{}{}", terms[i], d.label);
            c.target = "rho";
            c.term = terms[i];
            kinds::tag_decay(c, d.decay);
            out.push_back(std::move(c));
        }
    return out;
}

std::vector<OutputEntry> Adapter<kinds::Kind::Deco>::model_values(const Spec& s) {
    const std::vector<std::string> block_names = Adapter::block_names(s);
    const auto blocks = config(s).blocks;
    // p counts the blocks plus the pairs of distinct blocks: b = 3 gives 3 + 3 = 6.
    const std::size_t b = block_names.size(), p = b * (b + 1) / 2;
    // The block pairs (a, c), a outer, in the order the names list them.
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    // For b = 3 this lists (0, 1), (0, 2), (1, 2).
    for (std::size_t a = 0; a < b; ++a)
        for (std::size_t c = a + 1; c < b; ++c) pairs.emplace_back(a, c);

    const std::vector<std::string> names = deco_output_names(block_names);
    Values v;
    for (std::size_t i = 0; i < names.size(); ++i) {
        Columns columns;
        // The names form two runs of p, each with the blocks first and then the pairs, followed by
        // what covers all features. With b = 3 and p = 6, i = 7 gives j = 1, the second block; i =
        // 10 gives j = 4, so pairs[1], blocks 0 and 2; i = 12 takes every feature. Without blocks
        // p is 0, and this branch keeps i % p from being reached.
        if (b == 0 || i >= 2 * p) {
            columns = s.features;
        } else if (const std::size_t j = i % p; j < b) {
            columns = block_columns(blocks, j, s.features);
        } else {
            const auto [first, second] = pairs[j - b];
            columns = block_columns(blocks, first, s.features);
            for (std::string& x : block_columns(blocks, second, s.features)) columns.push_back(std::move(x));
        }
        v.add(names[i], head_word(names[i]), Source::Value, std::move(columns));
    }
    return std::move(v.out);
}

}  // namespace tamsel::grelt::kinds

namespace tamsel::grelt::kinds {

// Reads the names without running config, so nothing is refused here. They come in the same order
// as the positions in config's blocks, which lets model_values use one index for both.
std::vector<std::string> Adapter<kinds::Kind::Deco>::block_names(const Spec& s) {
    std::vector<std::string> out;
    if (const auto& blocks = s.model.as<Options>().blocks)
        for (const ColumnGroup& b : *blocks) out.push_back(b.name);
    return out;
}

}  // namespace tamsel::grelt::kinds
