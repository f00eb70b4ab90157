#pragma once
// Vectors on 64-byte aligned storage, as the Arrow format recommends for the
// buffers we hand out, and a variant whose elements a resize leaves unset.
#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace tamsel::grelt::common {

// Storage of `bytes` bytes on a 64-byte boundary. Large blocks (an output
// column, a chunk's output storage) that are let go wait in a small
// process-wide cache, up to kCacheBytes, for a request of the same size:
// a stream of equal chunks then reuses pages already in memory rather than
// faulting fresh ones in for every chunk, which costs more than the gather
// that fills them.
inline constexpr std::size_t kCachedFrom = std::size_t{256} << 10;
inline constexpr std::size_t kCacheBytes = std::size_t{64} << 20;
void* allocate_aligned(std::size_t bytes);
void free_aligned(void* p, std::size_t bytes) noexcept;
// Lets go of every cached block (as an allocation that fails does before
// it gives up); the bytes let go.
std::size_t release_cached() noexcept;
// The bytes the cache holds.
std::size_t cached_bytes() noexcept;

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
