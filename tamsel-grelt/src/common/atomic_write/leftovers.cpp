#include "grelt/common/atomic_write/leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "grelt/common/atomic_write/internal.hpp"
#include "grelt/common/atomic_write/listing.hpp"
#include "grelt/common/atomic_write/locks.hpp"
#include "grelt/common/atomic_write/names.hpp"

namespace tamsel::grelt::common::atomic_write {

namespace {

bool holds_mark(int fd, FileMark mark) {
    std::string head(mark.offset + mark.bytes.size(), '\0');
    std::size_t got = 0;
    while (got < head.size()) {
        const ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return std::string_view(head).substr(mark.offset) == mark.bytes;
}

// Removes `entry` when it is the leftover of a save whose process ended
// before its rename: a regular file of the kind, none of this process's
// files in flight, locked by no one. A save of ours locks its file before it
// writes a byte, so a marked file without the lock is a dead save's, however
// new; one not yet locked is not yet marked either. An empty file no one
// holds holds nothing, whoever made it: a save killed before its first byte
// left it, or a save that has made it but not yet locked it finds, once it
// holds the lock, that its name is gone, and takes another. Links, special
// files and anything that changes under the look are left alone.
//
// The look holds both kinds of lock, so that no save takes either while it
// looks and removes: a save holds its file by flock, or by a record lock
// where its flock fails. A file whose holder cannot be known (a lock that
// fails) is kept. Where a lock has failed on the file system (`wary`), a file
// no one holds may be a save's that could hold it by no lock: only one
// unchanged for longer than the listing interval goes.
enum class Found { nothing, held, unknown };

Found remove_if_abandoned(int dir_fd, const char* entry, FileMark mark, bool wary) {
    struct stat seen {};
    if (in_flight(entry) || ::fstatat(dir_fd, entry, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode))
        return Found::nothing;
    // Some file systems take an exclusive lock only on a file open for
    // writing; a file without that permission is still tried read-only.
    Descriptor file;
    int access = O_RDWR;
    for (const int tried : {O_RDWR, O_RDONLY, O_WRONLY}) {
        access = tried;
        file.fd = ::openat(dir_fd, entry, access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (file.fd >= 0 || errno != EACCES) break;
    }
    struct stat opened {};
    if (file.fd < 0 || ::fstat(file.fd, &opened) != 0 || !same_file(opened, seen)) return Found::nothing;
    Lock lock = try_flock(file.fd);
    if (lock == Lock::taken) lock = try_record_lock(file.fd, access == O_RDONLY ? F_RDLCK : F_WRLCK);
    if (lock == Lock::taken) lock = record_probe(file.fd);  // a read lock of another's does not bar one of ours
    if (lock != Lock::taken) return lock == Lock::busy ? Found::held : Found::unknown;
    struct stat locked {}, named {};
    if (::fstat(file.fd, &locked) != 0 || (wary && !unchanged_for_interval(locked)) ||
        (locked.st_size != 0 && !holds_mark(file.fd, mark)))
        return Found::nothing;
    if (::fstatat(dir_fd, entry, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, opened))
        ::unlinkat(dir_fd, entry, 0);
    return Found::nothing;
}

struct CloseListing {
    void operator()(DIR* listing) const { ::closedir(listing); }
};

// An open listing of a folder, closed on every way out.
using Listed = std::unique_ptr<DIR, CloseListing>;

}  // namespace

bool remove_leftovers(const std::string& dir, std::string_view file_name, std::size_t name_max, FileMark mark) {
    const Listed listing(::opendir(dir_path(dir)));
    if (listing == nullptr) return false;
    const std::string stems[] = {full_stem(file_name), short_stem(file_name, name_max)};
    std::vector<std::string> found;
    while (const dirent* e = ::readdir(listing.get())) {
        const std::string_view entry(e->d_name);
        if (is_temp_name(entry, stems[0]) || is_temp_name(entry, stems[1])) found.emplace_back(entry);
    }
    // Removed only once the listing is read, which removals could disturb.
    const int dir_fd = ::dirfd(listing.get());
    struct stat folder {};
    const bool known = ::fstat(dir_fd, &folder) == 0;
    bool wary = !known || a_lock_failed_on(folder.st_dev);
    bool held = false;
    for (const std::string& entry : found) {
        const Found look = remove_if_abandoned(dir_fd, entry.c_str(), mark, wary);
        held = held || look == Found::held;
        if (look == Found::unknown && known) note_lock_failure(folder.st_dev);
        wary = wary || look == Found::unknown;
    }
    return held;
}

}  // namespace tamsel::grelt::common::atomic_write
