/*
 * Dispatches on the spec's model kind; an adapter with no pairs function is detected at compile
 * time and gives an empty list.
 */
#include "grelt/bank/closed/pairs.hpp"

#include "grelt/kinds/adapter.hpp"

namespace tamsel::grelt::bank {

std::vector<PairRow> instance_pairs(const Spec& spec, const Model& model) {
    return kinds::with_adapter(spec.model.kind(), [&]<class A>() -> std::vector<PairRow> {
        if constexpr (requires { A::pairs(spec, model); })
            return A::pairs(spec, model);
        else
            return {};
    });
}

}  // namespace tamsel::grelt::bank
