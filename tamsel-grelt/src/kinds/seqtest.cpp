/*
 * Decides whether a seqtest spec compares the residuals of two named specs or tests the signs of
 * its own targets, and shapes its rules and outputs to match. The choice hangs on options a and b
 * being given together. arms and model_output_index each test that pair for themselves and take a
 * half-named pair for the sign form, so check_inputs has to refuse one.
 */
#include "grelt/kinds/seqtest.hpp"

#include <fmt/format.h>

#include "core/seqtest.hpp"
#include "core/text/quote.hpp"
#include "grelt/spec/derive.hpp"
#include "grelt/spec/message.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

std::optional<Arms> Adapter<kinds::Kind::SeqTest>::arms(const Spec& s) {
    const auto& o = s.model.as<options::SeqTest>();
    if (!o.a || !o.b) return std::nullopt;
    return Arms{*o.a, o.a_suffix.value_or(""), *o.b, o.b_suffix.value_or("")};
}

std::vector<kinds::OutputEntry> Adapter<kinds::Kind::SeqTest>::model_output_index(const Spec& s) {
    const auto& o = s.model.as<options::SeqTest>();
    static constexpr const char* kLinked[] = {"log_e_a", "log_e_b", "wins_a", "wins_b"};
    static constexpr const char* kSigns[] = {"log_e_pos", "log_e_neg", "n_pos", "n_neg"};
    // Both lists must keep the same length: the reference binds to one array type, and the loop
    // and the slot stride below count on four names.
    const auto& names = o.a && o.b ? kLinked : kSigns;
    std::vector<kinds::OutputEntry> out;
    for (std::size_t t = 0; t < s.targets.size(); ++t)
        for (std::size_t n = 0; n < 4; ++n) {
            // A target's four values sit side by side at 4 * t + n, so wins_a of the second target
            // (t = 1, n = 2) is slot 6. Reordering a name list changes which value its names point
            // at.
            kinds::OutputEntry e = kinds::entry_with_source(fmt::format("{}_{}", names[n], s.targets.names[t]),
                                                          names[n], {kinds::Source::Value, 0, 4 * t + n});
            e.target = s.targets.names[t];
            out.push_back(std::move(e));
        }
    return out;
}

void Adapter<kinds::Kind::SeqTest>::check_inputs(const Spec& s) {
    using spec::refuse;
    using text::quoted;
    const auto& o = s.model.as<Options>();
    if (!s.features.empty())
        refuse(s.name,
               "seqtest takes no features (got {}); it tests the sign of each target. Put the "
               "columns whose sign is tested in targets.",
               s.features.size());
    constexpr const char* together =
        "seqtest a and b go together (got {}); name both specs to compare them, or neither to "
        "test the sign of the targets";
    if (!o.a && o.b) refuse(s.name, together, "b only");
    // A lone b was refused just above, so a suffix given beside it gets the pairing message, not
    // this one.
    if (!o.a && !o.b && (o.a_suffix || o.b_suffix))
        refuse(s.name, "seqtest a_suffix/b_suffix pick a side's grid instance; they need a and b");
    if (o.a && !o.b) refuse(s.name, together, "a only");
    if (o.a && o.b) {
        if (*o.a == *o.b && o.a_suffix == o.b_suffix)
            refuse(s.name,
                   "seqtest a and b are both {} with the same suffix; a spec against itself is a "
                   "tie on every row (a_suffix/b_suffix compare two instances of its grid)",
                   quoted(*o.a));
        if (*o.a == s.name || *o.b == s.name)
            refuse(s.name, "seqtest a/b name the spec itself; it has no residuals");
    }
    if (s.weight)
        refuse(s.name,
               "weight does not apply to seqtest (every learned row is one trial; null the target "
               "to skip a row)");
    if (s.halflife || s.lam)
        refuse(s.name,
               "halflife/lam do not apply to seqtest (an e-process does not forget; use session or "
               "on_clock_reset = \"reset_state\" to restart it)");
}

// Its options name the specs it compares; the bank reads them, the model
// does not.
Model Adapter<kinds::Kind::SeqTest>::build(const Spec& s, const Options&, const Decay&) {
    // The decay is left unused because check_inputs refuses halflife and lam.
    SeqTestCfg c;
    c.n_targets = s.targets.size();
    c.min_periods = spec::min_periods_floor(s);
    return Model(std::in_place_type<SeqTest>, std::move(c));
}

}  // namespace tamsel::grelt::kinds
