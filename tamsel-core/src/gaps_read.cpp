// The per-block readout of the regression accumulator behind the Gram query.
#include <algorithm>

#include "core/gaps.hpp"

namespace tamsel::acc {

// Returns the size of `of` when no target maps to g, so a caller must test the result against that
// size before indexing with it.
std::size_t first_target_of(std::span<const std::uint64_t> of, std::uint64_t g) noexcept {
    for (std::size_t t = 0; t < of.size(); ++t)
        if (of[t] == g) return t;
    return of.size();
}

// Target indices come out in ascending order: with `of` = {0, 1, 0} and g = 0, `out` becomes {0,
// 2}. Clearing rather than replacing the vector lets a reused one keep its storage.
void targets_of_into(std::span<const std::uint64_t> of, std::uint64_t g,
                     std::vector<std::uint64_t>& out) {
    out.clear();
    for (std::size_t t = 0; t < of.size(); ++t)
        if (of[t] == g) out.push_back(t);
}

std::vector<std::uint64_t> targets_of(std::span<const std::uint64_t> of, std::uint64_t g) {
    std::vector<std::uint64_t> out;
    targets_of_into(of, g, out);
    return out;
}

void raw_moments_into(const Cross& cross, std::size_t t, std::vector<double>& out) {
    const auto& c = cross.c[t];
    const auto& mj = cross.mj[t];
    const double my = cross.my[t];
    const std::size_t n = std::min(c.size(), mj.size());
    out.resize(n);
    // The stored cross-moment is centred, so the product of the two means is added back: c = 0.5
    // with means 2 and 3 gives 6.5.
    for (std::size_t j = 0; j < n; ++j) out[j] = c[j] + mj[j] * my;
}

std::vector<double> raw_moments(const Cross& cross, std::size_t t) {
    std::vector<double> out;
    raw_moments_into(cross, t, out);
    return out;
}

std::vector<GramBlock> blocks(std::span<const EwCov> grams, std::span<const std::uint64_t> of,
                              const Cross& cross, std::span<const double> wj, bool pairwise) {
    std::vector<GramBlock> out(grams.size());
    EwCovScratch scratch;
    for (std::size_t g = 0; g < grams.size(); ++g) {
        GramBlock& b = out[g];
        // The flush runs on a copy, so the accumulator being read stays as it was.
        b.gram = grams[g];
        ewcov::flush(b.gram, scratch);
        b.targets = targets_of(of, g);
        for (std::uint64_t t : b.targets) {
            // Entry i of every per-target list belongs to b.targets[i], so the four pushes must
            // stay together. Under pairwise each target has its own feature means; otherwise the
            // targets of a block repeat the block's means, read after the flush. Each t indexes
            // `cross` and `wj` unchecked, so `of` must not be longer than they are.
            b.means_by_target.push_back(pairwise ? cross.mj[t] : std::vector<double>(b.gram.m.begin(), b.gram.m.end()));
            b.cross_moments.push_back(raw_moments(cross, t));
            b.cross_centred.push_back(cross.c[t]);
            b.target_weights.push_back(wj[t]);
        }
    }
    return out;
}

}  // namespace tamsel::acc
