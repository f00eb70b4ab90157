#include "grelt/kinds/lasso.hpp"

#include "core/text/number.hpp"

namespace tamsel::grelt::adapters {

std::vector<GridSlot> Adapter<kinds::Kind::Lasso>::grid_slots(const Spec& s) {
    std::vector<GridSlot> slots;
    for (double x : s.model.as<Options>().lasso_path)
        slots.push_back(GridSlot{{}, x, "__l" + text::format_label_number(x), {}});
    return slots;
}

}  // namespace tamsel::grelt::adapters
