#include "grelt/common/atomic_write.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/text/utf8.hpp"
#include "grelt/common/group_key.hpp"

namespace tamsel::grelt::common {

namespace {

// Numbers the temporary files of this process; never reset.
std::atomic<std::uint64_t> temp_counter{0};

// One write call carries at most this many bytes.
constexpr std::size_t kMaxWrite = 2147483647;

// Names that are taken by another file are passed over, up to this many.
constexpr int kMaxNameClashes = 1000;

// The longest a process id and a counter value can be written.
constexpr std::size_t kMaxNumberDigits = 20;

std::string os_text(int err) { return fmt::format("{} (os error {})", std::system_category().message(err), err); }

[[noreturn]] void os_failure(const std::string& target, int err) { throw IoFailure(err, target, os_text(err)); }

// A path through a final symbolic link stands for the file the link names.
std::string resolve(const std::string& target) {
    if (target.find('\0') != std::string::npos) return target;
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
    char* real = ::realpath(target.c_str(), nullptr);
    if (real == nullptr) return target;
    std::string out(real);
    std::free(real);
    return out;
}

struct Split {
    std::string dir;   // with its trailing '/', or empty for the working directory
    std::string name;  // the last component
};

Split split(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {"", path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

const char* dir_path(const std::string& dir) { return dir.empty() ? "." : dir.c_str(); }

// The longest file name the directory takes, 255 when it cannot tell.
std::size_t name_max_of(const std::string& dir) {
    const long max = ::pathconf(dir_path(dir), _PC_NAME_MAX);
    return max > 0 ? static_cast<std::size_t>(max) : 255;
}

// What every temporary name of a target begins with, in its full form and in
// the form cut short for a long name; a process id, "-" and a number follow.
std::string full_stem(std::string_view file_name) { return fmt::format(".{}.tmp", text::decode_lossy(file_name)); }

std::string short_stem(std::string_view file_name, std::size_t name_max) {
    const std::size_t fixed = 1 + 1 + 16 + 4 + 2 * kMaxNumberDigits + 1;
    std::string head = text::decode_lossy(file_name);
    std::size_t keep = name_max > fixed ? name_max - fixed : 0;
    if (keep < head.size()) {
        // Cut at a character boundary.
        while (keep > 0 && (static_cast<unsigned char>(head[keep]) & 0xC0) == 0x80) --keep;
        head.resize(keep);
    }
    return fmt::format(".{}~{:016x}.tmp", head, fnv1a(file_name));
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The process id in `entry` when it is `stem`, digits, "-" and digits.
std::optional<long> temp_pid(std::string_view entry, std::string_view stem) {
    if (entry.size() <= stem.size() || entry.substr(0, stem.size()) != stem) return std::nullopt;
    const std::string_view rest = entry.substr(stem.size());
    const std::size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == rest.size() || dash > kMaxNumberDigits ||
        rest.size() - dash - 1 > kMaxNumberDigits)
        return std::nullopt;
    long pid = 0;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (i == dash) continue;
        if (c < '0' || c > '9') return std::nullopt;
        if (i < dash) {
            if (pid > (LONG_MAX - 9) / 10) return std::nullopt;
            pid = pid * 10 + (c - '0');
        }
    }
    return pid;
}

// Removes the temporary file unless the rename made it the target.
class TempGuard {
public:
    explicit TempGuard(std::string path) : path_(std::move(path)) {}
    TempGuard(const TempGuard&) = delete;
    TempGuard& operator=(const TempGuard&) = delete;
    ~TempGuard() {
        if (armed_) ::unlink(path_.c_str());
    }
    void disarm() { armed_ = false; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    bool armed_ = true;
};

// Closes the descriptor once, reporting a failure (an interrupted close has
// closed it all the same).
int close_once(int& fd) {
    const int rc = ::close(fd);
    fd = -1;
    return rc != 0 && errno != EINTR ? errno : 0;
}

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

int flush_to_device(int fd) {
    while (true) {
#ifdef F_FULLFSYNC
        const int rc = ::fcntl(fd, F_FULLFSYNC);
#else
        const int rc = ::fsync(fd);
#endif
        if (rc == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

// Removes `entry` if it is a regular file that no save holds locked: the
// leftover of a save whose process ended before its rename. Links, special
// files and anything that changes under the look are left alone.
void remove_if_abandoned(int dir_fd, const char* entry) {
    struct stat seen {};
    if (::fstatat(dir_fd, entry, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode)) return;
    // Some file systems take an exclusive lock only on a file open for
    // writing; a file without that permission is still tried read-only.
    Descriptor file;
    for (const int access : {O_RDWR, O_RDONLY, O_WRONLY}) {
        file.fd = ::openat(dir_fd, entry, access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (file.fd >= 0 || errno != EACCES) break;
    }
    struct stat opened {};
    if (file.fd < 0 || ::fstat(file.fd, &opened) != 0 || !same_file(opened, seen)) return;
    if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) return;
    struct stat named {};
    if (::fstatat(dir_fd, entry, &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(named, opened)) return;
    ::unlinkat(dir_fd, entry, 0);
}

// Removes the leftover temporary files of earlier saves of the target, on a
// best effort: a directory that cannot be listed keeps them. This process's
// own names are passed over, as its saves remove their files themselves
// (and where locks are kept per process, its running saves do not show as
// locked to it).
void remove_leftovers(const std::string& dir, std::string_view file_name, std::size_t name_max) {
    DIR* listing = ::opendir(dir_path(dir));
    if (listing == nullptr) return;
    const std::string stems[] = {full_stem(file_name), short_stem(file_name, name_max)};
    const long self = static_cast<long>(::getpid());
    std::vector<std::string> found;
    while (const dirent* e = ::readdir(listing)) {
        const std::string_view entry(e->d_name);
        for (const std::string& stem : stems) {
            const std::optional<long> pid = temp_pid(entry, stem);
            if (pid && *pid != self) {
                found.emplace_back(entry);
                break;
            }
        }
    }
    // Removed only once the listing is read, which removals could disturb.
    for (const std::string& entry : found) remove_if_abandoned(::dirfd(listing), entry.c_str());
    ::closedir(listing);
}

// Locks a temporary file just created for the whole save. False when a
// clean-up took it first (it holds the lock or has removed the name): the
// name is then given up. A file system without such locks keeps the file
// unlocked, and no clean-up can lock it there either.
bool claim(int fd, const std::string& temp) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) return true;
    }
    struct stat mine {}, named {};
    if (::fstat(fd, &mine) != 0) return true;
    if (::lstat(temp.c_str(), &named) != 0) return errno != ENOENT;
    return same_file(mine, named);
}

// The permission bits the new file takes over: those of the regular file at
// the target, none when the target is absent. Anything else at the target is
// refused; it is only looked at, never opened, as opening a FIFO blocks.
std::optional<mode_t> replaced_mode(const std::string& target, const std::string& resolved) {
    struct stat st {};
    if (::lstat(resolved.c_str(), &st) != 0) return std::nullopt;
    if (S_ISREG(st.st_mode)) return st.st_mode & 07777;
    // A link left unresolved (dangling, a loop) is replaced itself, as the
    // rename does; a directory is refused as the rename would refuse it.
    if (S_ISLNK(st.st_mode)) return std::nullopt;
    if (S_ISDIR(st.st_mode)) os_failure(target, EISDIR);
    if (resolved == target) throw IoFailure(EINVAL, target, "not a regular file");
    throw IoFailure(EINVAL, target,
                    fmt::format("it leads to {}, which is not a regular file", text::decode_lossy(resolved)));
}

// Gives the temporary file the mode of the file it replaces.
void keep_mode(const std::string& target, int fd, mode_t mode) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) os_failure(target, errno);
    if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) os_failure(target, errno);
}

// Flushes the directory entry of the rename. A file system that cannot flush
// a directory says so with EINVAL; that is no failure of the save.
int flush_directory(const std::string& dir) {
    const std::string path = dir.empty() ? "." : dir;
    Descriptor d;
    do {
        d.fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (d.fd < 0 && errno == EINTR);
    if (d.fd < 0) return errno;
    const int err = flush_to_device(d.fd);
    if (err == EINVAL || err == ENOTSUP) return 0;
    return err;
}

}  // namespace

std::string temp_name(std::string_view file_name, long pid, std::uint64_t n, std::size_t name_max) {
    std::string name = fmt::format("{}{}-{}", full_stem(file_name), pid, n);
    if (name.size() <= name_max) return name;
    return fmt::format("{}{}-{}", short_stem(file_name, name_max), pid, n);
}

void write_file_atomically(const std::string& target, std::span<const std::uint8_t> bytes) {
    const std::string resolved = resolve(target);
    std::uint64_t n = temp_counter.fetch_add(1);
    const Split parts = split(resolved);
    if (parts.name.empty() || parts.name == "." || parts.name == "..")
        throw IoFailure(EINVAL, target, fmt::format("{}: not a file path", text::decode_lossy(resolved)));
    if (resolved.find('\0') != std::string::npos)
        throw IoFailure(EINVAL, target, "file name contained an unexpected NUL byte");

    replaced_mode(target, resolved);  // refuses before anything is made
    const std::size_t name_max = name_max_of(parts.dir);
    remove_leftovers(parts.dir, parts.name, name_max);

    // A new file of our own: never one that exists, never through a link.
    Descriptor file;
    Descriptor held;
    std::string temp;
    int clashes = 0;
    while (true) {
        temp = parts.dir + temp_name(parts.name, static_cast<long>(::getpid()), n, name_max);
        file.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (file.fd >= 0 && claim(file.fd, temp)) break;
        const int err = file.fd >= 0 ? EEXIST : errno;
        if (file.fd >= 0) ::close(std::exchange(file.fd, -1));
        if (err == EINTR) continue;
        if (err != EEXIST || ++clashes >= kMaxNameClashes) os_failure(target, err);
        n = temp_counter.fetch_add(1);
    }
    TempGuard guard(temp);
    // The lock stays on this second descriptor until the rename is done;
    // released after the guard, a failed save's file goes while still locked.
    held.fd = ::fcntl(file.fd, F_DUPFD_CLOEXEC, 0);
    if (held.fd < 0) os_failure(target, errno);

    std::span<const std::uint8_t> rest = bytes;
    while (!rest.empty()) {
        const std::size_t chunk = rest.size() < kMaxWrite ? rest.size() : kMaxWrite;
        const ssize_t wrote = ::write(file.fd, rest.data(), chunk);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            os_failure(target, errno);
        }
        if (wrote == 0) throw IoFailure(0, target, "failed to write whole buffer");
        rest = rest.subspan(static_cast<std::size_t>(wrote));
    }
    // Looked at again as late as the flush allows: what is at the target now
    // is what the rename replaces.
    if (const std::optional<mode_t> mode = replaced_mode(target, resolved)) keep_mode(target, file.fd, *mode);
    if (const int err = flush_to_device(file.fd)) os_failure(target, err);
    if (const int err = close_once(file.fd)) os_failure(target, err);

    if (::rename(temp.c_str(), resolved.c_str()) != 0) os_failure(target, errno);
    guard.disarm();
    if (const int err = flush_directory(parts.dir)) os_failure(target, err);
}

}  // namespace tamsel::grelt::common
