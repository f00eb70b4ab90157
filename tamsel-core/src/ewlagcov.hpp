#pragma once
// Exponentially weighted co-moments between every column's current value and
// every column's value a fixed number of positive-weight rows earlier, for a
// list of lags. Rides beside a co-moment accumulator and uses its means and
// weight as they stand before each row.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/field_options.hpp"
#include "core/made_ranges.hpp"
#include "core/num/ring.hpp"

namespace tamsel {

struct EwLagCov {
    static constexpr std::string_view codec_name = "EwLagCov";
    std::uint64_t k = 0;
    std::vector<std::uint64_t> lags;  // >= 1, strictly increasing; the output order
    Ring<std::vector<double>> ring;   // latest positive-weight rows, oldest first
    std::vector<double> c;            // one k × k block per lag, row-major
};

template <class V, codec::Self<EwLagCov> R>
void fields(V& v, R& r) {
    v("k", r.k, codec::count);
    v("lags", r.lags, codec::count);
    v("ring", r.ring, codec::made_in(made::usable));
    v("c", r.c, codec::made_in(made::finite));
}

// Working storage of a row update, kept by the owner beside the record and
// reused from row to row; never saved.
struct EwLagCovScratch {
    std::vector<double> cur;     // the centred, weighted current row
    std::vector<double> lagged;  // the centred lagged row
};

namespace ewlagcov {

// The first of the list's own rules it breaks: non-empty, each lag >= 1,
// strictly increasing; none when it keeps them.
std::optional<std::string> list_rule(std::span<const std::uint64_t> lags);

// The first size a lag list of k columns asks past what one model can hold:
// the ring of the largest lag's rows, or a k × k block per lag; none when
// the list fits. The list's own rules are list_rule's.
std::optional<std::string> size_rule(std::size_t k, std::span<const std::uint64_t> lags);

// Validates the lag list and builds the empty record; refuses with the
// list's rule as the message.
EwLagCov check_lags(std::size_t k, std::vector<std::uint64_t> lags);

// Learns row x, called before the co-moment accumulator learns it: m and
// m_lo are that accumulator's means (m_lo may be shorter), held its weight,
// f the row's decay factor, w the row weight.
void push(EwLagCov& lc, std::span<const double> x, std::span<const double> m,
          std::span<const double> m_lo, double held, double f, double w, EwLagCovScratch& scratch);

}  // namespace ewlagcov
}  // namespace tamsel
