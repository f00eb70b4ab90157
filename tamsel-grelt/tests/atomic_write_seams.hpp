#pragma once
// The atomic write's switches for its tests, defined beside the state they
// switch in the writer's sources and declared here, where only tests see
// them.
#include <cstdint>

namespace tamsel::grelt::common {

// Makes every flock of the writer in this process fail with `err`, as on a
// file system without such locks; 0 gives back the system's.
void set_flock_failure_for_tests(int err);

// Stops the clock the listings are timed by at `ns` nanoseconds since the
// epoch, so that tests can age them; 0 gives back the system's clock.
void set_cleanup_clock_for_tests(std::int64_t ns);

// Forgets this process's listings and the file systems where its locks
// failed, as a new process starts: a test's fresh folder may take the number
// of one an earlier test removed.
void forget_listings_for_tests();

}  // namespace tamsel::grelt::common
