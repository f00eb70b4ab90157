/*
 * Turns a recorded failure path into text and puts it, when it is not the root, in front of the
 * reader's message.
 */
#include "grelt/spec_path.hpp"

namespace tamsel::grelt {

std::string FieldPath::render() const {
    // Reads `recorded` rather than `stack`, which the guards have popped by the time a failure is
    // caught.
    if (!recorded || recorded->empty()) return ".";
    std::string out;
    bool first = true;
    // Keys model and ridge followed by index 2 give "model.ridge[2]"; index 0 followed by key
    // model gives "[0].model".
    for (const Segment& s : *recorded) {
        switch (s.kind) {
            case Segment::Kind::index:
                out += '[';
                out += std::to_string(s.index);
                out += ']';
                break;
            case Segment::Kind::key:
                if (!first) out += '.';
                out += s.key;
                break;
            case Segment::Kind::unreadable:
                if (!first) out += '.';
                out += '?';
                break;
        }
        first = false;
    }
    return out;
}

std::string format_spec_error(const FieldPath& path, std::string_view message) {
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
