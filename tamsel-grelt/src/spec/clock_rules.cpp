/*
 * Walks a spec's declared fields for values measured in clock units, decides from them whether the
 * spec speaks in durations or plain numbers, and turns its clock settings into the rules for a
 * clock step. One walker serves both the name tables, built once from default-constructed probes,
 * and the settings of a given spec, so the two follow the same field declarations. The two checks
 * do not call each other: check_durations compares forms, while check_clock judges sizes through
 * as_f64 and leaves units aside. Both throw at the first broken rule, so the order of the tests
 * decides which message a user sees.
 */
#include "grelt/spec/clock_rules.hpp"

#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "grelt/spec/derive.hpp"
#include "grelt/spec/message.hpp"

namespace tamsel::grelt::spec {

namespace {

// Selects fields by type alone. A new clock-unit form needs an entry here and an add overload;
// without the entry the walk skips it silently.
template <class X>
inline constexpr bool is_clock_unit =
    std::is_same_v<X, Span> || std::is_same_v<X, ClockSpan> || std::is_same_v<X, SessionGapSetting>;
template <class X>
inline constexpr bool is_clock_unit<std::optional<X>> = is_clock_unit<X>;

void add(std::vector<ClockSetting>& out, const char* name, const Span& v) { out.push_back({name, v}); }

// List elements become separate entries under one name, which lets check_durations see a list that
// mixes forms. An empty list adds nothing.
void add(std::vector<ClockSetting>& out, const char* name, const ClockSpan& v) {
    if (const auto* one = std::get_if<Span>(&v.value))
        out.push_back({name, *one});
    else
        for (const Span& sp : std::get<std::vector<Span>>(v.value)) out.push_back({name, sp});
}

// The word "reset" holds no span, so it adds nothing and counts towards neither form.
void add(std::vector<ClockSetting>& out, const char* name, const SessionGapSetting& v) {
    if (v.gap) out.push_back({name, *v.gap});
}

template <class X>
void add(std::vector<ClockSetting>& out, const char* name, const std::optional<X>& v) {
    if (v) add(out, name, *v);
}

// Collects the clock-unit fields a record's declaration holds: their names,
// or with `settings` their values too. The names are the declarations'
// literals, so they outlive the walk.
struct ClockUnitWalk {
    std::vector<std::string_view>* names = nullptr;
    std::vector<ClockSetting>* settings = nullptr;
    template <class X, class... O>
    void operator()(std::string_view name, const X& field, const O&...) {
        if constexpr (is_clock_unit<X>) {
            if (names) names->push_back(name);
            // data() drops the length, so a name must end in a null character, as a literal does.
            if (settings) add(*settings, name.data(), field);
        }
    }
};

// The comma fold visits the alternatives from left to right, so the table keeps the order of the
// Options variant.
template <std::size_t... I>
void add_kind_fields(std::vector<ClockUnitFields>& out, std::index_sequence<I...>) {
    (
        [&] {
            using K = std::variant_alternative_t<I, ModelKind::Options>;
            ClockUnitFields kind{kinds::info(K::spec_kind).word, {}};
            ClockUnitWalk walk{&kind.names};
            // The probe's values are never read, as the walk has no settings list here; its field
            // types alone pick the names.
            const K probe{};
            fields(walk, probe);
            if (!kind.names.empty()) out.push_back(std::move(kind));
        }(),
        ...);
}

template <std::size_t... I>
void add_kind_rates(std::vector<ClockUnitFields>& out, std::index_sequence<I...>) {
    (
        [&] {
            using K = std::variant_alternative_t<I, ModelKind::Options>;
            // A kind that declares no rate_settings compiles to nothing here instead of failing
            // the build.
            if constexpr (requires { K::rate_settings(); }) {
                const auto names = K::rate_settings();
                if (!names.empty()) out.push_back({kinds::info(K::spec_kind).word, {names.begin(), names.end()}});
            }
        }(),
        ...);
}

// The first setting per clock unit of the kind that the spec sets to other
// than 0; null when none.
const char* rate_setting_given(const Spec& s) {
    return std::visit(
        []<class O>(const O& o) -> const char* {
            if constexpr (requires { o.rate_setting_given(); })
                return o.rate_setting_given();
            else
                return nullptr;
        },
        s.model.options);
}

}  // namespace

const std::vector<ClockUnitFields>& clock_unit_fields() {
    static const std::vector<ClockUnitFields> table = [] {
        std::vector<ClockUnitFields> out{{"*", {}}};
        // The walk points into the first entry, so it must finish before add_kind_fields pushes
        // more entries, which can move the vector's storage.
        ClockUnitWalk walk{&out.front().names};
        const Spec probe{};
        fields(walk, probe);
        add_kind_fields(out, std::make_index_sequence<ModelKind::count>{});
        return out;
    }();
    return table;
}

const std::vector<ClockUnitFields>& clock_rate_fields() {
    static const std::vector<ClockUnitFields> table = [] {
        // lam is listed by hand because the walk finds names by clock-unit type; check_durations
        // names it by hand as well.
        std::vector<ClockUnitFields> out{{"*", {"lam"}}};
        add_kind_rates(out, std::make_index_sequence<ModelKind::count>{});
        return out;
    }();
    return table;
}

std::vector<ClockSetting> duration_settings(const Spec& s) {
    std::vector<ClockSetting> out;
    ClockUnitWalk walk{nullptr, &out};
    fields(walk, s);
    // The same walk appends the model's settings after the spec's own, so the checks name one of
    // the spec's own settings first when both hold a match.
    std::visit([&](const auto& o) { fields(walk, o); }, s.model.options);
    return out;
}

ClockForm check_durations(const Spec& s) {
    const auto settings = duration_settings(s);
    const char* d = nullptr;
    for (const ClockSetting& c : settings)
        if (c.value.is_duration()) {
            d = c.name;
            break;
        }
    const char* p = nullptr;
    // A lam of 1 means no decay whatever the unit, so it settles no form; 0.99 does. NaN is
    // unequal to 1 and counts too.
    if (s.lam && !(*s.lam == 1.0)) {
        p = "lam";
    } else {
        p = rate_setting_given(s);
    }
    // Rates are looked for before spans, so that q and lam reach their own messages below even
    // when a plain number is also given.
    if (!p) {
        for (const ClockSetting& c : settings) {
            if (c.value.is_duration()) continue;
            const double v = c.value.as_f64();
            // Zero and infinity mean the same in any unit, so they mix freely with durations: a
            // max_dclock of "10m" passes beside a session_gap of 0 but is refused beside one of 5.
            if (std::isfinite(v) && v != 0.0) {
                p = c.name;
                break;
            }
        }
    }
    const std::string_view name = s.name;
    if (d && p) {
        // Compared as string views, since comparing the char pointers would compare addresses.
        const std::string_view ps = p, ds = d;
        if (ps == "q")
            refuse(name,
                   "{} is a duration, and q is a variance per clock unit, which has no duration "
                   "form; leave q out and give coef_halflife as a duration, which derives it",
                   d);
        if (ps == "lam")
            refuse(name,
                   "{} is a duration, and lam is a decay per clock unit, which has no duration "
                   "form; give halflife as a duration instead",
                   d);
        // One name on both sides comes from a list such as halflife = ["10m", 5], where naming two
        // settings would make no sense.
        if (ps == ds)
            refuse(name,
                   "{} mixes durations and plain numbers, and a number says nothing about its "
                   "unit; give every value the same way -- durations for a Datetime, Date or "
                   "Duration clock, numbers for a numeric one",
                   d);
        refuse(name,
               "{} is a duration but {} is a plain number, and a number says nothing about its "
               "unit; give every clock parameter the same way -- durations for a Datetime, Date "
               "or Duration clock, numbers for a numeric one",
               d, p);
    }
    if (d) {
        if (!s.clock)
            refuse(name,
                   "{} is a duration, which needs a clock column to measure it; with no clock a "
                   "row is one unit, so give it as a number of rows",
                   d);
        return {ClockForm::Kind::durations, d};
    }
    if (p) return {ClockForm::Kind::numbers, p};
    // Stays unset when the values given are all free of a unit, such as 0 or infinity.
    return {};
}

tamsel::ClockRules check_clock(const Spec& s) {
    const std::string_view name = s.name;
    tamsel::ClockRules rules;
    rules.reset_on_back = s.on_clock_reset == OnClockReset::reset_state;
    if (s.clock && !s.max_dclock) refuse(name, "max_dclock is required when clock is given");
    // Without a clock the cap may be left out, and infinity then means no cap. A cap that is given
    // is checked either way.
    rules.max_dclock = std::numeric_limits<double>::infinity();
    if (s.max_dclock) {
        const double m = s.max_dclock->as_f64();
        // Zero and infinity are tested first for the sake of their own advice; negative values and
        // NaN fall through to the general test, which is negated so that NaN fails it.
        if (m == 0.0)
            refuse(name,
                   "max_dclock must be > 0; a cap of 0 froze the clock. For no decay set "
                   "halflife = \"inf\", or leave out the clock to count rows");
        if (m == std::numeric_limits<double>::infinity())
            refuse(name,
                   "max_dclock must be finite; it is the longest step a model decays across, and "
                   "a longer gap is a break. Give a cap longer than any gap the stream should "
                   "decay across in full");
        if (!(m > 0.0)) refuse(name, "max_dclock must be a finite number > 0");
        rules.max_dclock = m;
    }
    if (!s.session_gap) {
        // When the group closes by session the gap may be missing, and rules.session_gap then
        // keeps its default.
        if (s.session && !closes_by_session(s))
            refuse(name,
                   "session_gap is required when session is given (or group_close = \"session\", "
                   "which closes the group at the change instead)");
    } else if (s.session_gap->is_reset()) {
        rules.session_gap = SessionReset{};
    } else {
        const double g = s.session_gap->gap->as_f64();
        if (g == std::numeric_limits<double>::infinity())
            refuse(name,
                   "session_gap must be finite; to start over at a session change set "
                   "session_gap = \"reset\"");
        // Unlike the cap, a gap of 0 is accepted. The negated comparison also refuses NaN.
        if (!(g >= 0.0)) refuse(name, "session_gap must be >= 0 or \"reset\"");
        rules.session_gap = tamsel::SessionGap{g};
    }
    if (s.clock && s.on_clock_reset == OnClockReset::reset_state && !s.min_backwards_jump)
        refuse(name,
               "min_backwards_jump is required with on_clock_reset = \"reset_state\": a step back "
               "no larger than it is a late row and is refused, a larger one starts the model "
               "over (0 starts over at every step back)");
    if (s.clock && s.on_clock_reset == OnClockReset::error && s.min_backwards_jump)
        refuse(name,
               "min_backwards_jump applies only under on_clock_reset = \"reset_state\"; under "
               "\"error\", the default, every step back is refused");
    // The range is checked with or without a clock, whereas the two policy rules above apply just
    // when there is one.
    if (s.min_backwards_jump) {
        const double j = s.min_backwards_jump->as_f64();
        if (!(std::isfinite(j) && j >= 0.0))
            refuse(name,
                   "min_backwards_jump must be finite and >= 0 (0 starts over at every step "
                   "back)");
        rules.min_backwards_jump = j;
    }
    return rules;
}

}  // namespace tamsel::grelt::spec
