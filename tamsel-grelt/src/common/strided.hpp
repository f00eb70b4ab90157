#pragma once
// One member of each record of a contiguous list, read as a list of its
// own: the bank holds one record per spec, and the layers below it read the
// specs (or the plans, the stream maps, ...) alone, as they would a span,
// without a second list to keep the same length. A plain list converts to
// it, so a caller that holds only the specs passes them as they are.
#include <compare>
#include <concepts>
#include <cstddef>
#include <iterator>
#include <memory>
#include <ranges>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace tamsel::grelt::common {

template <class T>
class Strided {
    using Byte = std::conditional_t<std::is_const_v<T>, const std::byte, std::byte>;

public:
    class iterator {
    public:
        using iterator_concept = std::random_access_iterator_tag;
        using iterator_category = std::random_access_iterator_tag;
        using value_type = std::remove_cv_t<T>;
        using difference_type = std::ptrdiff_t;
        using pointer = T*;
        using reference = T&;

        iterator() = default;
        iterator(Byte* at, std::ptrdiff_t stride) noexcept : at_(at), stride_(stride) {}

        T& operator*() const noexcept { return *reinterpret_cast<T*>(at_); }
        T* operator->() const noexcept { return reinterpret_cast<T*>(at_); }
        T& operator[](difference_type n) const noexcept { return *(*this + n); }
        iterator& operator++() noexcept { return *this += 1; }
        iterator operator++(int) noexcept { return std::exchange(*this, *this + 1); }
        iterator& operator--() noexcept { return *this -= 1; }
        iterator operator--(int) noexcept { return std::exchange(*this, *this - 1); }
        iterator& operator+=(difference_type n) noexcept {
            at_ += n * stride_;
            return *this;
        }
        iterator& operator-=(difference_type n) noexcept { return *this += -n; }
        friend iterator operator+(iterator i, difference_type n) noexcept { return i += n; }
        friend iterator operator+(difference_type n, iterator i) noexcept { return i += n; }
        friend iterator operator-(iterator i, difference_type n) noexcept { return i -= n; }
        friend difference_type operator-(const iterator& a, const iterator& b) noexcept {
            return a.stride_ == 0 ? 0 : (a.at_ - b.at_) / a.stride_;
        }
        friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.at_ == b.at_; }
        friend auto operator<=>(const iterator& a, const iterator& b) noexcept { return a.at_ <=> b.at_; }

    private:
        Byte* at_ = nullptr;
        std::ptrdiff_t stride_ = 0;
    };

    Strided() = default;
    // Member `member` of each record of `records`.
    template <class Rec>
        requires(std::is_const_v<T> || !std::is_const_v<Rec>)
    Strided(std::span<Rec> records, std::remove_cv_t<T> std::remove_cv_t<Rec>::*member) noexcept
        : at_(records.empty() ? nullptr : reinterpret_cast<Byte*>(std::addressof(records.front().*member))),
          stride_(sizeof(Rec)),
          size_(records.size()) {}
    // The values of a contiguous list themselves. As with a span, only a
    // list of T itself (or of the T that T adds const to) converts: the view
    // steps by sizeof(T), so a list of values that merely convert to T (int
    // to long, a derived record to its base) would be read at the wrong places.
    template <std::ranges::contiguous_range R>
        requires std::ranges::sized_range<R> &&
                 std::is_convertible_v<std::remove_reference_t<std::ranges::range_reference_t<R>> (*)[], T (*)[]>
    Strided(R&& values) noexcept  // NOLINT: a list converts as it does to a span
        : at_(reinterpret_cast<Byte*>(std::ranges::data(values))),
          stride_(sizeof(T)),
          size_(std::ranges::size(values)) {}

    // A view that changes nothing, of one that may.
    template <class U>
        requires std::same_as<const U, T> && (!std::same_as<U, T>)
    Strided(const Strided<U>& o) noexcept : at_(o.at_), stride_(o.stride_), size_(o.size_) {}

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    T& operator[](std::size_t i) const noexcept { return *reinterpret_cast<T*>(at_ + i * stride_); }
    iterator begin() const noexcept { return {at_, stride_}; }
    iterator end() const noexcept { return {at_ + size_ * stride_, stride_}; }

    // A copy of the values, for a record that keeps its own list.
    std::vector<std::remove_cv_t<T>> to_vector() const { return {begin(), end()}; }

private:
    template <class U>
    friend class Strided;

    Byte* at_ = nullptr;
    std::ptrdiff_t stride_ = 0;
    std::size_t size_ = 0;
};

}  // namespace tamsel::grelt::common
