#pragma once
#include <cstdint>

#ifndef VANTREL_VERSION
#error "VANTREL_VERSION is the package version; the build defines it from pyproject.toml"
#endif

namespace tamsel {

inline constexpr const char* kNativeVersion = VANTREL_VERSION;
// The state schema version a bank file carries.
inline constexpr std::uint64_t kSchemaVersion = 19;

}  // namespace tamsel
