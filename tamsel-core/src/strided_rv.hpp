#pragma once
// A realised-variance accumulator over returns summed in strides of q rows,
// for q interleaved starting offsets: the sums of squares and fourth powers
// of the completed stride returns feed the noise, integrated-variance and
// quarticity estimates of a realised-covariance block.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/codec/field_options.hpp"
#include "core/made_ranges.hpp"

namespace tamsel {

// Offset i owns rows i, i + 1, ... in consecutive runs of q rows; every list
// is row-major by offset, entry (i, j) at i × k + j.
struct StridedRv {
    static constexpr std::string_view codec_name = "StridedRv";
    std::uint64_t stride = 1;          // q
    std::uint64_t k = 0;               // values per row
    std::vector<double> partial;       // the open stride's running sums
    std::vector<double> rv;            // sums of squared completed stride returns
    std::vector<double> rq;            // sums of their fourth powers
    std::vector<std::uint64_t> counts; // completed stride returns per offset
    std::uint64_t t = 0;               // rows pushed
};

template <class V, codec::Self<StridedRv> R>
void fields(V& v, R& r) {
    v("stride", r.stride);
    v("k", r.k);
    v("partial", r.partial, codec::made_in(made::finite));
    v("rv", r.rv, codec::made_in(made::squares));
    // A stride return past about 1e77 has a fourth power past the largest double.
    v("rq", r.rq, codec::made_in(made::non_negative_or_inf));
    v("counts", r.counts);
    v("t", r.t);
}

namespace strided_rv {

// q offsets of k columns, all zero. Refuses a size that cannot be held.
StridedRv fresh(std::size_t k, std::size_t q);

// Adds one row of k values; a stride still open at the end is not counted.
void push(StridedRv& s, std::span<const double> row);

// Whether the lists hold what k columns at the given stride need.
bool has_shape(const StridedRv& s, std::uint64_t k, std::uint64_t q);

// Each a list of k values averaged over the offsets that completed a stride,
// NaN everywhere when none did: rv / (2 × count), the noise variance; rv,
// the integrated variance; (count / 3) × rq, the realised quarticity.
std::vector<double> noise_variance(const StridedRv& s);
std::vector<double> mean_rv(const StridedRv& s);
std::vector<double> quarticity(const StridedRv& s);

}  // namespace strided_rv
}  // namespace tamsel
