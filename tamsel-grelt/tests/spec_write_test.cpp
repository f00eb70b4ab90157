// Writing specs as JSON: the member order and null rules against literal
// text, and write -> read -> write over randomised specs of every form.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "grelt/spec.hpp"

namespace tamsel::grelt {
namespace {

TEST(SpecWrite, MinimalSpecLiteral) {
    const Spec s = Spec::from_json(R"({"features":["x"],"model":{"type":"huber"},"name":"s"})");
    EXPECT_EQ(
        s.to_json(),
        R"({"name":"s","model":{"type":"huber","huber_delta":null,"ridge":null,)"
        R"("standardize":false,"solve_every":null,"max_rows_between_solves":null},)"
        R"("targets":[],"features":["x"],"add_intercept":true,"clock":null,"halflife":null,)"
        R"("lam":null,"max_dclock":null,"on_clock_reset":"error","min_backwards_jump":null,)"
        R"("session":null,"session_gap":null,"weight":null,"min_periods":null,)"
        R"("min_settled_frac":null,"max_error_inflation":null,"emit_error_inflation":false,)"
        R"("coef_every":0,"emit_sigma":false,"emit_resid_z":false,"emit_metrics":false,)"
        R"("conformal":null,"conformal_rate":null,"resid_quantiles":null,"emit_autocorr":false,)"
        R"("resid_autocorr_lag":null,"emit_drift":false,"drift_delta":null,)"
        R"("drift_threshold":null,"drift_action":null,"emit_averaged":false,"average_eta":null,)"
        R"("emit_selected":false,"label_delay":null,"group":null,"group_close":null})");
}

TEST(SpecWrite, EveryFieldLiteral) {
    const Spec s = Spec::from_json(
        R"({"group_close":"monotone","group":"g","label_delay":" 90s ","emit_selected":true,)"
        R"("average_eta":"Infinity","emit_averaged":true,"drift_action":"reset",)"
        R"("drift_threshold":2,"drift_delta":0.5,"emit_drift":true,"resid_autocorr_lag":3,)"
        R"("emit_autocorr":true,"resid_quantiles":[0.1,0.9],"conformal_rate":0.01,)"
        R"("conformal":0.9,"emit_metrics":true,"emit_resid_z":true,"emit_sigma":true,)"
        R"("coef_every":7,"emit_error_inflation":true,"max_error_inflation":"-inf",)"
        R"("min_settled_frac":0.25,"min_periods":[1,"inf"],"weight":"w","session_gap":"reset",)"
        R"("session":"q","min_backwards_jump":0,"on_clock_reset":"reset_state",)"
        R"("max_dclock":"1d","lam":0.5,"halflife":[60,"1h","inf"],"clock":"t",)"
        R"("add_intercept":false,"features":["a","b"],)"
        R"("targets":["y",{"column":"z","name":"zz"},{"column":"v","relative_to":"a","relative":"ratio"}],)"
        R"("model":{"type":"holt","trend_halflife":"inf"},"name":"n\"\u00e9"})");
    EXPECT_EQ(
        s.to_json(),
        "{\"name\":\"n\\\"\u00e9\",\"model\":{\"type\":\"holt\",\"level_halflife\":null,"
        "\"trend_halflife\":\"inf\"},"
        R"("targets":["y",{"column":"z","relative_to":null,"relative":null,"name":"zz"},)"
        R"({"column":"v","relative_to":"a","relative":"ratio","name":"v"}],)"
        R"("features":["a","b"],"add_intercept":false,"clock":"t","halflife":[60.0,"1h","inf"],)"
        R"("lam":0.5,"max_dclock":"1d","on_clock_reset":"reset_state","min_backwards_jump":0.0,)"
        R"("session":"q","session_gap":"reset","weight":"w","min_periods":[1.0,"inf"],)"
        R"("min_settled_frac":0.25,"max_error_inflation":"-inf","emit_error_inflation":true,)"
        R"("coef_every":7,"emit_sigma":true,"emit_resid_z":true,"emit_metrics":true,)"
        R"("conformal":0.9,"conformal_rate":0.01,"resid_quantiles":[0.1,0.9],)"
        R"("emit_autocorr":true,"resid_autocorr_lag":3,"emit_drift":true,"drift_delta":0.5,)"
        R"("drift_threshold":2.0,"drift_action":"reset","emit_averaged":true,)"
        R"("average_eta":"inf","emit_selected":true,"label_delay":"90s","group":"g",)"
        R"("group_close":"monotone"})");
}

// Random specs in every form of every field; the models are a sample of
// kinds with options of each form.
class RandomSpec {
public:
    explicit RandomSpec(unsigned seed) : rng_(seed) {}

