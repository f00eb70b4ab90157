#pragma once
// What tells a file of one kind: the clean-up removes a leftover only when it
// bears its target's mark.
#include <cstddef>
#include <string_view>

namespace tamsel::grelt::common {

// What every file of one kind holds near its start: `bytes` from byte
// `offset` on. A mark without bytes lets no leftover be removed.
struct FileMark {
    std::size_t offset = 0;
    std::string_view bytes;
};

}  // namespace tamsel::grelt::common
