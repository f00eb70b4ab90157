/*
 * Turns a spec into its ordered list of output entries, each pairing a field name with the source
 * and position its values come from. The list starts as one of three things: the adapter's own
 * index, the regression fields, or the kind's values repeated per decay instance with bookkeeping
 * after each. Follower entries are then slipped in behind the bookkeeping fields they belong to.
 * The name list and both name checks are taken from that finished list, so they see the same
 * fields in the same order.
 */
#include "grelt/bank/output/output_index.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <utility>
#include <unordered_set>

#include "core/base/error.hpp"
#include "grelt/bank/output/kind_fields.hpp"
#include "grelt/kinds/adapter.hpp"
#include "grelt/spec/derive.hpp"
#include "grelt/spec/message.hpp"

namespace tamsel::grelt::bank {

namespace {

// The entry that follows a bookkeeping field of one instance: its name with
// the same instance suffix, reading `src` for the same instance.
kinds::OutputEntry follower(const kinds::OutputEntry& e, std::string_view prefix, std::string_view word, kinds::Source src) {
    // The prefix is cut by length alone, so the caller must already know that the field starts
    // with it. With prefix "n_eff" and field "n_eff_x", five characters go and "settled_frac_x"
    // comes out. The instance index is carried over, which makes the new field read the same
    // instance.
    return kinds::entry_with_source(std::string(word) + e.field.substr(prefix.size()), std::string(word),
                             {src, 0, e.source.index});
}

}  // namespace

// Both the regression and the plain value paths end an instance with this, so the order n_eff,
// then coef is the same in each. The source index is the instance number itself, not a position
// among the values.
void append_bookkeeping(const Spec& s, std::size_t instance, const DecaySlot& decay,
                        std::vector<kinds::OutputEntry>& out) {
    kinds::OutputEntry n_eff = kinds::entry_with_source("n_eff" + decay.label, "n_eff", {kinds::Source::NEff, 0, instance});
    kinds::tag_decay(n_eff, decay.decay);
    out.push_back(std::move(n_eff));
    if (!s.model.info().reports_coefficients) return;
    kinds::OutputEntry coef = kinds::entry_with_source("coef" + decay.label, "coef", {kinds::Source::Coef, 0, instance});
    kinds::tag_decay(coef, decay.decay);
    out.push_back(std::move(coef));
}

std::vector<kinds::OutputEntry> model_values(const Spec& s) {
    return kinds::with_adapter(s.model.kind(), [&]<class A>() { return A::model_values(s); });
}

std::vector<kinds::OutputEntry> model_output_index(const Spec& s) {
    const std::optional<std::vector<kinds::OutputEntry>> own =
        kinds::with_adapter(s.model.kind(), [&]<class A>() -> std::optional<std::vector<kinds::OutputEntry>> {
            // The requires test is settled at compile time for each adapter type, so an adapter
            // without its own index still compiles and takes the shared path below.
            if constexpr (requires { A::model_output_index(s); })
                return A::model_output_index(s);
            else
                return std::nullopt;
        });
    if (own) return *own;
    const std::vector<DecaySlot> decays = spec::checked_decays(s);
    if (s.model.info().predicts) return regression_fields(s, decays);

    const std::vector<kinds::OutputEntry> values = model_values(s);
    const std::size_t width = values.size();
    std::vector<kinds::OutputEntry> out;
    // The extra two leave room for n_eff and coef in each instance.
    out.reserve(decays.size() * (width + 2));
    for (std::size_t d = 0; d < decays.size(); ++d) {
        for (const kinds::OutputEntry& v : values) {
            kinds::OutputEntry e = v;
            e.field += decays[d].label;
            // Values are numbered straight through the instances. With three values per instance,
            // the value at index 1 of instance 2 gets 1 + 2 * 3 = 7.
            e.source.index += d * width;
            kinds::tag_decay(e, decays[d].decay);
            out.push_back(std::move(e));
        }
        append_bookkeeping(s, d, decays[d], out);
    }
    return out;
}

std::vector<kinds::OutputEntry> output_index(const Spec& s) {
    std::vector<kinds::OutputEntry> model = model_output_index(s);
    const auto [settling, support] = kinds::with_adapter(s.model.kind(), []<class A>() {
        return std::pair{A::reports_settling, A::reports_support};
    });
    // Kinds that report no settling keep the model's list untouched, so the support fields are
    // skipped for them too.
    if (!settling) return model;
    std::vector<kinds::OutputEntry> out;
    out.reserve(model.size() * 2);
    for (kinds::OutputEntry& e : model) {
        // The source and both flags are read before the entry is moved into the list, because its
        // field name can't be relied on afterwards.
        const kinds::Source src = e.source.kind;
        const bool n_eff = src == kinds::Source::NEff && e.field.starts_with("n_eff");
        const bool coef = support && src == kinds::Source::Coef && e.field.starts_with("coef");
        out.push_back(std::move(e));
        // A position is kept instead of a reference, since the followers pushed below may
        // reallocate the vector and leave a reference dangling.
        const std::size_t at = out.size() - 1;
        if (n_eff)
            for (const auto& [word, follow] : {std::pair{"settled_frac", kinds::Source::SettledFrac},
                                               std::pair{"withheld_reason", kinds::Source::WithheldReason}}) {
                kinds::OutputEntry f = follower(out[at], "n_eff", word, follow);
                // The follower gets only names and a source, so the decay tags are copied from the
                // n_eff entry it stands behind.
                f.halflife = out[at].halflife;
                f.lam = out[at].lam;
                out.push_back(std::move(f));
            }
        if (coef) out.push_back(follower(out[at], "coef", "support_coef", kinds::Source::SupportCoef));
    }
    return out;
}

std::vector<std::string> output_fields(const Spec& s) {
    std::vector<std::string> out;
    for (kinds::OutputEntry& e : output_index(s)) out.push_back(std::move(e.field));
    return out;
}

void check_distinct_fields(const Spec& s) {
    const std::vector<std::string> fields = output_fields(s);
    // The set holds views into the strings of `fields`, which must stay unchanged while it is in
    // use.
    std::unordered_set<std::string_view> seen;
    for (const std::string& f : fields)
        if (!seen.insert(f).second)
            spec::refuse(s.name,
                         "two outputs render to the same field name {}; rename a target or grid "
                         "label to disambiguate",
                         text::quoted(f));
}

// Arrow carries field names as C strings, so a NUL would cut the output
// column's name short: under another name it could replace an input column.
void check_field_names(const Spec& s) {
    if (s.name.find('\0') != std::string::npos)
        spec::refuse(s.name, "the name holds a NUL character, which an Arrow field name cannot carry");
    for (const std::string& f : output_fields(s))
        if (f.find('\0') != std::string::npos)
            spec::refuse(s.name, "output field {} holds a NUL character, which an Arrow field name cannot carry",
                         text::quoted(f));
}

}  // namespace tamsel::grelt::bank
