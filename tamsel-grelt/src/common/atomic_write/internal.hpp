#pragma once
// What the files of the atomic write share: failures named after the target,
// descriptors closed on every way out, file identities, and the record the
// saves of one process share.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace tamsel::grelt::common::atomic_write {

// The operating system's description of `err` and "(os error {err})".
std::string os_text(int err);

// Throws IoFailure with `err`, naming the target as the caller gave it.
[[noreturn]] void os_failure(const std::string& target, int err);

// An open descriptor, closed on every way out.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

struct FileId {
    dev_t dev;
    ino_t ino;
    friend auto operator<=>(const FileId&, const FileId&) = default;
};

inline FileId id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

inline bool same_file(const struct stat& a, const struct stat& b) { return id_of(a) == id_of(b); }

inline std::int64_t ns_of(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// A folder's path for the calls that take one: "." for the working directory.
inline const char* dir_path(const std::string& dir) { return dir.empty() ? "." : dir.c_str(); }

// A folder, by its file system's identity, and a target's file name in it.
using ListingKey = std::pair<FileId, std::string>;

// The last listing of a target's folder.
struct Listing {
    std::int64_t at = 0;  // when the listing began
    bool again = false;   // it kept a file a save elsewhere held: list at the next save
};

// What the saves of one process share: the names of the temporary files they
// have in flight, the last listing of the folder of each target, and the file
// systems where a lock has failed. A process forked meanwhile gets the lock
// free, as the forking thread takes it around the fork, and starts with no
// files in flight and no listings: it owns none of its parent's files in
// flight, and lists a folder at its own first save of a target. What its
// parent learnt of the file systems holds for it too.
struct Shared {
    std::mutex lock;
    std::set<std::string> in_flight;
    std::map<ListingKey, Listing> listed;
    std::set<dev_t> lock_failures;  // as many as file systems are mounted at most
};

// Made as the library loads and never destroyed: a save may run while the
// process exits.
Shared& shared_state();

// Counts a temporary name among this process's files in flight, from before
// its file is made until it is renamed or removed, so that no clean-up of
// this process opens it, not even in the moment between its making and its
// lock (where locks are kept per process, opening and closing it would drop
// the lock).
void enter_flight(const std::string& name);
void leave_flight(const std::string& name);
bool in_flight(const std::string& name);

}  // namespace tamsel::grelt::common::atomic_write
