#include "grelt/common/aligned.hpp"

#include <pthread.h>

#include <iterator>
#include <mutex>
#include <utility>

namespace tamsel::grelt::common {

namespace {

constexpr std::align_val_t kAlign{64};

// Freed large blocks, oldest first. Never destroyed: buffers handed to
// Python may be let go while the process exits.
struct BlockCache {
    std::mutex mutex;
    std::vector<std::pair<void*, std::size_t>> blocks;
    std::size_t bytes = 0;

    // Room for every block the bound admits, so that keeping one never
    // allocates.
    BlockCache() { blocks.reserve(kCacheBytes / kCachedFrom + 1); }
};

BlockCache* make_cache();

BlockCache& cache() {
    static BlockCache* c = make_cache();
    return *c;
}

// A fork copies the lock as it stands; were it held by another thread, the
// child, which has only the forking thread, could never take it again. The
// fork therefore waits for the lock and both processes let it go after.
void lock_for_fork() noexcept { cache().mutex.lock(); }
void unlock_after_fork() noexcept { cache().mutex.unlock(); }

BlockCache* make_cache() {
    auto* c = new BlockCache;
    ::pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork);
    return c;
}

}  // namespace

void* allocate_aligned(std::size_t bytes) {
    if (bytes >= kCachedFrom && bytes <= kCacheBytes) {
        BlockCache& c = cache();
        const std::lock_guard<std::mutex> lock(c.mutex);
        // The newest block of the size: the likeliest to be in the caches.
        for (auto it = c.blocks.rbegin(); it != c.blocks.rend(); ++it)
            if (it->second == bytes) {
                void* p = it->first;
                c.blocks.erase(std::next(it).base());
                c.bytes -= bytes;
                return p;
            }
    }
    try {
        return ::operator new(bytes, kAlign);
    } catch (const std::bad_alloc&) {
        // Memory is short: what the cache holds goes back before giving up.
        if (release_cached() == 0) throw;
        return ::operator new(bytes, kAlign);
    }
}

std::size_t release_cached() noexcept {
    BlockCache& c = cache();
    const std::lock_guard<std::mutex> lock(c.mutex);
    const std::size_t freed = c.bytes;
    for (const auto& [p, n] : c.blocks) ::operator delete(p, kAlign);
    c.blocks.clear();
    c.bytes = 0;
    return freed;
}

void free_aligned(void* p, std::size_t bytes) noexcept {
    if (p == nullptr) return;
    if (bytes < kCachedFrom || bytes > kCacheBytes) {
        ::operator delete(p, kAlign);
        return;
    }
    BlockCache& c = cache();
    const std::lock_guard<std::mutex> lock(c.mutex);
    // The oldest go first until the new block fits the bound.
    std::size_t drop = 0;
    while (c.bytes + bytes > kCacheBytes && drop < c.blocks.size()) c.bytes -= c.blocks[drop++].second;
    for (std::size_t i = 0; i < drop; ++i) ::operator delete(c.blocks[i].first, kAlign);
    c.blocks.erase(c.blocks.begin(), c.blocks.begin() + static_cast<std::ptrdiff_t>(drop));
    c.blocks.emplace_back(p, bytes);  // within the reserved room: the bound caps the count
    c.bytes += bytes;
}

std::size_t cached_bytes() noexcept {
    BlockCache& c = cache();
    const std::lock_guard<std::mutex> lock(c.mutex);
    return c.bytes;
}

}  // namespace tamsel::grelt::common
