#pragma once
// Writing a file whole or not at all: the bytes go to a new temporary file
// beside the target, which is flushed to the device and then moved over the
// target by one rename, after which the directory is flushed too. Any
// failure removes the temporary file and leaves the target as it was.
//
// A save whose process is killed leaves its temporary file behind. A later
// save of the same target, in any process, removes such a leftover, but only
// one a save of ours provably left: a regular file under the temporary name
// pattern of that target, holding the caller's mark of the file's kind or
// empty, that no save of this process has in flight, and that no process
// holds locked.
// A save holds an exclusive flock on its temporary file from just after
// making it until the rename, and writes the mark only once it holds it, so
// a marked file without the lock is a dead save's, whatever its age; a
// record lock of anyone else's counts as held too. Where flock fails (with
// anything but "would block"), a save holds its file by a record lock
// instead, and once a lock has failed on a file system the process's
// clean-ups there remove only a leftover unchanged for longer than
// kListingInterval, and never one whose holder cannot be known because a
// lock fails on it. The folder is listed for leftovers on the first save of
// a target in a process, on the save after a listing that kept a file
// someone held locked (a save elsewhere, which may die since), and once
// kListingInterval has passed since the last listing; other saves skip the
// listing, which looks at every name in the folder.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/base/poll.hpp"

namespace tamsel::grelt::common {

// What every file of one kind holds near its start: `bytes` from byte
// `offset` on. A mark without bytes lets no leftover be removed.
struct FileMark {
    std::size_t offset = 0;
    std::string_view bytes;
};

// How long after its last listing of a target's folder a process lists it
// again at its next save of the target, whatever it found.
inline constexpr std::chrono::seconds kListingInterval{3600};

// The targets whose last listing a process remembers; past this many the
// record starts again empty.
inline constexpr std::size_t kMaxListedTargets = 4096;

// The longest chain of symbolic links followed from the target.
inline constexpr int kMaxLinkHops = 40;

// Puts `bytes` at `target`, files of its kind bearing `mark`. Writing through
// a symbolic link (or a chain of them) writes the file the last one names,
// making it when absent, and keeps every link. Only an absent target or a
// regular file is replaced; a replaced file keeps its permission bits but
// setuid and setgid, and a new one has what a plain create under the
// process's creation mask gives (0666 less the mask). Until its bytes are
// written the temporary file is readable and writable by its owner alone,
// then it takes that mode: a descriptor opened meanwhile would outlive any
// later change, so no one the target's mode keeps out may open it. Throws
// IoFailure with the error number, the target as given and the failure's
// text: the operating system's description and "(os error {})", or "not a
// file path" ("{}: not a file path" naming where a link leads), "not a
// regular file", "it leads to {}, which is not a regular file" (a link),
// "file name contained an unexpected NUL byte", "failed to write whole
// buffer". `poll`, when given, is looked at between pieces of the writing
// and once more before the rename; what it throws removes the temporary file
// and leaves the target as it was.
void write_file_atomically(const std::string& target, std::span<const std::uint8_t> bytes, FileMark mark,
                           const Poll& poll = {});

// The temporary name of a target's file name: ".{name}.tmp{pid}-{n}-{tag}",
// n taken from a process-wide counter (so two saves of a process never share
// a name) and tag written as 16 lowercase hex digits. The tag is a random
// number of the process, a part no user would choose, so that the clean-up
// takes no file a user named for one of its own. When that is longer than
// `name_max` bytes, the name is cut short and told apart by its hash
// instead: ".{head}~{16 hex digits}.tmp{pid}-{n}-{tag}", always within the
// limit. The clean-up looks only at names of these two forms, with any tag.
std::string temp_name(std::string_view file_name, long pid, std::uint64_t n, std::uint64_t tag,
                      std::size_t name_max = 255);

// The random number this process's temporary names carry, drawn as the
// library loads.
std::uint64_t temp_name_tag();

// Stops the clock the listings are timed by at `ns` nanoseconds since the
// epoch, so that tests can age them; 0 gives back the system's clock.
void set_cleanup_clock_for_tests(std::int64_t ns);

// Forgets this process's listings and the file systems where its locks
// failed, as a new process starts: a test's fresh folder may take the number
// of one an earlier test removed.
void forget_listings_for_tests();

// Makes every flock of the writer in this process fail with `err`, as on a
// file system without such locks; 0 gives back the system's.
void set_flock_failure_for_tests(int err);

}  // namespace tamsel::grelt::common
