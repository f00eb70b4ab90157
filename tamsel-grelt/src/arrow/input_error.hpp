#pragma once
// A refusal of a chunk's columns, with the kind of error the data-frame
// library gives the same fault.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace tamsel::grelt::arrow {

enum class ErrorKind : std::uint8_t { compute, not_found, schema_mismatch, duplicate };

struct InputError : Refusal {
    InputError(ErrorKind k, const std::string& msg) : Refusal(msg), kind(k) {}
    ErrorKind kind;
};

// The library's refusal of a frame with two columns of one name.
inline InputError duplicate_column(std::string_view name) {
    std::string m = "column with name '";
    m += name;
    m += "' has more than one occurrence";
    return InputError(ErrorKind::duplicate, m);
}

// The error as the library displays it: a column-not-found error behind
// "not found: ", a duplicate behind "duplicate: ", the others as their message.
inline std::string displayed(const InputError& e) {
    if (e.kind == ErrorKind::not_found) return "not found: " + e.message();
    if (e.kind == ErrorKind::duplicate) return "duplicate: " + e.message();
    return e.message();
}

}  // namespace tamsel::grelt::arrow
