#pragma once
#include <cstdint>

namespace tamsel {

inline constexpr const char* kNativeVersion = "0.12.0";
// The state schema version a bank file carries.
inline constexpr std::uint64_t kSchemaVersion = 19;

}  // namespace tamsel
