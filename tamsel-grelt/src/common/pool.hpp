#pragma once
// The bank pool: one process-wide work-stealing pool on which every chunk run
// and every parallel pass inside it executes. Built on first use, sized once
// from VANTREL_MAX_THREADS, never resized or torn down.
//
// The pool's size also bounds the scheduler's worker threads process-wide, so
// parallel work belongs inside the pool (through the functions below, or TBB
// algorithms called from a pool thread), never in TBB's implicit arena.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tamsel::grelt::common {

namespace detail {

// The result of a piece of work or the exception it threw, carried to the
// thread that reads it.
template <class R>
struct Outcome {
    std::optional<R> value;
    std::exception_ptr error;

    template <class F>
    void capture(F& f) noexcept {
        try {
            value.emplace(f());
        } catch (...) {
            error = std::current_exception();
        }
    }
    R take() {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};

template <>
struct Outcome<void> {
    std::exception_ptr error;

    template <class F>
    void capture(F& f) noexcept {
        try {
            f();
        } catch (...) {
            error = std::current_exception();
        }
    }
    void take() {
        if (error) std::rethrow_exception(error);
    }
};

// Both need the calling thread to be a bank pool thread; the bodies must not throw.
void fork_join(const std::function<void()>& a, const std::function<void()>& b);
void for_each_index(std::size_t n, const std::function<void(std::size_t)>& body);
// Inside body(i) of for_each_index: the end of the stretch of indices this
// thread runs in order from i on, so that a body may read ahead into items
// no other thread is working on. An index below it and above i is this
// thread's, later; one at or past it may be running elsewhere now.
std::size_t own_indices_end() noexcept;

// item(i) for every i in [0, n) on the pool (from a pool thread); item(i)
// says whether it failed. Once one has failed, items after it that have not
// started are skipped, while every item before it still runs, so the
// outcome does not depend on timing. The first failing index, or n.
template <class Item>
std::size_t run_in_order(std::size_t n, Item&& item) {
    std::atomic<std::size_t> first_failed{n};  // the stop mark
    for_each_index(n, [&](std::size_t i) {
        if (i > first_failed.load(std::memory_order_acquire)) return;
        if (!item(i)) return;
        std::size_t seen = first_failed.load(std::memory_order_relaxed);
        while (i < seen && !first_failed.compare_exchange_weak(seen, i, std::memory_order_acq_rel)) {
        }
    });
    return first_failed.load(std::memory_order_acquire);
}

}  // namespace detail

// True on a worker thread of the bank pool.
bool on_pool_thread();

class BankPool {
public:
    BankPool(const BankPool&) = delete;
    BankPool& operator=(const BankPool&) = delete;

    // The count the pool was built with, as configured.
    std::uint64_t thread_count() const { return count_; }

    // The process that built the pool. Its threads live only there: a
    // process forked from it inherits this record but no thread to run a job.
    long process() const { return process_; }

    // Runs job on the pool and hands back its result, or raises its exception
    // again, in the caller. From a pool thread the job runs at once on that
    // thread; from any other thread it is queued and the caller blocks,
    // without becoming a worker, until a worker has run it.
    template <class F>
    std::invoke_result_t<F&> install(F&& job) {
        return install(std::forward<F>(job), std::function<void()>());
    }

    // As above; while a queued job runs, the caller, on its own thread, calls
    // `poll` every kPollEvery (to look for a reason to interrupt the job).
    // `poll` must not throw.
    static constexpr std::chrono::milliseconds kPollEvery{50};
    template <class F>
    std::invoke_result_t<F&> install(F&& job, const std::function<void()>& poll) {
        using R = std::invoke_result_t<F&>;
        if (on_pool_thread()) return job();
        detail::Outcome<R> out;
        run_queued([&] { out.capture(job); }, poll);
        return out.take();
    }

private:
    friend BankPool& bank_pool();
    BankPool(std::uint64_t count, std::uint64_t started);
    void run_queued(const std::function<void()>& job, const std::function<void()>& poll);
    void start_workers(std::uint64_t started);

