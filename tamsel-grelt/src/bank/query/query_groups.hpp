#pragma once
// The bank's listings of the groups it holds (rows processed and last
// clock, last clocks in both forms, solve failures), the removal of groups,
// and the selection every per-spec query makes: one group by its text or
// all of them, in the query key order (the null group first, then the keys
// bytewise, a prefix before the longer key; "10" before "9").
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "grelt/bank/bank.hpp"

namespace tamsel::grelt::bank {

// One (key, stream) entry of a spec's group map.
using GroupRef = const StreamTable::value_type*;

// True when `a` lists before `b` in the query key order.
bool key_before(const common::GroupKey& a, const common::GroupKey& b);

// Every entry of the map, in the map's own (arbitrary) order.
std::vector<GroupRef> group_entries(const StreamTable& map);

// The entries of spec `spec` whose key is the text `group` byte for byte (a
// null key never matches), or all of them without a group, sorted in key
// order. Throws "spec index {} out of range".
std::vector<GroupRef> select_groups(const Bank& bank, std::uint64_t spec, std::optional<std::string_view> group);

struct GroupListing {
    common::GroupKey key;
    std::uint64_t rows_processed = 0;
    std::optional<double> last_clock;  // a temporal clock in seconds since the epoch
};

struct LastClock {
    common::GroupKey key;
    std::optional<double> numeric;
    std::optional<std::int64_t> nanos;
};

struct SolveFailureCount {
    common::GroupKey key;
    std::uint64_t count = 0;
};

// One list per spec, in spec order, each in key order.
std::vector<std::vector<GroupListing>> groups(const Bank& bank);
std::vector<std::vector<LastClock>> last_clocks(const Bank& bank);
std::vector<std::vector<SolveFailureCount>> solve_failures(const Bank& bank);

// A stream's last clock as the listings give it: a numeric clock as it is,
// a temporal one in seconds since the epoch.
std::optional<double> last_clock_value(const Stream& s);

}  // namespace tamsel::grelt::bank
