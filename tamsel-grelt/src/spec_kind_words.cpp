/*
 * Checks option words and a few combinations of options, and composes the refusal text when one is
 * not accepted. Most words are looked up in the shared wire name tables; the SGD schedules, the
 * covariance statistics and the corrchange norm are compared with spellings kept here. Each
 * function that takes a Spec reads the options of one model kind without asking whether the spec
 * is of that kind, so the caller has to choose by kind first. Only the first failure is reported,
 * which makes the order of the tests part of the behaviour.
 */
#include "grelt/spec_kind_words.hpp"

#include <fmt/format.h>

#include <span>
#include <unordered_set>

#include "core/text/quote.hpp"
#include "core/wire_names.hpp"

namespace tamsel::grelt::spec {

namespace {

using text::quoted;

// An exact, case-sensitive match.
bool among(std::string_view w, std::span<const std::string_view> words) {
    for (std::string_view x : words)
        if (x == w) return true;
    return false;
}

std::string joined(std::span<const std::string_view> words) {
    return fmt::format("{}", fmt::join(words, ", "));
}

// The spec words of the three enums whose saved names differ from them
// ("adagrad" is saved as ada_grad, "lagcorr" as lag_corr, "linf" as l_inf).
constexpr std::string_view kSchedules[] = {"constant", "inv_scaling", "adagrad"};
// ew_cov_stat_words prints this list in the order given here, so reordering it changes the message
// text.
constexpr std::string_view kEwCovStats[] = {"mean", "var",          "std",   "cov",
                                            "corr", "partial_corr", "mahal", "lagcorr"};

// find gives size() for a word it does not know, so any smaller index means the word is in the
// table.
bool named(const wire::EnumNames& e, std::string_view w) { return e.find(w) < e.size(); }

}  // namespace

bool is_sgd_loss(std::string_view w) { return named(wire::sgd_loss, w); }
std::string sgd_loss_words() { return joined(wire::sgd_loss.names); }
bool is_sgd_schedule(std::string_view w) { return among(w, kSchedules); }
bool is_pa_mode(std::string_view w) { return named(wire::pa_mode, w); }
bool is_ew_cov_stat(std::string_view w) { return among(w, kEwCovStats); }
std::string ew_cov_stat_words() { return joined(kEwCovStats); }
bool is_seed_rule(std::string_view w) { return named(wire::seed_rule, w); }
std::string seed_rule_words() { return joined(wire::seed_rule.names); }

std::optional<std::string> covariance_error(const std::string& word) {
    if (named(wire::covariance, word)) return std::nullopt;
    return fmt::format("unknown ew_class covariance {} (expected full, shared or diagonal)",
                       quoted(word));
}

// The two blocks texts carry a run of 18 blanks mid-sentence; they are the
// texts the deco build gives, kept byte for byte so that both report alike.
std::optional<std::string> deco_options_error(const Spec& s) {
    // A dynamics word that is not given passes; only a given one is looked up.
    const auto& o = s.model.as<ModelKind::Deco>();
    if (o.dynamics && !named(wire::deco_dynamics, *o.dynamics))
        return fmt::format("unknown deco dynamics {}; expected \"ew\" or \"linear\"",
                           quoted(*o.dynamics));
    // Leaving blocks out and giving an empty list are different: the first is accepted here, the
    // second is refused below.
    if (!o.blocks) return std::nullopt;
    if (o.blocks->empty())
        return std::string(
            "deco blocks is empty; leave it out for the unblocked equicorrelation, or name"
            "                  at least one block");
    // The views point at the names inside the spec, which stays unchanged while the set is in use.
    std::unordered_set<std::string_view> names;
    // insert reports false for a name already in the set, so blocks a, b, a are refused at the
    // third entry.
    for (const ColumnGroup& b : *o.blocks)
        if (!names.insert(b.name).second)
            return fmt::format(
                "deco block {} is named twice; block names are the output labels, so they"
                "                  have to be distinct",
                quoted(b.name));
    return std::nullopt;
}

std::optional<std::string> rcov_kind_error(const Spec& s) {
    // As with the other optional words, a kind that is not given raises no error here.
    const auto& kind = s.model.as<ModelKind::Rcov>().kind;
    if (kind && !named(wire::rcov_kind, *kind))
        return fmt::format("unknown rcov kind {}; expected \"kernel\", \"preavg\" or \"plain\"",
                           quoted(*kind));
    return std::nullopt;
}

std::optional<std::string> hmm_options_error(const Spec& s) {
    const auto& o = s.model.as<ModelKind::Hmm>();
    // exog_tvtp and tvtp_coef are accepted only together. This test catches coefficients without a
    // column, the next one a column without coefficients.
    if (!o.exog_tvtp && o.tvtp_coef)
        return std::string("hmm tvtp_coef needs exog_tvtp (the column it reads)");
    // The 2 counts the matrices A and B, not their entries; the K x K size of each is not checked
    // here.
    if (o.exog_tvtp && (!o.tvtp_coef || o.tvtp_coef->size() != 2))
        return std::string(
            "hmm exog_tvtp needs tvtp_coef = [A, B], each a K x K matrix flattened row-major");
    // The covariance word is tested before the seed rule, so when both are unknown the covariance
    // is the one reported.
    if (o.covariance)
        if (auto e = covariance_error(*o.covariance)) return e;
    if (o.seed_rule && !is_seed_rule(*o.seed_rule))
        return fmt::format("unknown hmm seed_rule {}; expected first, farthest, kmeanspp or lloyd",
                           quoted(*o.seed_rule));
    return std::nullopt;
}

std::optional<std::string> corrchange_kind_error(const Spec& s) {
    const auto& o = s.model.as<ModelKind::CorrChange>();
    // The default is filled in before the checks, so a spec without a kind still needs span_rows
    // and its refusal names "monitor".
    const std::string kind = o.kind.value_or("monitor");
    if (!named(wire::corr_change_kind, kind))
        return fmt::format("unknown corrchange kind {}; expected \"monitor\" or \"window\"",
                           quoted(kind));
    // Both kinds need span_rows; an unknown kind has already been refused by this point.
    if (!o.span_rows)
        return fmt::format(
            "corrchange: kind = {} needs `span_rows`, the rows per comparison block",
            quoted(kind));
    // Compared with the spec's spellings directly, because the saved name of "linf" is written
    // differently.
    if (o.norm && *o.norm != "l1" && *o.norm != "linf")
        return fmt::format("unknown corrchange norm {}; expected \"l1\" or \"linf\"",
                           quoted(*o.norm));
    return std::nullopt;
}

std::optional<std::string> bocpd_emission_error(const Spec& s) {
    const auto& e = s.model.as<ModelKind::Bocpd>().emission;
    if (e && !named(wire::bocpd_emission, *e))
        return fmt::format(
            "unknown bocpd emission {}; expected \"gaussian\", \"diag\" or \"robust\"",
            quoted(*e));
    return std::nullopt;
}

}  // namespace tamsel::grelt::spec
