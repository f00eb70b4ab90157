// The residual window: construction and its refusals, which specs get one,
// snapshot spacing, eviction, thinning and refusal of the budget, and the
// restore arm.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "grelt/stream/resid_window.hpp"
#include "grelt/spec/spec.hpp"
#include "testing/numbers.hpp"

namespace tamsel::grelt {
namespace {

using tamsel::testing::kInf;
using tamsel::testing::kNaN;
// A fresh window starts its since count at this value, so its first push is due whatever the
// spacing. It is also where a doubled every stops instead of wrapping.
constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();

// A budget of exactly `bytes` bytes.
WindowBudget thin_bytes(double bytes) { return WindowThin{bytes / (1024.0 * 1024.0)}; }
// Dividing by 2^20 changes only the exponent of the double, so small byte counts come through
// exactly. The limits below can therefore sit right on a multiple of 16.
WindowBudget refuse_bytes(double bytes) { return WindowRefuse{bytes / (1024.0 * 1024.0)}; }

// The clock stamps of the held snapshots, oldest first. The stored values are left out, so
// comparisons on this list check spacing, eviction and thinning only.
std::vector<double> times(const ResidWindow& w) {
    std::vector<double> out;
    for (const auto& [t, s] : w.snaps.ring) out.push_back(t);
    return out;
}

// One slot: each snapshot holds two values, 16 bytes.
void push_one(ResidWindow& w, double dt, double value = 1.0) {
    double rw[] = {value};  // the sums, which a move to a younger total would write
    double rv[] = {value * 10.0};
    // push moves the clock on by dt before it stamps a snapshot, so with a dt of 1 the n-th push
    // is stamped n.
    w.push(rw, rv, dt, 0.5);
}

// Returns the message of the refusal that make throws for these arguments. The budget is fixed and
// valid, so only every and length can be the cause.
std::string make_error(std::uint64_t every, double length) {
    try {
        ResidWindow::make(every, WindowBudget{WindowRefuse{256.0}}, length);
    } catch (const Refusal& e) {
        // Only Refusal is caught; another exception type would escape and fail the calling test.
        return e.message();
    }
    return "";
}

TEST(ResidWindowMake, Refusals) {
    EXPECT_EQ(make_error(1, 0.0), "window must be > 0 (got 0)");
    // Negative zero compares equal to zero, so it is refused like zero, but the message keeps its
    // sign.
    EXPECT_EQ(make_error(1, -0.0), "window must be > 0 (got -0)");
    EXPECT_EQ(make_error(1, -2.5), "window must be > 0 (got -2.5)");
    // Infinity is greater than zero, so the check has to ask for a finite length as well as a
    // positive one.
    EXPECT_EQ(make_error(1, kInf), "window must be > 0 (got inf)");
    // NaN makes every ordering comparison false, so a check written only as length <= 0 would let
    // it through.
    EXPECT_EQ(make_error(1, kNaN), "window must be > 0 (got NaN)");
    EXPECT_EQ(make_error(0, 10.0), "window_every must be >= 1");
    EXPECT_EQ(make_error(0, 0.0), "window must be > 0 (got 0)");  // the length is checked first
    // There is no minimum length beyond being positive: even a tiny one is accepted.
    EXPECT_EQ(make_error(1, 1e-300), "");
}

TEST(ResidWindowMake, FreshWindow) {
    const ResidWindow w = ResidWindow::make(3, thin_bytes(64), 12.5);
    EXPECT_EQ(w.clock, 0.0);
    EXPECT_EQ(w.snaps.window, 12.5);
    EXPECT_EQ(w.snaps.every, 3u);
    // With since at the maximum, the first push takes a snapshot at once rather than waiting for
    // three pushes.
    EXPECT_EQ(w.snaps.since, kTop);
    EXPECT_TRUE(w.snaps.ring.empty());
    EXPECT_FALSE(w.account.refused.has_value());
    EXPECT_EQ(w.account.held_bytes, 0u);
    ASSERT_TRUE(w.account.budget.has_value());
    EXPECT_TRUE(std::holds_alternative<WindowThin>(*w.account.budget));
}

// --- which specs get a window --------------------------------------------------

struct ForSpecCase {
    std::string model;  // the model object's JSON
    std::string rest;   // spec settings after the model
    // Whether for_spec should return a window at all; a spec without one gives an empty optional,
    // not an error.
    bool windowed;
};

// Splices raw JSON fragments into a minimal spec. rest must come without a leading comma, since
// one is added here when rest is not empty.
Spec make_spec(const std::string& model, const std::string& rest) {
    return Spec::from_json(R"({"name":"s","targets":["y"],"features":["x"],"halflife":10,"model":)" + model +
                           (rest.empty() ? "" : "," + rest) + "}");
}

// Two conditions must hold together: the model is a ridge or lasso with a window, and some setting
// reads the residual spread. The false rows each break at least one of them, for example a
// windowed ridge that emits only metrics, or a windowed ew_cov that emits sigma.
TEST(ResidWindowForSpec, OnlyWindowedRegressionsThatReadTheSpread) {
    const std::string ridge = R"({"type":"ew_ridge","window":50})";
    const std::string lasso = R"({"type":"lasso","lasso_path":[0.1],"window":50})";
    const ForSpecCase cases[] = {
        {ridge, R"("emit_sigma":true)", true},
        {ridge, R"("emit_resid_z":true)", true},
        {ridge, R"("emit_drift":true)", true},
        {ridge, R"("emit_averaged":true)", true},
        {ridge, R"("emit_selected":true)", true},
        {ridge, R"("conformal":0.9)", true},
        {lasso, R"("emit_sigma":true)", true},
        {ridge, "", false},
        {ridge, R"("emit_metrics":true,"emit_autocorr":true,"resid_quantiles":[0.5],"emit_error_inflation":true)",
         false},
        {R"({"type":"ew_ridge"})", R"("emit_sigma":true)", false},
        {R"({"type":"ew_cov","window":50})", R"("emit_sigma":true)", false},
        {R"({"type":"ew_class","window":50,"precision_prior":1.0,"classes":["a","b"]})", R"("emit_sigma":true)", false},
        {R"({"type":"kmeans","k":2})", R"("emit_sigma":true)", false},
        {R"({"type":"rls"})", R"("emit_sigma":true,"conformal":0.9)", false},
    };
    for (const ForSpecCase& c : cases)
        EXPECT_EQ(ResidWindow::for_spec(make_spec(c.model, c.rest)).has_value(), c.windowed) << c.model << " " << c.rest;
}

TEST(ResidWindowForSpec, SettingsFromTheModel) {
    const auto plain = ResidWindow::for_spec(make_spec(R"({"type":"ew_ridge","window":50})", R"("emit_sigma":true)"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->snaps.window, 50.0);
    // Defaults when the model gives only a length: a snapshot on each push, and a budget that
    // refuses beyond 256 MiB.
    EXPECT_EQ(plain->snaps.every, 1u);
    ASSERT_TRUE(plain->account.budget && std::holds_alternative<WindowRefuse>(*plain->account.budget));
    EXPECT_EQ(std::get<WindowRefuse>(*plain->account.budget).mib, 256.0);

    const auto set = ResidWindow::for_spec(make_spec(
        R"({"type":"lasso","lasso_path":[0.1],"window":"1h30m","window_every":4,"window_budget":{"thin":64}})",
        R"("clock":"t","emit_sigma":true)"));
    ASSERT_TRUE(set);
    // 1h30m is 3600 + 1800 = 5400 seconds.
    EXPECT_EQ(set->snaps.window, 5400.0);
    EXPECT_EQ(set->snaps.every, 4u);
    ASSERT_TRUE(set->account.budget && std::holds_alternative<WindowThin>(*set->account.budget));
    EXPECT_EQ(std::get<WindowThin>(*set->account.budget).mib, 64.0);

    // A duration is its nanoseconds / 1e9.
    const auto fine = ResidWindow::for_spec(
        make_spec(R"({"type":"ew_ridge","window":"2s345678901ns"})", R"("clock":"t","emit_drift":true)"));
    ASSERT_TRUE(fine);
    // The expected value is one division of the whole nanosecond count, so exact equality can be
    // asked for. Adding 2 and a separately rounded fraction could differ in the last bit.
    EXPECT_EQ(fine->snaps.window, 2345678901.0 / 1e9);
}

TEST(ResidWindowForSpec, RefusalsPassThrough) {
    auto error = [](const std::string& model) {
        try {
            // Building the spec is inside the try as well, so a refusal raised while parsing would
            // be reported in the same way as one from for_spec.
            ResidWindow::for_spec(make_spec(model, R"("emit_sigma":true)"));
        } catch (const Refusal& e) {
            return e.message();
        }
        return std::string();
    };
    EXPECT_EQ(error(R"({"type":"ew_ridge","window":50,"window_every":0})"), "window_every must be >= 1");
    EXPECT_EQ(error(R"({"type":"ew_ridge","window":-3})"), "window must be > 0 (got -3)");
    EXPECT_EQ(error(R"({"type":"ew_ridge","window":"inf"})"), "window must be > 0 (got inf)");
}

// --- pushes --------------------------------------------------------------------

TEST(ResidWindowPush, FirstPushTakesADecayedSnapshot) {
    // The spacing of 5 does not delay the first snapshot.
    ResidWindow w = ResidWindow::make(5, std::nullopt, 100.0);
    double rw[] = {2.0, 4.0, 0.0};
    double rv[] = {1.5, kNaN, 3.0};
    w.push(rw, rv, 2.5, 0.25);
    ASSERT_EQ(w.snaps.ring.size(), 1u);
    const auto& [t, s] = w.snaps.ring.front();
    EXPECT_EQ(t, 2.5);
    // The sums are stored multiplied by the decay of 0.25, so 2 becomes 0.5 and 4 becomes 1. The
    // variances below are stored as given, NaN included.
    EXPECT_EQ(s.w, (std::vector<double>{0.5, 1.0, 0.0}));
    ASSERT_EQ(s.var.size(), 3u);
    EXPECT_EQ(s.var[0], 1.5);
    EXPECT_TRUE(std::isnan(s.var[1]));
    EXPECT_EQ(s.var[2], 3.0);
    // Three slots with two doubles each: 3 * 2 * 8 = 48 bytes.
    EXPECT_EQ(w.account.held_bytes, 48u);
    EXPECT_EQ(w.snaps.since, 0u);
    EXPECT_EQ(w.clock, 2.5);
}

TEST(ResidWindowPush, EveryThirdPushUnlessTheNewestFallsOut) {
    // A long window: snapshots on pushes 1, 4, 7 and 10.
    ResidWindow spaced = ResidWindow::make(3, std::nullopt, 1000.0);
    for (int i = 0; i < 10; ++i) push_one(spaced, 1.0);
    EXPECT_EQ(times(spaced), (std::vector<double>{1, 4, 7, 10}));
    // Taking a snapshot resets the count, and push 10 took one.
    EXPECT_EQ(spaced.snaps.since, 0u);

    // A window of 1.5: the newest snapshot is out of it two pushes later, so
    // one is due on push 3 and push 5, and the one before leaves the window.
    ResidWindow short_window = ResidWindow::make(3, std::nullopt, 1.5);
    std::vector<std::vector<double>> seen;
    for (int i = 0; i < 5; ++i) {
        push_one(short_window, 1.0);
        seen.push_back(times(short_window));
    }
    const std::vector<std::vector<double>> want = {{1}, {1}, {3}, {3}, {5}};
    EXPECT_EQ(seen, want);
}

TEST(ResidWindowPush, EvictsWhatLeftTheWindow) {
    ResidWindow w = ResidWindow::make(1, std::nullopt, 10.0);
    std::vector<std::vector<double>> seen;
    for (int i = 0; i < 5; ++i) {
        push_one(w, 4.0);
        seen.push_back(times(w));
    }
    // Entry 4 goes once the clock passes 14; entry 8 once it passes 18.
    const std::vector<std::vector<double>> want = {{4}, {4, 8}, {4, 8, 12}, {8, 12, 16}, {12, 16, 20}};
    EXPECT_EQ(seen, want);
    // Eviction gives bytes back: five snapshots were taken and two have left, so three are still
    // counted.
    EXPECT_EQ(w.account.held_bytes, 3u * 16u);
}

TEST(ResidWindowPush, RefusedWindowKeepsItsLastSnapshot) {
    // Room for two snapshots of 16 bytes; the third is refused.
    ResidWindow w = ResidWindow::make(1, refuse_bytes(40), 10.0);
    push_one(w, 1.0);
    push_one(w, 1.0);
    EXPECT_FALSE(w.account.refused.has_value());
    push_one(w, 1.0);
    ASSERT_TRUE(w.account.refused.has_value());
    // The refusal records the total that the snapshot would have needed, 32 held + 16 new = 48,
    // which is over 40. The held count below stays at 32 because nothing was added.
    EXPECT_EQ(*w.account.refused, 48u);
    EXPECT_EQ(times(w), (std::vector<double>{1, 2}));
    EXPECT_EQ(w.account.held_bytes, 32u);
    // No snapshot is taken any more; eviction still runs, down to one entry.
    for (int i = 0; i < 4; ++i) push_one(w, 100.0);
    // The last entry is kept although the clock is 401 past it, far outside the window of 10.
    EXPECT_EQ(times(w), (std::vector<double>{2}));
    EXPECT_EQ(w.account.held_bytes, 16u);
    EXPECT_EQ(w.clock, 403.0);
    // Later pushes leave the recorded figure as it was at the moment of refusal.
    EXPECT_EQ(*w.account.refused, 48u);
}

TEST(ResidWindowPush, BudgetBelowOneSnapshotRefusesTheFirst) {
    ResidWindow w = ResidWindow::make(1, refuse_bytes(10), 10.0);
    EXPECT_FALSE(w.account.refused.has_value());
    push_one(w, 1.0);
    ASSERT_TRUE(w.account.refused.has_value());
    EXPECT_EQ(*w.account.refused, 16u);
    EXPECT_TRUE(w.snaps.ring.empty());
    EXPECT_EQ(w.account.held_bytes, 0u);
    // The clock moves even when the snapshot is refused.
    EXPECT_EQ(w.clock, 1.0);
    push_one(w, 1.0);
    EXPECT_TRUE(w.snaps.ring.empty());
}

TEST(ResidWindowPush, ThinningKeepsTheNewestAndEverySecond) {
    // Four snapshots fit in 64 bytes; the fifth thins five to entries 0, 2, 4.
    ResidWindow five = ResidWindow::make(1, thin_bytes(64), 1000.0);
    for (int i = 0; i < 5; ++i) push_one(five, 1.0);
    EXPECT_EQ(times(five), (std::vector<double>{1, 3, 5}));
    // The spacing doubles along with the thinning, so snapshots taken later are as far apart as
    // those that were kept.
    EXPECT_EQ(five.snaps.every, 2u);
    EXPECT_EQ(five.account.held_bytes, 48u);
    EXPECT_FALSE(five.account.refused.has_value());

    // Three fit in 48 bytes; the fourth thins four to entries 1, 3.
    ResidWindow four = ResidWindow::make(1, thin_bytes(48), 1000.0);
    for (int i = 0; i < 4; ++i) push_one(four, 1.0);
    // Thinning counts back from the newest entry, so an even number of entries loses its oldest.
    // Counting from the front would drop the newest one instead.
    EXPECT_EQ(times(four), (std::vector<double>{2, 4}));
    EXPECT_EQ(four.snaps.every, 2u);
    EXPECT_EQ(four.account.held_bytes, 32u);

    // One fits: every doubles with each thinning, 1, 2, 4.
    ResidWindow one = ResidWindow::make(1, thin_bytes(16), 1000.0);
    std::vector<std::uint64_t> every;
    for (int i = 0; i < 4; ++i) {
        push_one(one, 1.0);
        every.push_back(one.snaps.every);
    }
    // Push 2 makes 32 bytes, thins to the newest and sets every to 2. Push 3 is then not due, and
    // push 4 overfills again and sets every to 4.
    EXPECT_EQ(every, (std::vector<std::uint64_t>{1, 2, 2, 4}));
    EXPECT_EQ(times(one), (std::vector<double>{4}));
}

TEST(ResidWindowBudget, ThinsRepeatedlyAndSaturatesEvery) {
    ResidWindow w = ResidWindow::make(std::uint64_t{1} << 63, std::nullopt, 1000.0);
    // Overrides the huge spacing given to make, so that each of the eight pushes takes a snapshot.
    w.snaps.every = 1;
    for (int i = 0; i < 8; ++i) push_one(w, 1.0);
    ASSERT_EQ(w.account.held_bytes, 128u);
    // 8 entries to 4 (64 bytes), still over 32, to 2.
    w.rearm(thin_bytes(32));
    // Entries 1 to 8 thin to 2, 4, 6, 8 and then to 4, 8, and every goes from 1 to 2 to 4.
    EXPECT_EQ(times(w), (std::vector<double>{4, 8}));
    EXPECT_EQ(w.snaps.every, 4u);
    EXPECT_EQ(w.account.held_bytes, 32u);

    // Twice this value is 2^64 + 2, which would wrap round to 2 and make snapshots far too
    // frequent; the doubling has to stop at the maximum.
    w.snaps.every = (std::uint64_t{1} << 63) + 1;
    w.rearm(thin_bytes(16));
    EXPECT_EQ(times(w), (std::vector<double>{8}));
    EXPECT_EQ(w.snaps.every, kTop);
}

TEST(ResidWindowBudget, RearmClearsARefusal) {
    ResidWindow w = ResidWindow::make(1, refuse_bytes(40), 1000.0);
    for (int i = 0; i < 3; ++i) push_one(w, 1.0);
    ASSERT_TRUE(w.account.refused.has_value());
    w.account.held_bytes = 0;  // as restored: not saved
    w.rearm(refuse_bytes(1024));
    EXPECT_FALSE(w.account.refused.has_value());
    // rearm counts the bytes again from the ring, two snapshots of 16, and does not rely on the
    // stored count.
    EXPECT_EQ(w.account.held_bytes, 32u);
    push_one(w, 1.0);
    // Stamp 3 is missing because that push was refused; the clock still advanced, so the next
    // snapshot is stamped 4.
    EXPECT_EQ(times(w), (std::vector<double>{1, 2, 4}));

    // A smaller refuse budget refuses at once, keeping the ring.
    w.rearm(refuse_bytes(20));
    // Here the figure is what the ring already holds, 3 * 16 = 48, since no new snapshot is
    // involved.
    EXPECT_EQ(w.account.refused, std::optional<std::uint64_t>(48));
    EXPECT_EQ(w.snaps.ring.size(), 3u);

    // Having no budget also lifts the refusal, but the bytes are still counted.
    w.rearm(std::nullopt);
    EXPECT_FALSE(w.account.refused.has_value());
    EXPECT_FALSE(w.account.budget.has_value());
    EXPECT_EQ(w.account.held_bytes, 48u);
}

TEST(ResidWindowShape, EverySnapshotMustFit) {
    ResidWindow w = ResidWindow::make(1, std::nullopt, 1000.0);
    // An empty ring holds no snapshot that could disagree with the width.
    EXPECT_TRUE(w.fits(2));
    double two[] = {1.0, 2.0};
    w.push(two, two, 1.0, 1.0);
    w.push(two, two, 1.0, 1.0);
    EXPECT_TRUE(w.fits(2));
    EXPECT_FALSE(w.fits(3));
    // Only the variances of the newest entry lose a value, so a check of the oldest entry or of
    // the sums alone would miss the damage.
    w.snaps.ring.back().second.var.pop_back();  // a newer snapshot of a damaged state
    EXPECT_FALSE(w.fits(2));
}

}  // namespace
}  // namespace tamsel::grelt
