#pragma once
// The small rules several kinds' option checks share. A broken rule refuses
// the spec behind "spec {name}: ", as every spec rule does.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "grelt/spec/feature_load.hpp"
#include "grelt/spec/spec.hpp"
#include "grelt/spec/message.hpp"
#include "grelt/spec/option_words.hpp"

namespace tamsel::grelt::spec::rules {

using spec::refuse;

inline bool finite_pos(double x) { return std::isfinite(x) && x > 0.0; }
inline bool finite_nonneg(double x) { return std::isfinite(x) && x >= 0.0; }
inline bool in_unit_open(double x) { return x > 0.0 && x < 1.0; }
inline bool in_unit_closed(double x) { return x >= 0.0 && x <= 1.0; }

template <class C, class T>
inline bool contains(const C& c, const T& v) {
    for (const auto& e : c)
        if (e == v) return true;
    return false;
}

inline bool known(std::string_view word, std::span<const std::string_view> accepted) {
    return spec::word_position(word, accepted).has_value();
}

// Runs an option reader for its refusal alone, reported behind "spec {}: ".
template <class Read>
void readable(const Spec& s, Read read) {
    try {
        read();
    } catch (const Refusal& e) {
        refuse(s.name, "{}", e.message());
    }
}

inline std::vector<double> float_values(const FloatList& f) {
    if (const auto* one = std::get_if<double>(&f.value)) return {*one};
    return std::get<std::vector<double>>(f.value);
}

// The spec's features by name, for a check that looks many columns up
// (their lists may be as long as the features).
inline std::unordered_set<std::string_view> feature_names(const Spec& s) {
    return {s.features.begin(), s.features.end()};
}

inline std::size_t coef_count(const Spec& s) { return s.features.size() + (s.add_intercept ? 1 : 0); }

// The rule of the solve cadence, for every kind that has one; each kind
// tests it at its own point among its options' rules.
inline void check_solve_cadence(const Spec& s, const options::SolveCadence& c) {
    if (c.solve_every && !finite_nonneg(c.solve_every->as_f64()))
        refuse(s.name, "solve_every must be finite and >= 0 (0 solves every row)");
}

inline bool prior_shape_ok(const std::vector<std::vector<double>>& prior, std::size_t rows,
                    std::size_t cols) {
    if (prior.size() != rows) return false;
    for (const auto& r : prior)
        if (r.size() != cols) return false;
    return true;
}

inline std::uint64_t bits(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// Refuses a count of units (the features, or a kind's groups of them) past
// what the spec's instances, each taking `load` of them, may hold, give and
// do: "<option> must be <= {limit} for {load} (got {count}); {why}".
void check_load(const Spec& s, std::string_view option, std::string_view unit, std::uint64_t count,
                const FeatureLoad& load);

// The clustering kinds' floor under each feature's scale.
inline void check_scale_floor(const Spec& s, const std::optional<double>& floor) {
    if (floor && !finite_nonneg(*floor))
        refuse(s.name, "scale_floor must be finite and >= 0 (0 is the EW variance alone)");
}

// The options of a spec of kind K, or the refusal a caller that passes a
// spec of another kind gets.
template <class K>
const K& options_of(const Spec& s, const char* refusal) {
    if (!s.model.is<K>()) throw Refusal(refusal);
    return s.model.as<K>();
}

// The hmm and bocpd kinds read one named column through the targets slot.
inline void check_driving_column(const Spec& s, const std::optional<std::string>& column,
                                 const char* kind, const char* option) {
    if (!column) return;
    const auto& t = s.targets.entries;
    const bool ok = t.size() == 1 && t[0].column == *column && t[0].name == *column &&
                    !t[0].relative_to;
    if (!ok)
        refuse(s.name,
               "{} reads {} {} from the targets slot, so targets must be [{}], the column itself "
               "(got {})",
               kind, option, text::quoted(*column), text::quoted(*column),
               text::quoted_list(s.targets.names));
}

}  // namespace tamsel::grelt::spec::rules
