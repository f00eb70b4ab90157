// A warm residual window takes and expires snapshots without allocating:
// every allocation of this executable is counted.
#include <gtest/gtest.h>

#include <vector>

#include "testing/alloc_counter.hpp"
#include "grelt/stream/resid_window.hpp"

namespace tamsel::grelt {
namespace {

using tamsel::testing::allocations_of;

TEST(ResidWindowAllocations, SteadyPushesAllocateNothing) {
    ResidWindow w = ResidWindow::make(2, WindowBudget{WindowRefuse{256.0}}, 30.0);
    std::vector<double> rw(6, 1.0), rv(6, 2.0);
    auto step = [&](int i) {
        for (std::size_t k = 0; k < rw.size(); ++k) {
            rw[k] = 1.0 + 0.01 * i + static_cast<double>(k);
            rv[k] = 0.5 * rw[k];
        }
        w.push(rw, rv, 1.0 + (i % 3) * 0.5, 0.97);
    };
    for (int i = 0; i < 200; ++i) step(i);
    EXPECT_EQ(allocations_of([&] { for (int i = 200; i < 5000; ++i) step(i); }), 0);
    EXPECT_GE(w.snaps.ring.size(), 10u);
    EXPECT_FALSE(w.account.refused.has_value());
}

}  // namespace
}  // namespace tamsel::grelt
