#pragma once
// Owners of the C Data Interface structures: each holds one structure by
// value and calls its release callback exactly once, when it goes, unless the
// structure was already released or moved on to another owner.
#include <memory>
#include <utility>
#include <vector>

#include "grelt/arrow/c_data.hpp"

namespace tamsel::grelt::arrow {

template <class S>
class Owned {
public:
    Owned() noexcept { clear(); }
    // Takes the structure over; `from` is left released (release null), as
    // the interface's move rule asks.
    explicit Owned(S* from) noexcept : s_(*from) { from->release = nullptr; }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Owned(Owned&& other) noexcept : s_(other.s_) { other.s_.release = nullptr; }
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) {
            reset();
            s_ = other.s_;
            other.s_.release = nullptr;
        }
        return *this;
    }
    ~Owned() { reset(); }

    // The structure, to fill from a producer's callback (the owner must be
    // empty) or to read.
    S* get() noexcept { return &s_; }
    const S* get() const noexcept { return &s_; }
    S* operator->() noexcept { return &s_; }
    const S* operator->() const noexcept { return &s_; }
    bool live() const noexcept { return s_.release != nullptr; }

    // Moves the structure out to a consumer, who now releases it.
    void move_to(S* out) noexcept {
        *out = s_;
        s_.release = nullptr;
    }
    void reset() noexcept {
        if (s_.release != nullptr) s_.release(&s_);
        s_.release = nullptr;
    }

private:
    void clear() noexcept { s_ = S{}; }
    S s_;
};

// Releases the children and dictionary of an exported node that a consumer
// has not moved out: the parent's release frees what is still its own.
template <class S>
void release_live(std::vector<S>& children, std::unique_ptr<S>& dictionary) noexcept {
    for (S& c : children)
        if (c.release != nullptr) c.release(&c);
    if (dictionary && dictionary->release != nullptr) dictionary->release(dictionary.get());
}

using OwnedSchema = Owned<ArrowSchema>;
using OwnedArray = Owned<ArrowArray>;
using OwnedStream = Owned<ArrowArrayStream>;

}  // namespace tamsel::grelt::arrow
