// Where a record read back parts from the one a spec builds, in the values
// the spec decides: settings are compared at every depth, by their bytes,
// and named by the spec option they hold; what is learned is free to differ.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/setting_difference.hpp"
#include "core/ewridge.hpp"

using namespace tamsel;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The first setting in which two records with no rule that reads what a
// stream has seen part.
template <class T>
std::optional<codec::SettingDifference> differs(const T& read, const T& built) {
    struct NothingSeen {};
    return codec::first_setting_difference(read, built, NothingSeen{});
}

// A window as the models keep one: its length and spacing are the spec's,
// the spacing doubles when a budget thins it, the clock is learned.
struct Spacing {
    static constexpr std::string_view codec_name = "Spacing";
    double window = 0.0;
    std::uint64_t every = 1;
    double clock = 0.0;
};

bool doubled(std::uint64_t read, std::uint64_t built) {
    for (std::uint64_t e = built; e != 0 && e <= read / 2;) {
        e *= 2;
        if (e == read) return true;
    }
    return false;
}

template <class V, codec::Self<Spacing> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("window", r.window, spec_option("window"));
    v("every", r.every, spec_option("window_every"), setting_rule(doubled));
    v("clock", r.clock);
}

struct Tracker {
    static constexpr std::string_view codec_name = "Tracker";
    double threshold = 0.0;
    double n = 0.0;
};

template <class V, codec::Self<Tracker> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("threshold", r.threshold, spec_option("drift_threshold"));
    v("n", r.n);
}

// A quantile tracker: its steps derive from whichever option lists its
// probabilities.
struct Steps {
    static constexpr std::string_view codec_name = "Steps";
    double dn = 0.0;
    double np = 0.0;
};

template <class V, codec::Self<Steps> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("dn", r.dn, derived_from("quantiles"));
    v("np", r.np);
}

struct Held {
    static constexpr std::string_view codec_name = "Held";
    Shared<EwRidgeCfg> cfg;
    std::vector<double> beta;
    double eps2 = 0.0;
    std::optional<Spacing> win;
    std::vector<Spacing> learned_windows;  // of a learned length: none in a fresh record
    std::vector<std::vector<Tracker>> drift;
    std::uint64_t seen = 0;
    bool fixed_link = false;  // a setting: whether link2 is the spec's or learned
    double link2 = 0.0;
    std::vector<Steps> resid_q;
};

template <class V, codec::Self<Held> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("cfg", r.cfg);
    v("beta", r.beta);
    v("eps2", r.eps2, derived_from("eps"));
    v("win", r.win, setting_presence);
    v("learned_windows", r.learned_windows);
    v("drift", r.drift, per_instance);
    v("seen", r.seen);
    v("fixed_link", r.fixed_link, setting);
    v("link2", r.link2, derived_from("macro_link"), setting_when([&r] { return r.fixed_link; }));
    v("resid_q", r.resid_q, settings_of("resid_quantiles"));
}

struct Case {
    const char* what;
    void (*edit)(Held&);
    // none: no difference
    std::optional<codec::SettingDifference> want;
};

Held built() {
    Held h;
    EwRidgeCfg c;
    c.n_features = 2;
    c.n_targets = 1;
    c.decay = Halflife{7200.0};
    h.cfg = c;
    h.eps2 = 0.5;
    h.win = Spacing{20.0, 4, 0.0};
    h.drift = {{Tracker{10.0, 0.0}}, {Tracker{10.0, 0.0}, Tracker{10.0, 0.0}}};
    h.link2 = 4.0;
    h.resid_q = {Steps{0.25, 1.0}};
    return h;
}

void edit_cfg(Held& h, void (*f)(EwRidgeCfg&)) {
    EwRidgeCfg c = *h.cfg;
    f(c);
    h.cfg = c;
}

codec::SettingDifference named(std::string name, std::string read, std::string built,
                               std::optional<std::size_t> instance = std::nullopt) {
    return {name, name, std::move(read), std::move(built), instance, false};
}