    struct Arena;
    std::uint64_t count_;
    long process_;
    std::unique_ptr<Arena> arena_;
};

// The bank pool, built on the first successful call. Until then every call
// reads VANTREL_MAX_THREADS; a value that is not a thread count throws
// Refusal and builds nothing. Threads that cannot be started throw Internal.
BankPool& bank_pool();

// The bank pool when it has been built, or null; builds nothing.
BankPool* built_bank_pool() noexcept;

// "vantrel-{index}".
std::string thread_name(std::uint64_t index);

// Processors this process may run on (its CPU affinity); 4 when unknown.
std::uint64_t available_processors();

// The thread count for a raw VANTREL_MAX_THREADS value (null when unset):
// the bytes read as UTF-8 (invalid sequences replaced), trimmed, then an
// optional "+" and ASCII digits only, at most 2^64 - 1; 0 or unset means
// `processors`. Throws Refusal naming the value as decoded, untrimmed.
std::uint64_t thread_count_from_env(const char* raw, std::uint64_t processors);

// Runs a and b and returns both results, a's first. In parallel, a runs on
// this thread while b is offered to the pool's other threads (entering the
// pool first when called from outside it); otherwise a then b on this thread.
// A failure of a is raised before one of b.
template <class A, class B>
auto join_or_serial(bool parallel, A&& a, B&& b)
    -> std::pair<std::invoke_result_t<A&>, std::invoke_result_t<B&>> {
    using RA = std::invoke_result_t<A&>;
    using RB = std::invoke_result_t<B&>;
    if (!parallel) {
        RA ra = a();
        return {std::move(ra), b()};
    }
    if (!on_pool_thread()) return bank_pool().install([&] { return join_or_serial(true, a, b); });
    detail::Outcome<RA> oa;
    detail::Outcome<RB> ob;
    detail::fork_join([&] { oa.capture(a); }, [&] { ob.capture(b); });
    RA ra = oa.take();
    return {std::move(ra), ob.take()};
}

// body(i) for every i in [0, n) on the pool, spread by recursive halving;
// returns when all are done. The body must not throw.
inline void for_each(std::size_t n, const std::function<void(std::size_t)>& body) {
    if (!on_pool_thread()) return bank_pool().install([&] { detail::for_each_index(n, body); });
    detail::for_each_index(n, body);
}

// f(i) for every i in [0, n) on the pool, results in index order. When items
// fail, the error of the first failing item in index order is raised: once an
// item has failed, items after it that have not started are skipped, while
// every item before it still runs, so the outcome does not depend on timing.
template <class F>
auto parallel_map(std::size_t n, F&& f) -> std::vector<std::invoke_result_t<F&, std::size_t>> {
    using R = std::invoke_result_t<F&, std::size_t>;
    if (!on_pool_thread()) return bank_pool().install([&] { return parallel_map(n, f); });
    std::vector<detail::Outcome<R>> slots(n);
    const std::size_t failed = detail::run_in_order(n, [&](std::size_t i) {
        auto item = [&] { return f(i); };
        slots[i].capture(item);
        return slots[i].error != nullptr;
    });
    if (failed < n) std::rethrow_exception(slots[failed].error);
    std::vector<R> results;
    results.reserve(n);
    for (auto& slot : slots) results.push_back(std::move(*slot.value));
    return results;
}

// f(i) for every i below failures.size() on the pool, for items that keep
// their results themselves; a failure is kept in `failures`, made
// beforehand, so the pass makes nothing of its own. Fails as parallel_map.
template <class F>
void parallel_each(std::span<std::exception_ptr> failures, F&& f) {
    if (!on_pool_thread()) return bank_pool().install([&] { parallel_each(failures, f); });
    const std::size_t n = failures.size();
    const std::size_t failed = detail::run_in_order(n, [&](std::size_t i) {
        try {
            f(i);
            return false;
        } catch (...) {
            failures[i] = std::current_exception();
            return true;
        }
    });
    if (failed < n) std::rethrow_exception(failures[failed]);
}

}  // namespace tamsel::grelt::common
