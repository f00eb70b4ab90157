// Live data comes as chunks of one row of every group. Once each group's
// stream is made, such a chunk makes a number of allocations that does not
// grow with the number of groups, for the kinds whose state has a fixed
// size: the bank's work per chunk is a few flat buffers, not a list per
// group, and the coefficient lists rows carry fill the room the chunk before
// left. Every allocation of this executable is counted.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "bank_inputs.hpp"
#include "grelt/bank/bank.hpp"
#include "testing/alloc_counter.hpp"

namespace tamsel::grelt::bank {
namespace {

using bank_inputs::Col;
using bank_inputs::Inputs;
using tamsel::testing::g_allocs;

// One row of each of `groups` groups, the t-th chunk of them.
Inputs one_row_each(std::size_t groups, std::size_t t) {
    Col<std::int64_t> g, d;
    Col<double> a, b, y;
    for (std::size_t i = 0; i < groups; ++i) {
        g.push_back(static_cast<std::int64_t>(i));
        d.push_back(0);
        const double u = std::sin(0.7 * static_cast<double>(i) + 1.3 * static_cast<double>(t));
        const double v = std::cos(0.3 * static_cast<double>(i) + 2.1 * static_cast<double>(t));
        a.push_back(u);
        b.push_back(v);
        y.push_back(0.5 * u - v + 0.1 * std::sin(static_cast<double>(7 * i + 3 * t)));
    }
    Inputs in(groups, t * groups);
    in.ints("g", g).ints("d", d).number("a", a).number("b", b).number("y", y);
    return in;
}

// The allocations of the fourth chunk, after three that made and warmed
// every group's stream.
long fourth_chunk_allocs(const std::string& model, std::size_t groups) {
    Bank bank = Bank::create(bank_inputs::specs_of("[" + model + "]"));
    for (std::size_t t = 0; t < 3; ++t) (void)bank.fit_chunk(one_row_each(groups, t).in);
    const Inputs next = one_row_each(groups, 3);
    const long before = g_allocs.load();
    (void)bank.fit_chunk(next.in);
    return g_allocs.load() - before;
}

TEST(BankGroupAllocations, AChunkOfOneRowPerGroupAllocatesAlikeForFewGroupsAndMany) {
    const auto linear = [](const std::string& model) {
        return R"({"name":"s","targets":["y"],"features":["a","b"],"halflife":10,"group":"g","model":)" + model + "}";
    };
    // The kinds of a fixed state. ew_ridge's and huber's rows carry their
    // coefficients and supports on each chunk's last row; the kinds that
    // build their coefficient rows when asked (lasso, kalman, ftrl, sgd, pa,
    // rls, holt, hmm, ew_class, deco) make those rows per group as they do.
    const std::vector<std::pair<std::string, std::string>> kinds = {
        {"ew_ridge", linear(R"({"type":"ew_ridge"})")},
        {"ew_ridge, three half-lives and trackers",
         R"({"name":"s","targets":["y"],"features":["a","b"],"halflife":[5,20,80],"group":"g",)"
         R"("model":{"type":"ew_ridge"},"emit_sigma":true,"resid_quantiles":[0.5]})"},
        {"huber", linear(R"({"type":"huber"})")},
        {"quantile", linear(R"({"type":"quantile","quantile":0.9})")},
        {"ew_cov", R"({"name":"s","features":["a","b"],"halflife":10,"group":"g",)"
                   R"("model":{"type":"ew_cov","stats":["mean","var","corr"]}})"},
        {"ew_cov, three half-lives and mahal",
         R"({"name":"s","features":["a","b"],"halflife":[5,20,80],"group":"g",)"
         R"("model":{"type":"ew_cov","stats":["mean","var","corr","mahal"],"precision_prior":1.0}})"},
        {"seqtest", R"({"name":"s","targets":["y"],"features":[],"group":"g","model":{"type":"seqtest"}})"},
    };
    for (const auto& [kind, model] : kinds) {
        const long few = fourth_chunk_allocs(model, 500);
        const long many = fourth_chunk_allocs(model, 5000);
        // Ten times the groups may cost a few more flat buffers' growth, and a
        // pool thread's first batch its working lists, but not one allocation
        // for each of the 4,500 more groups.
        EXPECT_LE(many, few + 1000) << kind << ": " << few << " allocations for 500 groups, " << many
                                  << " for 5000";
    }
}

}  // namespace
}  // namespace tamsel::grelt::bank
