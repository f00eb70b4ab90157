/*
 * Tries and probes both kinds of lock without waiting, and records in the process's shared state
 * the file systems where one failed. A save's claim goes to flock first and to a record lock only
 * when flock fails, not when it is busy. It then checks that the name still leads to the locked
 * file. The shared mutex guards just the set of devices, not the lock calls.
 */
#include "grelt/common/atomic_write/locks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "grelt/common/atomic_write/internal.hpp"

namespace tamsel::grelt::common {

namespace {

// The error a test makes every flock fail with, 0 when it does not.
std::atomic<int> failing_flock{0};

// flock, unless a test makes it fail.
int lock_file(int fd, int operation) {
    if (const int err = failing_flock.load(std::memory_order_relaxed)) {
        errno = err;
        return -1;
    }
    return ::flock(fd, operation);
}

}  // namespace

// A test's switch, declared where only the tests see it.
void set_flock_failure_for_tests(int err) { failing_flock.store(err, std::memory_order_relaxed); }

namespace atomic_write {

Lock try_flock(int fd) {
    while (lock_file(fd, LOCK_EX | LOCK_NB) != 0)
        if (errno != EINTR) return errno == EWOULDBLOCK ? Lock::busy : Lock::failed;
    return Lock::taken;
}

Lock try_record_lock(int fd, short type) {
    // Zeroed l_start and l_len cover the file from byte 0 to its end, however far it grows.
    struct flock whole {};
    whole.l_type = type;
    whole.l_whence = SEEK_SET;
    while (::fcntl(fd, F_SETLK, &whole) != 0)
        if (errno != EINTR) return errno == EAGAIN || errno == EACCES ? Lock::busy : Lock::failed;
    return Lock::taken;
}

Lock record_probe(int fd) {
    struct flock probe {};
    // A write lock conflicts with read locks too, so asking for one reveals both; this process's
    // own locks are not reported.
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (::fcntl(fd, F_GETLK, &probe) != 0) return Lock::failed;
    return probe.l_type == F_UNLCK ? Lock::taken : Lock::busy;
}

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
    // Checked only after locking: a clean-up may have removed the name between its making and the
    // lock. An error other than ENOENT proves no loss, so the hold stands.
    if (::fstat(fd, &mine) != 0) return hold;
    if (::lstat(temp.c_str(), &named) != 0) return errno == ENOENT ? Hold::lost : hold;
    return same_file(mine, named) ? hold : Hold::lost;
}

}  // namespace atomic_write

}  // namespace tamsel::grelt::common
