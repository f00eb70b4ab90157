#pragma once
// The locks that tell a save's temporary file from a dead save's leftover: a
// save holds its file by flock, or by a record lock where flock fails, and a
// clean-up takes both before it removes a file.
#include <sys/types.h>

#include <string>

namespace tamsel::grelt::common::atomic_write {

// How a try for a lock ended: taken, held by someone else, or failed, in
// which case no one can be told apart from another by it.
enum class Lock { taken, busy, failed };

// An exclusive flock, not waited for.
Lock try_flock(int fd);

// A record lock of `type` (F_RDLCK, F_WRLCK) over the whole file. A process
// loses its record locks on a file when it closes any descriptor of it.
Lock try_record_lock(int fd, short type);

// Whether another process holds a record lock (fcntl, lockf) on the file,
// a read lock too: taken when none does.
Lock record_probe(int fd);

// A lock failing on a file system with anything but "would block" says that
// locks cannot be counted on there: none to be had (ENOLCK, EOPNOTSUPP), or,
// as where locks are kept per host, ones other processes may not see.
void note_lock_failure(dev_t dev);
bool a_lock_failed_on(dev_t dev);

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
Hold claim(int fd, const std::string& temp);

}  // namespace tamsel::grelt::common::atomic_write
