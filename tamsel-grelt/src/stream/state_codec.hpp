#pragma once
// What the codec needs beside the declarations to write and read a stream's
// saved state: the saved model enum and a row's target entries, each a
// number or nil for a target that was not usable.
#include <optional>

#include "core/codec/codec.hpp"
#include "core/handover.hpp"
#include "grelt/stream/model_state_codec.hpp"
#include "grelt/stream/state.hpp"

namespace tamsel {

// A target entry is saved as its value, or nil when it was not usable.
inline std::optional<double> codec_as(const TargetEntry& e) {
    return e.usable ? std::optional<double>(e.value) : std::nullopt;
}
inline void codec_from(std::optional<double>&& v, TargetEntry& e) { e = v ? target_entry(*v) : TargetEntry{}; }

}  // namespace tamsel
