#pragma once
// One field of a spec's output struct column: its name, the tags that say
// what it holds (kind, target, decay, grid point, quantile, lag, input
// columns), its dtype and where the chunk run takes its values from.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/field_options.hpp"
#include "core/decay.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

// The row buffer or per-target list a field's values come from.
enum class Source : std::uint8_t {
    Pred,            // index = instance x T x S + target x S + slot (i below)
    Resid,           // i
    Sigma,           // i
    ResidZ,          // i
    Drift,           // i
    Metric,          // which: 0 ic, 1 r2, 2 hit_rate; i
    ConformalBound,  // which: 0 lo, 1 hi, 2 coverage; i
    ResidQuantile,   // q x D x T x S + i, q the position in resid_quantiles
    Autocorr,        // i
    NEff,            // instance
    Coef,            // instance
    SettledFrac,     // instance
    WithheldReason,  // instance
    ErrorInflation,  // i
    SupportCoef,     // instance
    LamSelected,     // instance x T + target
    SelectedPred,    // target
    SelectedLabel,   // target
    AveragedPred,    // target
    Value,           // instance x N + position: a model value
    Int32Value,      // the same, read as a 32-bit integer
    Int64Value,      // the same, read as a 64-bit integer
    BoolValue,       // the same, read as a flag
    ClassLabel,      // the same, the predicted class's label
};

struct OutputSource {
    Source kind = Source::Value;
    std::uint64_t which = 0;  // Metric and ConformalBound only
    std::uint64_t index = 0;
    bool operator==(const OutputSource&) const = default;
};

// A field's column type, decided by its source alone.
enum class FieldType : std::uint8_t { Float64, Boolean, Int32, Int64, String, ListFloat64, Reason };
// Named by the data-frame library's short names.
constexpr codec::UnitEnum<7> codec_enum(FieldType) {
    return {"FieldType", {"f64", "bool", "i32", "i64", "str", "list[f64]", "enum"}};
}

FieldType field_dtype(const OutputSource& source);
// The data-frame library's short name: "f64", "bool", "i32", "i64", "str",
// "list[f64]", "enum".
std::string_view dtype_name(FieldType t);

struct OutputEntry {
    static constexpr std::string_view codec_name = "OutputEntry";
    std::string field;
    std::string kind;
    std::optional<std::string> target;
    std::optional<double> halflife;  // the instance's decay, when a half-life
    std::optional<double> lam;       // the instance's decay, when a factor
    std::optional<double> ridge;
    std::optional<std::string> feature_set;
    std::optional<double> lambda;
    std::optional<double> quantile;
    std::optional<std::uint64_t> lag;
    std::optional<std::vector<std::string>> columns;
    FieldType dtype = FieldType::Float64;
    OutputSource source;
    bool operator==(const OutputEntry&) const = default;
};

// The decay and grid tags an output entry and a coefficient field both carry,
// in the same order.
template <class V, class R>
void decay_and_grid_fields(V& v, R& r) {
    v("halflife", r.halflife);
    v("lam", r.lam);
    v("ridge", r.ridge);
    v("feature_set", r.feature_set);
    v("lambda", r.lambda);
}

// The index's keys: the source stays inside, "lag" only when there is one.
template <class V, codec::Self<OutputEntry> R>
void fields(V& v, R& r) {
    v("field", r.field);
    v("kind", r.kind);
    v("target", r.target);
    decay_and_grid_fields(v, r);
    v("quantile", r.quantile);
    v("lag", r.lag, codec::omit_none);
    v("columns", r.columns);
    v("dtype", r.dtype);
}

// An entry named `field` of kind `kind`, reading `source`, with its dtype.
OutputEntry entry_with_source(std::string field, std::string kind, OutputSource source);

// Tags a record with an instance's decay: its half-life or its factor.
template <class R>
void tag_decay(R& r, const Decay& d) {
    if (const auto* h = std::get_if<Halflife>(&d))
        r.halflife = h->value;
    else
        r.lam = std::get<Lam>(d).value;
}

}  // namespace tamsel::grelt::kinds
