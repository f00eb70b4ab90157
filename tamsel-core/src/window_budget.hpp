#pragma once
// What a spec holds a model's time window to: over a limit in MiB, thin the
// ring of snapshots (index 0) or refuse to go on (index 1).
#include <variant>

namespace tamsel {

struct WindowThin {
    double mib = 0.0;
};
struct WindowRefuse {
    double mib = 0.0;
};
using WindowBudget = std::variant<WindowThin, WindowRefuse>;

}  // namespace tamsel
