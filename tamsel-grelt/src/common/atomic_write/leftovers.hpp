#pragma once
// Removing the temporary files that saves killed before their rename left
// beside a target, and nothing else.
#include <cstddef>
#include <string>
#include <string_view>

#include "grelt/common/atomic_write/mark.hpp"

namespace tamsel::grelt::common::atomic_write {

// Removes the leftover temporary files of earlier saves of the target named
// `file_name` in the folder `dir` (with its trailing '/', or empty for the
// working directory), and only what a save provably left: a regular file
// under a temporary name of the target, bearing `mark` or empty, that no save
// of this process has in flight and no process holds locked. Where a lock
// has failed on the file system, only one unchanged for longer than
// kListingInterval goes, and never one whose holder a failing lock hides.
// On a best effort: a folder that cannot be listed keeps them. Tells whether
// it kept a file someone else held locked.
bool remove_leftovers(const std::string& dir, std::string_view file_name, std::size_t name_max, FileMark mark);

}  // namespace tamsel::grelt::common::atomic_write
