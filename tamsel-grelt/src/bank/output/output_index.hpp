#pragma once
// A spec's output index: one entry per field of its output struct column, in
// column order, computed from the checked spec alone.
#include <string>
#include <vector>

#include "grelt/kinds/output_entry.hpp"
#include "grelt/spec/spec.hpp"

namespace tamsel::grelt::bank {

// The model's own fields: per decay instance its values (or, for the
// regression kinds, its predictions and diagnostics), "n_eff" and "coef"
// where the kind has them; seqtest's fields per target.
std::vector<kinds::OutputEntry> model_output_index(const Spec& s);

// The whole index: the model's fields, with "settled_frac" and
// "withheld_reason" after every "n_eff" (but for marginal and rcov), and
// ew_ridge's "support_coef" after every "coef".
std::vector<kinds::OutputEntry> output_index(const Spec& s);

// The field names of output_index, in order.
std::vector<std::string> output_fields(const Spec& s);

// Refuses (Refusal) a spec two of whose fields render to one name, naming
// the first name that repeats an earlier one.
void check_distinct_fields(const Spec& s);

// Refuses (Refusal) a spec whose name or an output field's name holds a NUL.
void check_field_names(const Spec& s);

}  // namespace tamsel::grelt::bank
