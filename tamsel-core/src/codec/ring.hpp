#pragma once
// The entries of a saved window ring: (time, snapshot), written as a
// two-element array of the time as a float and the snapshot record.
#include <deque>
#include <utility>

namespace tamsel::codec {

template <class Snapshot>
using TimedSnapshot = std::pair<double, Snapshot>;

template <class Snapshot>
using SnapshotRing = std::deque<TimedSnapshot<Snapshot>>;

}  // namespace tamsel::codec
