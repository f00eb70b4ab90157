#pragma once
// What a save's target path stands for: the file at the end of its links,
// the folder its temporary file is made in, and what is there to replace.
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace tamsel::grelt::common {

// The longest chain of symbolic links followed from the target.
inline constexpr int kMaxLinkHops = 40;

}  // namespace tamsel::grelt::common

namespace tamsel::grelt::common::atomic_write {

struct Split {
    std::string dir;   // with its trailing '/', or empty for the working directory
    std::string name;  // the last component
};

Split split(const std::string& path);

// Whether a last component names a file: not empty, "." or "..".
bool plain_name(const std::string& name);

struct Resolved {
    std::string path;
    bool through_link = false;
};

// A path through symbolic links stands for the file the last link names,
// whether or not it exists, in its folder made canonical; the folder must
// exist. Any other path is kept as given.
Resolved resolve(const std::string& target);

// The longest file name the folder takes, 255 when it cannot tell.
std::size_t name_max_of(const std::string& dir);

// The permission bits the new file takes over: those of the regular file at
// the target but setuid and setgid, none when the target is absent. Anything
// else at the target is refused; it is only looked at, never opened, as
// opening a FIFO blocks.
std::optional<mode_t> replaced_mode(const std::string& target, const Resolved& resolved);

}  // namespace tamsel::grelt::common::atomic_write
