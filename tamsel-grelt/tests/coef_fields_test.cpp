// What each position of a spec's coefficient lists means, for every kind,
// and the JSON form.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "grelt/kinds/coef_fields.hpp"
#include "grelt/bank/output/index_json.hpp"
#include "grelt/bank/output/output_index.hpp"
#include "grelt/kinds/spec_check.hpp"
#include "grelt/spec/spec.hpp"

namespace tamsel::grelt::bank {
namespace {

// Splices the model object and the remaining members into one JSON text, parses it and runs the
// spec check on the result. The comma before `rest` is written unconditionally, so `rest` must
// hold at least one member and carry no comma of its own at either end. `{"type":"holt"}` with
// `"features":[]` becomes `{"name":"s","model":{"type":"holt"},"features":[]}`.
Spec checked(const std::string& model, const std::string& rest) {
    Spec s = Spec::from_json(R"({"name":"s","model":)" + model + "," + rest + "}");
    kinds::check_spec(s);
    return s;
}

// (field, position, name, target, term) of each record.
struct Row {
    std::string field;
    // Counts within one field, so it starts from 0 again when a second halflife opens a new field.
    std::uint64_t position;
    std::string name;
    std::string target;
    std::string term;
    // Compares all five members; the vector comparison in the test below relies on it.
    bool operator==(const Row&) const = default;
};

// Cuts the records down to the five compared members and keeps their order, so comparing the
// result checks the sequence of records too. The decay, ridge, feature set and lambda values are
// dropped here and have a test of their own.
std::vector<Row> rows(const std::vector<kinds::CoefField>& fields) {
    std::vector<Row> out;
    // The braces fill Row by position. Four of its members are strings, so a changed order here or
    // in Row would still compile and put values under the wrong heading.
    for (const kinds::CoefField& c : fields) out.push_back({c.field, c.position, c.name, c.target, c.term});
    return out;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Row's namespace.
// Without it a failed comparison would print the rows as raw bytes.
void PrintTo(const Row& r, std::ostream* os) {
    *os << "{" << r.field << ", " << r.position << ", " << r.name << ", " << r.target << ", " << r.term << "}";
}

// `model` is a complete JSON object, while `rest` is a bare run of members to follow it, as
// `checked` expects.
struct Case {
    std::string model;
    std::string rest;
    // An empty list states that the kind yields no records at all.
    std::vector<Row> rows;
};

// Within one field the position is target × slots × terms + slot × terms + term. With ridge
// [0.1,1], targets y and z and the single term a, z at ridge 1 is 1×2×1 + 1×1 + 0 = 3. In the
// lasso case with two slots and two terms, a at the second slot is 1×2 + 1 = 3.
TEST(CoefFields, RecordsOfEveryKind) {
    // Has no trailing comma, so a case can append further members, as the one without an intercept
    // does.
    const std::string y_ab = R"("targets":["y"],"features":["a","b"],"halflife":10)";
    const Case cases[] = {
        {R"({"type":"ew_ridge"})", y_ab,
         {{"coef", 0, "coef_y_intercept", "y", "intercept"},
          {"coef", 1, "coef_y_a", "y", "a"},
          {"coef", 2, "coef_y_b", "y", "b"}}},
        {R"({"type":"ew_ridge"})", y_ab + R"(,"add_intercept":false)",
         {{"coef", 0, "coef_y_a", "y", "a"}, {"coef", 1, "coef_y_b", "y", "b"}}},
        // A halflife grid: one field per instance, positions from 0 in each.
        {R"({"type":"rls"})", R"("targets":["y"],"features":["a"],"halflife":[5,7])",
         {{"coef@h5", 0, "coef_y_intercept@h5", "y", "intercept"},
          {"coef@h5", 1, "coef_y_a@h5", "y", "a"},
          {"coef@h7", 0, "coef_y_intercept@h7", "y", "intercept"},
          {"coef@h7", 1, "coef_y_a@h7", "y", "a"}}},
        // Row-major: per target, every slot's terms; the slot label sits
        // between the term and the decay label.
        {R"({"type":"ew_ridge","ridge":[0.1,1]})",
         R"("targets":["y","z"],"features":["a"],"add_intercept":false,"halflife":[5,7])",
         {{"coef@h5", 0, "coef_y_a__r0.1@h5", "y", "a"},
          {"coef@h5", 1, "coef_y_a__r1@h5", "y", "a"},
          {"coef@h5", 2, "coef_z_a__r0.1@h5", "z", "a"},
          {"coef@h5", 3, "coef_z_a__r1@h5", "z", "a"},
          {"coef@h7", 0, "coef_y_a__r0.1@h7", "y", "a"},
          {"coef@h7", 1, "coef_y_a__r1@h7", "y", "a"},
          {"coef@h7", 2, "coef_z_a__r0.1@h7", "z", "a"},
          {"coef@h7", 3, "coef_z_a__r1@h7", "z", "a"}}},
        {R"({"type":"lasso","lasso_path":[2,1]})", R"("targets":["y"],"features":["a"],"halflife":4)",
         {{"coef", 0, "coef_y_intercept__l2", "y", "intercept"},
          {"coef", 1, "coef_y_a__l2", "y", "a"},
          {"coef", 2, "coef_y_intercept__l1", "y", "intercept"},
          {"coef", 3, "coef_y_a__l1", "y", "a"}}},
        {R"({"type":"holt"})", R"("targets":["p","q"],"features":[],"halflife":20)",
         {{"coef", 0, "coef_p_level", "p", "level"},
          {"coef", 1, "coef_p_trend", "p", "trend"},
          {"coef", 2, "coef_q_level", "q", "level"},
          {"coef", 3, "coef_q_trend", "q", "trend"}}},
        {R"({"type":"kmeans","k":2})", R"("features":["x"],"halflife":10)",
         {{"coef", 0, "coef_cluster0_x", "cluster0", "x"}, {"coef", 1, "coef_cluster1_x", "cluster1", "x"}}},
        {R"({"type":"hmm","k":2,"precision_prior":1})", R"("features":["x","w"],"halflife":10)",
         {{"coef", 0, "coef_state0_x", "state0", "x"},
          {"coef", 1, "coef_state0_w", "state0", "w"},
          {"coef", 2, "coef_state1_x", "state1", "x"},
          {"coef", 3, "coef_state1_w", "state1", "w"}}},
        // ew_class: rows are the classes, terms the features, no intercept.
        {R"({"type":"ew_class","classes":["up","down"],"precision_prior":1})", y_ab,
         {{"coef", 0, "coef_up_a", "up", "a"},
          {"coef", 1, "coef_up_b", "up", "b"},
          {"coef", 2, "coef_down_a", "down", "a"},
          {"coef", 3, "coef_down_b", "down", "b"}}},
        {R"({"type":"deco"})", R"("features":["a","b"],"halflife":[5,6])",
         {{"coef@h5", 0, "coef_rho@h5", "rho", "rho"}, {"coef@h6", 0, "coef_rho@h6", "rho", "rho"}}},
        {R"({"type":"deco","blocks":[["x",["a","d"]],["w",["b","c"]]]})", R"("features":["a","b","c","d"],"halflife":5)",
         {{"coef", 0, "coef_x", "rho", "x"}, {"coef", 1, "coef_w", "rho", "w"}, {"coef", 2, "coef_x_w", "rho", "x_w"}}},
        // The kinds without coefficient fields.
        {R"({"type":"ew_cov"})", R"("features":["a","b"],"halflife":10)", {}},
        {R"({"type":"micro","eps":1})", R"("features":["a"],"halflife":10)", {}},
        {R"({"type":"seqtest"})", R"("targets":["y"],"features":[])", {}},
        {R"({"type":"marginal"})", y_ab, {}},
        {R"({"type":"rcov","block_rows":50})", R"("features":["a"],"group":"g","group_close":"monotone")", {}},
        {R"({"type":"corrchange","span_rows":10})", R"("features":["a","b"])", {}},
        {R"({"type":"bocpd"})", R"("features":["a"])", {}},
    };
    for (const Case& c : cases) {
        const Spec s = checked(c.model, c.rest);
        const std::vector<kinds::CoefField> fields = kinds::coef_fields(s);
        EXPECT_EQ(rows(fields), c.rows) << c.model << " " << c.rest;
        // Every record's field is a "coef" field of the spec's output.
        const std::vector<std::string> outputs = output_fields(s);
        // The check runs one way: each record must point at an output field, while output fields
        // without records pass unnoticed. For the kinds with an empty table the loop has nothing
        // to test.
        for (const kinds::CoefField& f : fields)
            EXPECT_NE(std::find(outputs.begin(), outputs.end(), f.field), outputs.end()) << f.field;
    }
}

// Covers the values that Row leaves out. Two halflives × two feature sets × two ridges × one
// target × one term give eight records, four per halflife.
TEST(CoefFields, DecayAndGridValues) {
    const Spec grid = checked(R"({"type":"ew_ridge","ridge":[0.5,2],"feature_sets":[["p",["a"]],["q",["a"]]]})",
                              R"("targets":["y"],"features":["a"],"add_intercept":false,"halflife":[5,7])");
    const std::vector<kinds::CoefField> f = kinds::coef_fields(grid);
    // Stops the test here on a wrong count, since the lines below index up to 4.
    ASSERT_EQ(f.size(), 8u);
    // Ridge changes fastest, then the feature set: at halflife 5 the order is p 0.5, p 2, q 0.5, q
    // 2, so index 3 is set q with ridge 2.
    EXPECT_EQ(f[3].name, "coef_y_a__q_r2@h5");
    EXPECT_EQ(f[3].ridge, 2.0);
    EXPECT_EQ(f[3].feature_set, "q");
    EXPECT_EQ(f[3].halflife, 5.0);
    // The decay is reported in the form the spec gave it. A halflife leaves `lam` empty and is not
    // converted, and the lasso case below shows the reverse.
    EXPECT_EQ(f[3].lam, std::nullopt);
    EXPECT_EQ(f[3].lambda, std::nullopt);
    // The first record of the second halflife, after the four of the first.
    EXPECT_EQ(f[4].halflife, 7.0);

    // The default ridge of the single slot is tagged too.
    EXPECT_EQ(kinds::coef_fields(checked(R"({"type":"ew_ridge"})", R"("targets":["y"],"features":["a"],"lam":0.9)"))[0].ridge,
              1e-6);

    const std::vector<kinds::CoefField> lasso =
        kinds::coef_fields(checked(R"({"type":"lasso","lasso_path":[3]})", R"("targets":["y"],"features":["a"],"lam":0.9)"));
    // Index 0 is the intercept, so 1 is feature a. `lambda` is the penalty from the path and `lam`
    // the decay factor, two separate members despite the close names.
    EXPECT_EQ(lasso[1].lambda, 3.0);
    EXPECT_EQ(lasso[1].lam, 0.9);
    EXPECT_EQ(lasso[1].halflife, std::nullopt);
    EXPECT_EQ(lasso[1].ridge, std::nullopt);
}

// Compares the exact text, which fixes the key order, the absence of spaces, and that an empty
// optional is written as null and not dropped.
TEST(CoefFields, JsonForm) {
    const Spec s = checked(R"({"type":"holt"})", R"("targets":["p"],"features":[],"lam":0.5)");
    EXPECT_EQ(coef_fields_json(kinds::coef_fields(s)),
              R"([{"field":"coef","position":0,"name":"coef_p_level","target":"p","halflife":null,"lam":0.5,)"
              R"("ridge":null,"feature_set":null,"lambda":null,"term":"level"},)"
              R"({"field":"coef","position":1,"name":"coef_p_trend","target":"p","halflife":null,"lam":0.5,)"
              R"("ridge":null,"feature_set":null,"lambda":null,"term":"trend"}])");
    // A kind without coefficients gives an empty JSON array, not null or an empty string.
    EXPECT_EQ(coef_fields_json(kinds::coef_fields(checked(R"({"type":"ew_cov"})", R"("features":["a","b"],"halflife":5)"))),
              "[]");
}

}  // namespace
}  // namespace tamsel::grelt::bank
