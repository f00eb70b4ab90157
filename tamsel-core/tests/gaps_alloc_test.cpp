// The update path of the regression accumulator and of its window allocates
// nothing once warmed up: every global allocation in this executable is
// counted, and a steady run of rows must add none.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "testing/alloc_counter.hpp"
#include "core/decay.hpp"
#include "core/gaps.hpp"
#include "core/window.hpp"

namespace {

using namespace tamsel;
using tamsel::testing::allocations_of;

struct Rows {
    std::vector<std::vector<double>> x;
    std::vector<std::vector<TargetEntry>> y;
};

// Column 0 is a constant 1 and the rest are sines, so the rows are the same in each run. No target
// is NaN.
Rows make_rows(std::size_t n, std::size_t k) {
    Rows r;
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<double> x(k);
        x[0] = 1.0;
        for (std::size_t j = 1; j < k; ++j) x[j] = std::sin(0.3 * double(i * k + j));
        r.x.push_back(std::move(x));
        r.y.push_back({target_entry(std::cos(0.2 * double(i))), target_entry(0.5 * double(i % 7))});
    }
    return r;
}

TEST(AccAllocations, SteadyRowsAllocateNothing) {
    const std::size_t k = 8;
    const Rows rows = make_rows(64, k);
    const Decay decay(Halflife{50.0});
    const double b = decay_factor(decay, 1.0);
    for (bool pairwise : {false, true}) {
        Acc a = acc::make(2, k, 0, true);
        AccScratch acc_work;
        Windowed<AccSnap> win = window::make<AccSnap>(20.0, 1);
        WindowAccount acct;
        auto bytes = [](const AccSnap& s) { return acc::heap_bytes(s); };
        window::enforce_budget(win, acct, window::kDefaultBudget, bytes);
        // Both views live outside the step so that their storage is reused; declared inside it,
        // they would start empty on each row.
        LiveAcc view;
        LiveWeights weights;
        auto step = [&](std::size_t i) {
            // The snapshot is taken before the row is pushed, scaled by the same b that the push
            // applies to the history. Subtracting it later therefore leaves the rows from this one
            // on.
            window::advance(win, acct, 1.0, [&](AccSnap& out) { acc::snapshot_into(a, b, out); }, bytes);
            acc::push(a, rows.x[i % 64], rows.y[i % 64], pairwise, b, 1.0, acc_work);
            const double f = *window::live_factor(win, decay);
            acc::live_into(a, win.snaps.ring.front().second, f, view);
            acc::live_weights_into(a, win.snaps.ring.front().second, f, weights);
        };
        // Warm-up: 200 rows at a spacing of 1.0 run well past the window of 20, so the ring and
        // the working lists reach their full size before counting starts.
        for (std::size_t i = 0; i < 200; ++i) step(i);
        EXPECT_EQ(allocations_of([&] { for (std::size_t i = 200; i < 1200; ++i) step(i); }), 0)
            << "pairwise " << pairwise;
        // One snapshot per 1.0 across a window of 20.0, both ends included: 21.
        EXPECT_EQ(win.snaps.ring.size(), 21u);
        EXPECT_GT(view.cross.w, 0.0);
    }
}

}  // namespace