    std::string spec() {
        std::string out = "{";
        member(out, "name", str());
        member(out, "model", model());
        member(out, "features", pick({"[]", R"(["a"])", R"(["a","b","c"])"}));
        maybe(out, "targets", [&] { return targets(); });
        maybe(out, "add_intercept", [&] { return boolean(); });
        maybe(out, "clock", [&] { return str(); });
        maybe(out, "halflife", [&] { return clock_span(); });
        maybe(out, "lam", [&] { return number(); });
        maybe(out, "max_dclock", [&] { return span(); });
        maybe(out, "on_clock_reset", [&] { return pick({R"("error")", R"({"reset_state":null})"}); });
        maybe(out, "min_backwards_jump", [&] { return span(); });
        maybe(out, "session", [&] { return str(); });
        maybe(out, "session_gap", [&] { return coin() ? std::string(R"("reset")") : span(); });
        maybe(out, "weight", [&] { return str(); });
        maybe(out, "min_periods", [&] { return coin() ? inf_number() : list([&] { return inf_number(); }); });
        maybe(out, "min_settled_frac", [&] { return inf_number(); });
        maybe(out, "max_error_inflation", [&] { return inf_number(); });
        maybe(out, "coef_every", [&] { return std::to_string(rng_() % 100); });
        maybe(out, "conformal", [&] { return number(); });
        maybe(out, "resid_quantiles", [&] { return list([&] { return number(); }); });
        maybe(out, "resid_autocorr_lag", [&] { return std::to_string(rng_()); });
        maybe(out, "drift_action", [&] { return str(); });
        maybe(out, "average_eta", [&] { return inf_number(); });
        maybe(out, "emit_selected", [&] { return boolean(); });
        maybe(out, "label_delay", [&] { return span(); });
        maybe(out, "group", [&] { return str(); });
        out.back() = '}';
        return out;
    }

private:
    bool coin() { return rng_() % 2 == 0; }
    std::string pick(std::initializer_list<const char*> options) {
        return *(options.begin() + rng_() % options.size());
    }
    void member(std::string& out, const char* key, const std::string& value) {
        out += '"';
        out += key;
        out += "\":" + value + ",";
    }
    template <class F>
    void maybe(std::string& out, const char* key, F value) {
        const unsigned r = rng_() % 4;
        if (r == 0) return;                   // absent
        if (r == 1 && std::string(key) != "add_intercept" && std::string(key) != "emit_selected" &&
            std::string(key) != "on_clock_reset" && std::string(key) != "coef_every" &&
            std::string(key) != "targets")
            return member(out, key, "null");  // null: the same as absent
        member(out, key, value());
    }
    template <class F>
    std::string list(F element) {
        std::string out = "[";
        const unsigned n = rng_() % 4;
        for (unsigned i = 0; i < n; ++i) out += (i ? "," : "") + element();
        return out + "]";
    }
    std::string boolean() { return coin() ? "true" : "false"; }
    std::string str() { return pick({R"("t")", R"("a b")", R"("\u00e9\n\"")", R"("")"}); }
    std::string number() {
        switch (rng_() % 4) {
            case 0: return std::to_string(static_cast<int>(rng_() % 1000) - 500);
            case 1: return "1e300";
            case 2: return "-0.0";
            default: {
                char buf[32];
                std::snprintf(buf, sizeof buf, "%.17g",
                              std::uniform_real_distribution<double>(-1e6, 1e6)(rng_));
                return buf;
            }
        }
    }
    std::string inf_number() {
        return coin() ? number() : pick({R"("inf")", R"("-Infinity")", R"("+INF")"});
    }
    std::string span() {
        return coin() ? inf_number() : pick({R"("10m")", R"(" 1h30m ")", R"("-5s")", R"("250ms")"});
    }
    std::string clock_span() { return coin() ? span() : list([&] { return span(); }); }
    std::string targets() {
        return list([&] {
            if (coin()) return str();
            return std::string(R"({"column":"c","relative_to":"r","relative":)") +
                   pick({R"("ratio")", R"({"log_ratio":null})", "null"}) +
                   (coin() ? R"(,"name":"nm"})" : "}");
        });
    }
    std::string model() {
        return pick({
            R"({"type":"ew_ridge","ridge":[1,"inf"],"feature_sets":[["s",["a"]]],"window":"1h",)"
            R"("window_budget":{"thin":"inf"},"target_gaps":"pairwise"})",
            R"({"type":"kalman","coef_halflife":["10m","inf"],"q":[1,2]})",
            R"({"type":"marginal","shards":"auto","window":100})",
            R"(["lasso",[3,2,1]])",
            R"({"type":"sgd","loss":"Huber","coef_min":-1})",
            R"({"type":"hmm","k":2,"precision_prior":1,"seed":18446744073709551615})",
        });
    }

    std::mt19937 rng_;
};

TEST(SpecWrite, WriteReadWriteIsIdempotent) {
    RandomSpec gen(20261213);
    for (int i = 0; i < 400; ++i) {
        const std::string text = gen.spec();
        const Spec first = Spec::from_json(text);
        const std::string written = first.to_json();
        const Spec second = Spec::from_json(written);
        EXPECT_EQ(second.to_json(), written) << text;
        EXPECT_EQ(second, first) << text;
    }
}

TEST(SpecWrite, NanReadsBackAsNan) {
    const Spec s = Spec::from_json(
        R"({"name":"s","model":{"type":"huber"},"features":[],"average_eta":"NaN"})");
    const Spec back = Spec::from_json(s.to_json());
    EXPECT_NE(s.to_json().find(R"("average_eta":"nan")"), std::string::npos);
    EXPECT_TRUE(std::isnan(*back.average_eta));
}

}  // namespace
}  // namespace tamsel::grelt
