#pragma once
// The `corrchange` model: correlation-change detection. For now its
// configuration and the names of its row's values.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/decay.hpp"

namespace tamsel {

// The test; saved by index in this order.
enum class CorrChangeKind : std::uint8_t {
    Monitor,  // fluctuation test over consecutive spans
    Window,   // two-sample comparison over a sliding window
};

// How the window test aggregates the correlation differences; saved by index
// in this order.
enum class ChangeNorm : std::uint8_t { L1, LInf };

struct CorrChangeCfg {
    std::uint64_t n_features = 0;
    CorrChangeKind kind = CorrChangeKind::Monitor;
    std::uint64_t span_rows = 0;
    double alpha = 0.05;
    std::string alpha_adjust = "bonferroni";
    std::optional<std::uint64_t> bandwidth;
    bool scalar = false;
    Decay decay = Lam{1.0};
    std::optional<double> crit;
    std::uint64_t n_perm = 200;
    std::uint64_t permute_every = 50;
    std::uint64_t perm_block = 1;
    ChangeNorm norm = ChangeNorm::L1;
    std::uint64_t seed = 0;
    bool reset = false;
};

// The four values of a row, in order.
inline constexpr std::array<std::string_view, 4> kCorrChangeOutputNames{"stat", "crit", "flag",
                                                                         "since_flag"};

}  // namespace tamsel
