#pragma once
// Vectors on 64-byte aligned storage, as the Arrow format recommends for the
// buffers we hand out, and a variant whose elements a resize leaves unset.
#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace tamsel::grelt::common {

// Storage of `bytes` bytes on a 64-byte boundary. A large block (an output
// column, a chunk's row storage or features) is mapped from the system on its
// own, so letting it go returns its pages at once instead of leaving them in
// the allocator's per-thread arenas. Large blocks that are let go wait in a
// small process-wide cache for a request of the same size: a stream of equal
// chunks then reuses pages already in memory rather than faulting fresh ones
// in for every chunk, which costs more than the gather that fills them.
//
// The cache holds one chunk's worth: at most the large bytes the last chunk
// run asked for (all the runs then in flight together, see CachedRun), and
// never more than kCacheCeiling. A run that asked for more than the ceiling
// lets the cache go as it ends, and the blocks it hands out go back to the
// system when they are let go: a chunk that large is not kept for a next
// one that may never come.
inline constexpr std::size_t kCachedFrom = std::size_t{256} << 10;
inline constexpr std::size_t kCacheCeiling = std::size_t{256} << 20;
void* allocate_aligned(std::size_t bytes);
void free_aligned(void* p, std::size_t bytes) noexcept;
// Lets go of every cached block (as an allocation that fails does before
// it gives up); the bytes let go.
std::size_t release_cached() noexcept;
// The bytes the cache holds, and the most it may hold between runs.
std::size_t cached_bytes() noexcept;
std::size_t cache_limit() noexcept;

// A chunk run in flight, from construction to destruction: the large bytes
// it asks for size the cache. While runs are in flight the cache may hold
// what they have asked for so far, or nothing once that passes the ceiling;
// when the last of them ends, that sum becomes the cache's limit (0 above
// the ceiling) and the cache is cut down to it.
class CachedRun {
public:
    CachedRun();
    ~CachedRun();
    CachedRun(const CachedRun&) = delete;
    CachedRun& operator=(const CachedRun&) = delete;
};

template <class T>
struct AlignedAllocator {
    using value_type = T;
    AlignedAllocator() = default;
    template <class U>
    AlignedAllocator(const AlignedAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(allocate_aligned(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { free_aligned(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const AlignedAllocator<U>&) const noexcept { return true; }
};

template <class T>
using AlignedVector = std::vector<T, AlignedAllocator<T>>;

// Aligned storage whose elements a resize leaves unset, for a buffer every
// element of which is written before it is read: no pass that only fills.
template <class T>
struct UnsetAllocator : AlignedAllocator<T> {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = UnsetAllocator<U>;
    };
    UnsetAllocator() = default;
    template <class U>
    UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};
template <class T>
using UnsetVector = std::vector<T, UnsetAllocator<T>>;

}  // namespace tamsel::grelt::common
