#include "grelt/common/atomic_write/temp_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "grelt/common/atomic_write/names.hpp"

namespace tamsel::grelt::common::atomic_write {

namespace {

// Names that are taken by another file are passed over, up to this many.
constexpr int kMaxNameClashes = 1000;

// Removes the file a save made but could not claim, while its name still
// holds it: it is empty and this save's, and the clean-up that took it may
// keep it (one where a lock has failed keeps a new file).
void drop_unclaimed(int fd, const std::string& temp) {
    struct stat mine {}, named {};
    if (::fstat(fd, &mine) == 0 && ::lstat(temp.c_str(), &named) == 0 && same_file(mine, named))
        ::unlink(temp.c_str());
}

// Closes the descriptor once, reporting a failure (an interrupted close has
// closed it all the same).
int close_once(int& fd) {
    const int rc = ::close(fd);
    fd = -1;
    return rc != 0 && errno != EINTR ? errno : 0;
}

}  // namespace

TempGuard::TempGuard(const std::string& dir, std::string name) : name_(std::move(name)), path_(dir + name_) {
    enter_flight(name_);
}

TempGuard::~TempGuard() {
    if (armed_) ::unlink(path_.c_str());
    leave_flight(name_);
}

TempFile::TempFile(const std::string& target, const Split& parts, std::uint64_t n, std::size_t name_max,
                   mode_t mode) {
    int clashes = 0;
    while (true) {
        guard_.emplace(parts.dir, temp_name(parts.name, static_cast<long>(::getpid()), n, temp_name_tag(), name_max));
        file_.fd = ::open(guard_->path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (file_.fd >= 0 && (hold_ = claim(file_.fd, guard_->path())) != Hold::lost) break;
        const int err = file_.fd >= 0 ? EEXIST : errno;
        if (file_.fd >= 0) {
            drop_unclaimed(file_.fd, guard_->path());
            ::close(std::exchange(file_.fd, -1));
        }
        if (err == EINTR) continue;
        if (err != EEXIST || ++clashes >= kMaxNameClashes) os_failure(target, err);
        n = next_temp_number();
    }
    guard_->arm();
    held_.fd = ::fcntl(file_.fd, F_DUPFD_CLOEXEC, 0);
    if (held_.fd < 0) os_failure(target, errno);
}

void TempFile::close(const std::string& target) {
    if (const int err = close_once(file_.fd)) os_failure(target, err);
}

}  // namespace tamsel::grelt::common::atomic_write
