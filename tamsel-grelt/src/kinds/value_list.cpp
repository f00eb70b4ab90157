/*
 * Builds lists of model values, each entry numbered by its place in the list, and the small name
 * strings that go with them.
 */
#include "grelt/kinds/value_list.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

kinds::OutputEntry& Values::add(std::string name, std::string kind, kinds::Source src, Columns columns) {
    // The size before the append is the new entry's index: 0 for the first, 1 for the second.
    kinds::OutputEntry e = kinds::entry_with_source(std::move(name), std::move(kind), {src, 0, out.size()});
    e.columns = std::move(columns);
    // The returned reference holds only until the next add, which may reallocate the vector.
    return out.emplace_back(std::move(e));
}

// Without a "_", find gives npos and substr then takes the whole name.
std::string head_word(const std::string& name) { return name.substr(0, name.find('_')); }

std::vector<kinds::OutputEntry> fixed_values(const Spec& s,
                                            std::initializer_list<std::pair<const char*, kinds::Source>> values) {
    Values v;
    for (const auto& [name, src] : values) v.add(name, name, src, s.features);
    return std::move(v.out);
}

std::vector<std::string> numbered(const char* prefix, std::uint64_t n) {
    std::vector<std::string> out;
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

}  // namespace tamsel::grelt::kinds
