#include "grelt/common/aligned.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <utility>

namespace tamsel::grelt::common {

namespace {

constexpr std::align_val_t kAlign{64};

// The bytes a large block of `bytes` takes: whole pages, which the cache
// matches on, so requests that round to the same pages share blocks.
std::size_t block_bytes(std::size_t bytes) {
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    if (bytes > static_cast<std::size_t>(PTRDIFF_MAX) - page) throw std::bad_alloc();
    return (bytes + page - 1) / page * page;
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer checks the bounds of what the allocator hands out, not
// of pages mapped beside it: under it, large blocks come from the allocator.
void* map_block(std::size_t n) noexcept {
    try {
        return ::operator new(n, kAlign);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void unmap_block(void* p, std::size_t) noexcept { ::operator delete(p, kAlign); }
#else
// Pages of their own: unmapping them gives them back to the system at once,
// whichever thread asked for them.
void* map_block(std::size_t n) noexcept {
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}
void unmap_block(void* p, std::size_t n) noexcept { ::munmap(p, n); }
#endif

// Freed large blocks, oldest first, and what sizes the cache: the runs in
// flight and what they asked for, and the limit the last of them left.
// Never destroyed: buffers handed to Python may be let go while the process
// exits.
struct BlockCache {
    std::mutex mutex;
    std::vector<std::pair<void*, std::size_t>> blocks;
    std::size_t bytes = 0;
    std::size_t limit = 0;
    std::size_t runs = 0;
    std::size_t asked = 0;

    // Room for every block the ceiling admits, so that keeping one never
    // allocates.
    BlockCache() { blocks.reserve(kCacheCeiling / kCachedFrom + 1); }

    // The most the cache may hold now. Runs that have asked for more than the
    // ceiling will let it go as they end: nothing they let go is kept.
    std::size_t bound() const noexcept {
        if (runs == 0) return limit;
        return asked > kCacheCeiling ? 0 : std::max(limit, asked);
    }
    // Lets the oldest blocks go until the cache holds at most `keep` bytes.
    void cut_to(std::size_t keep) noexcept {
        std::size_t drop = 0;
        while (bytes > keep && drop < blocks.size()) {
            bytes -= blocks[drop].second;
            unmap_block(blocks[drop].first, blocks[drop].second);
            ++drop;
        }
        blocks.erase(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(drop));
    }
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
    if (bytes < kCachedFrom) return ::operator new(bytes, kAlign);
    const std::size_t n = block_bytes(bytes);
    {
        BlockCache& c = cache();
        const std::lock_guard<std::mutex> lock(c.mutex);
        if (c.runs != 0) c.asked += n;
        // The newest block of the size: the likeliest to be in the caches.
        for (auto it = c.blocks.rbegin(); it != c.blocks.rend(); ++it)
            if (it->second == n) {
                void* p = it->first;
                c.blocks.erase(std::next(it).base());
                c.bytes -= n;
                return p;
            }
    }
    if (void* p = map_block(n)) return p;
    // Memory is short: what the cache holds goes back before giving up.
    if (release_cached() != 0)
        if (void* p = map_block(n)) return p;
    throw std::bad_alloc();
}

std::size_t release_cached() noexcept {
    BlockCache& c = cache();
    const std::lock_guard<std::mutex> lock(c.mutex);
    const std::size_t freed = c.bytes;
    c.cut_to(0);
    return freed;
}

void free_aligned(void* p, std::size_t bytes) noexcept {
    if (p == nullptr) return;
    if (bytes < kCachedFrom) {
        ::operator delete(p, kAlign);
        return;
    }
    const std::size_t n = block_bytes(bytes);  // an allocation of `bytes` made it: no throw
    {
        BlockCache& c = cache();
        const std::lock_guard<std::mutex> lock(c.mutex);
        const std::size_t bound = c.bound();
        if (n <= bound) {
            // The oldest go first until the new block fits the bound.
            c.cut_to(bound - n);
            c.blocks.emplace_back(p, n);  // within the reserved room: the ceiling caps the count
            c.bytes += n;
            return;
        }
    }
    unmap_block(p, n);
}

std::size_t cached_bytes() noexcept {
    BlockCache& c = cache();
    const std::lock_guard<std::mutex> lock(c.mutex);
    return c.bytes;
}

std::size_t cache_limit() noexcept {
    BlockCache& c = cache();
    const std::lock_guard<std::mutex> lock(c.mutex);
    return c.limit;
}

CachedRun::CachedRun() {
    BlockCache& c = cache();
    const std::lock_guard<std::mutex> lock(c.mutex);
    if (c.runs++ == 0) c.asked = 0;
}

CachedRun::~CachedRun() {
    BlockCache& c = cache();
    {
        const std::lock_guard<std::mutex> lock(c.mutex);
        if (--c.runs != 0) return;
        const bool above = c.asked > kCacheCeiling;
        c.limit = above ? 0 : c.asked;
        c.asked = 0;
        c.cut_to(c.limit);
        if (!above) return;
    }
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace tamsel::grelt::common
