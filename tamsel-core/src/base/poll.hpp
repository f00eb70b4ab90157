#pragma once
// A long call's look at its caller, who may want it ended (Ctrl-C): now and
// then the call runs a function the caller gave, which returns to let it go
// on or throws to end it. The call looks each time a running count (the
// bytes it has written or read, the groups it has walked) passes another
// step, so between looks a step costs one comparison, and no look is made
// per value.
#include <cstddef>
#include <functional>
#include <limits>

namespace tamsel {

// What a call runs to look: returns, or throws what ends the call.
using Poll = std::function<void()>;

// The bytes a reader or writer of a document handles between looks: a few
// milliseconds of work.
inline constexpr std::size_t kPollBytes = std::size_t{1} << 20;

// One call's looks at a poll, which must outlive them; made without a poll
// (or with an empty one), they never look.
class PollSteps {
public:
    PollSteps() = default;
    PollSteps(const Poll& poll, std::size_t step)
        : poll_(poll ? &poll : nullptr), step_(step), next_(poll ? step : kNever) {}

    // Looks once `count` has reached the next step.
    void at(std::size_t count) {
        if (count >= next_) [[unlikely]]
            look(count);
    }
    // Counts one more item walked, and looks once their count has reached
    // the next step.
    void tick() { at(++ticks_); }

private:
    static constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();
    void look(std::size_t count) {
        next_ = count < kNever - step_ ? count + step_ : kNever;
        if (poll_ != nullptr) (*poll_)();
    }
    const Poll* poll_ = nullptr;
    std::size_t step_ = 0;
    std::size_t next_ = kNever;
    std::size_t ticks_ = 0;
};

}  // namespace tamsel
