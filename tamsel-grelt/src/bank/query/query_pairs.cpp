/*
 * Builds a frame of pair statistics in two stages: it first collects one line per pair from every
 * instance of the selected groups, then makes each column by a pass over those lines. The fixed
 * columns name the group, instance, feature and target, and the rest come from a table of column
 * descriptors filtered by what the spec keeps.
 */
#include "grelt/bank/query/query_pairs.hpp"

#include <string>
#include <variant>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "grelt/kinds/adapter.hpp"
#include "grelt/kinds/pair_columns.hpp"
#include "grelt/bank/closed/pairs.hpp"
#include "grelt/bank/query/query_groups.hpp"

namespace tamsel::grelt::bank {

namespace {

using Text = std::optional<std::string_view>;

// The key and label are borrowed from the bank, which must outlive the line, while the pair is
// owned by it.
struct PairLine {
    const common::GroupKey* key;
    const std::string* instance;
    PairRow pair;
};

}  // namespace

QueryFrame pairs_frame(const Bank& bank, std::uint64_t spec, std::optional<std::string_view> group) {
    const std::vector<GroupRef> chosen = select_groups(bank, spec, group);
    const Spec& s = bank.specs()[spec];
    // Decided from the spec's kind before any model is read, so a spec of the wrong kind is
    // refused even when no group matches.
    if (!kinds::with_adapter(s.model.kind(), []<class A>() { return A::keeps_pairs; }))
        throw Refusal(fmt::format(
            "spec {} has model type {}, not \"marginal\"; its pairs are not kept (an ew_cov's Gram is read with gram())",
            s.name, s.model.type_name()));
    const std::vector<std::string>& labels = bank.stream_facts()[spec].labels;
    std::vector<PairLine> rows;
    for (GroupRef r : chosen)
        for (std::size_t k = 0; k < r->second.instances.size(); ++k) {
            const Model& model = r->second.instances[k].model;
            // The spec's kind and the model actually held must agree before pairs are read from
            // it; a mismatch is reported as an internal error, not as a refusal of the query.
            if (model.index() != kinds::live_index(s.model.info().model))
                throw Internal("internal error: an instance of a marginal spec is not a marginal model");
            for (PairRow& p : instance_pairs(s, model)) rows.push_back({&r->first, &labels.at(k), std::move(p)});
        }
    // The column set depends on the spec alone, so an empty selection still yields the same
    // columns with zero rows.
    const kinds::PairBlocks blocks = kinds::PairBlocks::of(s);
    FrameBuilder f(rows.size());
    f.add("group", text_column(rows, [](const PairLine& l) -> Text {
              if (!l.key->text) return std::nullopt;
              return std::string_view(*l.key->text);
          }));
    // The explicit return type matters: a deduced one would return a string copy, leaving the
    // column builder with a view of a destroyed temporary.
    f.add("instance", text_column(rows, [](const PairLine& l) -> Text { return *l.instance; }));
    f.add("feature", text_column(rows, [](const PairLine& l) -> Text { return l.pair.feature; }));
    f.add("target", text_column(rows, [](const PairLine& l) -> Text { return l.pair.target; }));
    for (const kinds::PairColumn& c : kinds::pair_columns()) {
        if (!blocks.has(c.block)) continue;
        // A descriptor points either to a scalar member of the pair or to a list member, and the
        // one that is set decides between a plain and a list column.
        if (c.scalar)
            f.add(std::string(c.name), float_column(rows, arrow::NullRule::none, [&c](const PairLine& l) {
                      return std::optional<double>(l.pair.*c.scalar);
                  }));
        else
            f.add(std::string(c.name), float_list_column(rows, arrow::NullRule::nan,
                                                         [&c](const PairLine& l) { return &(l.pair.*c.list); }));
    }
    return f.finish();
}

}  // namespace tamsel::grelt::bank
