#pragma once
// The kinds' namespace reads the registry's names (Kind, SavedKind, info, ...) as
// its own, so `kinds::Kind` means the same inside and outside it. Every file
// that opens the namespace includes this first.
#include "core/kinds.hpp"

namespace tamsel::grelt::kinds {
using namespace tamsel::kinds;
}  // namespace tamsel::grelt::kinds
