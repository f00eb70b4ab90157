#pragma once
// A list of plain values that holds its first two words of elements inside
// itself: what std::vector<T> is, in the same 24 bytes (its length and room
// are 32-bit counts), but a list of one or two doubles allocates nothing. A
// model keeps many lists with one entry per target or per column, and with
// one or two targets or columns each was a heap block of its own, 32 bytes
// for 8 or 16 of value, in every group. The codecs read and write it exactly
// as the std::vector it stands for.
//
// Unlike a vector's, the elements of a list held inside move with the list:
// a span over them lasts only while the list stays where it is.
#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace tamsel {

template <class T>
class InlineList {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T> && sizeof(T) <= 8,
                  "an inline list holds plain values of at most one word");

public:
    using value_type = T;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = T&;
    using const_reference = const T&;
    using pointer = T*;
    using const_pointer = const T*;
    using iterator = T*;
    using const_iterator = const T*;

    // How many elements fit inside.
    static constexpr std::size_t kInline = 2 * sizeof(T*) / sizeof(T);

    InlineList() noexcept = default;
    explicit InlineList(std::size_t n) { assign(n, T{}); }
    InlineList(std::size_t n, const T& v) { assign(n, v); }
    InlineList(std::initializer_list<T> init) { assign(init.begin(), init.end()); }
    template <std::input_iterator It>
    InlineList(It first, It last) {
        assign(first, last);
    }
    InlineList(const std::vector<T>& v) { assign(v.begin(), v.end()); }
    InlineList(const InlineList& o) { assign(o.begin(), o.end()); }
    InlineList(InlineList&& o) noexcept : size_(o.size_), cap_(o.cap_) {
        std::memcpy(&u_, &o.u_, sizeof(u_));
        o.size_ = 0;
        o.cap_ = kInline;
    }
    ~InlineList() { release(); }

    InlineList& operator=(const InlineList& o) {
        if (this != &o) assign(o.begin(), o.end());
        return *this;
    }
    InlineList& operator=(InlineList&& o) noexcept {
        if (this == &o) return *this;
        release();
        size_ = o.size_;
        cap_ = o.cap_;
        std::memcpy(&u_, &o.u_, sizeof(u_));
        o.size_ = 0;
        o.cap_ = kInline;
        return *this;
    }
    InlineList& operator=(std::initializer_list<T> init) {
        assign(init.begin(), init.end());
        return *this;
    }
    InlineList& operator=(const std::vector<T>& v) {
        assign(v.begin(), v.end());
        return *this;
    }

    // Assigning keeps the room already held, as a vector's does.
    void assign(std::size_t n, const T& v) {
        const T value = v;  // v may be an element of this list, gone once it grows
        reserve_fresh(n);
        std::fill_n(data(), n, value);
        size_ = static_cast<std::uint32_t>(n);
    }
    template <std::input_iterator It>
    void assign(It first, It last) {
        if constexpr (std::forward_iterator<It>) {
            const auto n = static_cast<std::size_t>(std::distance(first, last));
            // The source may lie inside this list: copy it out first then.
            if (n > cap_) {
                InlineList grown;
                grown.reserve_fresh(n);
                std::copy(first, last, grown.data());
                grown.size_ = static_cast<std::uint32_t>(n);
                *this = std::move(grown);
                return;
            }
            std::copy(first, last, data());
            size_ = static_cast<std::uint32_t>(n);
        } else {
            clear();
            for (; first != last; ++first) push_back(*first);
        }
    }
    void assign(std::initializer_list<T> init) { assign(init.begin(), init.end()); }

    void reserve(std::size_t n) {
        if (n > cap_) grow_to(n);
    }
    void resize(std::size_t n) { resize(n, T{}); }
    // Growing by resizing doubles the room at least, as a vector's does.
    void resize(std::size_t n, const T& v) {
        const T value = v;  // v may be an element of this list, gone once it grows
        if (n > cap_) grow_to(std::max(n, 2 * std::size_t{cap_}));
        if (n > size_) std::fill(data() + size_, data() + n, value);
        size_ = static_cast<std::uint32_t>(n);
    }
    void clear() noexcept { size_ = 0; }
    void push_back(const T& v) {
        if (size_ == cap_) {
            const T copy = v;  // v may be an element of this list
            grow_to(2 * std::size_t{cap_});
            data()[size_++] = copy;
            return;
        }
        data()[size_++] = v;
    }
    template <class... A>
    T& emplace_back(A&&... a) {
        push_back(T(std::forward<A>(a)...));
        return back();
    }
    void pop_back() noexcept {
        assert(!empty());
        --size_;
    }
    void swap(InlineList& o) noexcept {
        InlineList t(std::move(o));
        o = std::move(*this);
        *this = std::move(t);
    }
    friend void swap(InlineList& a, InlineList& b) noexcept { a.swap(b); }

    T* data() noexcept { return held_inside() ? u_.inside : u_.heap; }
    const T* data() const noexcept { return held_inside() ? u_.inside : u_.heap; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return cap_; }
    // Whether the elements are held inside the list rather than on the heap.
    bool held_inside() const noexcept { return cap_ <= kInline; }
    bool empty() const noexcept { return size_ == 0; }
    T* begin() noexcept { return data(); }
    T* end() noexcept { return data() + size_; }
    const T* begin() const noexcept { return data(); }
    const T* end() const noexcept { return data() + size_; }
    const T* cbegin() const noexcept { return data(); }
    const T* cend() const noexcept { return data() + size_; }
    T& operator[](std::size_t i) noexcept { return data()[i]; }
    const T& operator[](std::size_t i) const noexcept { return data()[i]; }
    T& front() noexcept {
        assert(!empty());
        return data()[0];
    }
    const T& front() const noexcept {
        assert(!empty());
        return data()[0];
    }
    T& back() noexcept {
        assert(!empty());
        return data()[size_ - 1];
    }
    const T& back() const noexcept {
        assert(!empty());
        return data()[size_ - 1];
    }

    // Element by element, as a vector compares (NaN differs from itself).
    friend bool operator==(const InlineList& a, const InlineList& b) noexcept {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const InlineList& a, const std::vector<T>& b) noexcept {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    void release() noexcept {
        if (!held_inside()) ::operator delete(u_.heap);
    }
    // Room for n, the elements not kept.
    void reserve_fresh(std::size_t n) {
        if (n <= cap_) return;
        T* fresh = allocate(n);
        release();
        u_.heap = fresh;
        cap_ = static_cast<std::uint32_t>(n);
    }
    // Room for n, the elements kept.
    void grow_to(std::size_t n) {
        T* fresh = allocate(n);
        std::memcpy(fresh, data(), size_ * sizeof(T));
        release();
        u_.heap = fresh;
        cap_ = static_cast<std::uint32_t>(n);
    }
    static T* allocate(std::size_t n) {
        // The counts are 32-bit: a longer list could not be held, as memory could not.
        if (n > UINT32_MAX) throw std::bad_alloc();
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }

    union Room {
        T* heap;
        T inside[kInline];
    } u_{};
    std::uint32_t size_ = 0;
    std::uint32_t cap_ = kInline;
};

}  // namespace tamsel
