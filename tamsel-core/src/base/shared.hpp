#pragma once
// An immutable value shared by reference count, in the room of one pointer.
// Every group of a spec's instance holds the same model configuration, and a
// bank holds one model per group: a configuration held inline costs its size
// (and its own lists) per group, one held here costs a pointer. A new group's
// models are copies of the spec's fresh ones, so they share its block.
//
// A copy takes one relaxed increment and a destruction one acq_rel
// decrement, as std::shared_ptr does, and distinct Shared objects over one
// block may be used on different threads. Assigning a Shared that already
// holds the same block touches no count: warm scratch models of one spec are
// assigned over on several threads, which must not contend for the line.
// A default Shared holds one block per type, made once and never released,
// so records default-construct without allocating. The value is changed only
// through edit(), which first takes a private copy of a block others hold.
// A moved-from Shared holds nothing: it may only be assigned or destroyed.
#include <atomic>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace tamsel {

template <class T>
class Shared {
public:
    using value_type = T;

    Shared() : b_(default_block()) { b_->hold(); }
    Shared(const T& v) : b_(new Block(v)) {}
    Shared(T&& v) : b_(new Block(std::move(v))) {}
    Shared(const Shared& o) noexcept : b_(o.b_) {
        if (b_ != nullptr) b_->hold();
    }
    Shared(Shared&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
    ~Shared() { release(b_); }

    Shared& operator=(const Shared& o) noexcept {
        if (b_ == o.b_) return *this;
        if (o.b_ != nullptr) o.b_->hold();
        release(std::exchange(b_, o.b_));
        return *this;
    }
    Shared& operator=(Shared&& o) noexcept {
        if (this != &o) release(std::exchange(b_, std::exchange(o.b_, nullptr)));
        return *this;
    }
    Shared& operator=(const T& v) { return *this = Shared(v); }
    Shared& operator=(T&& v) { return *this = Shared(std::move(v)); }

    const T& operator*() const noexcept { return b_->value; }
    const T* operator->() const noexcept { return &b_->value; }
    const T& get() const noexcept { return b_->value; }

    // The value to change in place: a block another Shared holds is copied
    // first, so only this one sees the change.
    T& edit() {
        if (b_->refs.load(std::memory_order_acquire) != 1) *this = Shared(b_->value);
        return b_->value;
    }

    bool same_block(const Shared& o) const noexcept { return b_ == o.b_; }

    friend bool operator==(const Shared& a, const Shared& b) {
        if (a.b_ == b.b_) return true;
        if (a.b_ == nullptr || b.b_ == nullptr) return false;
        return a.b_->value == b.b_->value;
    }

private:
    struct Block {
        template <class... A>
        explicit Block(A&&... a) : value(std::forward<A>(a)...) {}
        void hold() noexcept { refs.fetch_add(1, std::memory_order_relaxed); }
        std::atomic<std::size_t> refs{1};
        T value;
    };

    static void release(Block* b) noexcept {
        if (b != nullptr && b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete b;
    }

    // The default value's block: built in place on first use and never
    // destroyed, its own count keeping it above zero (and above one, so
    // edit() always copies it).
    static Block* default_block() {
        alignas(Block) static unsigned char room[sizeof(Block)];
        static Block* const block = ::new (static_cast<void*>(room)) Block();
        return block;
    }

    Block* b_;
};

}  // namespace tamsel
