#pragma once
// Memory we hand out through the C Data Interface: vectors on 64-byte
// aligned storage, as the Arrow format recommends, and a type-erased owner
// that takes such a vector over without moving its elements, so the pointer
// a builder filled is the pointer the consumer reads.
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace tamsel::grelt::arrow {

template <class T>
struct AlignedAllocator {
    using value_type = T;
    static constexpr std::align_val_t kAlign{64};
    AlignedAllocator() = default;
    template <class U>
    AlignedAllocator(const AlignedAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlign)); }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, kAlign); }
    template <class U>
    bool operator==(const AlignedAllocator<U>&) const noexcept { return true; }
};

template <class T>
using AlignedVector = std::vector<T, AlignedAllocator<T>>;

// Aligned storage whose elements a resize leaves unset, for a buffer every
// element of which is written before it is read: no pass that only fills.
template <class T>
struct UnsetAllocator : AlignedAllocator<T> {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = UnsetAllocator<U>;
    };
    UnsetAllocator() = default;
    template <class U>
    UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};
template <class T>
using UnsetVector = std::vector<T, UnsetAllocator<T>>;

class Buffer {
public:
    Buffer() = default;  // no buffer: a null pointer on export
    template <class T, class A>
        requires std::is_base_of_v<AlignedAllocator<T>, A>
    explicit Buffer(std::vector<T, A>&& v) {
        auto h = std::make_unique<Holder<std::vector<T, A>>>(std::move(v));
        data_ = h->v.data();
        bytes_ = h->v.size() * sizeof(T);
        owner_ = std::move(h);
    }
    const void* data() const { return data_; }
    std::size_t bytes() const { return bytes_; }
    bool empty() const { return data_ == nullptr; }

private:
    struct Base {
        virtual ~Base() = default;
    };
    template <class V>
    struct Holder : Base {
        explicit Holder(V&& x) : v(std::move(x)) {}
        V v;
    };
    std::unique_ptr<Base> owner_;
    const void* data_ = nullptr;
    std::size_t bytes_ = 0;
};

}  // namespace tamsel::grelt::arrow
