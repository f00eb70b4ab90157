#include "grelt/common/atomic_write.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/text/utf8.hpp"
#include "grelt/common/group_key.hpp"

namespace tamsel::grelt::common {

namespace {

// Numbers the temporary files of this process; never reset.
std::atomic<std::uint64_t> temp_counter{0};

// The time a test stopped the clean-up's clock at, 0 when it runs.
std::atomic<std::int64_t> stopped_clock{0};

// The error a test makes every flock fail with, 0 when it does not.
std::atomic<int> failing_flock{0};

// One write call carries at most this many bytes.
constexpr std::size_t kMaxWrite = 2147483647;
// With a poll, at most this many, so that it is looked at every few tens
// of milliseconds.
constexpr std::size_t kPolledWrite = std::size_t{64} << 20;

// Names that are taken by another file are passed over, up to this many.
constexpr int kMaxNameClashes = 1000;

// The longest a process id and a counter value can be written.
constexpr std::size_t kMaxNumberDigits = 20;

// The hex digits of the random part of a temporary name.
constexpr std::size_t kTagDigits = 16;

constexpr std::int64_t kListingIntervalNs = std::chrono::nanoseconds(kListingInterval).count();

std::string os_text(int err) { return fmt::format("{} (os error {})", std::system_category().message(err), err); }

[[noreturn]] void os_failure(const std::string& target, int err) { throw IoFailure(err, target, os_text(err)); }

// flock, unless a test makes it fail.
int lock_file(int fd, int operation) {
    if (const int err = failing_flock.load(std::memory_order_relaxed)) {
        errno = err;
        return -1;
    }
    return ::flock(fd, operation);
}

std::int64_t ns_of(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// The clock of the listings: the wall clock.
std::int64_t now_ns() {
    if (const std::int64_t stopped = stopped_clock.load(std::memory_order_relaxed)) return stopped;
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return ns_of(t);
}

struct FileId {
    dev_t dev;
    ino_t ino;
    friend auto operator<=>(const FileId&, const FileId&) = default;
};

FileId id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

bool same_file(const struct stat& a, const struct stat& b) { return id_of(a) == id_of(b); }

// A number no user would choose for part of a file name: random bytes, or,
// where the kernel has none to give at once, the clock and the process id
// mixed. It need not be secret, only unlike a name a user gives.
std::uint64_t draw_tag() {
    std::uint64_t tag = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&tag);
    std::size_t got = 0;
    while (got < sizeof tag) {
        const ssize_t n = ::getrandom(bytes + got, sizeof tag - got, GRND_NONBLOCK);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got == sizeof tag) return tag;
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    const std::uint64_t seed[2] = {static_cast<std::uint64_t>(ns_of(t)), static_cast<std::uint64_t>(::getpid())};
    return fnv1a(std::string_view(reinterpret_cast<const char*>(seed), sizeof seed));
}

// What the saves of one process share: the random part of their temporary
// names, the names of the temporary files they have in flight, the last
// listing of the folder of each target, and the file systems where a lock
// has failed. A process forked meanwhile gets the lock free, as the forking
// thread takes it around the fork, and starts with no files in flight and no
// listings: it owns none of its parent's files in flight, and lists a folder
// at its own first save of a target. What its parent learnt of the file
// systems holds for it too.
struct Listing {
    std::int64_t at = 0;  // when the listing began
    bool again = false;   // it kept a file a save elsewhere held: list at the next save
};

struct Shared {
    std::mutex lock;
    // The random part of this process's temporary names. A process forked
    // from it keeps it: its own id tells their names apart.
    const std::uint64_t tag = draw_tag();
    std::set<std::string> in_flight;
    std::map<std::pair<FileId, std::string>, Listing> listed;  // by folder and file name
    std::set<dev_t> lock_failures;  // as many as file systems are mounted at most
};

void lock_for_fork();
void unlock_in_parent();
void unlock_in_child();

// Never destroyed: a save may run while the process exits.
Shared& shared_state() {
    static Shared* s = [] {
        auto* made = new Shared;
        ::pthread_atfork(lock_for_fork, unlock_in_parent, unlock_in_child);
        return made;
    }();
    return *s;
}

// Made as the library loads, before any thread can save: a process forked
// while another thread was still making it would wait for that thread, gone
// in the child, at its own first save.
[[maybe_unused]] const Shared& made_at_load = shared_state();

void lock_for_fork() { shared_state().lock.lock(); }
void unlock_in_parent() { shared_state().lock.unlock(); }
void unlock_in_child() {
    Shared& shared = shared_state();
    shared.in_flight.clear();
    shared.listed.clear();
    shared.lock.unlock();
}

bool in_flight(const std::string& name) {
    Shared& shared = shared_state();
    const std::lock_guard hold(shared.lock);
    return shared.in_flight.contains(name);
}

// A lock failing on a file system with anything but "would block" says that
// locks cannot be counted on there: none to be had (ENOLCK, EOPNOTSUPP), or,
// as where locks are kept per host, ones other processes may not see.
void note_lock_failure(dev_t dev) {
    Shared& shared = shared_state();
    const std::lock_guard hold(shared.lock);
    shared.lock_failures.insert(dev);
}

bool a_lock_failed_on(dev_t dev) {
    Shared& shared = shared_state();
    const std::lock_guard hold(shared.lock);
    return shared.lock_failures.contains(dev);
}

using ListingKey = std::pair<FileId, std::string>;

// The folder `dir` is listed for the leftovers of `name` where a save could
// have died unseen since: at this process's first save of the target (a
// restarted program's first save removes what its killed runs left, so
// files never pile up however often it restarts), at the save after a
// listing that had to keep a file a save elsewhere held (that save may have
// died since), and, for a save begun elsewhere after the last listing and
// killed with no program restarted, once kListingInterval has passed. Other
// saves do not list: a save of this process never dies without the process,
// and a crowded folder costs a listing a look at every name in it. When due,
// the folder counts as listed from now on; gives its key then.
std::optional<ListingKey> listing_due(const char* dir, std::string name) {
    struct stat st {};
    if (::stat(dir, &st) != 0) return std::nullopt;
    ListingKey key{id_of(st), std::move(name)};
    const std::int64_t now = now_ns();
    Shared& shared = shared_state();
    const std::lock_guard hold(shared.lock);
    const auto found = shared.listed.find(key);
    if (found != shared.listed.end()) {
        Listing& last = found->second;
        // A clock set back counts as time gone by.
        if (!last.again && now >= last.at && now - last.at <= kListingIntervalNs) return std::nullopt;
        last = {now, false};
        return key;
    }
    if (shared.listed.size() >= kMaxListedTargets) shared.listed.clear();
    shared.listed.emplace(key, Listing{now, false});
    return key;
}

// Records that the listing of `key` kept a file a save elsewhere held.
void list_again(const ListingKey& key) {
    Shared& shared = shared_state();
    const std::lock_guard hold(shared.lock);
    if (const auto found = shared.listed.find(key); found != shared.listed.end()) found->second.again = true;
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

bool plain_name(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

// The text of the link at `path`.
std::string read_link(const std::string& target, const std::string& path) {
    std::string text(256, '\0');
    while (true) {
        const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
        if (n < 0) os_failure(target, errno);
        if (static_cast<std::size_t>(n) < text.size()) {
            text.resize(static_cast<std::size_t>(n));
            return text;
        }
        text.resize(text.size() * 2);
    }
}

struct Resolved {
    std::string path;
    bool through_link = false;
};

// A path through symbolic links stands for the file the last link names,
// whether or not it exists, in its folder made canonical; the folder must
// exist. Any other path is kept as given.
Resolved resolve(const std::string& target) {
    if (target.find('\0') != std::string::npos) return {target};
    std::string path = target;
    int hops = 0;
    struct stat st {};
    while (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (hops++ == kMaxLinkHops) os_failure(target, ELOOP);
        std::string to = read_link(target, path);
        // A relative link is read from the folder that holds it.
        path = to.starts_with('/') ? std::move(to) : split(path).dir + to;
    }
    if (hops == 0) return {target};
    const Split parts = split(path);
    if (!plain_name(parts.name)) return {path, true};
    char* real = ::realpath(dir_path(parts.dir), nullptr);
    if (real == nullptr) os_failure(target, errno);
    std::string folder(real);
    std::free(real);
    if (!folder.ends_with('/')) folder += '/';
    return {folder + parts.name, true};
}

// The longest file name the directory takes, 255 when it cannot tell.
std::size_t name_max_of(const std::string& dir) {
    const long max = ::pathconf(dir_path(dir), _PC_NAME_MAX);
    return max > 0 ? static_cast<std::size_t>(max) : 255;
}

// What every temporary name of a target begins with, in its full form and in
// the form cut short for a long name; "{pid}-{n}-{tag}" follows.
std::string full_stem(std::string_view file_name) { return fmt::format(".{}.tmp", text::decode_lossy(file_name)); }

std::string short_stem(std::string_view file_name, std::size_t name_max) {
    const std::size_t fixed = 1 + 1 + 16 + 4 + 2 * kMaxNumberDigits + 1 + 1 + kTagDigits;
    std::string head = text::decode_lossy(file_name);
    std::size_t keep = name_max > fixed ? name_max - fixed : 0;
    if (keep < head.size()) {
        // Cut at a character boundary.
        while (keep > 0 && (static_cast<unsigned char>(head[keep]) & 0xC0) == 0x80) --keep;
        head.resize(keep);
    }
    return fmt::format(".{}~{:016x}.tmp", head, fnv1a(file_name));
}

// Takes a run of `least` to `most` characters of `set` off the front of
// `rest`.
bool take_run(std::string_view& rest, std::string_view set, std::size_t least, std::size_t most) {
    const std::size_t run = std::min(rest.find_first_not_of(set), rest.size());
    if (run < least || run > most) return false;
    rest.remove_prefix(run);
    return true;
}

bool take_dash(std::string_view& rest) {
    if (!rest.starts_with('-')) return false;
    rest.remove_prefix(1);
    return true;
}

// Whether `entry` is `stem` and "{pid}-{n}-{tag}", the tag in lowercase hex:
// a temporary name a save makes, in any process.
bool is_temp_name(std::string_view entry, std::string_view stem) {
    if (!entry.starts_with(stem)) return false;
    std::string_view rest = entry.substr(stem.size());
    constexpr std::string_view kDigits = "0123456789";
    constexpr std::string_view kHex = "0123456789abcdef";
    return take_run(rest, kDigits, 1, kMaxNumberDigits) && take_dash(rest) &&
           take_run(rest, kDigits, 1, kMaxNumberDigits) && take_dash(rest) &&
           take_run(rest, kHex, kTagDigits, kTagDigits) && rest.empty();
}

// Counts a temporary name among this process's files in flight from before
// its file is made until it is renamed or removed, so that no clean-up of
// this process opens it, not even in the moment between its making and its
// lock (where locks are kept per process, opening and closing it would drop
// the lock). Removes the file unless the rename made it the target.
class TempGuard {
public:
    TempGuard(const std::string& dir, std::string name) : name_(std::move(name)), path_(dir + name_) {
        Shared& shared = shared_state();
        const std::lock_guard hold(shared.lock);
        shared.in_flight.insert(name_);
    }
    TempGuard(const TempGuard&) = delete;
    TempGuard& operator=(const TempGuard&) = delete;
    ~TempGuard() {
        if (armed_) ::unlink(path_.c_str());
        Shared& shared = shared_state();
        const std::lock_guard hold(shared.lock);
        shared.in_flight.erase(name_);
    }
    const std::string& path() const { return path_; }
    // The file at the path is this save's, to be removed on failure.
    void arm() { armed_ = true; }
    void disarm() { armed_ = false; }

private:
    std::string name_;
    std::string path_;
    bool armed_ = false;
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

// How a try for a lock ended: taken, held by someone else, or failed, in
// which case no one can be told apart from another by it.
enum class Lock { taken, busy, failed };

Lock try_flock(int fd) {
    while (lock_file(fd, LOCK_EX | LOCK_NB) != 0)
        if (errno != EINTR) return errno == EWOULDBLOCK ? Lock::busy : Lock::failed;
    return Lock::taken;
}

// A record lock of `type` (F_RDLCK, F_WRLCK) over the whole file. A process
// loses its record locks on a file when it closes any descriptor of it.
Lock try_record_lock(int fd, short type) {
    struct flock whole {};
    whole.l_type = type;
    whole.l_whence = SEEK_SET;
    while (::fcntl(fd, F_SETLK, &whole) != 0)
        if (errno != EINTR) return errno == EAGAIN || errno == EACCES ? Lock::busy : Lock::failed;
    return Lock::taken;
}

// Whether another process holds a record lock (fcntl, lockf) on the file,
// a read lock too.
Lock record_probe(int fd) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (::fcntl(fd, F_GETLK, &probe) != 0) return Lock::failed;
    return probe.l_type == F_UNLCK ? Lock::taken : Lock::busy;
}

// Whether neither the file's content nor its status has changed for longer
// than kListingInterval (a time ahead of the clock counts as new).
bool unchanged_for_interval(const struct stat& st) {
    const std::int64_t changed = std::max(ns_of(st.st_mtim), ns_of(st.st_ctim));
    return now_ns() - changed > kListingIntervalNs;
}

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

// Removes the file a save made but could not claim, while its name still
// holds it: it is empty and this save's, and the clean-up that took it may
// keep it (one where a lock has failed keeps a new file, above).
void drop_unclaimed(int fd, const std::string& temp) {
    struct stat mine {}, named {};
    if (::fstat(fd, &mine) == 0 && ::lstat(temp.c_str(), &named) == 0 && same_file(mine, named))
        ::unlink(temp.c_str());
}

// Removes the leftover temporary files of earlier saves of the target, on a
// best effort: a directory that cannot be listed keeps them. Tells whether
// it kept a file someone else held locked.
bool remove_leftovers(const std::string& dir, std::string_view file_name, std::size_t name_max, FileMark mark) {
    DIR* listing = ::opendir(dir_path(dir));
    if (listing == nullptr) return false;
    const std::string stems[] = {full_stem(file_name), short_stem(file_name, name_max)};
    std::vector<std::string> found;
    while (const dirent* e = ::readdir(listing)) {
        const std::string_view entry(e->d_name);
        if (is_temp_name(entry, stems[0]) || is_temp_name(entry, stems[1])) found.emplace_back(entry);
    }
    // Removed only once the listing is read, which removals could disturb.
    struct stat folder {};
    const bool known = ::fstat(::dirfd(listing), &folder) == 0;
    bool wary = !known || a_lock_failed_on(folder.st_dev);
    bool held = false;
    for (const std::string& entry : found) {
        const Found look = remove_if_abandoned(::dirfd(listing), entry.c_str(), mark, wary);
        held = held || look == Found::held;
        if (look == Found::unknown && known) note_lock_failure(folder.st_dev);
        wary = wary || look == Found::unknown;
    }
    ::closedir(listing);
    return held;
}

// How a save holds its temporary file until the rename: lost to a clean-up
// that took it first, by flock, by a record lock, or by nothing.
enum class Hold { lost, flock, record, none };

// Locks a temporary file just created for the whole save. Lost when a
// clean-up took it first (it holds a lock or has removed the name): the name
// is then given up. Where flock fails, other processes' flock may still work
// (locks kept per host, a lack of locks in this process alone), so their
// clean-ups would find the file free: it is held by a record lock instead,
// which they look for too. A file that neither lock can hold is written
// unheld; clean-ups where a lock has failed keep it for the listing interval.
Hold claim(int fd, const std::string& temp) {
    struct stat mine {}, named {};
    const Lock lock = try_flock(fd);
    if (lock == Lock::busy) return Hold::lost;
    Hold hold = Hold::flock;
    if (lock == Lock::failed) {
        if (::fstat(fd, &mine) == 0) note_lock_failure(mine.st_dev);
        const Lock record = try_record_lock(fd, F_WRLCK);
        if (record == Lock::busy) return Hold::lost;
        hold = record == Lock::taken ? Hold::record : Hold::none;
    }
    if (::fstat(fd, &mine) != 0) return hold;
    if (::lstat(temp.c_str(), &named) != 0) return errno == ENOENT ? Hold::lost : hold;
    return same_file(mine, named) ? hold : Hold::lost;
}

// The permission bits the new file takes over: those of the regular file at
// the target but setuid and setgid, none when the target is absent. Anything
// else at the target is refused; it is only looked at, never opened, as
// opening a FIFO blocks.
std::optional<mode_t> replaced_mode(const std::string& target, const Resolved& resolved) {
    struct stat st {};
    if (::lstat(resolved.path.c_str(), &st) != 0) return std::nullopt;
    // A program that replaces a privileged file must not hand on privilege.
    if (S_ISREG(st.st_mode)) return st.st_mode & 07777 & ~mode_t{S_ISUID | S_ISGID};
    // A link put there since the target was resolved is replaced itself, as
    // the rename does; a directory is refused as the rename would refuse it.
    if (S_ISLNK(st.st_mode)) return std::nullopt;
    if (S_ISDIR(st.st_mode)) os_failure(target, EISDIR);
    if (!resolved.through_link) throw IoFailure(EINVAL, target, "not a regular file");
    throw IoFailure(EINVAL, target,
                    fmt::format("it leads to {}, which is not a regular file", text::decode_lossy(resolved.path)));
}

// The process's file-creation mask, as the kernel shows it. There is no call
// that reads it without setting it, and setting it for a moment would give
// the files other threads make meanwhile the wrong permissions.
std::optional<mode_t> creation_mask() {
    Descriptor status;
    do {
        status.fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    } while (status.fd < 0 && errno == EINTR);
    if (status.fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(status.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    constexpr std::string_view kField = "\nUmask:\t";
    const std::size_t at = text.find(kField);
    if (at == std::string::npos) return std::nullopt;
    mode_t mask = 0;
    std::size_t digits = 0;
    for (std::size_t i = at + kField.size(); i < text.size() && text[i] >= '0' && text[i] <= '7'; ++i, ++digits)
        mask = static_cast<mode_t>(mask * 8 + static_cast<mode_t>(text[i] - '0'));
    if (digits == 0) return std::nullopt;
    return mask & 0777;
}

// The mode the save's file takes once written: the replaced file's, or, for
// a new file, what a plain create under the creation mask gives. Where the
// mask cannot be read, a new file keeps the owner's bits it was made with.
std::optional<mode_t> final_mode(const std::string& target, const Resolved& resolved) {
    if (const std::optional<mode_t> replaced = replaced_mode(target, resolved)) return replaced;
    if (const std::optional<mode_t> mask = creation_mask()) return mode_t{0666} & ~*mask;
    return std::nullopt;
}

// Gives the temporary file its final mode.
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

std::string temp_name(std::string_view file_name, long pid, std::uint64_t n, std::uint64_t tag,
                      std::size_t name_max) {
    std::string name = fmt::format("{}{}-{}-{:016x}", full_stem(file_name), pid, n, tag);
    if (name.size() <= name_max) return name;
    return fmt::format("{}{}-{}-{:016x}", short_stem(file_name, name_max), pid, n, tag);
}

std::uint64_t temp_name_tag() { return shared_state().tag; }

void set_cleanup_clock_for_tests(std::int64_t ns) { stopped_clock.store(ns, std::memory_order_relaxed); }

void set_flock_failure_for_tests(int err) { failing_flock.store(err, std::memory_order_relaxed); }

void forget_listings_for_tests() {
    Shared& shared = shared_state();
    const std::lock_guard hold(shared.lock);
    shared.listed.clear();
    shared.lock_failures.clear();
}

void write_file_atomically(const std::string& target, std::span<const std::uint8_t> bytes, FileMark mark,
                           const Poll& poll) {
    const Resolved resolved = resolve(target);
    std::uint64_t n = temp_counter.fetch_add(1);
    const Split parts = split(resolved.path);
    // The failure is shown after the target; only a path a link led to is
    // worth naming again.
    if (!plain_name(parts.name) && resolved.through_link)
        throw IoFailure(EINVAL, target, fmt::format("{}: not a file path", text::decode_lossy(resolved.path)));
    if (!plain_name(parts.name)) throw IoFailure(EINVAL, target, "not a file path");
    if (resolved.path.find('\0') != std::string::npos)
        throw IoFailure(EINVAL, target, "file name contained an unexpected NUL byte");

    replaced_mode(target, resolved);  // refuses before anything is made
    const std::size_t name_max = name_max_of(parts.dir);
    if (!mark.bytes.empty())
        if (const std::optional<ListingKey> key = listing_due(dir_path(parts.dir), parts.name))
            if (remove_leftovers(parts.dir, parts.name, name_max, mark)) list_again(*key);

    // A new file of our own: never one that exists, never through a link.
    Descriptor file;
    Descriptor held;
    std::optional<TempGuard> guard;
    Hold hold = Hold::lost;
    int clashes = 0;
    while (true) {
        guard.emplace(parts.dir, temp_name(parts.name, static_cast<long>(::getpid()), n, temp_name_tag(), name_max));
        // Its owner's alone until its bytes are whole (below).
        file.fd = ::open(guard->path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (file.fd >= 0 && (hold = claim(file.fd, guard->path())) != Hold::lost) break;
        const int err = file.fd >= 0 ? EEXIST : errno;
        if (file.fd >= 0) {
            drop_unclaimed(file.fd, guard->path());
            ::close(std::exchange(file.fd, -1));
        }
        if (err == EINTR) continue;
        if (err != EEXIST || ++clashes >= kMaxNameClashes) os_failure(target, err);
        n = temp_counter.fetch_add(1);
    }
    guard->arm();
    // The lock stays on this second descriptor until the rename is done;
    // released after the guard, a failed save's file goes while still locked.
    held.fd = ::fcntl(file.fd, F_DUPFD_CLOEXEC, 0);
    if (held.fd < 0) os_failure(target, errno);

    std::span<const std::uint8_t> rest = bytes;
    const std::size_t piece = poll ? kPolledWrite : kMaxWrite;
    while (!rest.empty()) {
        if (poll) poll();
        const std::size_t chunk = rest.size() < piece ? rest.size() : piece;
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
    if (const std::optional<mode_t> mode = final_mode(target, resolved)) keep_mode(target, file.fd, *mode);
    if (const int err = flush_to_device(file.fd)) os_failure(target, err);
    const auto close_file = [&] {
        if (const int err = close_once(file.fd)) os_failure(target, err);
    };
    // A process's record locks on a file go with the first descriptor of it
    // that it closes: a file held by one is closed only once renamed.
    if (hold != Hold::record) close_file();
    if (poll) poll();

    if (::rename(guard->path().c_str(), resolved.path.c_str()) != 0) os_failure(target, errno);
    guard->disarm();
    if (hold == Hold::record) close_file();
    if (const int err = flush_directory(parts.dir)) os_failure(target, err);
}

}  // namespace tamsel::grelt::common
