#pragma once
// A run asked to end early by the thread waiting for it (the caller's Ctrl-C,
// or any signal whose handler raised). The run looks at the request between
// its passes and before each row it learns or scores, so it ends within one
// row's work of the request; the cost of a look is one relaxed load.
#include <atomic>
#include <string>
#include <utility>

#include "core/base/error.hpp"

namespace tamsel::grelt::common {

// Thrown by a run that found its interrupt raised; the message names the
// reason. It is no refusal of the input: the caller knows why, and says so.
struct Interrupted : Failure {
    using Failure::Failure;
};

class Interrupt {
public:
    // Asks the run to end; `reason` (what interrupted it, e.g. the Python
    // exception's name) is kept for the run's message. The first call wins.
    void raise(std::string reason) {
        if (raised_.load(std::memory_order_acquire)) return;
        reason_ = std::move(reason);
        raised_.store(true, std::memory_order_release);
    }
    bool raised() const noexcept { return raised_.load(std::memory_order_relaxed); }
    // Throws Interrupted when raised, its message "{what} ({reason})".
    void check(const char* what) const {
        if (raised()) [[unlikely]]
            stop(what);
    }

private:
    [[noreturn]] void stop(const char* what) const {
        (void)raised_.load(std::memory_order_acquire);  // the reason was written before
        throw Interrupted(std::string(what) + " (" + reason_ + ")");
    }
    std::atomic<bool> raised_{false};
    std::string reason_;
};

// What a chunk run that its caller interrupted says: before its first learned
// row (the bank is as it was), while learning (the bank stops) or scoring.
inline constexpr const char* kInterruptedBefore = "interrupted before the chunk's rows were learned";
inline constexpr const char* kInterruptedLearning = "interrupted while the chunk's rows were being learned";
inline constexpr const char* kInterruptedScoring = "interrupted while the chunk's rows were being scored";

// Checks `in` when there is one: the runs whose caller cannot interrupt
// them pass none.
inline void check_interrupt(const Interrupt* in, const char* what) {
    if (in != nullptr) in->check(what);
}

}  // namespace tamsel::grelt::common
