#pragma once
// Helpers the kind adapters share to list one instance's model values.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "grelt/kinds/output_entry.hpp"
#include "grelt/spec/spec.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {


using Columns = std::vector<std::string>;

// Builds the row's values in order; each value's position is its index.
struct Values {
    std::vector<kinds::OutputEntry> out;

    kinds::OutputEntry& add(std::string name, std::string kind, kinds::Source src, Columns columns);
};

// The name up to its first "_", the whole name when it has none.
std::string head_word(const std::string& name);

// Values named by their kind word, each read as `src`, all describing every feature.
std::vector<kinds::OutputEntry> fixed_values(const Spec& s,
                                            std::initializer_list<std::pair<const char*, kinds::Source>> values);

// prefix0, prefix1, ... up to n.
std::vector<std::string> numbered(const char* prefix, std::uint64_t n);

}  // namespace tamsel::grelt::kinds
