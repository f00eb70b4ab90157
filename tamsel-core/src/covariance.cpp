/*
 * Maps a covariance word to the enum value at its index in the name table, so table and enum must
 * share one order.
 */
#include "core/covariance.hpp"

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/text/quote.hpp"
#include "core/wire_names.hpp"

namespace tamsel {

Covariance parse_covariance(std::string_view word) {
    const std::size_t i = wire::covariance.find(word);
    if (i == wire::covariance.size())
        throw Refusal(fmt::format(fmt::runtime(kUnknownCovariance), text::quoted(word)));
    return static_cast<Covariance>(i);
}

}  // namespace tamsel
