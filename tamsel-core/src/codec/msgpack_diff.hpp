#pragma once
// Where two MessagePack documents part: the path of the first value at which
// they differ, for a message that names the field rather than the bytes.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tamsel::codec {

// How two floats that are both NaN compare: by their bits, or alike
// whatever their sign and payload (a text such as JSON's "nan" carries
// neither, and a NaN is a NaN whatever its bits).
enum class NanBits { compared, alike };

// Walks both documents side by side and returns the path (keys joined by ".",
// list indices as "[i]", "." for the root; json_path.hpp renders it) of the
// first value that differs, or none when the documents are equal. A value is
// compared by its bytes, so two NaNs of other bits differ unless `nans` says
// they are alike. Where the two
// maps of one place hold different keys, the path ends at the key of the
// first document (of the document with more entries when their counts
// differ): the field one of them lacks; where two lists differ in length
// alone, it ends at the list. Bytes that do not decode end the walk there.
std::optional<std::string> first_difference(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                                            NanBits nans = NanBits::compared);

}  // namespace tamsel::codec
