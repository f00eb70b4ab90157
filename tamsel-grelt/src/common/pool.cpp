#include "grelt/common/pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include "core/base/error.hpp"
#include "core/text/decimal.hpp"
#include "core/text/trim.hpp"
#include "core/text/utf8.hpp"

namespace tamsel::grelt::common {
namespace {

constexpr const char* kEnvVar = "VANTREL_MAX_THREADS";

// Set while this thread takes part in the bank pool's arena.
thread_local bool t_in_bank_pool = false;
// Whether this thread has been given its pool name.
thread_local bool t_named = false;

// Names each worker once, in the order the workers first arrive, and marks
// the threads that are inside the arena.
class WorkerObserver final : public tbb::task_scheduler_observer {
public:
    explicit WorkerObserver(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) {}

    void on_scheduler_entry(bool is_worker) override {
        t_in_bank_pool = true;
        if (is_worker && !t_named) {
            t_named = true;
            pthread_setname_np(pthread_self(), thread_name(next_index_.fetch_add(1)).c_str());
        }
    }
    void on_scheduler_exit(bool) override { t_in_bank_pool = false; }

private:
    std::atomic<std::uint64_t> next_index_{0};
};

// The most threads the pool starts, however many are asked for.
std::uint64_t started_threads(std::uint64_t count, std::uint64_t processors) {
    return std::min(count, std::max<std::uint64_t>(256, 4 * processors));
}

// The scheduler starts most of its threads from inside its own workers, where
// a thread that cannot be started ends the process. So first start as many
// plain threads as the pool will have, all alive at once, and fail the build
// while it can still fail cleanly if the system will not give them.
void check_threads_can_start(std::uint64_t started) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::vector<std::thread> probes;
    probes.reserve(static_cast<std::size_t>(started));
    std::string failure;
    try {
        for (std::uint64_t i = 0; i < started; ++i)
            probes.emplace_back([&] {
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [&] { return release; });
            });
    } catch (const std::system_error& e) {
        failure = e.code().message();
    }
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    for (auto& t : probes) t.join();
    if (!failure.empty()) throw std::runtime_error(failure);
}

}  // namespace

// The scheduler keeps one global set of worker threads that arenas borrow.
// Limiting that set to the pool's size makes the pool's threads exactly the
// workers there are, so their names run from 0 up, each once.
// The arena reserves no slot for an outside thread: its callers queue work
// and wait, they never run it.
struct BankPool::Arena {
    explicit Arena(std::uint64_t started)
        : limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(started) + 1),
          arena(static_cast<int>(started), 0),
          observer(arena) {
        arena.initialize();
        observer.observe(true);
    }
    tbb::global_control limit;
    tbb::task_arena arena;
    WorkerObserver observer;
};

BankPool::BankPool(std::uint64_t count, std::uint64_t started)
    : count_(count), process_(static_cast<long>(::getpid())), arena_(std::make_unique<Arena>(started)) {
    start_workers(started);
}

// The scheduler starts workers on demand. Hold `started` tasks until all of
// them run at once, so that every worker exists, and carries its name, from
// the build on. The time limit only keeps a scheduler that starts fewer
// threads from stalling the build for good.
void BankPool::start_workers(std::uint64_t started) {
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        std::uint64_t arrived = 0;
        std::uint64_t finished = 0;
    };
    // Shared with the tasks, so that it outlives the last one's unlock.
    auto gate = std::make_shared<Gate>();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (std::uint64_t i = 0; i < started; ++i) {
        arena_->arena.enqueue([gate, limit, started] {
            std::unique_lock<std::mutex> lock(gate->m);
            ++gate->arrived;
            gate->cv.notify_all();
            gate->cv.wait_until(lock, limit, [&] { return gate->arrived == started; });
            ++gate->finished;
            gate->cv.notify_all();
        });
    }
    std::unique_lock<std::mutex> lock(gate->m);
    gate->cv.wait(lock, [&] { return gate->finished == started; });
}

