#pragma once
// The memory budget a spec puts on the snapshot rings of its time windows:
// the model's own window and, for the regression kinds, the residual window.
#include <optional>

#include "core/window.hpp"
#include "grelt/spec/spec.hpp"

namespace tamsel::grelt {

// The budget of a spec whose model keeps a time window: its window_budget,
// or refuse at 256 MiB when not given. None when the spec sets no window or
// its kind has none: such a window is never limited.
std::optional<WindowBudget> spec_window_budget(const Spec& spec);

}  // namespace tamsel::grelt
