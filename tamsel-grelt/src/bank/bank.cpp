#include "grelt/bank/bank.hpp"

#include <set>

#include "core/base/error.hpp"
#include "core/text/quote.hpp"
#include "grelt/bank/output/output_index.hpp"
#include "grelt/kinds/spec_check.hpp"
#include "grelt/spec/clock_rules.hpp"
#include "grelt/kinds/model_build.hpp"

namespace tamsel::grelt::bank {

namespace {

}  // namespace

Bank Bank::create(std::vector<Spec> specs) {
    if (specs.empty()) throw Refusal("at least one spec is required");
    for (Spec& s : specs) kinds::check_spec(s);
    std::set<std::string_view> names;
    for (const Spec& s : specs) {
        if (!names.insert(s.name).second) throw Refusal("duplicate spec name " + text::quoted(s.name));
        check_distinct_fields(s);
        check_field_names(s);
    }
    Bank b;
    for (const Spec& s : specs) b.clock_rules.push_back(spec::check_clock(s));
    for (const Spec& s : specs) b.plans.push_back(spec_plan(s, specs));
    const std::size_t n = specs.size();
    b.specs = std::move(specs);
    b.streams.resize(n);
    b.high_water.resize(n);
    b.key_integer.assign(n, KeyKind::unknown);
    return b;
}

void Bank::check_refusal() const {
    if (refusal)
        throw Refusal(
            "this bank cannot go on: a chunk was refused after some of its rows had been learned, so its state "
            "holds rows whose output was never returned; rebuild it from its last save. The refusal was: " +
            *refusal);
}

}  // namespace tamsel::grelt::bank
