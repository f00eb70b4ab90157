#pragma once
// Working lists lent to a run for its length. Idle lists wait in a free list
// every stream shares, so they number the most runs ever in flight at once
// rather than the streams, and a warm run takes them without allocating.
// Only the last one a thread gave back is its own: a thread waiting on a
// nested parallel_map may run another stream's work meanwhile.
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tamsel::grelt::stream {

template <class T>
class ScratchPool {
public:
    static ScratchPool& process_pool() {
        static ScratchPool pool;
        return pool;
    }

    std::unique_ptr<T> take() {
        // Each thread keeps the lists of its last run at hand, so that a
        // run of one-row runs takes no lock; a nested run goes to the pool.
        if (last_) return std::move(last_);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!idle_.empty()) {
                std::unique_ptr<T> out = std::move(idle_.back());
                idle_.pop_back();
                return out;
            }
        }
        return std::make_unique<T>();
    }

    // A list that finds no room in the pool is freed instead.
    void give(std::unique_ptr<T> scratch) noexcept {
        if (!last_) {
            last_ = std::move(scratch);
            return;
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        try {
            idle_.push_back(std::move(scratch));
        } catch (...) {
        }
    }

private:
    static thread_local std::unique_ptr<T> last_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<T>> idle_;
};

template <class T>
thread_local std::unique_ptr<T> ScratchPool<T>::last_;

// A run's working lists, back to the pool when the run ends however it ends.
template <class T>
class ScratchLease {
public:
    ScratchLease() : scratch_(ScratchPool<T>::process_pool().take()) {}
    ~ScratchLease() { ScratchPool<T>::process_pool().give(std::move(scratch_)); }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    T& operator*() { return *scratch_; }
    T* operator->() { return scratch_.get(); }

private:
    std::unique_ptr<T> scratch_;
};

}  // namespace tamsel::grelt::stream
