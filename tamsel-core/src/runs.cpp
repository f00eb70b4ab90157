// Run tracker: the current run of equal values per element and the row at which it began.
#include "core/runs.hpp"

#include "core/base/error.hpp"

namespace tamsel::runs {

Runs fresh(std::size_t n) {
    return Runs{std::vector<double>(n, 0.0), std::vector<std::uint64_t>(n, kNoRun), false};
}

namespace {

// A run continues only while the value compares equal, so NaN always restarts.
inline void see(Runs& r, std::size_t i, std::uint64_t c, double v) {
    if (r.start[i] == kNoRun || !(v == r.x[i])) {
        r.x[i] = v;
        r.start[i] = c;
    }
}

inline void fit(Runs& r, std::size_t n) {
    if (r.x.size() != n || r.start.size() != n) r = fresh(n);
}

}  // namespace

void observe(Runs& r, std::span<const double> x, std::uint64_t row) {
    if (r.off) return;
    fit(r, x.size());
    for (std::size_t i = 0; i < x.size(); ++i) see(r, i, row, x[i]);
}

double push(Runs& r, std::size_t n, std::size_t i, std::uint64_t c, double v) {
    if (r.off) return v;
    fit(r, n);
    if (i >= n) throw Internal("runs::push: element index outside the series");
    see(r, i, c, v);
    return v;
}

void switch_off(Runs& r) {
    r.x.clear();
    r.start.clear();
    r.off = true;
}

}  // namespace tamsel::runs
