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
    cfg.kind = option_word(o.kind, cfg.kind, wire::names::corr_change_kind,
                           "unknown corrchange kind {}; expected \"monitor\" or \"window\"");
    if (!o.span_rows)
        throw Refusal(fmt::format(
            "corrchange: kind = {} needs `span_rows`, the rows per comparison block",
            text::quoted(wire::names::corr_change_kind[static_cast<std::size_t>(cfg.kind)])));
    cfg.norm = option_word(o.norm, cfg.norm, options::change_norm_words,
                           "unknown corrchange norm {}; expected \"l1\" or \"linf\"");
    cfg.n_features = s.features.size();
    copy_options(cfg, o, {"kind", "norm"});
    return cfg;
}

void Adapter<kinds::Kind::CorrChange>::check(const Spec& s, const Options& o) {
    if (!o.scalar.value_or(false) && (s.halflife || s.lam))
        refuse(s.name,
               "halflife/lam apply to corrchange only with scalar = true (they parametrise the "
               "standardiser); neither kind decays anything else");
    readable(s, [&] { config(s); });
}

Model Adapter<kinds::Kind::CorrChange>::build(const Spec& s, const Options&, const Decay& decay) {
    CorrChangeCfg c = config(s);
    c.decay = decay;
    return Model(std::in_place_type<CorrChange>, std::move(c));
}

std::vector<kinds::OutputEntry> Adapter<kinds::Kind::CorrChange>::model_values(const Spec& s) {
    using kinds::Source;
    Values v;
    for (std::string_view name : kCorrChangeOutputNames) {
        const Source src = name == "flag"         ? Source::BoolValue
                           : name == "since_flag" ? Source::Int64Value
                                                  : Source::Value;
        v.add(std::string(name), std::string(name), src, s.features);
    }
    return std::move(v.out);
}

}  // namespace tamsel::grelt::kinds
