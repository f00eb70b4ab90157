#include "core/deco.hpp"

namespace tamsel {

std::vector<std::string> deco_output_names(std::span<const std::string> block_names) {
    if (block_names.empty()) return {"u", "rho", "logl"};
    const std::size_t b = block_names.size();
    std::vector<std::string> out;
    out.reserve(b * (b + 1) + 1);
    for (const std::string prefix : {"u", "rho"}) {
        for (const std::string& name : block_names) out.push_back(prefix + "_" + name);
        for (std::size_t i = 0; i < b; ++i)
            for (std::size_t j = i + 1; j < b; ++j)
                out.push_back(prefix + "_" + block_names[i] + "_" + block_names[j]);
    }
    out.push_back("logl");
    return out;
}

}  // namespace tamsel
