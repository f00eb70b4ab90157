// Run tracker: the current run of equal values per element and the row at which it began.
#include "core/runs.hpp"

#include "core/base/error.hpp"

namespace tamsel::runs {

Runs fresh(std::size_t n) {
    Runs r;
    if (n > 0) r.held = Runs::Lists{std::vector<double>(n, 0.0), std::vector<std::uint64_t>(n, kNoRun)};
    return r;
}

namespace {

// A run continues only while the value compares equal, so NaN always restarts.
inline void see(Runs::Lists& r, std::size_t i, std::uint64_t c, double v) {
    if (r.start[i] == kNoRun || !(v == r.x[i])) {
        r.x[i] = v;
        r.start[i] = c;
    }
}

// The lists, made afresh for n elements unless they hold n; none for n = 0.
inline Runs::Lists* fit(Runs& r, std::size_t n) {
    if (r.x().size() != n || r.start().size() != n) r = fresh(n);
    return r.held ? &*r.held : nullptr;
}

}  // namespace

void observe(Runs& r, std::span<const double> x, std::uint64_t row) {
    if (r.off) return;
    Runs::Lists* l = fit(r, x.size());
    for (std::size_t i = 0; i < x.size(); ++i) see(*l, i, row, x[i]);
}

bool covers(const Runs& r, std::size_t n, std::size_t i, std::uint64_t first) noexcept {
    if (r.x().size() != n || r.start().size() != n) return false;
    return r.start()[i] != kNoRun && r.start()[i] <= first;
}

double push(Runs& r, std::size_t n, std::size_t i, std::uint64_t c, double v) {
    if (r.off) return v;
    Runs::Lists* l = fit(r, n);
    if (i >= n) throw Internal("runs::push: element index outside the series");
    see(*l, i, c, v);
    return v;
}

void switch_off(Runs& r) {
    r.clear();
    r.off = true;
}

}  // namespace tamsel::runs

namespace tamsel {

RunsRecord codec_as(const Runs& r) {
    RunsRecord out;
    out.x.assign(r.x().begin(), r.x().end());
    out.start.assign(r.start().begin(), r.start().end());
    out.off = r.off;
    return out;
}

void codec_from(RunsRecord&& saved, Runs& r) {
    r.clear();
    if (!saved.x.empty() || !saved.start.empty()) r.held = Runs::Lists{std::move(saved.x), std::move(saved.start)};
    r.off = saved.off;
}

}  // namespace tamsel
