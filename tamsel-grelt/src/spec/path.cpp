/*
 * Puts a fixed prefix and the place of the failing value in front of the reader's own message.
 */
#include "grelt/spec/path.hpp"

namespace tamsel::grelt {

std::string format_spec_error(const codec::JsonPath& path, std::string_view message) {
    std::string out = "invalid spec: ";
    const std::string where = path.render();
    if (where != ".") {
        out += where;
        out += ": ";
    }
    out += message;
    return out;
}

}  // namespace tamsel::grelt
