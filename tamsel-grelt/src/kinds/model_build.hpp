#pragma once
// A checked spec's live models: one instance per decay slot, each built from
// the spec's options with every absent option at its default, then given the
// window budget of the windowed kinds. The same spec always yields the same
// instances, and the trial build of the spec check runs this very code, so a
// constructor's refusal surfaces when the bank is built.
#include <optional>
#include <string>
#include <vector>

#include "core/decay.hpp"
#include "core/window.hpp"
#include "grelt/kinds/model.hpp"
#include "grelt/kinds/namespace.hpp"
#include "grelt/spec/spec.hpp"

namespace tamsel::grelt {

namespace kinds {

// Every instance's model in decay order (their labels are the spec's decay
// slots'); throws Refusal with the first message of the decays or of a
// model's construction.
std::vector<Model> build_instances(const Spec& s);

// One model with its window budget; throws Refusal with the constructor's
// message.
Model build_model(const Spec& s, const Decay& decay);


}  // namespace kinds
}  // namespace tamsel::grelt
