#pragma once
// The per-kind parts of a spec's output index (output_index.cpp puts them
// together).
#include <cstddef>
#include <span>
#include <vector>

#include "grelt/kinds/output_entry.hpp"
#include "grelt/spec/spec.hpp"
#include "grelt/spec/derive.hpp"

namespace tamsel::grelt::bank {

// "n_eff" and, for a kind that keeps coefficients, "coef", each followed by
// the instance's label and tagged with its decay.
void append_bookkeeping(const Spec& s, std::size_t instance, const DecaySlot& decay,
                        std::vector<kinds::OutputEntry>& out);

// The fields of the ten regression kinds, every instance's and those after
// all instances.
std::vector<kinds::OutputEntry> regression_fields(const Spec& s, std::span<const DecaySlot> decays);

// One instance's model values for the kinds whose row holds values of their
// own (every kind but the regression kinds and seqtest): the field is the
// value's name without the instance label and the source index its position
// in the row; no decay. Empty for marginal and rcov.
std::vector<kinds::OutputEntry> model_values(const Spec& s);

}  // namespace tamsel::grelt::bank
