#include "core/bocpd.hpp"

namespace tamsel {

std::vector<std::string> bocpd_output_names(std::span<const std::string> features) {
    std::vector<std::string> out{"p_change", "run_mode", "run_mean"};
    out.reserve(features.size() + 4);
    for (const std::string& f : features) out.push_back("pred_" + f);
    out.push_back("logscore");
    return out;
}

}  // namespace tamsel
