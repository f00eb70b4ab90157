#pragma once
// Rows held back in a co-moment accumulator's pending block, for the restore
// checks that refuse them: a kind that folds every row in at once, or one
// whose saved block size disagrees, must not take such a state.
#include <cstddef>

#include "core/ewcov.hpp"

namespace tamsel::testing {

// `rows` rows of `width` values, each with a decay factor and a weight of 1;
// the block size stays as it was.
inline void hold_back(EwCov& acc, std::size_t rows, std::size_t width) {
    Pending& p = acc.pending.get_or_make();
    p.x.assign(rows * width, 1.0);
    p.lam.assign(rows, 1.0);
    p.w.assign(rows, 1.0);
}

}  // namespace tamsel::testing
