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
using tamsel::testing::allocations_of;

// One row of each of `groups` groups, the t-th chunk of them.
Inputs one_row_each(std::size_t groups, std::size_t t) {
    Col<std::int64_t> g, d;
    Col<double> a, b, y;
    Col<std::string> c;
    for (std::size_t i = 0; i < groups; ++i) {
        g.push_back(static_cast<std::int64_t>(i));
        d.push_back(0);
        const double u = std::sin(0.7 * static_cast<double>(i) + 1.3 * static_cast<double>(t));
        const double v = std::cos(0.3 * static_cast<double>(i) + 2.1 * static_cast<double>(t));
        a.push_back(u);
        b.push_back(v);
        y.push_back(0.5 * u - v + 0.1 * std::sin(static_cast<double>(7 * i + 3 * t)));
        c.push_back(u > v ? "a" : "b");
    }
    Inputs in(groups, t * groups);
    in.ints("g", g).ints("d", d).number("a", a).number("b", b).number("y", y).text("c", c);
    return in;
}

// The allocations of the sixth chunk, after five that made and warmed every
// group's stream.
long sixth_chunk_allocs(const std::string& model, std::size_t groups) {
    Bank bank = Bank::create(bank_inputs::specs_of("[" + model + "]"));
    for (std::size_t t = 0; t < 5; ++t) (void)bank.fit_chunk(one_row_each(groups, t).in);
    const Inputs next = one_row_each(groups, 5);
    return allocations_of([&] { (void)bank.fit_chunk(next.in); });
}

TEST(BankGroupAllocations, AChunkOfOneRowPerGroupAllocatesAlikeForFewGroupsAndMany) {
    const auto linear = [](const std::string& model) {
        return R"({"name":"s","targets":["y"],"features":["a","b"],"halflife":10,"group":"g","model":)" + model + "}";
    };
    // The kinds of a fixed state. Rows of the kinds that report coefficients
    // carry them, and ew_ridge's their supports, on each chunk's last row.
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
        {"lasso", linear(R"({"type":"lasso","lasso_path":[1.0,0.1]})")},
        {"kalman", linear(R"({"type":"kalman","coef_halflife":100})")},
        {"kalman, standardized", linear(R"({"type":"kalman","coef_halflife":100,"standardize":true})")},
        {"ftrl", linear(R"({"type":"ftrl"})")},
        {"sgd", linear(R"({"type":"sgd"})")},
        {"sgd, standardized", linear(R"({"type":"sgd","scale_features":true})")},
        {"pa", linear(R"({"type":"pa"})")},
        {"rls", linear(R"({"type":"rls"})")},
        {"holt", R"({"name":"s","targets":["y"],"features":[],"halflife":10,"group":"g","model":{"type":"holt"}})"},
        {"kmeans", linear(R"({"type":"kmeans","k":3})")},
        // Seeded after three rows, and its factors made on the rows after, so
        // the warm-up list that grows by design is gone by the counted chunk.
        {"hmm", linear(R"({"type":"hmm","k":2,"precision_prior":1.0,"warm_rows":3})")},
        {"deco", linear(R"({"type":"deco"})")},
        {"ew_class", R"({"name":"s","targets":["c"],"features":["a","b"],"halflife":10,"group":"g",)"
                     R"("model":{"type":"ew_class","classes":["a","b"],"precision_prior":1.0}})"},
    };
    for (const auto& [kind, model] : kinds) {
        const long few = sixth_chunk_allocs(model, 500);
        const long many = sixth_chunk_allocs(model, 5000);
        // Ten times the groups may cost a few more flat buffers' growth, and a
        // pool thread's first batch its working lists, but not one allocation
        // for each of the 4,500 more groups.
        EXPECT_LE(many, few + 1000) << kind << ": " << few << " allocations for 500 groups, " << many
                                  << " for 5000";
    }
}

// One row of each of `groups` groups over eight features, the t-th chunk of them.
Inputs eight_features(std::size_t groups, std::size_t t) {
    Col<std::int64_t> g;
    std::vector<Col<double>> x(8);
    Col<double> y;
    for (std::size_t i = 0; i < groups; ++i) {
        g.push_back(static_cast<std::int64_t>(i));
        double sum = 0.0;
        for (std::size_t f = 0; f < x.size(); ++f) {
            const double u = std::sin(0.7 * static_cast<double>(i) + 1.3 * static_cast<double>(t) + static_cast<double>(f));
            x[f].push_back(u);
            sum += u * static_cast<double>(f + 1);
        }
        y.push_back(sum + 0.1 * std::cos(static_cast<double>(7 * i + 3 * t)));
    }
    Inputs in(groups, t * groups);
    in.ints("g", g).number("y", y);
    for (std::size_t f = 0; f < x.size(); ++f) in.number("x" + std::to_string(f), x[f]);
    return in;
}

TEST(BankGroupAllocations, ListsPastTheKeptBoundCostNoAllocationPerGroup) {
    // Every group's row carries a coefficient and a support list for each of
    // three half-lives: at 40,000 groups the chunk's storage is past what a
    // bank keeps between chunks, so each chunk makes its lists anew.
    const std::string spec = R"([{"name":"s","targets":["y"],"features":["x0","x1","x2","x3","x4","x5","x6","x7"],)"
                             R"("halflife":[50,200,1000],"group":"g","model":{"type":"ew_ridge"}}])";
    const auto sixth = [&](std::size_t groups, bool& kept) {
        Bank bank = Bank::create(bank_inputs::specs_of(spec));
        for (std::size_t t = 0; t < 5; ++t) (void)bank.fit_chunk(eight_features(groups, t).in);
        const Inputs next = eight_features(groups, 5);
        const long made = allocations_of([&] { (void)bank.fit_chunk(next.in); });
        kept = false;
        for (const RowOutputs& o : bank.spare_storage().per_spec) kept = kept || o.room_bytes() > 0;
        return made;
    };
    bool few_kept = false, many_kept = true;
    const long few = sixth(4000, few_kept);
    const long many = sixth(40000, many_kept);
    ASSERT_TRUE(few_kept) << "4,000 groups' storage is within the bound";
    ASSERT_FALSE(many_kept) << "40,000 groups' storage is past the bound";
    EXPECT_LE(many, few + 1000) << few << " allocations for 4,000 groups, " << many << " for 40,000";
}

}  // namespace
}  // namespace tamsel::grelt::bank
