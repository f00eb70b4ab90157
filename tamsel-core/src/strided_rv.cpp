// Realised variance over stride-q returns at q offsets, and the noise, variance and quarticity read from it.
#include "core/strided_rv.hpp"

#include <limits>

#include "core/num/checked_size.hpp"

namespace tamsel::strided_rv {

StridedRv fresh(std::size_t k, std::size_t q) {
    // The product is checked before any list is sized, so a q × k too large to hold refuses first.
    const std::size_t n = checked_count(q, k, "StridedRv");
    StridedRv s;
    s.stride = q;
    s.k = k;
    s.partial.assign(n, 0.0);
    s.rv.assign(n, 0.0);
    s.rq.assign(n, 0.0);
    s.counts.assign(q, 0);
    return s;
}

void push(StridedRv& s, std::span<const double> row) {
    const std::uint64_t r = s.t;
    const auto k = static_cast<std::size_t>(s.k);
    const std::uint64_t q = s.stride;
    // Offset i starts at row i, so early rows reach only some offsets: with q = 3, row 0 feeds
    // offset 0 alone and row 2 feeds all three.
    for (std::uint64_t i = 0; i < q && i <= r; ++i) {
        const auto at = static_cast<std::size_t>(i) * k;
        for (std::size_t j = 0; j < k; ++j) s.partial[at + j] += row[j];
        // Offset i has now taken r - i + 1 rows; with q = 3, offset 1 closes its strides at rows
        // 3, 6 and 9.
        if ((r - i + 1) % q != 0) continue;
        for (std::size_t j = 0; j < k; ++j) {
            const double p = s.partial[at + j];
            const double p2 = p * p;
            s.rv[at + j] += p2;
            s.rq[at + j] += p2 * p2;
            s.partial[at + j] = 0.0;
        }
        ++s.counts[static_cast<std::size_t>(i)];
    }
    s.t = r + 1;
}

bool has_shape(const StridedRv& s, std::uint64_t k, std::uint64_t q) {
    std::size_t n = 0;
    // A wrapped product could match lists that are too short, so overflow counts as a mismatch.
    if (__builtin_mul_overflow(k, q, &n)) return false;
    return s.k == k && s.stride == q && s.partial.size() == n && s.rv.size() == n && s.rq.size() == n &&
           s.counts.size() == q;
}

namespace {

// The average over the offsets with a completed stride of term(i, j), per
// column j; NaN everywhere when no offset has one.
template <class Term>
std::vector<double> offset_mean(const StridedRv& s, Term term) {
    const auto k = static_cast<std::size_t>(s.k);
    std::vector<double> out(k, 0.0);
    std::size_t used = 0;
    for (std::size_t i = 0; i < s.counts.size(); ++i) {
        if (s.counts[i] == 0) continue;
        ++used;
        for (std::size_t j = 0; j < k; ++j) out[j] += term(i, i * k + j);
    }
    // Divides by the offsets that took part, not by q: after 4 rows with q = 3, only offsets 0 and
    // 1 have closed a stride, so the sum is halved.
    for (double& v : out) v = used == 0 ? std::numeric_limits<double>::quiet_NaN() : v / static_cast<double>(used);
    return out;
}

}  // namespace

std::vector<double> noise_variance(const StridedRv& s) {
    // offset_mean skips offsets with a zero count, so the divisor is at least 2.
    return offset_mean(s, [&](std::size_t i, std::size_t e) { return s.rv[e] / (2.0 * static_cast<double>(s.counts[i])); });
}

std::vector<double> mean_rv(const StridedRv& s) {
    return offset_mean(s, [&](std::size_t, std::size_t e) { return s.rv[e]; });
}

std::vector<double> quarticity(const StridedRv& s) {
    // Stride returns of 1 and 2 leave rq at 17 and a count of 2, so the term is 2 / 3 × 17, about
    // 11.33.
    return offset_mean(s, [&](std::size_t i, std::size_t e) { return static_cast<double>(s.counts[i]) / 3.0 * s.rq[e]; });
}

}  // namespace tamsel::strided_rv
