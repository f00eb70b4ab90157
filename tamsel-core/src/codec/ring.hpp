#pragma once
// Rings in saved records: a Ring is written as a list from its front (the
// oldest element) to its back, and read back by appending each element at
// the back, so the order survives a save and a load. A window's ring holds
// (time, snapshot) entries, each written as a two-element array of the time
// as a float and the snapshot record.
#include <utility>

#include "core/codec/codec.hpp"
#include "core/num/ring.hpp"

namespace tamsel::codec {

template <class X, Flavour F>
struct Codec<Ring<X>, F> : ListCodec<Ring<X>, X, F> {};

template <class Snapshot>
using TimedSnapshot = std::pair<double, Snapshot>;

template <class Snapshot>
using SnapshotRing = Ring<TimedSnapshot<Snapshot>>;

}  // namespace tamsel::codec
