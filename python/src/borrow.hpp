#pragma once
// The borrow flag every instance carries, and the scope that holds one borrow
// of it. A borrow that cannot be had is refused at once, never waited for.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "guard.hpp"

namespace vantrel::py {

// 0 free, n > 0 held by n shared borrows, -1 held by one exclusive borrow.
// Atomic, because holders may run on other threads with the lock released.
class BorrowFlag {
public:
    bool try_exclusive() noexcept {
        std::int64_t expected = 0;
        return state_.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed);
    }
    // Shared takers never refuse each other: retry while only the count moved.
    bool try_shared() noexcept {
        std::int64_t seen = state_.load(std::memory_order_relaxed);
        while (seen != -1) {
            if (state_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
                return true;
            }
        }
        return false;
    }
    void release_exclusive() noexcept { state_.store(0, std::memory_order_release); }
    void release_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }
    std::int64_t state() const noexcept { return state_.load(std::memory_order_acquire); }

private:
    std::atomic<std::int64_t> state_{0};
};

enum class BorrowKind { Shared, Exclusive };

// One borrow of an object's flag together with a strong reference to the
// object, so it outlives a call that releases the interpreter lock. Released
// exactly once: by release() or when the scope ends, on any way out.
class Borrow {
public:
    // Takes the borrow or throws RuntimeError with the text `busy()` builds.
    template <class Busy>
    Borrow(PyObject* owner, BorrowFlag& flag, BorrowKind kind, Busy&& busy) : flag_(&flag), kind_(kind) {
        const bool taken = kind == BorrowKind::Exclusive ? flag.try_exclusive() : flag.try_shared();
        if (!taken) throw PyError{PyExc_RuntimeError, std::forward<Busy>(busy)(), {}};
        owner_ = PyRef::borrow(owner);
    }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    ~Borrow() { release(); }

    // Gives the borrow back early; needs the interpreter lock.
    void release() noexcept {
        if (flag_ == nullptr) return;
        if (kind_ == BorrowKind::Exclusive) {
            flag_->release_exclusive();
        } else {
            flag_->release_shared();
        }
        flag_ = nullptr;
        owner_ = PyRef();
    }

private:
    BorrowFlag* flag_;
    BorrowKind kind_;
    PyRef owner_;
};

// The refusal of a ModelBank method that cannot have the bank at once.
std::string bank_busy_text(std::string_view method);

}  // namespace vantrel::py
