#pragma once
// Asking the memory for bytes ahead of their use. A step over many groups
// reaches state no earlier step touched; fetching the next ones' while this
// one works lets their cache misses overlap.
#include <cstddef>

namespace tamsel::grelt::common {

inline constexpr std::size_t kCacheLine = 64;

// Every cache line of [p, p + bytes); a hint only, so any address will do.
inline void fetch_bytes(const void* p, std::size_t bytes) noexcept {
    const char* const c = static_cast<const char*>(p);
    for (std::size_t at = 0; at < bytes; at += kCacheLine) __builtin_prefetch(c + at);
}

}  // namespace tamsel::grelt::common
