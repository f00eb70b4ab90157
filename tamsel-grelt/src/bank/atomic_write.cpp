#include "grelt/bank/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/text/utf8.hpp"

namespace tamsel::grelt::bank {

namespace {

// Numbers the temporary files of this process; never reset.
std::atomic<std::uint64_t> temp_counter{0};

// One write call carries at most this many bytes.
constexpr std::size_t kMaxWrite = 2147483647;

// Names that are taken by another file are passed over, up to this many.
constexpr int kMaxNameClashes = 1000;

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

std::string temp_name(std::string_view file_name, long pid, std::uint64_t n) {
    return fmt::format(".{}.tmp{}-{}", text::decode_lossy(file_name), pid, n);
}

void write_file_atomically(const std::string& target, std::span<const std::uint8_t> bytes) {
    const std::string resolved = resolve(target);
    std::uint64_t n = temp_counter.fetch_add(1);
    const Split parts = split(resolved);
    if (parts.name.empty() || parts.name == "." || parts.name == "..")
        throw IoFailure(EINVAL, target, fmt::format("{}: not a file path", text::decode_lossy(resolved)));
    if (resolved.find('\0') != std::string::npos)
        throw IoFailure(EINVAL, target, "file name contained an unexpected NUL byte");

    // A new file of our own: never one that exists, never through a link.
    Descriptor file;
    std::string temp;
    int clashes = 0;
    while (true) {
        temp = parts.dir + temp_name(parts.name, static_cast<long>(::getpid()), n);
        file.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (file.fd >= 0) break;
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EEXIST || ++clashes >= kMaxNameClashes) os_failure(target, err);
        n = temp_counter.fetch_add(1);
    }
    TempGuard guard(temp);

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
    if (const int err = flush_to_device(file.fd)) os_failure(target, err);
    if (const int err = close_once(file.fd)) os_failure(target, err);

    if (::rename(temp.c_str(), resolved.c_str()) != 0) os_failure(target, errno);
    guard.disarm();
    if (const int err = flush_directory(parts.dir)) os_failure(target, err);
}

}  // namespace tamsel::grelt::bank
