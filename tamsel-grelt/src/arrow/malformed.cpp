/*
 * Builds the refusal's text, with the column name quoted and the fault appended as given, and
 * throws it.
 */
#include "grelt/arrow/malformed.hpp"

#include <string>

#include "core/base/error.hpp"
#include "core/text/quote.hpp"

namespace tamsel::grelt::arrow {

void malformed(std::string_view field, std::string_view what) {
    std::string m = "malformed Arrow data in column ";
    text::append_quoted(m, field);
    m += ": ";
    m += what;
    throw Refusal(m);
}

}  // namespace tamsel::grelt::arrow
