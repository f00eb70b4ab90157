/*
 * Checks the bank's thread pool: how its size is read from the environment, when its threads
 * start, and what install, map and join promise about results, order and errors. The pool is built
 * once per process, by the first call that needs it, so bodies that choose a size run in a child
 * process, set the variable before touching the pool and report failure through the exit code. The
 * later tests use the test process's own pool and hold for whatever size it has. Thread names read
 * back from the kernel show which pool threads exist at a given moment.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "grelt/common/pool.hpp"
#include "testing/refusal.hpp"

namespace common = tamsel::grelt::common;
using tamsel::Refusal;
using tamsel::testing::refusal_of;

namespace {

// --- the thread count rule -------------------------------------------------

struct EnvCase {
    const char* raw;  // null: unset
    std::uint64_t count;  // 0: refused
};

// The processor count is passed in, so no case depends on the machine. Unset and zero, also
// spelled "+0" or "000", both give 6, while "007" is read as decimal 7.
TEST(ThreadCountFromEnv, AcceptedAndRefusedValues) {
    constexpr std::uint64_t kProcessors = 6;
    // The accepted range ends at 2^64 - 1. One more, 18446744073709551616, must be refused and not
    // wrap to 0, which would pass for one thread per core.
    const std::vector<EnvCase> cases = {
        {nullptr, 6}, {"0", 6}, {"+0", 6}, {"  0 ", 6}, {"000", 6},
        {" 8 ", 8}, {"+8", 8}, {"008", 8}, {"007", 7}, {"1", 1},
        {"\u3000\t9\n", 9},  // Unicode white space is trimmed
        {"18446744073709551615", UINT64_MAX},
        {"", 0}, {"   ", 0}, {"+", 0}, {"-1", 0}, {"-0", 0}, {"++8", 0}, {"+ 8", 0},
        {"8 threads", 0}, {"0x10", 0}, {"1e3", 0}, {"4.0", 0}, {"1.5", 0}, {"1_000", 0},
        {"\uff18", 0},  // a fullwidth digit is no ASCII digit
        {"18446744073709551616", 0}, {"99999999999999999999999", 0},
        {"\xff" "8", 0}, {"8\xc3", 0},
    };
    for (const auto& c : cases) {
        const std::string shown = c.raw ? c.raw : "(unset)";
        // Zero can stand for a refusal because an accepted zero has already become kProcessors.
        // The unset case has count 6 and leaves through this branch, so the null pointer never
        // reaches the string built below.
        if (c.count != 0) {
            EXPECT_EQ(common::thread_count_from_env(c.raw, kProcessors), c.count) << shown;
            continue;
        }
        // The message quotes the value untrimmed, with bytes that are not valid UTF-8 replaced by
        // U+FFFD. The literal for byte ff is kept apart from the "8" because a hex escape would
        // take the digit in as part of itself.
        std::string decoded = c.raw;
        if (decoded == "\xff" "8") decoded = "\ufffd8";
        if (decoded == "8\xc3") decoded = "8\ufffd";
        EXPECT_EQ(refusal_of([&] { common::thread_count_from_env(c.raw, kProcessors); }),
                  "VANTREL_MAX_THREADS=" + decoded +
                      " is not a number of threads; set a non-negative integer (0 is one thread per core) or "
                      "unset it")
            << shown;
    }
}

TEST(ThreadName, IndexInDecimal) {
    EXPECT_EQ(common::thread_name(0), "vantrel-0");
    EXPECT_EQ(common::thread_name(12), "vantrel-12");
}

// --- helpers for the pool tests ----------------------------------------------

std::string current_thread_name() {
    // Linux keeps thread names to 16 bytes with the terminator, so this buffer cannot cut one
    // short.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// The names of this process's threads, from /proc/self/task/*/comm.
std::multiset<std::string> task_names() {
    std::multiset<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return names;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        // A thread may end after its entry was listed. The open then fails, the name stays empty,
        // and pool_names_present drops it for want of the prefix.
        std::getline(comm, name);
        names.insert(name);
    }
    closedir(dir);
    return names;
}

