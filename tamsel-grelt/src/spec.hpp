#pragma once
// A spec: one model stream of a bank, as the caller describes it in JSON.
// Plain record, fields in declaration order; that order is the array form,
// the written order and the order of the unknown-field message.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/json_writer.hpp"
#include "grelt/model_kind.hpp"
#include "grelt/options/forms.hpp"
#include "grelt/span.hpp"
#include "grelt/spec_target.hpp"

namespace tamsel::grelt {

enum class OnClockReset : std::uint8_t { error, reset_state };

// A session gap: a span, or the word "reset" (start over at a change).
struct SessionGap {
    std::optional<Span> gap;  // none: the word "reset"
    static SessionGap reset() { return {}; }
    bool is_reset() const { return !gap.has_value(); }
    bool operator==(const SessionGap&) const = default;
};

// The target entries together with their names, in the same order.
struct Targets {
    std::vector<TargetSpec> entries;
    std::vector<std::string> names;
    bool empty() const { return entries.empty(); }
    std::size_t size() const { return entries.size(); }
    void push(TargetSpec t) {
        names.push_back(t.name);
        entries.push_back(std::move(t));
    }
    bool operator==(const Targets&) const = default;
};

struct Spec {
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
    std::optional<SessionGap> session_gap;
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
    std::optional<std::string> drift_action;
    bool emit_averaged = false;
    std::optional<double> average_eta;
    bool emit_selected = false;
    std::optional<Span> label_delay;
    std::optional<std::string> group;
    std::optional<std::string> group_close;

    // Reading (spec_read.cpp). Failures throw Refusal with the whole
    // "invalid spec: ..." message.
    static Spec from_json(std::string_view text);
    static std::vector<Spec> list_from_json(std::string_view text);

    // Writing (spec_write.cpp): the 37 fields in declaration order, absent
    // settings as null, each value in a form the readers take back.
    void write_json(codec::JsonWriter& out) const;
    std::string to_json() const;  // compact

    // Fill, validate and trial-build; throws Refusal with the first broken
    // rule's message. Leaves the filled defaults in place (spec_check.cpp).
    void check();

    bool operator==(const Spec&) const = default;
};

// The unit of a field's form, for the declaration walk below.
namespace form {
struct OnClockResetForm {};
struct SessionGapForm {};
struct TargetsForm {};
struct ModelForm {};
}  // namespace form

// The 37 fields in declaration order, each with its form: the one list that
// the readers and the writer walk.
template <class S, class V>
void spec_fields(S& s, V&& v) {
    v("name", s.name, form::text);
    v("model", s.model, form::ModelForm{});
    v("targets", s.targets, form::TargetsForm{});
    v("features", s.features, form::list_of<form::Text>);
    v("add_intercept", s.add_intercept, form::flag);
    v("clock", s.clock, form::text);
    v("halflife", s.halflife, form::clock_span);
    v("lam", s.lam, form::number);
    v("max_dclock", s.max_dclock, form::span);
    v("on_clock_reset", s.on_clock_reset, form::OnClockResetForm{});
    v("min_backwards_jump", s.min_backwards_jump, form::span);
    v("session", s.session, form::text);
    v("session_gap", s.session_gap, form::SessionGapForm{});
    v("weight", s.weight, form::text);
    v("min_periods", s.min_periods, form::float_list);
    v("min_settled_frac", s.min_settled_frac, form::inf_number);
    v("max_error_inflation", s.max_error_inflation, form::inf_number);
    v("emit_error_inflation", s.emit_error_inflation, form::flag);
    v("coef_every", s.coef_every, form::count32);
    v("emit_sigma", s.emit_sigma, form::flag);
    v("emit_resid_z", s.emit_resid_z, form::flag);
    v("emit_metrics", s.emit_metrics, form::flag);
    v("conformal", s.conformal, form::number);
    v("conformal_rate", s.conformal_rate, form::number);
    v("resid_quantiles", s.resid_quantiles, form::list_of<form::Number>);
    v("emit_autocorr", s.emit_autocorr, form::flag);
    v("resid_autocorr_lag", s.resid_autocorr_lag, form::count);
    v("emit_drift", s.emit_drift, form::flag);
    v("drift_delta", s.drift_delta, form::number);
    v("drift_threshold", s.drift_threshold, form::number);
    v("drift_action", s.drift_action, form::text);
    v("emit_averaged", s.emit_averaged, form::flag);
    v("average_eta", s.average_eta, form::inf_number);
    v("emit_selected", s.emit_selected, form::flag);
    v("label_delay", s.label_delay, form::span);
    v("group", s.group, form::text);
    v("group_close", s.group_close, form::text);
}

inline constexpr std::size_t kSpecFieldCount = 37;

}  // namespace tamsel::grelt
