#include "grelt/common/aligned.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

namespace tamsel::grelt::common {
namespace {

bool aligned_to(const void* p, std::uintptr_t a) { return reinterpret_cast<std::uintptr_t>(p) % a == 0; }

const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

// The bytes of whole pages that hold `bytes`.
std::size_t pages_of(std::size_t bytes) { return (bytes + kPage - 1) / kPage * kPage; }

// Whether the page holding p is mapped: a large block let go beyond the
// cache's bound must be given back to the system at once. AddressSanitizer
// takes large blocks from its own allocator, which keeps their pages.
bool mapped(const void* p) {
    unsigned char resident = 0;
    auto* page = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) / kPage * kPage);
    return ::mincore(page, 1, &resident) == 0;
}
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnPages = false;
#else
constexpr bool kOwnPages = true;
#endif

// A run that asks for nothing: the cache ends empty, its limit 0.
void start_empty() {
    { const CachedRun nothing; }
    ASSERT_EQ(cached_bytes(), 0u);
    ASSERT_EQ(cache_limit(), 0u);
}

// A large block let go is handed out again to the next request of its
// pages only; requests that round to the same pages share it, and small
// blocks bypass the cache.
TEST(AlignedStorage, LargeBlocksWaitForARequestOfTheirPages) {
    start_empty();
    const std::size_t bytes = kCachedFrom + 8 * kPage + 8;  // not whole pages
    const CachedRun run;
    const void* first = nullptr;
    {
        AlignedVector<char> v(bytes, 1);
        first = v.data();
        EXPECT_TRUE(aligned_to(first, 64));
    }
    EXPECT_EQ(cached_bytes(), pages_of(bytes));
    {
        AlignedVector<char> more(bytes + kPage);  // a page more: a new block
        EXPECT_NE(more.data(), first);
        AlignedVector<char> same(bytes - 4);  // the same pages: the block let go
        EXPECT_EQ(same.data(), first);
        EXPECT_EQ(cached_bytes(), 0u);
    }
    EXPECT_EQ(cached_bytes(), 2 * pages_of(bytes) + kPage);
    { AlignedVector<char> small(kCachedFrom - 1); }
    EXPECT_EQ(cached_bytes(), 2 * pages_of(bytes) + kPage);
}

// The cache holds at most what the last run asked for: nothing before any
// run, within a run what it has asked for so far, after it that amount;
// oldest out first. A run above the ceiling lets everything go.
TEST(AlignedStorage, TheCacheHoldsWhatTheLastRunAskedFor) {
    start_empty();
    const std::size_t block = 4 * kCachedFrom;
    const void* gone = nullptr;
    {
        AlignedVector<char> v(block, 1);
        gone = v.data();
    }
    EXPECT_EQ(cached_bytes(), 0u);
    if (kOwnPages) {
        EXPECT_FALSE(mapped(gone));
    }
    {
        const CachedRun run;
        std::vector<AlignedVector<char>> three;
        for (int i = 0; i < 3; ++i) three.emplace_back(block, 1);
        EXPECT_TRUE(mapped(three[0].data()));
        three.clear();
        EXPECT_EQ(cached_bytes(), 3 * block);
        EXPECT_EQ(cache_limit(), 0u);  // set as the run ends
    }
    EXPECT_EQ(cache_limit(), 3 * block);
    EXPECT_EQ(cached_bytes(), 3 * block);
    // Between runs: a block of another size pushes the two oldest out ...
    { AlignedVector<char> other(2 * block); }
    EXPECT_EQ(cached_bytes(), 3 * block);
    // ... and one above the limit is given back, pushing none out.
    {
        AlignedVector<char> huge(4 * block, 1);
        gone = huge.data();
    }
    EXPECT_EQ(cached_bytes(), 3 * block);
    if (kOwnPages) {
        EXPECT_FALSE(mapped(gone));
    }
    // A run that asks for less lowers the limit and cuts the cache to it,
    // keeping the newest.
    const void* kept = nullptr;
    {
        const CachedRun run;
        AlignedVector<char> one(block);
        kept = one.data();
    }
    EXPECT_EQ(cache_limit(), block);
    EXPECT_EQ(cached_bytes(), block);
    {
        AlignedVector<char> again(block);
        EXPECT_EQ(again.data(), kept);
    }
    // Runs in flight together: the last to end sets the limit to what all
    // of them asked for.
    {
        const CachedRun a;
        {
            const CachedRun b;
            AlignedVector<char> x(2 * block);
        }
        EXPECT_EQ(cache_limit(), block);
        AlignedVector<char> y(block);
    }
    EXPECT_EQ(cache_limit(), 3 * block);
    EXPECT_EQ(cached_bytes(), 3 * block);
    // A run above the ceiling keeps nothing it lets go (its large block,
    // untouched, cost no memory), and the cache goes as the run ends.
    {
        const CachedRun run;
        UnsetVector<char> big(kCacheCeiling + block);
        EXPECT_TRUE(aligned_to(big.data(), 64));
        { AlignedVector<char> other(block); }
        EXPECT_EQ(cached_bytes(), 2 * block);  // the three blocks, less the one taken
    }
    EXPECT_EQ(cache_limit(), 0u);
    EXPECT_EQ(cached_bytes(), 0u);
}