// A multiset keeps repeats: for n = 2, a surplus thread also named vantrel-1 makes the comparison
// fail, where a set would hide it.
std::multiset<std::string> pool_names_expected(std::uint64_t n) {
    std::multiset<std::string> names;
    for (std::uint64_t i = 0; i < n; ++i) names.insert(common::thread_name(i));
    return names;
}

std::multiset<std::string> pool_names_present() {
    std::multiset<std::string> names;
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    // It leaves out the main thread and others the pool did not name.
    for (const auto& n : task_names())
        if (n.rfind("vantrel-", 0) == 0) names.insert(n);
    return names;
}

// Makes every arriving thread wait until `expected` have arrived, so that the
// work is held by that many distinct threads at once. The long limit only
// guards against a hang.
class Gathering {
public:
    explicit Gathering(std::size_t expected) : expected_(expected) {}
    // Returns false if the limit runs out first. With 3 expected, the first two arrivals sleep and
    // release the mutex, and the third wakes them and passes at once, its own condition being true
    // already.
    bool arrive() {
        std::unique_lock<std::mutex> lock(m_);
        if (++arrived_ == expected_) cv_.notify_all();
        return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return arrived_ >= expected_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::size_t expected_;
    std::size_t arrived_ = 0;
};

// Runs `body` in a fresh process (the pool is built once per process): the
// child reports a failed check on stderr and exits with 1.
#define CHECK_OR_EXIT(cond)                                                           \
    do {                                                                              \
        if (!(cond)) {                                                                \
            std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond);   \
            std::exit(1);                                                             \
        }                                                                             \
    } while (0)

