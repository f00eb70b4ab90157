// A model's window of snapshots: which ones expiry, every n-th row and
// thinning keep, the budget's refusal and its message; and the moments over
// the window, the oldest snapshot subtracted from the accumulator, against a
// brute-force computation over the window's rows.
#include "core/window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/ewcov.hpp"
#include "core/made_ranges.hpp"
#include "core/seen.hpp"
#include "testing/numbers.hpp"

namespace {

using namespace tamsel;
EwCovScratch work;  // the accumulators' working storage, as their owners keep it
using tamsel::testing::kInf;
constexpr std::uint64_t kMiB = 1024 * 1024;

// A snapshot that records the row it was taken at and weighs 1 MiB.
struct Tag {
    int row = -1;
};
std::uint64_t mib_each(const Tag&) { return kMiB; }
std::uint64_t snapshot_bytes(const Tag& t) { return mib_each(t); }

struct Feeder {
    Windowed<Tag> w;
    WindowAccount acct{};
    int row = 0;
    void step(double dt) {
        const int r = row++;
        window::advance(w, acct, dt, [r](Tag& out) { out.row = r; }, mib_each);
    }
    std::vector<int> rows() const {
        std::vector<int> out;
        for (const auto& [t, s] : w.snaps.ring) out.push_back(s.row);
        return out;
    }
    std::vector<double> times() const {
        std::vector<double> out;
        for (const auto& [t, s] : w.snaps.ring) out.push_back(t);
        return out;
    }
};

TEST(Window, ExpiryKeepsTheLastWindow) {
    Feeder f{window::make<Tag>(10.0, 1)};
    f.step(0.0);
    for (int i = 1; i <= 20; ++i) f.step(1.0);
    EXPECT_EQ(f.w.clock, 20.0);
    std::vector<double> want;
    for (int t = 10; t <= 20; ++t) want.push_back(t);
    EXPECT_EQ(f.times(), want);
    EXPECT_EQ(f.acct.held_bytes, 11 * kMiB);
    EXPECT_EQ(*window::live_factor(f.w, Decay(Halflife{5.0})), 0.25);
    EXPECT_FALSE(window::live_factor(window::make<Tag>(1.0, 1), Decay(Lam{0.5})));
}

TEST(Window, EveryThirdRowAndGaps) {
    Feeder f{window::make<Tag>(100.0, 3)};
    for (int i = 0; i < 10; ++i) f.step(1.0);
    EXPECT_EQ(f.rows(), (std::vector<int>{0, 3, 6, 9}));  // rows 1, 4, 7, 10 counted from 1
    EXPECT_EQ(f.w.snaps.since, 0u);

    // A gap longer than the window: the row after it snapshots although
    // `since` < `every`, and every older snapshot expires.
    Feeder g{window::make<Tag>(5.0, 100)};
    for (int i = 0; i < 3; ++i) g.step(1.0);
    EXPECT_EQ(g.rows(), (std::vector<int>{0}));
    g.step(20.0);
    EXPECT_EQ(g.rows(), (std::vector<int>{3}));
    EXPECT_EQ(g.acct.held_bytes, kMiB);
}

TEST(Window, ThinKeepsTheNewestAndEverySecond) {
    struct Case { int n; double mib; std::vector<int> kept; std::uint64_t every; };
    const Case cases[] = {
        {4, 2.5, {1, 3}, 2},
        {5, 3.0, {0, 2, 4}, 2},
        {5, 2.5, {0, 4}, 4},
        {1, 0.5, {0}, 1},  // a single snapshot stays, even over the limit
    };
    for (const Case& c : cases) {
        Feeder f{window::make<Tag>(1e9, 1)};
        for (int i = 0; i < c.n; ++i) f.step(1.0);
        window::enforce_budget(f.w, f.acct, WindowThin{c.mib}, mib_each);
        EXPECT_EQ(f.rows(), c.kept) << c.n << " " << c.mib;
        EXPECT_EQ(f.w.snaps.every, c.every);
        EXPECT_EQ(f.acct.held_bytes, c.kept.size() * kMiB);
        EXPECT_FALSE(f.acct.refused);
    }
    // Under a thin budget the ring thins as rows come.
    Feeder g{window::make<Tag>(1e9, 1)};
    window::enforce_budget(g.w, g.acct, WindowThin{3.0}, mib_each);
    for (int i = 0; i < 4; ++i) g.step(1.0);
    EXPECT_EQ(g.rows(), (std::vector<int>{1, 3}));
    EXPECT_EQ(g.w.snaps.every, 2u);
    // `every` saturates instead of wrapping.
    Feeder h{window::make<Tag>(1e9, std::uint64_t{1} << 63)};
    h.step(1.0);
    h.w.snaps.since = std::uint64_t{1} << 63;
    h.step(1.0);
    window::enforce_budget(h.w, h.acct, WindowThin{1.0}, mib_each);
    EXPECT_EQ(h.w.snaps.every, std::numeric_limits<std::uint64_t>::max());
}

TEST(Window, ThinningsCountTheDoublingsFromTheSpecsSpacing) {
    EXPECT_EQ(window::thinnings(8, 1), 3u);
    EXPECT_EQ(window::thinnings(12, 3), 2u);
    EXPECT_EQ(window::thinnings(std::numeric_limits<std::uint64_t>::max(), 1), 64u);  // saturated
    EXPECT_EQ(window::thinnings(std::numeric_limits<std::uint64_t>::max(), 3), 63u);
    for (const auto& [read, built] : {std::pair<std::uint64_t, std::uint64_t>{1, 1}, {3, 1}, {2, 4}, {0, 1}, {4, 0}})
        EXPECT_FALSE(window::thinnings(read, built).has_value()) << read << " " << built;
}

// The rows a stream must have seen for a budget to thin its window so often:
// a thinning halves a ring holding more than the budget does.
TEST(Window, ThinningsNeedRowsAsTheBudgetHoldsSnapshots) {
    const struct {
        std::uint64_t times;
        double holds;
        std::uint64_t rows;
        bool reachable;
    } cases[] = {
        {0, 1e9, 0, true},    // no thinning needs no rows
        {1, 0.0, 1, false},   // a ring of one is never halved
        {1, 0.0, 2, true},
        {5, 0.0, 6, true},    // each later one a row more
        {6, 0.0, 6, false},
        {1, 3.0, 3, false},   // the budget holds 3: the fourth row thins
        {1, 3.0, 4, true},
        {3, 3.0, 7, true},    // each thinning lets 2 of them go
        {4, 3.0, 8, false},
        {1, 1e9, 1000, false},
        {1, std::numeric_limits<double>::infinity(), std::numeric_limits<std::uint64_t>::max(), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(window::thinnings_reachable(c.times, c.holds, c.rows), c.reachable)
            << c.times << " " << c.holds << " " << c.rows;
}

// Every spacing a thinning budget makes, row by row, whatever the clock
// does, is one the rows seen reach; and the bound is met where the clock
// forces a snapshot on every row.
TEST(Window, EverySpacingAThinningBudgetMakesIsReached) {
    std::uint64_t most = 0;
    for (const double mib : {0.5, 1.0, 2.5, 3.0, 7.0})
        for (const double window : {2.0, 5.0, 1e9})
            for (const double jump : {0.0, 1.0, 3.0, 1e3})
                for (const std::uint64_t every : {1u, 3u}) {
                    Feeder f{window::make<Tag>(window, every)};
                    window::enforce_budget(f.w, f.acct, WindowThin{mib}, mib_each);
                    const Seen limits{0, WindowThin{mib}};
                    for (std::uint64_t rows = 1; rows <= 200; ++rows) {
                        f.step(rows % 7 == 0 ? jump : 1.0);
                        const std::uint64_t now = f.w.snaps.every;
                        Seen seen = limits;
                        seen.rows = rows;
                        if (now == every) continue;
                        ASSERT_TRUE(made::thinning_reaches(now, every, window::largest_snapshot(f.w.snaps), seen))
                            << mib << " " << window << " " << jump << " " << every << " " << rows;
                        most = std::max(most, *window::thinnings(now, every));
                    }
                }
    EXPECT_GT(most, 10u);
    // A budget of half a snapshot under a clock that leaves the window at
    // every row thins on every row after the first: exactly the bound.
    Feeder f{window::make<Tag>(0.5, 1)};
    window::enforce_budget(f.w, f.acct, WindowThin{0.5}, mib_each);
    for (int i = 0; i < 12; ++i) f.step(1.0);
    EXPECT_EQ(f.w.snaps.every, std::uint64_t{1} << 11);
    const std::optional<std::uint64_t> largest = window::largest_snapshot(f.w.snaps);
    EXPECT_TRUE(made::thinning_reaches(f.w.snaps.every, 1, largest, Seen{12, WindowThin{0.5}}));
    EXPECT_FALSE(made::thinning_reaches(2 * f.w.snaps.every, 1, largest, Seen{12, WindowThin{0.5}}));
    // A refuse budget, or none, moves no spacing.
    EXPECT_FALSE(made::thinning_reaches(f.w.snaps.every, 1, largest, Seen{12, WindowRefuse{0.5}}));
    EXPECT_FALSE(made::thinning_reaches(f.w.snaps.every, 1, largest, Seen{12, std::nullopt}));
}

// A snapshot whose size grows with its row, as a model's lists may: every
// spacing a thinning budget makes of such a window is reached too, the
// budget having held more snapshots at each earlier thinning than its ring
// now shows.
struct Growing {
    std::uint64_t bytes = 0;
};
std::uint64_t snapshot_bytes(const Growing& g) { return g.bytes; }

TEST(Window, ASpacingMadeOfGrowingSnapshotsIsReached) {
    std::uint64_t most = 0;
    for (const double mib : {0.5, 2.0, 6.0})
        for (const std::uint64_t per_row : {std::uint64_t{1024}, kMiB / 8, kMiB}) {
            Windowed<Growing> w = window::make<Growing>(1e9, 1);
            WindowAccount acct{};
            window::enforce_budget(w, acct, WindowThin{mib}, SnapshotBytes{});
            for (std::uint64_t rows = 1; rows <= 300; ++rows) {
                window::advance(
                    w, acct, 1.0, [&](Growing& out) { out.bytes = kMiB / 4 + rows * per_row; }, SnapshotBytes{});
                if (w.snaps.every == 1) continue;
                ASSERT_TRUE(
                    made::thinning_reaches(w.snaps.every, 1, window::largest_snapshot(w.snaps), Seen{rows, WindowThin{mib}}))
                    << mib << " " << per_row << " " << rows;
                most = std::max(most, *window::thinnings(w.snaps.every, 1));
            }
        }
    EXPECT_GT(most, 3u);
}

TEST(Window, RefuseRecordsTheExcessAndStopsSnapshots) {
    Feeder f{window::make<Tag>(1e9, 1)};
    window::enforce_budget(f.w, f.acct, WindowRefuse{2.5}, mib_each);
    for (int i = 0; i < 5; ++i) f.step(1.0);
    ASSERT_TRUE(f.acct.refused);
    EXPECT_EQ(*f.acct.refused, 3 * kMiB);  // the estimate with the rejected snapshot
    EXPECT_EQ(f.rows(), (std::vector<int>{0, 1}));
    EXPECT_EQ(f.acct.held_bytes, 2 * kMiB);
    EXPECT_EQ(f.w.clock, 5.0);

    // An infinite limit never refuses.
    Feeder g{window::make<Tag>(1e9, 1)};
    window::enforce_budget(g.w, g.acct, WindowRefuse{kInf}, mib_each);
    for (int i = 0; i < 50; ++i) g.step(1.0);
    EXPECT_FALSE(g.acct.refused);
    EXPECT_EQ(g.w.snaps.ring.size(), 50u);

    // A restored ring over the limit is refused at once; a thin budget thins it;
    // a fresh arm clears an old refusal.
    window::enforce_budget(g.w, g.acct, WindowRefuse{10.0}, mib_each);
    EXPECT_EQ(*g.acct.refused, 50 * kMiB);
    window::enforce_budget(g.w, g.acct, WindowRefuse{100.0}, mib_each);
    EXPECT_FALSE(g.acct.refused);
    window::enforce_budget(g.w, g.acct, WindowThin{10.0}, mib_each);
    EXPECT_LE(g.w.snaps.ring.size(), 10u);
    EXPECT_EQ(g.w.snaps.ring.back().second.row, 49);

    // A refused window keeps expiring down to one snapshot.
    Feeder h{window::make<Tag>(3.0, 1)};
    window::enforce_budget(h.w, h.acct, WindowRefuse{1.5}, mib_each);
    for (int i = 0; i < 10; ++i) h.step(1.0);
    EXPECT_EQ(h.rows(), (std::vector<int>{0}));
    EXPECT_EQ(h.acct.held_bytes, kMiB);
}

TEST(Window, BudgetMessage) {
    EXPECT_EQ(window::budget_message("m", std::string("a"), 3 * kMiB + kMiB / 2, 256.0, 4),
              "spec m group a: the window's snapshots hold 3.500 MiB, past window_budget = "
              "{\"refuse\": 256}. Raise the budget, raise window_every (4 now), or thin the "
              "snapshots instead ({\"thin\": MiB}).");
    EXPECT_EQ(window::budget_message("m", std::nullopt, 1234567, 0.5, 1),
              "spec m: the window's snapshots hold 1.177 MiB, past window_budget = "
              "{\"refuse\": 0.5}. Raise the budget, raise window_every (1 now), or thin the "
              "snapshots instead ({\"thin\": MiB}).");
}

// Brute-force weighted mean and population covariance of rows [from, n).
struct Pop {
    double w = 0;
    std::vector<double> mean, cov;
};
Pop brute(const std::vector<std::vector<double>>& xs, const std::vector<double>& final_w,
          std::size_t from) {
    const std::size_t k = xs[0].size();
    Pop p{0, std::vector<double>(k, 0.0), std::vector<double>(k * k, 0.0)};
    for (std::size_t i = from; i < xs.size(); ++i) p.w += final_w[i];
    for (std::size_t i = from; i < xs.size(); ++i)
        for (std::size_t j = 0; j < k; ++j) p.mean[j] += final_w[i] * xs[i][j] / p.w;
    for (std::size_t i = from; i < xs.size(); ++i)
        for (std::size_t a = 0; a < k; ++a)
            for (std::size_t b = 0; b < k; ++b)
                p.cov[a * k + b] +=
                    final_w[i] * (xs[i][a] - p.mean[a]) * (xs[i][b] - p.mean[b]) / p.w;
    return p;
}

TEST(WindowSubtract, MatchesBruteForceOverTheWindow) {
    const std::size_t k = 3, n = 40, s = 25;
    const double a = 0.97;
    std::vector<std::vector<double>> xs;
    std::vector<double> ws;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i);
        xs.push_back({std::sin(t), std::cos(1.3 * t) * 2 + 5, 0.1 * t});
        ws.push_back(1.0 + 0.5 * std::sin(0.7 * t));
    }
    EwCov acc = ewcov::fresh(k);
    Moments snap;
    for (std::size_t i = 0; i < n; ++i) {
        if (i == s) snap = ewcov::snapshot(acc, a);
        ewcov::push(acc, xs[i], a, ws[i], work);
    }
    std::vector<double> final_w(n);
    for (std::size_t i = 0; i < n; ++i) final_w[i] = ws[i] * std::pow(a, double(n - 1 - i));
    const double f = std::pow(a, double(n - 1 - s));
    auto live = window::subtract_snapshot(acc, snap, f);
    ASSERT_TRUE(live);
    const Pop want = brute(xs, final_w, s);
    EXPECT_NEAR(live->w_sum, want.w, 1e-12 * want.w);
    for (std::size_t j = 0; j < k; ++j) {
        EXPECT_NEAR(live->m[j], want.mean[j], 1e-10);
        EXPECT_EQ(live->m_lo[j], 0.0);
    }
    for (std::size_t j = 0; j < k * k; ++j) EXPECT_NEAR(live->c[j], want.cov[j], 1e-9);
    double q = 0;
    for (std::size_t i = s; i < n; ++i) q += final_w[i] * final_w[i];
    EXPECT_NEAR(*live->q_sum, q, 1e-10 * q);
    EXPECT_EQ(live->runs.start(), acc.runs.start());  // the run lists are kept
}

// The whole road: the per-row step snapshots a co-moment accumulator before
// each row, and the oldest snapshot, decayed to the window clock, leaves
// exactly the rows of the last `window` clock units.
TEST(WindowSubtract, LiveViewCoversTheRowsOfTheWindow) {
    const std::size_t k = 3;
    const Decay decay(Halflife{4.0});
    Windowed<Moments> win = window::make<Moments>(10.0, 1);
    WindowAccount acct;
    auto bytes = [](const Moments& m) { return snapshot_bytes(m); };
    window::enforce_budget(win, acct, window::kDefaultBudget, bytes);
    EwCov acc = ewcov::fresh(k);
    std::vector<std::vector<double>> xs;
    std::vector<double> ws;
    for (int i = 0; i <= 20; ++i) {
        const double dt = i == 0 ? 0.0 : 1.0;
        const double b = decay_factor(decay, dt);
        const std::vector<double> x = {std::sin(i), std::cos(0.5 * i), 0.3 * i * i};
        window::advance(win, acct, dt, [&](Moments& out) { ewcov::snapshot_into(acc, b, out); }, bytes);
        ewcov::push(acc, x, b, 1.0 + 0.1 * i, work);
        xs.push_back(x);
        ws.push_back(1.0 + 0.1 * i);
    }
    ASSERT_EQ(win.snaps.ring.size(), 11u);
    EXPECT_EQ(win.snaps.ring.front().first, 10.0);
    EXPECT_EQ(acct.held_bytes, 11u * (8 * (3 + 9) + 24));
    EXPECT_FALSE(acct.refused);
    const double f = *window::live_factor(win, decay);
    auto live = window::subtract_snapshot(acc, win.snaps.ring.front().second, f);
    ASSERT_TRUE(live);
    std::vector<double> final_w(xs.size());
    for (std::size_t i = 0; i < xs.size(); ++i) final_w[i] = ws[i] * std::exp2(-(20.0 - i) / 4.0);
    const Pop want = brute(xs, final_w, 10);
    EXPECT_NEAR(live->w_sum, want.w, 1e-12 * want.w);
    for (std::size_t j = 0; j < k; ++j)
        EXPECT_NEAR(live->m[j], want.mean[j], 1e-9 * (1 + std::fabs(want.mean[j])));
    for (std::size_t j = 0; j < k * k; ++j)
        EXPECT_NEAR(live->c[j], want.cov[j], 1e-8 * (1 + std::fabs(want.cov[j])));
}

TEST(WindowSubtract, ConstantAndDegenerateColumns) {
    const std::size_t k = 2;
    EwCov acc = ewcov::fresh(k);
    Moments snap;
    for (int i = 0; i < 30; ++i) {
        if (i == 20) snap = ewcov::snapshot(acc, 0.9);
        // Column 0 is 0.1 from row 18 on: a run covering the window.
        const double x0 = i < 18 ? std::sin(i) : 0.1;
        ewcov::push(acc, std::vector<double>{x0, double(i)}, 0.9, 1.0, work);
    }
    auto live = window::subtract_snapshot(acc, snap, std::pow(0.9, 9));
    ASSERT_TRUE(live);
    EXPECT_EQ(live->m[0], 0.1);
    EXPECT_EQ(live->c[0], 0.0);
    EXPECT_EQ(live->c[1], 0.0);
    EXPECT_EQ(live->c[2], 0.0);
    EXPECT_GT(live->c[3], 1.0);

    // Without run tracking the same column is caught by the rounding test:
    // its variance and covariances come out exactly 0.
    EwCov off = ewcov::fresh(k);
    ewcov::runs_off(off);
    Moments s2;
    for (int i = 0; i < 30; ++i) {
        if (i == 20) s2 = ewcov::snapshot(off, 0.9);
        const double x0 = i < 18 ? 1e3 * std::sin(i) : 0.1;
        ewcov::push(off, std::vector<double>{x0, double(i)}, 0.9, 1.0, work);
    }
    auto l2 = window::subtract_snapshot(off, s2, std::pow(0.9, 9));
    ASSERT_TRUE(l2);
    EXPECT_EQ(l2->c[0], 0.0);
    EXPECT_EQ(l2->c[1], 0.0);
    EXPECT_EQ(l2->c[2], 0.0);
    EXPECT_NEAR(l2->m[0], 0.1, 1e-9);
}

TEST(WindowSubtract, WeightAndSumOfSquaresEdges) {
    EwCov acc = ewcov::fresh(1);
    ewcov::push(acc, std::vector<double>{1.0}, 1.0, 2.0, work);
    Moments snap = ewcov::snapshot(acc, 1.0);
    // All the weight is in the snapshot: nothing left.
    EXPECT_FALSE(window::subtract_snapshot(acc, snap, 1.0));
    snap.w = 2.0 * (1 - 1e-13);
    EXPECT_FALSE(window::subtract_snapshot(acc, snap, 1.0));
    // q larger in the snapshot than in the accumulator: q_sum floors at 0.
    snap.w = 1.0;
    snap.q = 10.0;
    auto live = window::subtract_snapshot(acc, snap, 1.0);
    ASSERT_TRUE(live);
    EXPECT_EQ(*live->q_sum, 0.0);
    snap.q.reset();
    EXPECT_FALSE(window::subtract_snapshot(acc, snap, 1.0)->q_sum);
    // A snapshot of another shape gives no view instead of reading past the end.
    snap.m = {1.0, 2.0};
    EXPECT_FALSE(window::subtract_snapshot(acc, snap, 1.0));
}

TEST(WindowSubtract, EmptiedKeepsConfiguration) {
    EwCov g = ewcov::fresh(2);
    g.pending.get_or_make().block_rows = 4;
    ewcov::push(g, std::vector<double>{1, 2}, 1.0, 1.0, work);
    EwCov e = window::emptied(g);
    EXPECT_EQ(e.w_sum, 0.0);
    EXPECT_EQ(*e.q_sum, 0.0);
    EXPECT_EQ(e.m, (std::vector<double>{0, 0}));
    EXPECT_EQ(e.c, (std::vector<double>(4, 0.0)));
    EXPECT_EQ(e.pending_or_none().block_rows, 4u);
    EXPECT_TRUE(e.pending_or_none().lam.empty());
    EXPECT_EQ(e.runs.off, g.runs.off);
    g.q_sum.reset();
    EXPECT_FALSE(window::emptied(g).q_sum);
}

// A younger total: the rows it learned, from the first.
struct Young {
    int first = -1;
    int rows = 0;
};
// A snapshot that records its row and the total it was taken of.
struct Mark {
    using total_type = Young;
    int row = -1;
    bool young = false;
};
std::uint64_t snapshot_bytes(const Mark&) { return kMiB; }

// A window that restarts: the model's own total learns every row, the
// younger one the rows after it began, and the model takes it at a move.
struct Restarting {
    Windowed<Mark> w = window::make<Mark>(5.0, 1);
    WindowAccount acct{};
    int row = 0;
    std::optional<Young> taken;  // what the last move handed the model
    void step() {
        const int r = row++;
        window::advance(
            w, acct, 1.0, [&](Mark& m) { m = {r, w.restart.has_value()}; }, SnapshotBytes{},
            [&](Young&& y) { taken = y; });
        if (w.restart) {
            if (w.restart->total.first < 0) w.restart->total.first = r;
            ++w.restart->total.rows;
        }
    }
    void restart() { window::restart(w, acct, SnapshotBytes{}, [](Young& y) { y = Young{}; }); }
    std::vector<int> rows(bool young) const {
        std::vector<int> out;
        for (const auto& [t, s] : w.snaps.ring)
            if (s.young == young) out.push_back(s.row);
        return out;
    }
};

// A row that dwarfs the total starts a younger one after it, which the
// snapshots due from the next row on are taken of; every snapshot of the
// model's own total is counted until it expires, and the model takes the
// younger total at the row whose window no longer reaches back before it.
TEST(WindowRestart, TheYoungerTotalIsTakenOnceTheWindowLeavesTheRow) {
    Restarting f;
    for (int i = 0; i <= 10; ++i) f.step();  // row 10 dwarfs the total
    f.restart();
    ASSERT_TRUE(f.w.restart);
    EXPECT_EQ(f.w.restart->older, f.w.snaps.ring.size());
    EXPECT_EQ(f.rows(false), (std::vector<int>{5, 6, 7, 8, 9, 10}));
    for (int i = 11; i <= 15; ++i) {
        f.step();
        ASSERT_TRUE(f.w.restart) << i;
        EXPECT_EQ(f.w.restart->older, f.rows(false).size());
        EXPECT_EQ(f.rows(false).back(), 10);  // row 10 is in the window
        EXPECT_FALSE(f.taken);
    }
    f.step();  // row 16: the window starts at row 11
    EXPECT_FALSE(f.w.restart);
    ASSERT_TRUE(f.taken);
    EXPECT_EQ(f.taken->first, 11);
    EXPECT_EQ(f.taken->rows, 5);  // rows 11 to 15; the model learns row 16 itself
    EXPECT_TRUE(f.rows(false).empty());
    EXPECT_EQ(f.rows(true), (std::vector<int>{11, 12, 13, 14, 15, 16}));
    EXPECT_EQ(f.acct.held_bytes, 6 * kMiB);

    // With a spacing of 3 the snapshots keep their rows: the younger total's
    // first is the next one due, and it holds the rows since it began.
    Restarting g;
    g.w.snaps.every = 3;
    for (int i = 0; i <= 7; ++i) g.step();  // snapshots at rows 0, 3, 6
    g.restart();
    g.step();
    EXPECT_TRUE(g.rows(true).empty());
    for (int i = 0; i < 8; ++i) g.step();  // rows 9 to 16: snapshots at 9, 12, 15
    EXPECT_FALSE(g.w.restart);
    ASSERT_TRUE(g.taken);  // at row 12, when row 6's snapshot left
    EXPECT_EQ(g.taken->first, 8);
    EXPECT_EQ(g.rows(true), (std::vector<int>{12}));
    EXPECT_EQ(g.rows(false), (std::vector<int>{15}));  // of the total the model took
}

// A younger total that held a row which dwarfs it starts anew: the
// snapshots taken of it are let go and the model's own stay.
TEST(WindowRestart, ARestartWhileOneRunsLetsTheYoungerSnapshotsGo) {
    Restarting f;
    for (int i = 0; i <= 10; ++i) f.step();
    f.restart();
    f.step();
    f.step();  // rows 11 and 12 snapshot the younger total
    EXPECT_EQ(f.rows(true), (std::vector<int>{11, 12}));
    const std::uint64_t held = f.acct.held_bytes;
    f.restart();
    EXPECT_TRUE(f.rows(true).empty());
    EXPECT_EQ(f.w.restart->older, f.w.snaps.ring.size());
    EXPECT_EQ(f.w.restart->total.rows, 0);
    EXPECT_EQ(f.acct.held_bytes, held - 2 * kMiB);
    f.step();
    EXPECT_EQ(f.rows(true), (std::vector<int>{13}));
    EXPECT_EQ(f.w.restart->total.first, 13);
}

// Thinning keeps the count of the model's own snapshots, and a thinning
// that lets the last of them go moves the window to the younger total.
TEST(WindowRestart, ThinningCountsTheOlderSnapshotsAndMayMove) {
    Restarting f;
    f.w = window::make<Mark>(1e9, 1);
    for (int i = 0; i < 3; ++i) f.step();
    f.restart();
    for (int i = 0; i < 2; ++i) f.step();
    ASSERT_EQ(f.w.restart->older, 3u);  // [0 1 2 | 3 4]
    window::enforce_budget(f.w, f.acct, WindowThin{3.0}, SnapshotBytes{}, [&](Young&& y) { f.taken = y; });
    EXPECT_EQ(f.rows(false), (std::vector<int>{0, 2}));
    EXPECT_EQ(f.w.restart->older, 2u);
    EXPECT_FALSE(f.taken);

    Restarting g;
    g.w = window::make<Mark>(1e9, 1);
    g.step();
    g.restart();
    for (int i = 0; i < 3; ++i) g.step();  // [0 | 1 2 3]
    window::enforce_budget(g.w, g.acct, WindowThin{2.0}, SnapshotBytes{}, [&](Young&& y) { g.taken = y; });
    EXPECT_EQ(g.rows(true), (std::vector<int>{1, 3}));
    EXPECT_FALSE(g.w.restart);
    ASSERT_TRUE(g.taken);
    EXPECT_EQ(g.taken->rows, 3);
}

// A refused window takes no snapshot, so it starts no younger total; one
// stepped with no model to take its younger total is an internal fault.
TEST(WindowRestart, RefusedWindowsStartNone) {
    Restarting f;
    window::enforce_budget(f.w, f.acct, WindowRefuse{1.5}, SnapshotBytes{});
    for (int i = 0; i < 3; ++i) f.step();
    ASSERT_TRUE(f.acct.refused);
    f.restart();
    EXPECT_FALSE(f.w.restart);

    Restarting g;
    g.step();
    g.restart();
    for (int i = 0; i < 5; ++i)
        window::advance(g.w, g.acct, 1.0, [](Mark&) {}, SnapshotBytes{});
    EXPECT_THROW(window::advance(g.w, g.acct, 1.0, [](Mark&) {}, SnapshotBytes{}), Internal);
}

// A row dwarfs a mean square 2^30 times its size, never one of 0.
TEST(WindowRestart, WhatDwarfsATotal) {
    const struct {
        double square, held;
        bool dwarfs;
    } cases[] = {
        {0x1p30, 1.0, false},       {0x1p30 * (1 + 0x1p-52), 1.0, true}, {1e16, 50.0, true},
        {1e300, 0.0, false},        {kInf, 1.0, true},                   {std::nan(""), 1.0, false},
        {1.0, std::nan(""), false}, {1e-300, 1e-310, true},  // at any scale
    };
    for (const auto& c : cases) EXPECT_EQ(window::dwarfs(c.square, c.held), c.dwarfs) << c.square << " " << c.held;
    EwCov acc = ewcov::fresh(2);
    for (int i = 0; i < 10; ++i) ewcov::push(acc, std::vector<double>{std::sin(i), 7.0}, 1.0, 1.0, work);
    EXPECT_FALSE(window::dwarfed(acc, std::vector<double>{1e3, 1e8}));  // a constant column holds no variance
    EXPECT_TRUE(window::dwarfed(acc, std::vector<double>{1e8, 7.0}));
}

// The subtraction tells where it left a spread at rounding level that the
// rows inside did have: a spike that has left the window. A column that
// held one value since the snapshot lost nothing.
TEST(WindowSubtract, TellsWhereRoundingTookTheSpread) {
    EwCov acc = ewcov::fresh(2);
    Moments snap;
    for (int i = 0; i < 200; ++i) {
        if (i == 150) snap = ewcov::snapshot(acc, 1.0);
        const double x0 = i == 100 ? 1e12 : std::sin(i);
        ewcov::push(acc, std::vector<double>{x0, i < 140 ? std::cos(i) : 2.0}, 1.0, 1.0, work);
    }
    EwCov out;
    bool lost = false;
    ASSERT_TRUE(window::subtract_snapshot_into(acc, snap, 1.0, out, &lost));
    EXPECT_TRUE(lost);
    EXPECT_EQ(out.c[0], 0.0);
    EXPECT_EQ(out.c[3], 0.0);
    // Without the spike the spread is there and nothing is lost.
    EwCov plain = ewcov::fresh(2);
    for (int i = 0; i < 200; ++i) {
        if (i == 150) snap = ewcov::snapshot(plain, 1.0);
        ewcov::push(plain, std::vector<double>{std::sin(i), i < 140 ? std::cos(i) : 2.0}, 1.0, 1.0, work);
    }
    lost = false;
    ASSERT_TRUE(window::subtract_snapshot_into(plain, snap, 1.0, out, &lost));
    EXPECT_FALSE(lost);
    EXPECT_GT(out.c[0], 0.1);
    EXPECT_EQ(out.c[3], 0.0);
}

}  // namespace
