#pragma once
// When a save lists its target's folder for leftovers. A listing looks at
// every name in the folder, so it is made only where a save could have died
// unseen since the last one.
#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "grelt/common/atomic_write/internal.hpp"

namespace tamsel::grelt::common {

// How long after its last listing of a target's folder a process lists it
// again at its next save of the target, whatever it found.
inline constexpr std::chrono::seconds kListingInterval{3600};

// The targets whose last listing a process remembers; past this many the
// record starts again empty.
inline constexpr std::size_t kMaxListedTargets = 4096;

}  // namespace tamsel::grelt::common

namespace tamsel::grelt::common::atomic_write {

// Whether neither the file's content nor its status has changed for longer
// than kListingInterval (a time ahead of the clock counts as new).
bool unchanged_for_interval(const struct stat& st);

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
std::optional<ListingKey> listing_due(const char* dir, std::string name);

// Records that the listing of `key` kept a file a save elsewhere held.
void list_again(const ListingKey& key);

}  // namespace tamsel::grelt::common::atomic_write
