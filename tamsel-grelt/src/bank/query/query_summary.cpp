/*
 * Answers two questions about a spec's groups: how their rows were processed, one row per group,
 * and what their input columns looked like, one row per group and column. Each query first gathers
 * small row records that point into the bank, then builds its frame column by column with getters
 * over those records. A stream may keep no data summary, in which case the figures taken from it
 * become nulls while the row itself remains.
 */
#include "grelt/bank/query/query_summary.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "grelt/bank/query/query_groups.hpp"
#include "grelt/kinds/adapter.hpp"

namespace tamsel::grelt::bank {

namespace {

using arrow::NullRule;
using U64 = std::optional<std::uint64_t>;
using F64 = std::optional<double>;
using Text = std::optional<std::string_view>;

// The view borrows the key's own string, so the key must outlive it; a null group gives a null
// cell.
Text key_text(const common::GroupKey& key) {
    if (!key.text) return std::nullopt;
    return std::string_view(*key.text);
}

// One selected stream as the summary reads it.
struct GroupFigures {
    // Both pointers borrow from the bank, which must not change while the rows are in use. The
    // support figures are computed once per stream and then read by several columns.
    const common::GroupKey* key;
    const Stream* stream;
    const DataSummary* data;  // null when the stream keeps none
    SupportSummary support;
    F64 last_clock;
};

// One (group, described column) row of describe.
struct ColumnRow {
    const common::GroupKey* key;
    DescribedColumn column;
    const ColumnStats* stats;  // null without a data summary
    bool moments;              // false: mean, std, min and max are null
};

}  // namespace

// The order is a contract with the data summary, because describe matches column i here with entry
// i there. With two features, one target and a weight, the features take 0 and 1, the target 2 and
// the weight 3. Another order would attach statistics to the wrong names.
std::vector<DescribedColumn> described_columns(const Spec& spec) {
    std::vector<DescribedColumn> out;
    out.reserve(spec.features.size() + spec.targets.size() + 1);
    for (const std::string& f : spec.features) out.push_back({f, "feature"});
    for (const TargetSpec& t : spec.targets.entries) out.push_back({t.column, "target"});
    if (spec.weight) out.push_back({*spec.weight, "weight"});
    return out;
}

QueryFrame summary(const Bank& bank, std::uint64_t spec, std::optional<std::string_view> group) {
    const std::vector<GroupRef> chosen = select_groups(bank, spec, group);
    const Spec& s = bank.specs()[spec];
    std::vector<GroupFigures> rows;
    rows.reserve(chosen.size());
    for (GroupRef r : chosen) {
        const Stream& st = r->second;
        // The support summary is computed from the stream whether or not it keeps a data summary,
        // so its columns can hold values in a row whose counts are null.
        rows.push_back({&r->first, &st, st.summary ? &*st.summary : nullptr, st.support_summary(s, bank.stream_facts()[spec]),
                        last_clock_value(st)});
    }
    // A count of the data summary, null without one.
    auto count = [](std::uint64_t DataSummary::*field) {
        // The member pointer is captured by value, since the parameter is gone by the time the
        // returned getter runs.
        return [field](const GroupFigures& g) -> U64 { return g.data ? U64(g.data->*field) : std::nullopt; };
    };
    // These fields are optional themselves, so a null means either no data summary or a clock
    // bound that was not set.
    auto clock = [](std::optional<double> DataSummary::*field) {
        return [field](const GroupFigures& g) -> F64 { return g.data ? g.data->*field : std::nullopt; };
    };
    FrameBuilder f(rows.size());
    f.add("group", text_column(rows, [](const GroupFigures& g) { return key_text(*g.key); }));
    f.add("rows_fed", fixed_column<std::uint64_t>(rows, count(&DataSummary::rows_fed)));
    // Read from the stream, not from the data summary, so it is present in every row.
    f.add("rows_processed", fixed_column<std::uint64_t>(rows, [](const GroupFigures& g) -> U64 {
              return g.stream->rows_seen;
          }));
    f.add("rows_skipped", fixed_column<std::uint64_t>(rows, [](const GroupFigures& g) -> U64 {
              if (!g.data) return std::nullopt;
              // A kept summary counts every row the stream processed.
              const std::uint64_t seen = g.stream->rows_seen;
              // The comparison guards an unsigned subtraction: 10 fed and 7 seen gives 3, while 5
              // fed and 7 seen gives 0 instead of wrapping to a huge count.
              return g.data->rows_fed > seen ? g.data->rows_fed - seen : 0;
          }));
    f.add("rows_learned", fixed_column<std::uint64_t>(rows, count(&DataSummary::rows_learned)));
    f.add("rows_zero_weight", fixed_column<std::uint64_t>(rows, count(&DataSummary::rows_zero_weight)));
    f.add("weight_sum", float_column(rows, NullRule::none, [](const GroupFigures& g) -> F64 {
              return g.data ? F64(g.data->weight_sum) : std::nullopt;
          }));
    f.add("clock_min", float_column(rows, NullRule::none, clock(&DataSummary::clock_min)));
    f.add("clock_max", float_column(rows, NullRule::none, clock(&DataSummary::clock_max)));
    f.add("last_clock", float_column(rows, NullRule::none, [](const GroupFigures& g) { return g.last_clock; }));
    f.add("session_changes", fixed_column<std::uint64_t>(rows, count(&DataSummary::session_changes)));
    f.add("clock_backwards", fixed_column<std::uint64_t>(rows, count(&DataSummary::clock_backwards)));
    f.add("resets", fixed_column<std::uint64_t>(rows, count(&DataSummary::resets)));
    // An absent figure and one the nonfinite rule rejects both end as null, so the frame does not
    // tell them apart.
    f.add("settled_frac", float_column(rows, NullRule::nonfinite, [](const GroupFigures& g) -> F64 {
              return g.support.settled_frac;
          }));
    f.add("error_inflation", float_column(rows, NullRule::nonfinite, [](const GroupFigures& g) -> F64 {
              return g.support.error_inflation;
          }));
    f.add("min_support_coef", float_column(rows, NullRule::nonfinite, [](const GroupFigures& g) -> F64 {
              return g.support.min_support_coef;
          }));
    f.add("min_support_coef_feature", text_column(rows, [](const GroupFigures& g) -> Text {
              // The view refers to the string inside the row record, which lives until the frame
              // is finished.
              if (!g.support.min_support_coef_feature) return std::nullopt;
              return std::string_view(*g.support.min_support_coef_feature);
          }));
    f.add("n_coef", fixed_column<std::uint64_t>(rows, [](const GroupFigures& g) -> U64 { return g.support.n_coef; }));
    return f.finish();
}

QueryFrame describe(const Bank& bank, std::uint64_t spec, std::optional<std::string_view> group) {
    const std::vector<GroupRef> chosen = select_groups(bank, spec, group);
    const Spec& s = bank.specs()[spec];
    const std::vector<DescribedColumn> columns = described_columns(s);
    // Two separate cases: a kind that does not learn from its target gets no target rows at all,
    // while one whose target holds labels keeps the row but loses its moments.
    const bool skip_targets = !s.model.info().learns_from_target;
    const bool label_target = kinds::takes_labels(s);
    std::vector<ColumnRow> rows;
    // An upper bound, as skipped targets leave fewer rows.
    rows.reserve(chosen.size() * columns.size());
    for (GroupRef r : chosen) {
        const std::optional<DataSummary>& data = r->second.summary;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const bool target = columns[i].role == "target";
            // Skipping the row still advances i, so a weight listed after the targets keeps
            // reading its own entry.
            if (target && skip_targets) continue;
            // A summary holds one entry per described column; a shorter one
            // describes nothing rather than reading past its end.
            const ColumnStats* stats = data && i < data->columns.size() ? &data->columns[i] : nullptr;
            // The last argument is false just for a label target; its count and null count are
            // still reported.
            rows.push_back({&r->first, columns[i], stats, !(target && label_target)});
        }
    }
    // A moment of a column with at least `least` values, null otherwise.
    auto moment = [](std::uint64_t least, auto value) {
        // The getter checks for statistics, permission and enough values before it calls value, so
        // a formula may rely on the count being at least the given minimum.
        return [least, value](const ColumnRow& c) -> F64 {
            if (!c.stats || !c.moments || c.stats->count < least) return std::nullopt;
            return value(*c.stats);
        };
    };
    FrameBuilder f(rows.size());
    f.add("group", text_column(rows, [](const ColumnRow& c) { return key_text(*c.key); }));
    f.add("column", text_column(rows, [](const ColumnRow& c) -> Text { return c.column.column; }));
    f.add("role", text_column(rows, [](const ColumnRow& c) -> Text { return c.column.role; }));
    f.add("count", fixed_column<std::uint64_t>(rows, [](const ColumnRow& c) -> U64 {
              return c.stats ? U64(c.stats->count) : std::nullopt;
          }));
    f.add("null_count", fixed_column<std::uint64_t>(rows, [](const ColumnRow& c) -> U64 {
              return c.stats ? U64(c.stats->nulls) : std::nullopt;
          }));
    // One value is enough for the mean, minimum and maximum, so a column with a single value has
    // only its std null.
    f.add("mean", float_column(rows, NullRule::none, moment(1, [](const ColumnStats& c) { return c.mean; })));
    // Sample standard deviation: the values 1 and 5 have mean 3 and m2 8, giving the root of 8 /
    // 1, about 2.83. The minimum of two values keeps the unsigned count - 1 from being zero or
    // wrapping, and the clamp keeps an m2 slightly below zero from giving NaN.
    f.add("std", float_column(rows, NullRule::none, moment(2, [](const ColumnStats& c) {
              return std::sqrt(std::max(c.m2, 0.0) / static_cast<double>(c.count - 1));
          })));
    f.add("min", float_column(rows, NullRule::none, moment(1, [](const ColumnStats& c) { return c.min; })));
    f.add("max", float_column(rows, NullRule::none, moment(1, [](const ColumnStats& c) { return c.max; })));
    return f.finish();
}

}  // namespace tamsel::grelt::bank
