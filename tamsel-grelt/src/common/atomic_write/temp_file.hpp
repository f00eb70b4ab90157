#pragma once
// A save's temporary file beside its target, from its making to the rename
// that makes it the target.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "grelt/common/atomic_write/internal.hpp"
#include "grelt/common/atomic_write/locks.hpp"
#include "grelt/common/atomic_write/target.hpp"

namespace tamsel::grelt::common::atomic_write {

// Counts a temporary name among this process's files in flight for its
// lifetime, and removes the file at the path, once armed, unless disarmed.
class TempGuard {
public:
    TempGuard(const std::string& dir, std::string name);
    TempGuard(const TempGuard&) = delete;
    TempGuard& operator=(const TempGuard&) = delete;
    ~TempGuard();
    const std::string& path() const { return path_; }
    // The file at the path is this save's, to be removed on failure.
    void arm() { armed_ = true; }
    void disarm() { armed_ = false; }

private:
    std::string name_;
    std::string path_;
    bool armed_ = false;
};

// A new file of the save's own, never one that exists and never through a
// link, held by a lock until the rename (claim) and removed on every way out
// before it.
class TempFile {
public:
    // Makes the file in `parts.dir` under the temporary name of `parts.name`
    // numbered `n`, with the permission bits `mode` as open gives them (less
    // the creation mask, or as the folder's default ACL decides). A name that
    // another file has, or that a clean-up took first, is passed over for the
    // next number.
    TempFile(const std::string& target, const Split& parts, std::uint64_t n, std::size_t name_max, mode_t mode);
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return file_.fd; }
    const std::string& path() const { return guard_->path(); }
    Hold hold() const { return hold_; }
    // Closes the written file; a failure is the save's.
    void close(const std::string& target);
    // The rename has made it the target: it stays.
    void keep() { guard_->disarm(); }

private:
    Descriptor file_;
    // The lock stays on this second descriptor until the rename is done;
    // released after the guard, a failed save's file goes while still locked.
    Descriptor held_;
    std::optional<TempGuard> guard_;
    Hold hold_ = Hold::lost;
};

}  // namespace tamsel::grelt::common::atomic_write
