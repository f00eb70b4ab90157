// The names the deco, hmm, bocpd and corrchange models give their row's
// values, in row order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bocpd.hpp"
#include "core/corrchange.hpp"
#include "core/deco.hpp"
#include "core/hmm.hpp"

namespace tamsel {
namespace {

using Names = std::vector<std::string>;

TEST(OutputNames, DecoBlocksThenBlockPairsForUThenRho) {
    // Without block names there is a single unnamed block, so u and rho carry no suffix.
    EXPECT_EQ(deco_output_names({}), (Names{"u", "rho", "logl"}));
    const Names two{"x", "y"};
    EXPECT_EQ(deco_output_names(two), (Names{"u_x", "u_y", "u_x_y", "rho_x", "rho_y", "rho_x_y", "logl"}));
    // Pairs run a outer, b after a: (0,1), (0,2), (1,2).
    const Names three{"p", "q", "r"};
    const Names got = deco_output_names(three);
    EXPECT_EQ(got, (Names{"u_p", "u_q", "u_r", "u_p_q", "u_p_r", "u_q_r", "rho_p", "rho_q", "rho_r",
                          "rho_p_q", "rho_p_r", "rho_q_r", "logl"}));
    // Three blocks and their three pairs make six u and six rho values; with logl that is 13.
    EXPECT_EQ(got.size(), 3u * 4u + 1u);  // nb(nb + 1) + 1 values per row
    const Names one{"only"};
    // A single named block keeps its suffix and has no pairs.
    EXPECT_EQ(deco_output_names(one), (Names{"u_only", "rho_only", "logl"}));
}

TEST(OutputNames, HmmStateProbabilitiesThenStateAndLoglik) {
    EXPECT_EQ(Hmm::output_names(2), (Names{"p_0", "p_1", "p1_0", "p1_1", "state", "loglik"}));
    const Names eleven = Hmm::output_names(11);
    // Two probabilities per state plus state and loglik: 2 * 11 + 2 = 24. State numbers run in
    // numeric order without padding, so p_10 sits at index 10, p1_0 at 11 and p1_10 at 21.
    EXPECT_EQ(eleven.size(), 24u);
    EXPECT_EQ(eleven[10], "p_10");
    EXPECT_EQ(eleven[11], "p1_0");
    EXPECT_EQ(eleven[21], "p1_10");
}

TEST(OutputNames, BocpdRunValuesThenOnePredictionPerFeature) {
    // The space checks that a feature's name is appended unchanged.
    const Names features{"a", "b c"};
    EXPECT_EQ(Bocpd::output_names(features),
              (Names{"p_change", "run_mode", "run_mean", "pred_a", "pred_b c", "logscore"}));
    // With no features the pred_ names vanish and logscore directly follows run_mean.
    EXPECT_EQ(Bocpd::output_names({}), (Names{"p_change", "run_mode", "run_mean", "logscore"}));
}

TEST(OutputNames, CorrChangeFourValues) {
    // Copied into a vector so that the constant can be compared as a whole, order included.
    EXPECT_EQ(Names(kCorrChangeOutputNames.begin(), kCorrChangeOutputNames.end()),
              (Names{"stat", "crit", "flag", "since_flag"}));
}

}  // namespace
}  // namespace tamsel
