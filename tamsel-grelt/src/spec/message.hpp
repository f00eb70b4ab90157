#pragma once
// The shape of every spec rule message: "spec {name}: ...", the name quoted.
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/text/quote.hpp"

namespace tamsel::grelt::spec {

inline std::string message(std::string_view name, std::string_view rest) {
    std::string out = "spec ";
    text::append_quoted(out, name);
    out += ": ";
    out += rest;
    return out;
}

template <class... A>
[[noreturn]] void refuse(std::string_view name, fmt::format_string<A...> f, A&&... a) {
    throw Refusal(message(name, fmt::format(f, std::forward<A>(a)...)));
}

}  // namespace tamsel::grelt::spec
