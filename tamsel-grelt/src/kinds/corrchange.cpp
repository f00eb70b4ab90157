/*
 * Turns a corrchange spec into a model and describes the values that model gives. config reads the
 * options into a configuration and throws Refusal on a bad one. check calls it for those refusals
 * alone, while build calls it again, sets the decay and moves the result into the model.
 */
#include "grelt/kinds/corrchange.hpp"

#include <fmt/format.h>

#include "core/wire_names.hpp"
#include "core/corrchange.hpp"
#include "grelt/spec/option_rules.hpp"
#include "grelt/kinds/value_list.hpp"
#include "grelt/kinds/build_common.hpp"
#include "grelt/spec/option_words.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

using namespace spec::rules;
using kinds::copy_options;
using spec::option_word;

CorrChangeCfg Adapter<kinds::Kind::CorrChange>::config(const Spec& s) {
    const auto& o = options_of<Options>(s, "not a corrchange spec");
    CorrChangeCfg cfg;
    cfg.kind = option_word(o.kind, cfg.kind, "unknown corrchange kind {}; expected \"monitor\" or \"window\"");
    // cfg.kind is already settled here, so with no kind given the message quotes the
    // configuration's default.
    if (!o.span_rows)
        throw Refusal(fmt::format(
            "corrchange: kind = {} needs `span_rows`, the rows per comparison block",
            text::quoted(wire::names::corr_change_kind[static_cast<std::size_t>(cfg.kind)])));
    cfg.norm = option_word(o.norm, cfg.norm, "unknown corrchange norm {}; expected \"l1\" or \"linf\"");
    // An unknown adjustment word is the build's to refuse (see build).
    if (const auto v = spec::word_value(o.alpha_adjust, cfg.alpha_adjust)) cfg.alpha_adjust = *v;
    cfg.n_features = s.features.size();
    // The three named options were handled above and are skipped. Any other option must have a
    // field of its own name or copy_options throws Internal, so a new option that is a word needs
    // adding to this list.
    copy_options(cfg, o, {"kind", "norm", "alpha_adjust"});
    return cfg;
}

void Adapter<kinds::Kind::CorrChange>::check(const Spec& s, const Options& o) {
    if (!o.scalar.value_or(false) && (s.halflife || s.lam))
        refuse(s.name,
               "halflife/lam apply to corrchange only with scalar = true (they parametrise the "
               "standardiser); neither kind decays anything else");
    readable(s, [&] { config(s); });
}

// An unknown alpha_adjust word has always been refused by the model's own
// rules, after those of its level, so it is refused here, at the build,
// behind exactly those.
Model Adapter<kinds::Kind::CorrChange>::build(const Spec& s, const Options& o, const Decay& decay) {
    CorrChangeCfg c = config(s);
    c.decay = decay;
    // config keeps the default adjustment when the word is unknown; without this test a misspelt
    // word would build with that default.
    if (o.alpha_adjust && !o.alpha_adjust->known()) {
        if (auto msg = c.check_level()) throw Refusal(*msg);
        spec::refuse_word(o.alpha_adjust->word(),
                          "corrchange: unknown alpha_adjust {}; expected \"bonferroni\" or \"none\"");
    }
    return Model(std::in_place_type<CorrChange>, std::move(c));
}

std::vector<kinds::OutputEntry> Adapter<kinds::Kind::CorrChange>::model_values(const Spec& s) {
    using kinds::Source;
    Values v;
    for (std::string_view name : kCorrChangeOutputNames) {
        // Matched by exact name: an output renamed in kCorrChangeOutputNames would fall through to
        // Source::Value.
        const Source src = name == "flag"         ? Source::BoolValue
                           : name == "since_flag" ? Source::Int64Value
                                                  : Source::Value;
        v.add(std::string(name), std::string(name), src, s.features);
    }
    return std::move(v.out);
}

}  // namespace tamsel::grelt::kinds
