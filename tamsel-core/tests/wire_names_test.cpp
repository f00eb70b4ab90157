/*
 * Pins the spelling and order of the name tables that wire data is read against, and the exact
 * wording of the messages a failed lookup gives. One table-driven test compares each listed table
 * with a literal list, so a variant added, renamed or moved fails here until that list agrees. The
 * failure cases pass a lambda to a helper that turns the thrown Refusal into its text.
 */
#include "core/wire_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "testing/kind_words.hpp"

namespace tamsel::wire {
namespace {

// Only a Refusal is caught, so another exception type escapes and fails the test. When f returns
// normally the result is a text that no expected message equals, so a lookup that wrongly succeeds
// shows up as a mismatch.
std::string refusal(auto&& f) {
    try {
        f();
    } catch (const Refusal& e) {
        return e.what();
    }
    return "<no refusal>";
}

TEST(WireNames, ElementsInSequence) {
    EXPECT_EQ(elements_in_sequence(1), "1 element in sequence");
    EXPECT_EQ(elements_in_sequence(13), "13 elements in sequence");
}

// The position of a word in `expected` is the index its variant must have.
struct EnumCase {
    const EnumNames* names;
    std::vector<std::string_view> expected;
};

TEST(WireNames, EveryEnumInIndexOrder) {
    const std::vector<EnumCase> cases = {
        {&model_kind, {"ew_ridge", "lasso", "kalman", "huber", "quantile", "ftrl", "ew_cov", "sgd", "pa",
                       "holt", "rls", "kmeans", "micro", "ew_class", "seqtest", "marginal", "deco", "rcov",
                       "hmm", "corrchange", "bocpd"}},
        {&on_clock_reset, {"error", "reset_state"}},
        {&relative, {"difference", "ratio", "log_ratio"}},
        {&target_gaps, {"own_rows", "pairwise"}},
        {&window_budget, {"thin", "refuse"}},
        {&model_state, {"EwCov", "EwRidge", "Rls", "Lasso", "Kalman", "Robust", "Ftrl", "EwCovModel", "Sgd",
                        "Pa", "Holt", "KMeans", "Micro", "EwClass", "SeqTest", "Marginal", "Deco", "Rcov",
                        "Hmm", "CorrChange", "Bocpd"}},
        {&decay, {"Halflife", "Lam"}},
        {&clock_value, {"F64", "Ns"}},
        {&instant, {"Number", "Nanos"}},
        {&time_kind, {"Numeric", "Temporal"}},
        {&change_norm, {"l1", "l_inf"}},
        {&corr_change_kind, {"monitor", "window"}},
        {&alpha_adjust, {"bonferroni", "none"}},
        {&pa_mode, {"pa", "pa1", "pa2"}},
        {&learning_rate, {"constant", "inv_scaling", "ada_grad"}},
        {&sgd_loss, {"squared", "huber", "quantile", "epsilon_insensitive", "poisson", "logistic"}},
        {&ftrl_loss, {"logistic", "squared"}},
        {&robust_loss, {"huber", "quantile"}},
        {&deco_dynamics, {"ew", "linear"}},
        {&rcov_kind, {"plain", "kernel", "preavg"}},
        {&rcov_kernel, {"parzen"}},
        {&bocpd_emission, {"gaussian", "diag", "robust"}},
        {&ew_cov_stat, {"mean", "var", "std", "cov", "corr", "partial_corr", "mahal", "lag_corr"}},
        {&covariance, {"full", "shared", "diagonal"}},
        {&seed_rule, {"first", "farthest", "kmeanspp", "lloyd"}},
        {&bin_rule, {"quantile", "fixed"}},
        {&serial_rule, {"truncated", "geometric"}},
    };
    for (const EnumCase& c : cases) {
        // Stops the test on a mismatch, since the loop below indexes the table by positions of
        // `expected` and would read past the end of a shorter one.
        ASSERT_EQ(c.names->size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(c.names->names[i], c.expected[i]);
            // Also rules out a repeated name: both positions would look up the same index, and one
            // of them would fail.
            EXPECT_EQ(c.names->from_name(c.expected[i]), i);
            EXPECT_EQ(c.names->from_bytes(c.expected[i]), i);
            EXPECT_EQ(c.names->from_index(i), i);
        }
        // The size is the first index out of range: `change_norm` has 2 names, so 1 is accepted
        // and 2 is refused with "0 <= i < 2".
        EXPECT_EQ(refusal([&] { c.names->from_index(c.expected.size()); }),
                  "invalid value: integer `" + std::to_string(c.expected.size()) +
                      "`, expected variant index 0 <= i < " + std::to_string(c.expected.size()));
    }
}

TEST(WireNames, NamesMatchWholeAndExactly) {
    EXPECT_EQ(refusal([] { change_norm.from_name("L1"); }), "unknown variant `L1`, expected `l1` or `l_inf`");
    EXPECT_EQ(refusal([] { change_norm.from_name("l_Inf"); }), "unknown variant `l_Inf`, expected `l1` or `l_inf`");
    EXPECT_EQ(refusal([] { change_norm.from_name("l1 "); }), "unknown variant `l1 `, expected `l1` or `l_inf`");
    // A spec word is no saved name, and the other way round.
    EXPECT_EQ(refusal([] { ew_cov_stat.from_name("lagcorr"); }),
              "unknown variant `lagcorr`, expected one of `mean`, `var`, `std`, `cov`, `corr`, "
              "`partial_corr`, `mahal`, `lag_corr`");
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with this text.
    EXPECT_EQ(refusal([] { model_state.from_name("ew_cov"); }).rfind(
                  "unknown variant `ew_cov`, expected one of `EwCov`, `EwRidge`, `Rls`,", 0),
              0u);
    EXPECT_EQ(refusal([] { model_kind.from_name("EwCov"); }),
              "unknown variant `EwCov`, expected " + testing::every_kind_word());
    // Both tables end at index 20 but differ in order before it: lasso is 1 among the kinds and 3
    // among the states, so their indices are not interchangeable.
    EXPECT_EQ(model_kind.from_index(20), 20u);
    EXPECT_EQ(model_state.names[model_state.from_index(20)], "Bocpd");
}

TEST(WireNames, BytesThatAreNotUtf8ShowReplacementCharacters) {
    // The byte 0xff never occurs in UTF-8, so the message shows U+FFFD, encoded EF BF BD, in its
    // place.
    EXPECT_EQ(refusal([] { pa_mode.from_bytes(std::string_view("pa\xff", 3)); }),
              "unknown variant `pa\xEF\xBF\xBD`, expected one of `pa`, `pa1`, `pa2`");
    EXPECT_EQ(pa_mode.from_bytes("pa2"), 2u);
}

}  // namespace
}  // namespace tamsel::wire
