#pragma once
// A first-in first-out ring over reusable slots. Popping the front keeps the
// slot's contents, so the next push can fill that storage again instead of
// allocating: a window ring that takes one snapshot and expires one per row
// runs without allocating once it has reached its length.
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <utility>
#include <vector>

namespace tamsel {

template <class T>
class Ring {
public:
    Ring() = default;
    Ring(std::initializer_list<T> items) {
        reserve(items.size());
        for (const T& v : items) push_back(v);
    }

    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }

    T& operator[](std::size_t i) noexcept { return slots_[slot(i)]; }
    const T& operator[](std::size_t i) const noexcept { return slots_[slot(i)]; }
    T& front() noexcept { return (*this)[0]; }
    const T& front() const noexcept { return (*this)[0]; }
    T& back() noexcept { return (*this)[count_ - 1]; }
    const T& back() const noexcept { return (*this)[count_ - 1]; }

    // A new back element: a slot that may still hold a popped element's
    // storage; the caller overwrites all of it.
    T& push_slot() {
        if (count_ == slots_.size()) grow();
        ++count_;
        return back();
    }
    void push_back(T v) { push_slot() = std::move(v); }

    // Takes back the last push; the slot keeps its storage for reuse.
    void pop_back() noexcept { --count_; }

    // Drops the front element; its slot keeps its storage for reuse.
    void pop_front() noexcept {
        head_ = slots_.empty() ? 0 : (head_ + 1) % slots_.size();
        --count_;
    }

    // Keeps the first n elements and frees every other slot's storage.
    void truncate(std::size_t n) {
        if (n < count_) count_ = n;
        for (std::size_t i = count_; i < slots_.size(); ++i) (*this)[i] = T{};
    }

    void clear() { truncate(0); }

    // Room for n elements without growing.
    void reserve(std::size_t n) {
        if (n > slots_.size()) relayout(n);
    }

    // Equal elements in the same order, wherever each ring's head stands.
    bool operator==(const Ring& o) const {
        if (count_ != o.count_) return false;
        for (std::size_t i = 0; i < count_; ++i)
            if (!((*this)[i] == o[i])) return false;
        return true;
    }

    template <class R, class V>
    struct Iter {
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = V*;
        using reference = V&;
        R* ring;
        std::size_t i;
        V& operator*() const { return (*ring)[i]; }
        V* operator->() const { return &(*ring)[i]; }
        Iter& operator++() {
            ++i;
            return *this;
        }
        Iter operator++(int) {
            Iter t = *this;
            ++i;
            return t;
        }
        bool operator==(const Iter& o) const { return i == o.i; }
    };
    using iterator = Iter<Ring, T>;
    using const_iterator = Iter<const Ring, const T>;
    iterator begin() { return {this, 0}; }
    iterator end() { return {this, count_}; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, count_}; }

private:
    std::size_t slot(std::size_t i) const noexcept {
        const std::size_t s = head_ + i;
        return s < slots_.size() ? s : s - slots_.size();
    }

    void grow() { relayout(slots_.empty() ? 4 : 2 * slots_.size()); }

    // Lays every slot out from slot 0 again, popped ones with their storage
    // after the elements, in `capacity` slots.
    void relayout(std::size_t capacity) {
        std::vector<T> next;
        next.reserve(capacity);
        for (std::size_t i = 0; i < slots_.size(); ++i) next.push_back(std::move((*this)[i]));
        next.resize(next.capacity());
        slots_ = std::move(next);
        head_ = 0;
    }

    std::vector<T> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

}  // namespace tamsel
