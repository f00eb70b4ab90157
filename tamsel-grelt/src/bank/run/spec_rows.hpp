#pragma once
// The extraction pass: each spec's input columns turned into plain row
// buffers in the spec's row order, so that every group's rows lie next to
// each other, with the per-row checks that need the values themselves
// (clock values present and finite, weights finite and not negative, rcov
// weights 0 or 1, labels among the classes, ...).
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "grelt/common/strided.hpp"
#include "grelt/input/chunk_inputs.hpp"
#include "grelt/bank/run/group.hpp"
#include "grelt/stream/rows.hpp"
#include "grelt/spec/spec.hpp"
#include "grelt/kinds/base.hpp"

namespace tamsel::grelt::bank {

// The session key of a null session, and the stand-in key of a text whose
// hash happens to equal it.
inline constexpr std::int64_t kNullSessionKey = static_cast<std::int64_t>(0x6ea8b61fa753d612ULL);
inline constexpr std::int64_t kNullSessionTwin = static_cast<std::int64_t>(0x6ea8b61fa753d613ULL);

// The 64-bit FNV-1a hash of the bytes, as a session key (never the null key).
std::int64_t session_key(std::string_view text) noexcept;

struct SpecRows {
    RowMajor features;                          // rows × features
    std::vector<std::vector<double>> targets;   // per target; empty for a linked seqtest spec
    std::vector<double> clock_f64;              // a numeric clock, every value finite
    std::vector<std::int64_t> clock_ns;         // a temporal clock, no null
    std::vector<std::int64_t> session;          // session keys; empty without a session column
    std::vector<std::optional<std::string>> session_text;  // group_close = "session" only
    std::vector<double> weights;                // empty without a weight column or when scoring
};

// One spec's buffers; throws the first failure in the order session,
// features, targets, clock, weights.
SpecRows extract_spec_rows(const Spec& spec, const input::ChunkInputs& in, const RowOrder& order, bool scoring);

// Every spec's buffers, in spec order, on the bank pool; throws the first
// failure recorded.
std::vector<SpecRows> extract_all(common::Strided<const Spec> specs, const std::vector<RowOrder>& orders,
                                  const input::ChunkInputs& in, bool scoring);

// A buffer put into a row order (unchanged without one).
std::vector<double> reorder_rows(std::vector<double> values, const RowOrder& order);

// The chunk row of position i of a buffer in the row order.
inline std::uint64_t chunk_row(const RowOrder& order, std::size_t i) { return order ? (*order)[i] : i; }

// Values per chunk row, copied in the row order (in chunk order without
// one); throws Internal when the order names a row past `values`.
template <class T>
std::vector<T> gather_rows(std::span<const T> values, const RowOrder& order) {
    if (!order) return {values.begin(), values.end()};
    std::vector<T> out;
    out.reserve(order->size());
    for (const std::uint64_t r : *order) {
        if (r >= values.size()) throw Internal("a row order names a row past the chunk's end");
        out.push_back(values[r]);
    }
    return out;
}

// One target's values in the row order: the labels of a kind that takes
// labels as class indices, a target taken against its relative_to column,
// with the target rule of the spec's kind (strict_binary ftrl targets, bocpd
// hazards). When scoring, a
// target (or relative_to) column the chunk lacks gives NaN on every row.
// Refuses the first value of `column` (in `values`, read in `order`) that
// breaks the spec kind's `rule`, if it has one.
void check_value_rule(const input::ChunkInputs& in, const Spec& spec, const RowOrder& order,
                      const std::string& column, const std::vector<double>& values,
                      const std::optional<kinds::ValueRule>& rule);

std::vector<double> check_role_values(bool scoring, const input::ChunkInputs& in, const Spec& spec,
                                      const RowOrder& order, const TargetSpec& target);

}  // namespace tamsel::grelt::bank
