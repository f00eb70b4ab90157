/*
 * Turns the path recorded at a failure into the text a message shows.
 */
#include "core/codec/json_path.hpp"

namespace tamsel::codec {

std::string JsonPath::render() const {
    if (!recorded || recorded->empty()) return ".";
    std::string out;
    // Only keys and unreadable keys after the first segment take a dot: key a, index 3, key b
    // gives a[3].b, and index 0, key b gives [0].b.
    bool first = true;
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

}  // namespace tamsel::codec
