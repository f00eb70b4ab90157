#include "grelt/common/atomic_write/write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <optional>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/text/utf8.hpp"
#include "grelt/common/atomic_write/internal.hpp"
#include "grelt/common/atomic_write/leftovers.hpp"
#include "grelt/common/atomic_write/listing.hpp"
#include "grelt/common/atomic_write/names.hpp"
#include "grelt/common/atomic_write/target.hpp"
#include "grelt/common/atomic_write/temp_file.hpp"

namespace tamsel::grelt::common {

using namespace atomic_write;

namespace {

// One write call carries at most this many bytes.
constexpr std::size_t kMaxWrite = 2147483647;
// With a poll, at most this many, so that it is looked at every few tens
// of milliseconds.
constexpr std::size_t kPolledWrite = std::size_t{64} << 20;

// A file replaced: its temporary file is its owner's alone until its bytes
// are whole (then it takes the replaced file's mode). A new file: as a
// plain create makes it.
constexpr mode_t kWhileReplacing = 0600;
constexpr mode_t kPlainCreate = 0666;

// The target's folder and file name, refused where there is no file name or
// a NUL byte.
Split file_path(const std::string& target, const Resolved& resolved) {
    Split parts = split(resolved.path);
    // The failure is shown after the target; only a path a link led to is
    // worth naming again.
    if (!plain_name(parts.name) && resolved.through_link)
        throw IoFailure(EINVAL, target, fmt::format("{}: not a file path", text::decode_lossy(resolved.path)));
    if (!plain_name(parts.name)) throw IoFailure(EINVAL, target, "not a file path");
    if (resolved.path.find('\0') != std::string::npos)
        throw IoFailure(EINVAL, target, "file name contained an unexpected NUL byte");
    return parts;
}

void write_all(const std::string& target, int fd, std::span<const std::uint8_t> bytes, const Poll& poll) {
    const std::size_t piece = poll ? kPolledWrite : kMaxWrite;
    while (!bytes.empty()) {
        if (poll) poll();
        const std::size_t chunk = bytes.size() < piece ? bytes.size() : piece;
        const ssize_t wrote = ::write(fd, bytes.data(), chunk);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            os_failure(target, errno);
        }
        if (wrote == 0) throw IoFailure(0, target, "failed to write whole buffer");
        bytes = bytes.subspan(static_cast<std::size_t>(wrote));
    }
}

// Gives the written file the mode of the file the rename replaces, looked at
// again now; where the file the save began to replace has gone meanwhile,
// its mode still holds. A new file keeps the mode it was made with.
void take_mode(const std::string& target, int fd, const Resolved& resolved, std::optional<mode_t> replacing) {
    std::optional<mode_t> mode = replaced_mode(target, resolved);
    if (!mode) mode = replacing;
    if (!mode) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0) os_failure(target, errno);
    if ((st.st_mode & 07777) != *mode && ::fchmod(fd, *mode) != 0) os_failure(target, errno);
}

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
    Descriptor d;
    do {
        d.fd = ::open(dir_path(dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (d.fd < 0 && errno == EINTR);
    if (d.fd < 0) return errno;
    const int err = flush_to_device(d.fd);
    if (err == EINVAL || err == ENOTSUP) return 0;
    return err;
}

}  // namespace

void write_file_atomically(const std::string& target, std::span<const std::uint8_t> bytes, FileMark mark,
                           const Poll& poll) {
    const Resolved resolved = resolve(target);
    const std::uint64_t n = next_temp_number();
    const Split parts = file_path(target, resolved);
    // Refuses anything but a regular file at the target before anything is made.
    const std::optional<mode_t> replacing = replaced_mode(target, resolved);
    const std::size_t name_max = name_max_of(parts.dir);
    if (!mark.bytes.empty())
        if (const std::optional<ListingKey> key = listing_due(dir_path(parts.dir), parts.name))
            if (remove_leftovers(parts.dir, parts.name, name_max, mark)) list_again(*key);

    TempFile temp(target, parts, n, name_max, replacing ? kWhileReplacing : kPlainCreate);
    write_all(target, temp.fd(), bytes, poll);
    // As late as the flush allows: what is at the target now is what the
    // rename replaces.
    take_mode(target, temp.fd(), resolved, replacing);
    if (const int err = flush_to_device(temp.fd())) os_failure(target, err);
    // A process's record locks on a file go with the first descriptor of it
    // that it closes: a file held by one is closed only once renamed.
    if (temp.hold() != Hold::record) temp.close(target);
    if (poll) poll();

    if (::rename(temp.path().c_str(), resolved.path.c_str()) != 0) os_failure(target, errno);
    temp.keep();
    if (temp.hold() == Hold::record) temp.close(target);
    if (const int err = flush_directory(parts.dir)) os_failure(target, err);
}

}  // namespace tamsel::grelt::common
