#include "grelt/common/atomic_write/listing.hpp"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <utility>

namespace tamsel::grelt::common {

namespace {

// The time a test stopped the clean-up's clock at, 0 when it runs.
std::atomic<std::int64_t> stopped_clock{0};

constexpr std::int64_t kListingIntervalNs = std::chrono::nanoseconds(kListingInterval).count();

// The clock of the listings: the wall clock.
std::int64_t now_ns() {
    if (const std::int64_t stopped = stopped_clock.load(std::memory_order_relaxed)) return stopped;
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return atomic_write::ns_of(t);
}

}  // namespace

// Tests' switches, declared where only the tests see them.
void set_cleanup_clock_for_tests(std::int64_t ns) { stopped_clock.store(ns, std::memory_order_relaxed); }

void forget_listings_for_tests() {
    atomic_write::Shared& shared = atomic_write::shared_state();
    const std::lock_guard hold(shared.lock);
    shared.listed.clear();
    shared.lock_failures.clear();
}

namespace atomic_write {

bool unchanged_for_interval(const struct stat& st) {
    const std::int64_t changed = std::max(ns_of(st.st_mtim), ns_of(st.st_ctim));
    return now_ns() - changed > kListingIntervalNs;
}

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

void list_again(const ListingKey& key) {
    Shared& shared = shared_state();
    const std::lock_guard hold(shared.lock);
    if (const auto found = shared.listed.find(key); found != shared.listed.end()) found->second.again = true;
}

}  // namespace atomic_write

}  // namespace tamsel::grelt::common
