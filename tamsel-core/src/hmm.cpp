#include "core/hmm.hpp"

namespace tamsel {

std::vector<std::string> hmm_output_names(std::uint64_t k) {
    std::vector<std::string> out;
    out.reserve(2 * k + 2);
    for (const char* prefix : {"p_", "p1_"})
        for (std::uint64_t i = 0; i < k; ++i) out.push_back(prefix + std::to_string(i));
    out.push_back("state");
    out.push_back("loglik");
    return out;
}

}  // namespace tamsel
