#pragma once
// A snapshot of a co-moment accumulator: the element of a time window's ring.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/codec/field_options.hpp"
#include "core/made_ranges.hpp"

namespace tamsel {

struct EwCov;

struct Moments {
    static constexpr std::string_view codec_name = "Moments";
    using total_type = EwCov;  // what a snapshot is taken of
    double w = 0.0;                     // held weight × the snapshot's scale s
    std::vector<double> m;              // means, high parts only
    std::vector<double> c;              // k × k co-moments, row-major
    std::optional<std::uint64_t> rows;  // rows learned at the snapshot
    std::optional<double> q;            // sum of squared weights × s², when tracked
};

template <class V, codec::Self<Moments> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("w", r.w, made_in(made::weight_of_rows));
    v("m", r.m, made_in(made::finite));
    v("c", r.c, made_in(made::finite));
    v("rows", r.rows, defaulted);
    v("q", r.q, defaulted, omit_none, made_in(made::squared_weight_of_rows));
}

// Heap estimate of a snapshot, as a window's budget counts it: 8 bytes per
// number held, plus 24.
inline std::uint64_t snapshot_bytes(const Moments& s) noexcept {
    return 8 * (static_cast<std::uint64_t>(s.m.size()) + s.c.size()) + 24;
}

}  // namespace tamsel
