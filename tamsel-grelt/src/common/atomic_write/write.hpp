#pragma once
// Writing a file whole or not at all: the bytes go to a new temporary file
// beside the target (temp_file.hpp), which is flushed to the device and then
// moved over the target by one rename, after which the folder is flushed
// too. Any failure removes the temporary file and leaves the target as it
// was.
//
// A save whose process is killed leaves its temporary file behind. A later
// save of the same target, in any process, removes such a leftover
// (leftovers.hpp) when the folder is due a listing (listing.hpp): a save
// holds its file locked from just after making it until the rename
// (locks.hpp), and writes the mark only once it holds it, so that a marked
// file no one holds is a dead save's.
#include <cstdint>
#include <span>
#include <string>

#include "core/base/poll.hpp"
#include "grelt/common/atomic_write/mark.hpp"

namespace tamsel::grelt::common {

// Puts `bytes` at `target`, files of its kind bearing `mark`. Writing through
// a symbolic link (or a chain of them) writes the file the last one names,
// making it when absent, and keeps every link. Only an absent target or a
// regular file is replaced. A new file is made as a plain create makes it
// (0666 less the process's creation mask, or as the folder's default ACL
// decides) and keeps that mode. A replaced file keeps its permission bits but
// setuid and setgid; its temporary file is readable and writable by its owner
// alone until its bytes are written, then takes that mode: a descriptor
// opened meanwhile would outlive any later change, so no one the target's
// mode keeps out may open it. Throws IoFailure with the error number, the
// target as given and the failure's text: the operating system's description
// and "(os error {})", or "not a file path" ("{}: not a file path" naming
// where a link leads), "not a regular file", "it leads to {}, which is not a
// regular file" (a link), "file name contained an unexpected NUL byte",
// "failed to write whole buffer". `poll`, when given, is looked at between
// pieces of the writing and once more before the rename; what it throws
// removes the temporary file and leaves the target as it was.
void write_file_atomically(const std::string& target, std::span<const std::uint8_t> bytes, FileMark mark,
                           const Poll& poll = {});

}  // namespace tamsel::grelt::common