void BankPool::run_queued(const std::function<void()>& job, const std::function<void()>& poll) {
    // The promise is shared with the task, so it outlives the caller's wait.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    arena_->arena.enqueue([&job, done] {
        // While this job waits for its own parallel work, its thread takes
        // no other queued job (another bank's whole chunk run) in between.
        tbb::this_task_arena::isolate([&job] { job(); });
        done->set_value();
    });
    if (!poll) return finished.wait();
    while (finished.wait_for(kPollEvery) != std::future_status::ready) poll();
}

bool on_pool_thread() { return t_in_bank_pool; }

std::string thread_name(std::uint64_t index) { return fmt::format("vantrel-{}", index); }

std::uint64_t available_processors() {
    // Grow the CPU set until it holds every CPU the kernel knows of.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 22); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) break;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const int rc = sched_getaffinity(0, size, set);
        const int err = errno;
        const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (rc == 0) return count > 0 ? static_cast<std::uint64_t>(count) : 4;
        if (err != EINVAL) break;
    }
    return 4;
}

std::uint64_t thread_count_from_env(const char* raw, std::uint64_t processors) {
    if (raw == nullptr) return processors;
    const std::string value = text::decode_lossy(raw);
    std::string_view digits = text::trim(value);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    const std::optional<std::uint64_t> count = text::parse_decimal<std::uint64_t>(digits);
    if (!count)
        throw Refusal(fmt::format(
            "{}={} is not a number of threads; set a non-negative integer (0 is one thread per core) or unset it",
            kEnvVar, value));
    return *count == 0 ? processors : *count;
}

namespace {

std::atomic<BankPool*> g_pool{nullptr};

// Held while the pool is built. A fork waits for it, so that a child never
// inherits it held by a thread it does not have, nor a pool half built.
std::mutex& build_lock() {
    static std::mutex* lock = [] {
        auto* m = new std::mutex;
        ::pthread_atfork([] { build_lock().lock(); }, [] { build_lock().unlock(); },
                         [] { build_lock().unlock(); });
        return m;
    }();
    return *lock;
}

}  // namespace

BankPool* built_bank_pool() noexcept { return g_pool.load(std::memory_order_acquire); }

BankPool& bank_pool() {
    std::atomic<BankPool*>& slot = g_pool;
    if (BankPool* pool = slot.load(std::memory_order_acquire)) return *pool;

    std::lock_guard<std::mutex> guard(build_lock());
    if (BankPool* pool = slot.load(std::memory_order_acquire)) return *pool;
    const std::uint64_t processors = available_processors();
    const std::uint64_t count = thread_count_from_env(std::getenv(kEnvVar), processors);
    BankPool* pool;
    try {
        const std::uint64_t started = started_threads(count, processors);
        check_threads_can_start(started);
        // Kept for the life of the process: the pool is never torn down.
        pool = new BankPool(count, started);
    } catch (const std::exception& e) {
        throw Internal(fmt::format("could not spawn the bank's threads: {}", message_of(e)));
    }
    slot.store(pool, std::memory_order_release);
    return *pool;
}

namespace detail {

void fork_join(const std::function<void()>& a, const std::function<void()>& b) {
    tbb::task_group group;
    group.run([&b] { b(); });
    a();
    group.wait();
}

namespace {

// The end of the range the thread is running; a nested loop, or a range
// stolen while a body waits, keeps its own and gives the outer one back.
thread_local std::size_t own_end = 0;

}  // namespace

void for_each_index(std::size_t n, const std::function<void(std::size_t)>& body) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&body](const tbb::blocked_range<std::size_t>& r) {
        const std::size_t outer = own_end;
        own_end = r.end();
        for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
        own_end = outer;
    });
}

std::size_t own_indices_end() noexcept { return own_end; }

}  // namespace detail
}  // namespace tamsel::grelt::common
