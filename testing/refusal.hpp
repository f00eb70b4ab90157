#pragma once
// What a call refuses with, as text, so that a test compares the whole
// message with EXPECT_EQ and a failure shows both texts:
//
//   EXPECT_EQ(refusal_of([&] { from_msgpack<Pca>(bytes); }), "missing field `eig`");
//   EXPECT_EQ(refusal_of<JsonError>([&] { read(r); }), "... at line 1 column 3");
//
// A call that returns gives "no failure". An exception of another type than
// the one asked for leaves the helper, and the test fails on it.
#include <string>
#include <type_traits>
#include <utility>

#include "core/base/error.hpp"

namespace tamsel::testing {

inline constexpr const char* kNoFailure = "no failure";

// A Failure's whole message (what() stops at a NUL, and messages quote user
// text that may hold one), else what().
template <class E>
std::string message_of(const E& e) {
    if constexpr (std::is_base_of_v<Failure, E>) {
        return e.message();
    } else {
        return e.what();
    }
}

// Calls `call`; the E it throws as `show` renders it, or "no failure".
template <class E, class Call, class Show>
std::string refusal_of(Call&& call, Show&& show) {
    try {
        std::forward<Call>(call)();
    } catch (const E& e) {
        return std::string(show(e));
    }
    return kNoFailure;
}

// The message of the E that `call` throws, or "no failure".
template <class E = Refusal, class Call>
std::string refusal_of(Call&& call) {
    return refusal_of<E>(std::forward<Call>(call), [](const E& e) { return message_of(e); });
}

}  // namespace tamsel::testing
