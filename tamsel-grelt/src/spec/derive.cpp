/*
 * Computes what a spec implies but does not state: default targets, warm-up counts and the list of
 * decays, one per model instance. fill changes the spec and should run first, since min_periods
 * sizes its repeated or default counts by the targets. The other functions read the spec and
 * recompute their answer at each call. decays is where bad halflife and lam values are refused;
 * checked_decays and any_decay_forgets wrap it and differ in what they make of that refusal.
 */
#include "grelt/spec/derive.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "grelt/spec/message.hpp"
#include "core/text/number.hpp"

namespace tamsel::grelt {

// An infinite halflife and a lam of 1 are the two ways to write no decay, and both give false.
bool decay_forgets(const Decay& d) {
    if (const auto* h = std::get_if<Halflife>(&d)) return std::isfinite(h->value);
    return std::get<Lam>(d).value < 1.0;
}

namespace spec {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

std::uint64_t bits(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// The column the kind reads as its target when the spec names none; null:
// the first feature.
const std::optional<std::string>* named_target(const Spec& s) {
    return std::visit(
        []<class O>(const O& o) -> const std::optional<std::string>* {
            if constexpr (requires { o.named_target(); })
                return &o.named_target();
            else
                return nullptr;
        },
        s.model.options);
}

// The halflife the kind decays by when the spec gives neither halflife nor lam.
std::optional<double> own_halflife(const Spec& s) {
    return std::visit(
        [&]<class O>(const O& o) -> std::optional<double> {
            // Kinds without an own_halflife member take the empty branch, so a kind opts in by
            // declaring it along with own_halflife_setting, which the message names.
            if constexpr (requires { o.own_halflife(); }) {
                const auto& own = o.own_halflife();
                if (!own) return std::nullopt;
                const double v = own->as_f64();
                if (!(v > 0.0)) refuse(s.name, "{} must be > 0", O::own_halflife_setting);
                return v;
            } else {
                return std::nullopt;
            }
        },
        s.model.options);
}

}  // namespace

void fill(Spec& s) {
    // Targets already present are left alone, which makes a second run harmless. A column named by
    // the kind wins over the first feature; with neither, the targets stay empty.
    if (s.targets.empty()) {
        const std::optional<std::string>* named =
            named_target(s);
        if (named && named->has_value())
            s.targets.push(TargetSpec::bare(**named));
        else if (!s.model.info().learns_from_target && !s.features.empty())
            s.targets.push(TargetSpec::bare(s.features.front()));
    }
    if (!s.drift_action) s.drift_action = DriftAction::flag;
}

std::vector<double> min_periods(const Spec& s) {
    const std::size_t n = s.targets.size();
    if (s.min_periods) {
        if (const auto* one = std::get_if<double>(&s.min_periods->value))
            return std::vector<double>(n, *one);
        // The list's length is not compared with the number of targets here.
        return std::get<std::vector<double>>(s.min_periods->value);
    }
    const double nf = static_cast<double>(s.features.size());
    double d = 0.0;
    switch (s.model.info().warmup) {
        case kinds::Warmup::None: d = 0.0; break;
        case kinds::Warmup::One: d = 1.0; break;
        case kinds::Warmup::Three: d = 3.0; break;
        case kinds::Warmup::FeaturesPlusOne: d = nf + 1.0; break;
        // With 3 features this gives 4 with an intercept and 3 without, while FeaturesPlusOne
        // gives 4 in both cases.
        case kinds::Warmup::ModelRow: d = nf + (s.add_intercept ? 1.0 : 0.0); break;
    }
    return std::vector<double>(n, d);
}

double min_periods_floor(const Spec& s) {
    double m = kInf;
    // fmin returns the other operand when one is NaN, so a list of NaN alone leaves the starting
    // infinity.
    for (double v : min_periods(s)) m = std::fmin(m, v);
    return m;
}

std::vector<DecaySlot> decays(const Spec& s) {
    if (!s.halflife) {
        if (s.lam) {
            const double l = *s.lam;
            if (l > 0.0 && l <= 1.0) return {DecaySlot{"", Lam{l}}};
            refuse(s.name, "lam must be in (0, 1]");
        }
        // Tried before the kind's own halflife; infinity keeps all history at full weight.
        if (s.model.info().decays_without_setting) return {DecaySlot{"", Halflife{kInf}}};
        if (const auto own = own_halflife(s))
            return {DecaySlot{"", Halflife{*own}}};
        refuse(s.name, "one of halflife/lam is required");
    }
    if (s.lam) refuse(s.name, "halflife and lam are mutually exclusive");

    std::vector<Span> spans;
    if (const auto* one = std::get_if<Span>(&s.halflife->value))
        spans.push_back(*one);
    else
        spans = std::get<std::vector<Span>>(s.halflife->value);
    // An empty grid would make no model instance: the spec could never give
    // an output, so it is refused rather than accepted as a silent no-op.
    if (spans.empty())
        refuse(s.name,
               "halflife is an empty list, which makes no model instance; give at least one "
               "value (or leave it out and give lam)");

    std::vector<double> values;
    values.reserve(spans.size());
    for (const Span& sp : spans) values.push_back(sp.as_f64());
    // Must precede the duplicate search: with NaN and zeros refused, equal bits and equal values
    // are the same thing.
    for (double v : values)
        if (!(v > 0.0)) refuse(s.name, "halflife must be > 0 (\"inf\" for no decay)");
    // For 10, 20, 10, 10 the search stops at the third entry, which matches the first, and the
    // message shows the fourth.
    for (std::size_t i = 1; i < values.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (bits(values[i]) != bits(values[j])) continue;
            // Shown as the last entry that holds this value, as written.
            std::size_t last = i;
            for (std::size_t k = i + 1; k < values.size(); ++k)
                if (bits(values[k]) == bits(values[i])) last = k;
            refuse(s.name,
                   "halflife lists {} more than once; each value is one model instance and the "
                   "two would be the same model",
                   spans[last].display_text());
        }
    }
    // A list of one value gets the same empty label as a bare value, so both forms name outputs
    // alike.
    if (values.size() == 1) return {DecaySlot{"", Halflife{values[0]}}};
    std::vector<DecaySlot> slots;
    slots.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        slots.push_back(DecaySlot{"@h" + spans[i].display_text(), Halflife{values[i]}});
    return slots;
}

std::vector<DecaySlot> checked_decays(const Spec& s) {
    try {
        return decays(s);
    } catch (const Refusal& e) {
        throw Internal("validated: " + e.message());
    }
}

bool any_decay_forgets(const Spec& s) {
    // A refusal counts as false here, so a caller learns nothing about why; other exceptions pass
    // through.
    try {
        for (const DecaySlot& slot : decays(s))
            if (decay_forgets(slot.decay)) return true;
    } catch (const Refusal&) {
    }
    return false;
}

bool closes_monotone(const Spec& s) { return s.group_close == GroupClose::monotone; }
bool closes_by_session(const Spec& s) { return s.group_close == GroupClose::session; }

}  // namespace spec
}  // namespace tamsel::grelt
