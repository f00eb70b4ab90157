#pragma once
// The output index and the coefficient fields as compact JSON: a list of one
// object per record, keys in field order, an absent value or a float that
// is not finite as null; an output entry's "lag" key is written only when
// it has a lag.
#include <span>
#include <string>

#include "grelt/kinds/coef_fields.hpp"
#include "grelt/kinds/output_entry.hpp"

namespace tamsel::grelt::bank {

std::string output_index_json(std::span<const kinds::OutputEntry> entries);
std::string coef_fields_json(std::span<const kinds::CoefField> fields);

}  // namespace tamsel::grelt::bank
