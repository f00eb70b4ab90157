#pragma once
// Memory we hand out through the C Data Interface: vectors on 64-byte
// aligned storage, as the Arrow format recommends, and a type-erased owner
// that takes such a vector over without moving its elements, so the pointer
// a builder filled is the pointer the consumer reads.
#include <cstddef>
#include <memory>
#include <new>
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

class Buffer {
public:
    Buffer() = default;  // no buffer: a null pointer on export
    template <class T>
    explicit Buffer(AlignedVector<T>&& v) {
        auto h = std::make_unique<Holder<T>>(std::move(v));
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
    template <class T>
    struct Holder : Base {
        explicit Holder(AlignedVector<T>&& x) : v(std::move(x)) {}
        AlignedVector<T> v;
    };
    std::unique_ptr<Base> owner_;
    const void* data_ = nullptr;
    std::size_t bytes_ = 0;
};

}  // namespace tamsel::grelt::arrow
