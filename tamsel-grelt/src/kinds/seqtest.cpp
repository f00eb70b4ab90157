#include "grelt/kinds/seqtest.hpp"

#include <fmt/format.h>

namespace tamsel::grelt::adapters {

std::optional<Arms> Adapter<kinds::Kind::SeqTest>::arms(const Spec& s) {
    const auto& o = s.model.as<ModelKind::SeqTest>();
    if (!o.a || !o.b) return std::nullopt;
    return Arms{*o.a, o.a_suffix.value_or(""), *o.b, o.b_suffix.value_or("")};
}

std::vector<bank::OutputEntry> Adapter<kinds::Kind::SeqTest>::model_output_index(const Spec& s) {
    const auto& o = s.model.as<ModelKind::SeqTest>();
    static constexpr const char* kLinked[] = {"log_e_a", "log_e_b", "wins_a", "wins_b"};
    static constexpr const char* kSigns[] = {"log_e_pos", "log_e_neg", "n_pos", "n_neg"};
    const auto& names = o.a && o.b ? kLinked : kSigns;
    std::vector<bank::OutputEntry> out;
    for (std::size_t t = 0; t < s.targets.size(); ++t)
        for (std::size_t n = 0; n < 4; ++n) {
            bank::OutputEntry e = bank::entry_with_source(fmt::format("{}_{}", names[n], s.targets.names[t]),
                                                          names[n], {bank::Source::Value, 0, 4 * t + n});
            e.target = s.targets.names[t];
            out.push_back(std::move(e));
        }
    return out;
}

}  // namespace tamsel::grelt::adapters
