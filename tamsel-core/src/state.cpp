/*
 * Turns each reason for refusing a saved state into a StateError, whose kind lets a caller branch
 * and whose message carries the offending values.
 */
#include "core/state.hpp"

#include <fmt/format.h>

namespace tamsel {

StateError StateError::unsupported_version(std::uint32_t version) {
    return StateError(Kind::UnsupportedVersion,
                      fmt::format("state schema version {} not supported (current: {})", version,
                                  kStateSchemaCurrent));
}

StateError StateError::wrong_model(std::string_view expected, std::string_view found) {
    return StateError(Kind::WrongModel, fmt::format("state is for a different model: expected {}, found {}",
                                                    expected, found));
}

StateError StateError::invalid(std::string_view message) {
    return StateError(Kind::Invalid, fmt::format("invalid state: {}", message));
}

void check_schema_version(std::uint32_t version) {
    // Both bounds are inclusive: 14 passes, 13 is refused, and so is a version newer than the
    // current one.
    if (version < kStateSchemaOldest || version > kStateSchemaCurrent)
        throw StateError::unsupported_version(version);
}

}  // namespace tamsel