TEST(SettingDifference, FindsTheFirstSettingAtAnyDepthAndNamesItsOption) {
    const Case cases[] = {
        {"nothing changed", [](Held&) {}, std::nullopt},
        {"only what is learned",
         [](Held& h) {
             h.beta = {1.0, 2.0};
             h.seen = 40;
             h.win->clock = 3.5;
             h.drift[1][0].n = 7.0;
             h.learned_windows.push_back(Spacing{1e9, 3, 0.0});
         },
         std::nullopt},
        {"a configuration's setting",
         [](Held& h) { edit_cfg(h, [](EwRidgeCfg& c) { c.ridge = {-1.0}; }); }, named("ridge", "[-1.0]", "[1e-6]")},
        {"a decay shows its option and number",
         [](Held& h) { edit_cfg(h, [](EwRidgeCfg& c) { c.decay = Halflife{-5.0}; }); },
         named("halflife", "-5.0", "7200.0")},
        {"a decay of the other option names both",
         [](Held& h) { edit_cfg(h, [](EwRidgeCfg& c) { c.decay = Lam{0.5}; }); },
         codec::SettingDifference{"lam", "halflife", "0.5", "7200.0", std::nullopt, false}},
        {"a NaN decay", [](Held& h) { edit_cfg(h, [](EwRidgeCfg& c) { c.decay = Halflife{kNaN}; }); },
         named("halflife", "\"nan\"", "7200.0")},
        {"a negative zero is not zero", [](Held& h) { edit_cfg(h, [](EwRidgeCfg& c) { c.min_periods = -0.0; }); },
         named("min_periods", "-0.0", "0.0")},
        {"a derived constant", [](Held& h) { h.eps2 = 0.0; }, named("eps2 (from eps)", "0.0", "0.5")},
        {"a setting inside an optional", [](Held& h) { h.win->window = 1e9; }, named("window", "1000000000.0", "20.0")},
        {"a spacing the budget doubled", [](Held& h) { h.win->every = 16; }, std::nullopt},
        {"a spacing no doubling reaches", [](Held& h) { h.win->every = 12; }, named("window_every", "12", "4")},
        {"a spacing below the spec's", [](Held& h) { h.win->every = 2; }, named("window_every", "2", "4")},
        {"an optional the spec builds, taken away", [](Held& h) { h.win.reset(); }, named("win", "none", "held")},
        {"a tracker of the second instance", [](Held& h) { h.drift[1][1].threshold = 0.01; },
         named("drift_threshold", "0.01", "10.0", 1)},
        {"two settings: the first declared", [](Held& h) { h.drift[0][0].threshold = 1.0; h.eps2 = 2.0; },
         named("eps2 (from eps)", "2.0", "0.5")},
        {"a learned value where its setting says so", [](Held& h) { h.link2 = 9.0; }, std::nullopt},
        {"a derived setting named after the enclosing option", [](Held& h) { h.resid_q[0].dn = 0.5; },
         named("dn (from resid_quantiles)", "0.5", "0.25")},
        // Entry by entry only where both hold as many: a length is the
        // caller's to check.
        {"a list of another length", [](Held& h) { h.drift[1].pop_back(); h.drift[1][0].threshold = 1.0; },
         std::nullopt},
    };
    const Held spec = built();
    for (const Case& c : cases) {
        Held read = spec;
        c.edit(read);
        const auto got = differs(read, spec);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
        if (!c.want) continue;
        EXPECT_EQ(got->read_name, c.want->read_name) << c.what;
        EXPECT_EQ(got->built_name, c.want->built_name) << c.what;
        EXPECT_EQ(got->read, c.want->read) << c.what;
        EXPECT_EQ(got->built, c.want->built) << c.what;
        EXPECT_EQ(got->instance, c.want->instance) << c.what;
    }
}

// The configuration block a fresh model shares is not walked at all; one
// read apart is walked field by field, and a NaN of the same bits is equal.
TEST(SettingDifference, ASharedBlockIsEqualAndANaNOfTheSameBitsToo) {
    Held a = built();
    edit_cfg(a, [](EwRidgeCfg& c) { c.decay = Halflife{kNaN}; });
    Held b = a;
    ASSERT_TRUE(a.cfg.same_block(b.cfg));
    EXPECT_FALSE(differs(a, b).has_value());
    edit_cfg(b, [](EwRidgeCfg&) {});
    ASSERT_FALSE(a.cfg.same_block(b.cfg));
    EXPECT_FALSE(*a.cfg == *b.cfg);
    EXPECT_FALSE(differs(a, b).has_value());
    edit_cfg(b, [](EwRidgeCfg& c) { c.decay = Halflife{-kNaN}; });
    const auto got = differs(a, b);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->read_name, "halflife");
}

// A setting that only some configurations fix: compared where they do.
TEST(SettingDifference, ASettingWhenItsConditionHolds) {
    Held spec = built();
    spec.fixed_link = true;
    Held read = spec;
    read.link2 = 9.0;
    const auto got = differs(read, spec);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->read_name, "link2 (from macro_link)");
    EXPECT_EQ(got->read, "9.0");
    EXPECT_EQ(got->built, "4.0");
}

