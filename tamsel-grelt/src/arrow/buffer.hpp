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

#include "grelt/common/aligned.hpp"

namespace tamsel::grelt::arrow {

using common::AlignedAllocator;
using common::AlignedVector;
using common::UnsetAllocator;
using common::UnsetVector;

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
