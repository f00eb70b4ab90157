#pragma once
// An optional value held on the heap: what std::optional<T> means, in the
// room of one pointer. Records keep their large parts that most models never
// set (a window, a slow accumulator, lagged moments) in a Boxed, so that a
// model without them is not a few hundred bytes larger for every group.
// Copies are deep and compare by value, as std::optional's do; the codecs
// read and write a Boxed exactly as the std::optional it stands for.
#include <compare>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace tamsel {

template <class T>
class Boxed {
public:
    using value_type = T;

    Boxed() noexcept = default;
    Boxed(std::nullopt_t) noexcept {}
    Boxed(const T& v) : p_(std::make_unique<T>(v)) {}
    Boxed(T&& v) : p_(std::make_unique<T>(std::move(v))) {}
    Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
    Boxed(Boxed&&) noexcept = default;
    ~Boxed() = default;

    // Copy-assignment into a held value reuses its storage.
    Boxed& operator=(const Boxed& o) {
        if (this == &o) return *this;
        if (!o.p_)
            p_.reset();
        else if (p_)
            *p_ = *o.p_;
        else
            p_ = std::make_unique<T>(*o.p_);
        return *this;
    }
    Boxed& operator=(Boxed&&) noexcept = default;
    Boxed& operator=(std::nullopt_t) noexcept {
        p_.reset();
        return *this;
    }
    template <class U = T>
        requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::remove_cvref_t<U>, Boxed>) &&
                 (!std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t>)
    Boxed& operator=(U&& v) {
        if (p_)
            *p_ = std::forward<U>(v);
        else
            p_ = std::make_unique<T>(std::forward<U>(v));
        return *this;
    }

    // From and to the optional it stands for.
    Boxed& operator=(const std::optional<T>& v) {
        if (v)
            *this = *v;
        else
            p_.reset();
        return *this;
    }
    std::optional<T> optional() const { return p_ ? std::optional<T>(*p_) : std::nullopt; }

    template <class... A>
    T& emplace(A&&... a) {
        p_ = std::make_unique<T>(std::forward<A>(a)...);
        return *p_;
    }
    // The held value, made first when there is none: for parts a stream
    // makes on first use rather than for every group.
    T& get_or_make() {
        if (!p_) p_ = std::make_unique<T>();
        return *p_;
    }
    void reset() noexcept { p_.reset(); }

    bool has_value() const noexcept { return p_ != nullptr; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    T& operator*() noexcept { return *p_; }
    const T& operator*() const noexcept { return *p_; }
    T* operator->() noexcept { return p_.get(); }
    const T* operator->() const noexcept { return p_.get(); }
    T& value() {
        if (!p_) throw std::bad_optional_access();
        return *p_;
    }
    const T& value() const {
        if (!p_) throw std::bad_optional_access();
        return *p_;
    }
    template <class U>
    T value_or(U&& other) const {
        return p_ ? *p_ : static_cast<T>(std::forward<U>(other));
    }

    friend bool operator==(const Boxed& a, const Boxed& b) {
        if (a.has_value() != b.has_value()) return false;
        return !a.has_value() || *a == *b;
    }
    friend bool operator==(const Boxed& a, std::nullopt_t) noexcept { return !a.has_value(); }

private:
    std::unique_ptr<T> p_;
};

}  // namespace tamsel
