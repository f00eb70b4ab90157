// What the chunk run's walks would fetch of a model ahead of its step: the
// blocks its lists hold beyond its record, two pointers deep. A list held
// inside its owner (one value per column or target) counts nothing, so a
// one-column accumulator is not walked; a Gram block's co-moments count.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "grelt/kinds/model.hpp"
#include "grelt/kinds/model_build.hpp"
#include "grelt/kinds/spec_check.hpp"
#include "grelt/spec/spec.hpp"

namespace tamsel::grelt {
namespace {

Model built(const std::string& json) {
    Spec s = Spec::from_json(json);
    kinds::check_spec(s);
    return kinds::build_instances(s).front();
}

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
    // ew_ridge over eight features and an intercept: its Gram block (a record
    // in a list) and the co-moments two pointers below, among the rest.
    const std::size_t ridge =
        built(R"({"name":"r","group":"g","model":{"type":"ew_ridge"},"targets":["y"],"features":)" + features(8) +
              R"(,"halflife":10})")
            .part_bytes();
    EXPECT_GE(ridge, 9 * 9 * sizeof(double) + 2 * 9 * sizeof(double));
}

}  // namespace
}  // namespace tamsel::grelt
