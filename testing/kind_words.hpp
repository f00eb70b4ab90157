#pragma once
// Every spec kind as a refusal lists the expected words: "one of `ew_ridge`,
// ..., `bocpd`", read off the registry for the tests whose messages name them
// all. The order itself is held to its literal list in one place, the wire
// names' test.
#include <cstddef>
#include <string>

#include "core/kinds.hpp"

namespace tamsel::testing {

inline std::string every_kind_word() {
    std::string out = "one of ";
    for (std::size_t i = 0; i < kinds::kKindCount; ++i)
        out += (i ? ", `" : "`") + std::string(kinds::kKindWords[i]) + "`";
    return out;
}

}  // namespace tamsel::testing
