// What the chunk run's walks would fetch of a model ahead of its step: the
// blocks its lists hold beyond its record, two pointers deep. A list held
// inside its owner (one value per column or target) counts nothing, so a
// one-column accumulator is not walked; a Gram block's co-moments count.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "built_model.hpp"
#include "core/ewcov.hpp"

namespace tamsel::grelt {
namespace {

using tamsel::testing::built;

std::string features(std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += (i ? ",\"x" : "\"x") + std::to_string(i) + "\"";
    return out + "]";
}

TEST(ModelParts, CountsTheListsBeyondTheRecordTwoPointersDeep) {
    // ew_cov over one column keeps its mean, co-moment and compensation
    // inside its record.
    EXPECT_EQ(built(R"({"name":"c","group":"g","model":{"type":"ew_cov","stats":["mean","var"]},"features":)" +
                    features(1) + R"(,"halflife":10})")
                  .part_bytes(),
              0u);
    // Over eight: the means (8), the co-moments (64) and the compensations
    // (8), each a block of its own one pointer below the record.
    EXPECT_EQ(built(R"({"name":"c","group":"g","model":{"type":"ew_cov","stats":["mean","var"]},"features":)" +
                    features(8) + R"(,"halflife":10})")
                  .part_bytes(),
              (8 + 64 + 8) * sizeof(double));
    // ew_ridge over eight features and an intercept, one target. One pointer
    // below the record: its one Gram block (a record in a list), the row's
    // all-row means and their compensations (9 each), and the lists of the
    // target's cross-means, cross-moments and their compensations. Two below:
    // the block's means, co-moments and compensations (9, 81, 9) and those
    // three target lists (9 each). The target moments, the weight of each
    // target and the block of each target, one value each, are held inside.
    const std::size_t one_below = sizeof(tamsel::EwCov) + (9 + 9) * sizeof(double) + 3 * sizeof(std::vector<double>);
    const std::size_t two_below = (9 + 81 + 9 + 3 * 9) * sizeof(double);
    EXPECT_EQ(built(R"({"name":"r","group":"g","model":{"type":"ew_ridge"},"targets":["y"],"features":)" +
                    features(8) + R"(,"halflife":10})")
                  .part_bytes(),
              one_below + two_below);
}

}  // namespace
}  // namespace tamsel::grelt