void in_fresh_process(void (*body)()) {
    // This style runs the test binary anew for the child instead of merely forking, so the child
    // has no pool even when an earlier test built one in the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A body that returns reaches exit code 0. A failed CHECK_OR_EXIT ends the child with 1 before
    // that, and the parent's matcher turns it into a test failure.
    EXPECT_EXIT(
        {
            body();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Call this before the pool is built: the mask belongs to the calling thread, and threads started
// later inherit it.
void restrict_to_one_cpu() {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    CHECK_OR_EXIT(sched_getaffinity(0, sizeof mine, &mine) == 0);
    // The processor must come from the current mask, since processor 0 may not be allowed. A mask
    // of {4, 5} stops the search at 4, and a running thread has at least one bit set, so the
    // search ends.
    int first = 0;
    while (!CPU_ISSET(first, &mine)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    CHECK_OR_EXIT(sched_setaffinity(0, sizeof one, &one) == 0);
}

// --- the pool in fresh processes -------------------------------------------

template <std::uint64_t n>
void sized_pool_runs_its_named_threads() {
    // The spaces check that the pool's own path trims too: for n = 3 the variable holds " 3 ". The
    // count is a template parameter because in_fresh_process takes a plain function pointer, which
    // cannot carry captures.
    setenv("VANTREL_MAX_THREADS", fmt::format(" {} ", n).c_str(), 1);
    // No pool thread may exist yet, which shows that the first bank_pool call starts them and not
    // program startup.
    CHECK_OR_EXIT(pool_names_present().empty());
    common::BankPool& bank = common::bank_pool();
    CHECK_OR_EXIT(bank.thread_count() == n);
    CHECK_OR_EXIT(&common::bank_pool() == &bank);
    // Every thread is started and named by the build itself.
    CHECK_OR_EXIT(pool_names_present() == pool_names_expected(n));

    // There are as many items as threads, and an item keeps its thread until all have arrived. If
    // two items were queued on one thread, the second could not start, and `together` would come
    // back false after the limit.
    Gathering all(n);
    const auto caller = std::this_thread::get_id();
    const auto seen = common::parallel_map(n, [&](std::size_t) {
        const bool together = all.arrive();
        return std::make_tuple(together, std::this_thread::get_id(), current_thread_name());
    });
    std::set<std::thread::id> ids;
    std::multiset<std::string> names;
    for (const auto& [together, id, name] : seen) {
        CHECK_OR_EXIT(together);
        CHECK_OR_EXIT(id != caller);
        ids.insert(id);
        names.insert(name);
    }
    // The set drops repeated ids, so size n means that n different threads each took one item.
    CHECK_OR_EXIT(ids.size() == n);
    CHECK_OR_EXIT(names == pool_names_expected(n));
    // Running work must neither add nor replace threads, and the caller must keep a name of its
    // own.
    CHECK_OR_EXIT(pool_names_present() == pool_names_expected(n));
    CHECK_OR_EXIT(current_thread_name().rfind("vantrel-", 0) != 0);

    // The count is fixed at the first build.
    setenv("VANTREL_MAX_THREADS", "7", 1);
    CHECK_OR_EXIT(common::bank_pool().thread_count() == n);
    // This value would be refused if it were parsed, so a normal answer shows that the variable is
    // not read again.
    setenv("VANTREL_MAX_THREADS", "junk", 1);
    CHECK_OR_EXIT(common::bank_pool().thread_count() == n);
}
TEST(BankPool, SizedPoolRunsItsNamedThreads) { in_fresh_process(sized_pool_runs_its_named_threads<3>); }
// More threads than this machine is likely to have processors.
TEST(BankPool, LargerPoolThanProcessors) { in_fresh_process(sized_pool_runs_its_named_threads<40>); }

// A refused build must not be remembered: the same process corrects the variable and gets its pool
// from the next call.
void refused_value_builds_nothing() {
    setenv("VANTREL_MAX_THREADS", " 2 threads", 1);
    // The space after the equals sign belongs to the value, which the message shows untrimmed.
    CHECK_OR_EXIT(refusal_of([] { common::bank_pool(); }) ==
                  "VANTREL_MAX_THREADS= 2 threads is not a number of threads; set a non-negative integer (0 is "
                  "one thread per core) or unset it");
    CHECK_OR_EXIT(pool_names_present().empty());
    setenv("VANTREL_MAX_THREADS", "+2", 1);
    CHECK_OR_EXIT(common::bank_pool().thread_count() == 2);
}
TEST(BankPool, RefusedValueBuildsNothingAndCorrectionTakes) { in_fresh_process(refused_value_builds_nothing); }

void unset_follows_cpu_affinity() {
    unsetenv("VANTREL_MAX_THREADS");
    restrict_to_one_cpu();
    // The count follows the processors this thread may use, not those the machine has.
    CHECK_OR_EXIT(common::available_processors() == 1);
    CHECK_OR_EXIT(common::bank_pool().thread_count() == 1);
}
TEST(BankPool, UnsetFollowsCpuAffinity) { in_fresh_process(unset_follows_cpu_affinity); }

// An explicit zero takes the same route as an unset variable and also respects the mask.
void zero_follows_cpu_affinity() {
    setenv("VANTREL_MAX_THREADS", "0", 1);
    restrict_to_one_cpu();
    CHECK_OR_EXIT(common::bank_pool().thread_count() == 1);
}
TEST(BankPool, ZeroFollowsCpuAffinity) { in_fresh_process(zero_follows_cpu_affinity); }

// Threads the system will not start fail the build cleanly, leave no pool, and
// a later call builds it once they can start. As an unprivileged user, a
// process limit lets only a few of the pool's threads start.
void threads_that_cannot_start_build_nothing() {
    setenv("VANTREL_MAX_THREADS", "8", 1);
    rlimit initial;
    CHECK_OR_EXIT(getrlimit(RLIMIT_NPROC, &initial) == 0);
    // Only the soft limit drops to 3. The hard limit stays, so the process can raise the soft one
    // again below after it has given up root.
    const rlimit few{3, initial.rlim_max};
    CHECK_OR_EXIT(setrlimit(RLIMIT_NPROC, &few) == 0);
    // The limit does not bind root, hence the change of user. The group goes first, because after
    // setuid the process no longer has the right to change it.
    CHECK_OR_EXIT(setgid(65534) == 0 && setuid(65534) == 0);
    try {
        common::bank_pool();
        // Reached only if the build wrongly succeeds. It exits the process and does not throw, so
        // the handler below cannot swallow it.
        CHECK_OR_EXIT(false);
    } catch (const tamsel::Internal& e) {
        CHECK_OR_EXIT(std::string(e.what()).rfind("could not spawn the bank's threads: ", 0) == 0);
    }
    // Threads that did start before the failure must be gone by the time the error reaches the
    // caller.
    CHECK_OR_EXIT(pool_names_present().empty());
    CHECK_OR_EXIT(setrlimit(RLIMIT_NPROC, &initial) == 0);
    CHECK_OR_EXIT(common::bank_pool().thread_count() == 8);
    CHECK_OR_EXIT(common::parallel_map(100, [](std::size_t i) { return i; })[99] == 99);
    CHECK_OR_EXIT(pool_names_present() == pool_names_expected(8));
}
TEST(BankPool, ThreadsThatCannotStartBuildNothing) {
    // Changing to another user needs root, so an ordinary run skips this test and does not fail
    // it.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the check as another user";
    in_fresh_process(threads_that_cannot_start_build_nothing);
}

// With one pool thread every item runs on it, never on the caller.
void caller_never_works() {
    setenv("VANTREL_MAX_THREADS", "1", 1);
    const auto caller = std::this_thread::get_id();
    const auto ids = common::parallel_map(64, [](std::size_t) { return std::this_thread::get_id(); });
    for (const auto& id : ids) CHECK_OR_EXIT(id == ids.front() && id != caller);
    // Both halves have to finish on the single thread, so neither may wait for a second thread to
    // pick up the other.
    const auto [a, b] = common::join_or_serial(true, [] { return std::this_thread::get_id(); },
                                             [] { return std::this_thread::get_id(); });
    CHECK_OR_EXIT(a == ids.front() && b == ids.front());
    CHECK_OR_EXIT(pool_names_present() == pool_names_expected(1));
}
TEST(BankPool, CallerNeverBecomesAWorker) { in_fresh_process(caller_never_works); }

// --- install, join and map (any pool size) -----------------------------------

TEST(BankPool, InstallRunsOnThePoolAndCarriesResultsAndErrors) {
    common::BankPool& bank = common::bank_pool();
    const auto caller = std::this_thread::get_id();
    EXPECT_FALSE(common::on_pool_thread());
    const auto [outer, inner, on_pool, name] = bank.install([&] {
        // From a pool thread, install runs in place.
        const auto nested = bank.install([] { return std::this_thread::get_id(); });
        return std::make_tuple(std::this_thread::get_id(), nested, common::on_pool_thread(), current_thread_name());
    });
    EXPECT_NE(outer, caller);
    EXPECT_EQ(inner, outer);
    EXPECT_TRUE(on_pool);
    EXPECT_EQ(name.rfind("vantrel-", 0), 0u) << name;

    int ran = 0;
    // A closure without a result works too. Reading the plain int afterwards needs no lock because
    // install returns once the closure has finished.
    bank.install([&] { ++ran; });
    EXPECT_EQ(ran, 1);

    // Exceptions cross from the pool thread to the caller with type and text intact.
    EXPECT_EQ(refusal_of([&] { bank.install([]() -> int { throw Refusal("spec \"a\": refused"); }); }),
              "spec \"a\": refused");
    EXPECT_THROW(bank.install([] { throw tamsel::Internal("broken"); }), tamsel::Internal);
}

// Chunk runs of several callers share the pool's threads.
TEST(BankPool, ConcurrentCallersEachGetTheirOwnResults) {
    std::vector<std::thread> callers;
    // A caller counts mismatches in its own slot, so the threads share no element, and the slots
    // are read after the joins.
    std::vector<std::size_t> wrong(4, 0);
    for (std::size_t c = 0; c < 4; ++c) {
        callers.emplace_back([c, &wrong] {
            for (std::size_t round = 0; round < 50; ++round) {
                const auto sums = common::bank_pool().install([&] {
                    // The values tell callers apart: caller 2, item 10, round 5 gives 2015. Item
                    // plus round is at most 63 + 49 = 112, so the ranges of two callers never
                    // overlap.
                    return common::parallel_map(64, [&](std::size_t i) { return c * 1000 + i + round; });
                });
                for (std::size_t i = 0; i < sums.size(); ++i) wrong[c] += sums[i] != c * 1000 + i + round;
            }
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(wrong, std::vector<std::size_t>(4, 0));
}

TEST(ParallelMap, ResultsInItemOrder) {
    const auto squares = common::parallel_map(10000, [](std::size_t i) { return i * i; });
    ASSERT_EQ(squares.size(), 10000u);
    for (std::size_t i = 0; i < squares.size(); ++i) ASSERT_EQ(squares[i], i * i);
    // An empty map is valid and gives an empty result.
    EXPECT_TRUE(common::parallel_map(0, [](std::size_t i) { return i; }).empty());
    // Movable-only results.
    const auto boxes = common::parallel_map(3, [](std::size_t i) { return std::make_unique<std::size_t>(i); });
    EXPECT_EQ(*boxes[2], 2u);
}

TEST(ParallelMap, FirstErrorInItemOrderWhateverTheTiming) {
    constexpr std::size_t n = 2000;
    for (int round = 0; round < 20; ++round) {
        // Pool threads set these flags concurrently, so they are atomic.
        std::vector<std::atomic<bool>> ran(n);
        ASSERT_EQ(refusal_of([&] {
                      common::parallel_map(n, [&](std::size_t i) -> int {
                          ran[i] = true;
                          // Later failures finish sooner than the first one.
                          if (i >= 500 && i % 7 == 0) {
                              if (i == 504) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                              throw Refusal(fmt::format("item {}", i));
                          }
                          return 0;
                      });
                  }),
                  "item 504");
        // The first failing item is 504 = 72 * 7, the first multiple of 7 from 500 on. Everything
        // up to it must have run, or an earlier error could have been missed; later items may be
        // skipped, so nothing is asserted about them.
        for (std::size_t i = 0; i <= 504; ++i) ASSERT_TRUE(ran[i]) << i;
    }
}

TEST(ParallelMap, NestedPassesRunInPlace) {
    const auto sums = common::parallel_map(8, [](std::size_t i) {
        const auto inner = common::parallel_map(100, [i](std::size_t j) { return i * 100 + j; });
        std::size_t s = 0;
        for (auto v : inner) s += v;
        return s;
    });
    // The inner sum is 100 * (i * 100) plus 0 + 1 + ... + 99 = 4950, so i = 3 gives 34950.
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(sums[i], i * 10000 + 4950);
}

TEST(JoinOrSerial, BothFormsGiveBothResultsAndPreferTheFirstError) {
    const auto caller = std::this_thread::get_id();
    for (bool parallel : {false, true}) {
        const auto [a, b] = common::join_or_serial(
            parallel, [] { return std::make_pair(std::string("a"), std::this_thread::get_id()); },
            [] { return std::make_pair(2, std::this_thread::get_id()); });
        EXPECT_EQ(a.first, "a");
        EXPECT_EQ(b.first, 2);
        // Serial work stays on the caller; parallel work enters the pool.
        EXPECT_EQ(a.second == caller, !parallel);
        EXPECT_EQ(b.second == caller, !parallel);

        // With both sides failing, the first one's error wins in either form, so the message does
        // not depend on timing.
        EXPECT_EQ(refusal_of([&] {
                      common::join_or_serial(
                          parallel, []() -> int { throw Refusal("features"); },
                          []() -> int { throw Refusal("clock"); });
                  }),
                  "features");
        EXPECT_EQ(refusal_of([&] {
                      common::join_or_serial(parallel, [] { return 1; }, []() -> int { throw Refusal("clock"); });
                  }),
                  "clock");
    }
    // Serial order on the calling thread: a, then b.
    std::vector<char> order;
    // The unguarded push_back calls are sound because the serial form runs both closures on this
    // thread, one after the other.
    common::join_or_serial(false, [&] { order.push_back('a'); return 0; }, [&] { order.push_back('b'); return 0; });
    EXPECT_EQ(order, (std::vector<char>{'a', 'b'}));
}

}  // namespace
