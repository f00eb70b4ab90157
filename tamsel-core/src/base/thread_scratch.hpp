#pragma once
// The calling thread's working storage of type W: made on the thread's first
// use and kept with the thread, so that the models stepping on it in turn
// share one, and a group keeps only what it saves. Only for storage a call
// takes and is done with before it returns (or hands back a view of that its
// caller reads before the thread's next call), without running pool work
// meanwhile: another thread would see its own. Reaching it from a loaded
// module is a call, so a step fetches it once and hands it down.
#include <optional>
#include <utility>

namespace tamsel {

template <class W>
W& thread_scratch() {
    thread_local W w;
    return w;
}

// A model takes over what it formed in the thread's storage; its old lists go
// back there as the next call's storage, so that once both are held nothing
// allocates.
template <class T>
void take_over(std::optional<T>& kept, T& formed) {
    if (kept) {
        std::swap(*kept, formed);
    } else {
        kept = std::move(formed);
        formed.clear();
    }
}

}  // namespace tamsel