// Threads taking and letting go of blocks of a few sizes at once, between
// runs, end with every block intact and the cache within its limit.
TEST(AlignedStorage, ThreadsShareTheCache) {
    start_empty();
    constexpr std::size_t limit = std::size_t{16} << 20;
    {
        const CachedRun run;
        UnsetVector<char> sized(limit);
    }
    ASSERT_EQ(cache_limit(), limit);
    std::vector<std::thread> threads;
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &bad] {
            for (int i = 0; i < 200; ++i) {
                const std::size_t n = kCachedFrom / sizeof(std::uint64_t) * (1 + (t + i) % 3);
                AlignedVector<std::uint64_t> v(n, static_cast<std::uint64_t>(t * 1000 + i));
                for (std::size_t k = 0; k < n; k += 4096)
                    bad[t] += v[k] != static_cast<std::uint64_t>(t * 1000 + i);
            }
        });
    for (auto& th : threads) th.join();
    for (int b : bad) EXPECT_EQ(b, 0);
    EXPECT_LE(cached_bytes(), limit);
    EXPECT_GT(cached_bytes(), 0u);
}

// Bytes of address space the process has mapped.
std::size_t mapped_bytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (f == nullptr || std::fscanf(f, "%lu", &pages) != 1) std::_Exit(4);
    std::fclose(f);
    return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Fills the cache, caps the address space just above what is mapped, then
// asks for a block of another size that fits only once the cache has let
// go of its own; exits 0 when it did.
[[noreturn]] void allocate_under_a_cap() {
    release_cached();
    const CachedRun run;  // which keeps the block let go
    { AlignedVector<char> held(std::size_t{48} << 20); }
    if (cached_bytes() != (std::size_t{48} << 20)) std::_Exit(2);
    rlimit r;
    r.rlim_cur = r.rlim_max = mapped_bytes() + (std::size_t{20} << 20);
    if (::setrlimit(RLIMIT_AS, &r) != 0) std::_Exit(5);
    AlignedVector<char> big(std::size_t{40} << 20);
    big.back() = 1;
    std::_Exit(cached_bytes() == 0 ? 0 : 3);
}

// With the address space capped, an allocation that the cached blocks
// would crowd out still succeeds: the cache lets them go first.
TEST(AlignedStorageDeathTest, ShortMemoryEmptiesTheCacheFirst) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer maps its shadow memory and allocates on its own terms; a capped address "
                    "space says nothing about the cache there";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(allocate_under_a_cap(), ::testing::ExitedWithCode(0), "");
}

// A process forked while another thread holds the cache's lock inherits the
// lock held by a thread it does not have. Threads take and let go of cached
// blocks without pause while the test forks; each child lets go of a block
// and exits, and must not hang.
TEST(AlignedStorage, AForkedChildCanLetGoOfBlocks) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's own allocator can hold a child forked while other threads allocate";
#endif
    constexpr std::size_t n = kCachedFrom;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&stop] {
            while (!stop.load(std::memory_order_relaxed)) AlignedVector<char> v(n);
        });
    int hung = 0, failed = 0;
    for (int i = 0; i < 300 && hung == 0; ++i) {
        auto* inherited = new AlignedVector<char>(n);
        const pid_t pid = ::fork();
        if (pid == 0) {
            delete inherited;
            AlignedVector<char> fresh(n);
            std::_Exit(fresh.size() == n ? 0 : 1);
        }
        delete inherited;
        ASSERT_GT(pid, 0);
        int status = 0;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > limit) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ++hung;
                break;
            }
            ::poll(nullptr, 0, 1);
        }
        if (hung == 0) failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    stop = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(failed, 0);
}

TEST(AlignedStorage, RefusesALengthWhoseBytesOverflow) {
    AlignedAllocator<double> a;
    EXPECT_THROW((void)a.allocate(static_cast<std::size_t>(-1) / 4), std::bad_array_new_length);
}

}  // namespace
}  // namespace tamsel::grelt::common