// A record several owners share: its settings are named by the options of
// the spec that sets them, and as fixed values where an owner's kind has no
// such option.
struct Block {
    static constexpr std::string_view codec_name = "Block";
    double prior = 0.0;
    bool off = false;
    Steps steps;
};

template <class V, codec::Self<Block> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("prior", r.prior, spec_option("precision_prior"));
    v("off", r.off, derived_from("window"));
    v("steps", r.steps);
}

struct Owners {
    static constexpr std::string_view codec_name = "Owners";
    Block own;                 // a kind with both options
    std::vector<Block> fixed;  // a kind with neither
    Block quantiles;           // within a settings_of, and one fixed
};

template <class V, codec::Self<Owners> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("own", r.own);
    v("fixed", r.fixed, fixed_setting("precision_prior"), fixed_setting("window"));
    v("quantiles", r.quantiles, settings_of("mahal_quantiles"), fixed_setting("window"));
}

TEST(SettingDifference, ASharedRecordsSettingIsNamedByItsOwnersOptionsOrAsFixed) {
    Owners spec;
    spec.fixed.resize(2);
    struct Named {
        const char* what;
        void (*edit)(Owners&);
        const char* name;
    };
    const Named cases[] = {
        {"an option the owner has", [](Owners& o) { o.own.prior = 1.0; }, "precision_prior"},
        {"derived from an option the owner has", [](Owners& o) { o.own.off = true; }, "off (from window)"},
        {"a fixed value", [](Owners& o) { o.fixed[1].prior = 1.0; }, "prior (fixed)"},
        {"a fixed value derived elsewhere", [](Owners& o) { o.fixed[0].off = true; }, "off (fixed)"},
        {"a fixed scope leaves other settings' names", [](Owners& o) { o.fixed[0].steps.dn = 1.0; },
         "dn (from quantiles)"},
        {"the enclosing option names a derived one", [](Owners& o) { o.quantiles.steps.dn = 1.0; },
         "dn (from mahal_quantiles)"},
        {"fixed beside an enclosing option", [](Owners& o) { o.quantiles.off = true; }, "off (fixed)"},
        {"an option beside a fixed one", [](Owners& o) { o.quantiles.prior = 1.0; }, "precision_prior"},
    };
    for (const Named& c : cases) {
        Owners read = spec;
        c.edit(read);
        const auto got = differs(read, spec);
        ASSERT_TRUE(got.has_value()) << c.what;
        EXPECT_EQ(got->read_name, c.name) << c.what;
        EXPECT_EQ(got->built_name, c.name) << c.what;
    }
}

// A rule reads the state the value was read with, and what its caller says
// the stream has seen: here a count may grow by one per row seen beyond the
// rows the record says it held back.
struct Counted {
    static constexpr std::string_view codec_name = "Counted";
    std::uint64_t limit = 0;
    std::uint64_t held = 0;
};

struct RowsSeen {
    std::uint64_t rows = 0;
};

template <class V, codec::Self<Counted> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("limit", r.limit, spec_option("limit"),
      setting_rule([&r](std::uint64_t read, std::uint64_t built, const RowsSeen& seen) {
          return read > built && read - built <= seen.rows - std::min(seen.rows, r.held);
      }));
    v("held", r.held);
}

TEST(SettingDifference, ARuleReadsTheRecordReadAndWhatTheStreamHasSeen) {
    const Counted spec{4, 0};
    const struct {
        Counted read;
        std::uint64_t rows;
        bool differs;
    } cases[] = {
        {{4, 0}, 0, false},  // the spec's own
        {{6, 0}, 2, false},  // grown by the rows seen
        {{7, 0}, 2, true},   // past them
        {{6, 1}, 2, true},   // the rows the read record held back do not count
        {{6, 1}, 3, false},
        {{3, 0}, 9, true},   // the rule only grows it
    };
    for (const auto& c : cases) {
        const auto got = codec::first_setting_difference(c.read, spec, RowsSeen{c.rows});
        EXPECT_EQ(got.has_value(), c.differs) << c.read.limit << " " << c.read.held << " " << c.rows;
    }
}

TEST(SettingDifference, OnlyTypesThatHoldSettingsAreWalked) {
    EXPECT_TRUE(codec::detail::holds_settings<Held>());
    EXPECT_TRUE(codec::detail::holds_settings<std::vector<std::optional<Spacing>>>());
    EXPECT_TRUE(codec::detail::holds_settings<Shared<EwRidgeCfg>>());
    EXPECT_FALSE(codec::detail::holds_settings<std::vector<double>>());
    EXPECT_FALSE(codec::detail::holds_settings<Decay>());
}

}  // namespace
