#pragma once
// A spec setting or model option written as one of an enum's words, read
// into the enum once, as the spec is read. These settings are texts to the
// readers, so a word that names no value reads too: it is kept as given, for
// the spec's check (or the model's build, where that is where the word has
// always been refused) to refuse quoting it, and for a spec to write back
// the word it read.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tamsel::grelt {

template <class>
inline constexpr bool kNoChoiceWords = false;

// The words an enum read as a choice takes, in the enum's order, matched
// whole and byte for byte (case counts). Each such enum specialises it
// beside the setting or option that takes it.
template <class E>
inline constexpr std::span<const std::string_view> choice_words = [] {
    static_assert(kNoChoiceWords<E>, "an enum read as a Choice declares its choice_words");
    return std::span<const std::string_view>{};
}();

template <class E>
class Choice {
public:
    Choice() = default;
    Choice(E e) : value_(e) {}  // NOLINT(google-explicit-constructor): a known word

    static Choice read(std::string word) {
        const std::span<const std::string_view> words = choice_words<E>;
        for (std::size_t i = 0; i < words.size(); ++i)
            if (words[i] == word) return Choice(static_cast<E>(i));
        Choice c;
        c.unknown_ = std::move(word);
        return c;
    }

    // False for a word that names no value.
    bool known() const { return !unknown_; }
    // The word as read.
    std::string_view word() const {
        return unknown_ ? std::string_view(*unknown_) : choice_words<E>[static_cast<std::size_t>(value_)];
    }
    // The value a known word names; none for a word that names none.
    std::optional<E> value() const { return unknown_ ? std::nullopt : std::optional<E>(value_); }

    // True only for a known word naming e.
    bool operator==(E e) const { return !unknown_ && value_ == e; }
    bool operator==(const Choice&) const = default;

private:
    E value_{};
    std::optional<std::string> unknown_;
};

// Kept as its word: written as the word read, read from any text.
template <class E>
std::string codec_as(const Choice<E>& c) {
    return std::string(c.word());
}
template <class E>
void codec_from(std::string&& word, Choice<E>& c) {
    c = Choice<E>::read(std::move(word));
}

}  // namespace tamsel::grelt
