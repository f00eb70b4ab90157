/*
 * Formats the text of the RuntimeError raised when a bank's borrow is refused.
 */
#include "borrow.hpp"

#include <fmt/format.h>

namespace vantrel::py {

// `method` is the bare name: "save" gives "ModelBank.save: the bank is in use...".
std::string bank_busy_text(std::string_view method) {
    return fmt::format(
        "ModelBank.{}: the bank is in use on another thread; a bank is one ordered stream and cannot learn from two "
        "places at once (concurrent `predict` calls are fine). Wait for the call to return, or give each thread its "
        "own bank.",
        method);
}

}  // namespace vantrel::py
