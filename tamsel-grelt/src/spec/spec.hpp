#pragma once
// A spec: one model stream of a bank, as the caller describes it in JSON.
// Plain record, fields in declaration order; that order is the array form,
// the written order and the order of the unknown-field message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/codec.hpp"
#include "grelt/spec/model_kind.hpp"
#include "grelt/spec/model_kind_codec.hpp"
#include "grelt/spec/options/form_codecs.hpp"
#include "grelt/spec/options/span.hpp"
#include "grelt/spec/forms.hpp"
#include "grelt/spec/target.hpp"

namespace tamsel::grelt {

struct Spec {
    static constexpr std::string_view codec_name = "Spec";
    static constexpr bool codec_deny_unknown = true;
    static constexpr bool codec_fields_defaulted = true;

    std::string name;
    ModelKind model;
    Targets targets;
    std::vector<std::string> features;
    bool add_intercept = true;
    std::optional<std::string> clock;
    std::optional<ClockSpan> halflife;
    std::optional<double> lam;
    std::optional<Span> max_dclock;
    OnClockReset on_clock_reset = OnClockReset::error;
    std::optional<Span> min_backwards_jump;
    std::optional<std::string> session;
    std::optional<SessionGapSetting> session_gap;
    std::optional<std::string> weight;
    std::optional<FloatList> min_periods;
    std::optional<double> min_settled_frac;
    std::optional<double> max_error_inflation;
    bool emit_error_inflation = false;
    std::uint32_t coef_every = 0;
    bool emit_sigma = false;
    bool emit_resid_z = false;
    bool emit_metrics = false;
    std::optional<double> conformal;
    std::optional<double> conformal_rate;
    std::optional<std::vector<double>> resid_quantiles;
    bool emit_autocorr = false;
    std::optional<std::uint64_t> resid_autocorr_lag;
    bool emit_drift = false;
    std::optional<double> drift_delta;
    std::optional<double> drift_threshold;
    std::optional<Choice<DriftAction>> drift_action;
    bool emit_averaged = false;
    std::optional<double> average_eta;
    bool emit_selected = false;
    std::optional<Span> label_delay;
    std::optional<std::string> group;
    std::optional<Choice<GroupClose>> group_close;

    // Reading (read.cpp). Failures throw Refusal with the whole
    // "invalid spec: ..." message.
    static Spec from_json(std::string_view text);
    static std::vector<Spec> list_from_json(std::string_view text);

    // Writing (write.cpp): the 37 fields in declaration order, absent
    // settings as null (nil), each value in a form the readers take back.
    void write_json(codec::JsonWriter& out) const;
    std::string to_json() const;  // compact
    // The spec record of the bank state file.
    void write_msgpack(codec::MsgpackWriter& out) const;

    bool operator==(const Spec&) const = default;
};

// The 37 fields in declaration order: the one list that the readers and the
// writers walk. A spec names its model and features; every other field takes
// its default when absent.
template <class V, codec::Self<Spec> R>
void fields(V& v, R& s) {
    using codec::count;
    using codec::inf_text;
    using codec::required;
    v("name", s.name, required);
    v("model", s.model, required);
    v("targets", s.targets);
    v("features", s.features, required);
    v("add_intercept", s.add_intercept);
    v("clock", s.clock);
    v("halflife", s.halflife);
    v("lam", s.lam);
    v("max_dclock", s.max_dclock);
    v("on_clock_reset", s.on_clock_reset);
    v("min_backwards_jump", s.min_backwards_jump);
    v("session", s.session);
    v("session_gap", s.session_gap);
    v("weight", s.weight);
    v("min_periods", s.min_periods);
    v("min_settled_frac", s.min_settled_frac, inf_text);
    v("max_error_inflation", s.max_error_inflation, inf_text);
    v("emit_error_inflation", s.emit_error_inflation);
    v("coef_every", s.coef_every);
    v("emit_sigma", s.emit_sigma);
    v("emit_resid_z", s.emit_resid_z);
    v("emit_metrics", s.emit_metrics);
    v("conformal", s.conformal);
    v("conformal_rate", s.conformal_rate);
    v("resid_quantiles", s.resid_quantiles);
    v("emit_autocorr", s.emit_autocorr);
    v("resid_autocorr_lag", s.resid_autocorr_lag, count);
    v("emit_drift", s.emit_drift);
    v("drift_delta", s.drift_delta);
    v("drift_threshold", s.drift_threshold);
    v("drift_action", s.drift_action);
    v("emit_averaged", s.emit_averaged);
    v("average_eta", s.average_eta, inf_text);
    v("emit_selected", s.emit_selected);
    v("label_delay", s.label_delay);
    v("group", s.group);
    v("group_close", s.group_close);
}

}  // namespace tamsel::grelt
