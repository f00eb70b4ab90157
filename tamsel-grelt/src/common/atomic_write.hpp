#pragma once
// Writing a file whole or not at all: the bytes go to a new temporary file
// beside the target, which is flushed to the device and then moved over the
// target by one rename, after which the directory is flushed too. Any
// failure removes the temporary file and leaves the target as it was.
//
// A save holds an exclusive lock on its temporary file until the rename, so
// that a later save of the same target can tell the file of a save still
// running (locked) from the leftover of one whose process was killed (the
// lock went with the process), and removes the leftovers.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tamsel::grelt::common {

// Puts `bytes` at `target`. Writing through a symbolic link replaces the file
// it points to and keeps the link. Only an absent target or a regular file is
// replaced; a replaced file keeps its permission bits. Throws IoFailure with
// the error number, the target as given and the failure's text: the operating
// system's description and "(os error {})", or "{}: not a file path",
// "not a regular file", "it leads to {}, which is not a regular file" (a
// link), "file name contained an unexpected NUL byte",
// "failed to write whole buffer".
void write_file_atomically(const std::string& target, std::span<const std::uint8_t> bytes);

// The temporary name of a target's file name: ".{name}.tmp{pid}-{n}", n
// taken from a process-wide counter. When that is longer than `name_max`
// bytes, the name is cut short and told apart by its hash instead:
// ".{head}~{16 hex digits}.tmp{pid}-{n}", always within the limit.
std::string temp_name(std::string_view file_name, long pid, std::uint64_t n, std::size_t name_max = 255);

}  // namespace tamsel::grelt::common
