/*
 * Turns the groups a bank has closed into a frame with one row per group. Selection collects
 * pointers to the bank's rows, every row is then checked against the spec list, and only after
 * that are the columns built, since the builders index specs and target names without checking
 * again. Which optional columns appear is decided by the specs and not by the rows. Each column
 * must receive exactly one entry per row, a null where the row lacks that data, so that all
 * columns keep the same length.
 */
#include "grelt/bank/query/closed_frame.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "grelt/common/pack.hpp"
#include "grelt/kinds/pair_columns.hpp"
#include "grelt/bank/query/query_groups.hpp"
#include "grelt/kinds/adapter.hpp"

namespace tamsel::grelt::bank {

namespace {

using arrow::FloatItems;
using arrow::ListBuilder;
using arrow::NullRule;
using Row = const ClosedRow*;
using Rows = std::span<const Row>;
using Text = std::optional<std::string_view>;
using F64 = std::optional<double>;
using I64 = std::optional<std::int64_t>;
using Floats = const std::vector<double>*;

// Gives a view into the row's own string, so the row must outlive the use of the result.
Text text_of(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

// Lets an optional list be passed on without copying it: an absent one becomes a null pointer, and
// a present one points into the row.
template <class T>
const T* ptr(const std::optional<T>& v) {
    return v ? &*v : nullptr;
}

I64 as_i64(const std::optional<std::uint64_t>& v) {
    if (!v) return std::nullopt;
    return static_cast<std::int64_t>(*v);
}

// Which optional column groups the bank's group-closing specs call for.
struct ColumnGroups {
    bool gram = false;
    bool lag = false;
    bool eigen = false;
    bool pair = false;
    kinds::PairBlocks pair_blocks;
    bool rcov = false;

    // Takes the union over the specs that close groups; other specs add no columns. One spec
    // asking for a block is enough to give the whole frame that column, and rows of the remaining
    // specs hold null there.
    explicit ColumnGroups(common::Strided<const Spec> specs) {
        for (const Spec& s : specs) {
            if (!s.group_close) continue;
            const kinds::ClosingColumns c =
                kinds::with_adapter(s.model.kind(), [&]<class A>() { return A::closing_columns(s); });
            gram = gram || c.gram;
            lag = lag || c.lag;
            eigen = eigen || c.components.has_value();
            if (c.pairs) {
                pair = true;
                pair_blocks |= *c.pairs;
            }
            rcov = rcov || c.closed_block;
        }
    }
};

}  // namespace

// The checks every Gram column relies on: its spec names its targets, and
// its co-moments hold k × k values.
void check_closed_gram(const Spec& spec, const Gram& g) {
    const std::size_t targets = gram_columns(spec).targets.size();
    std::size_t kk = 0;
    const char* broken = nullptr;
    // The product is tested for overflow first, because a wrapped k * k could come out small
    // enough for a short list to pass. For k = 3 at least 9 co-moments are needed. Target numbers
    // must lie below the spec's target count, as they later index the name list directly; a kind
    // without Gram targets therefore accepts none.
    if (__builtin_mul_overflow(g.k, g.k, &kk) || g.comoments.size() < kk)
        broken = "fewer co-moments than its coordinates call for";
    else if (std::any_of(g.targets.begin(), g.targets.end(), [&](std::uint64_t t) { return t >= targets; }))
        broken = "a target the spec does not have";
    if (broken)
        throw Refusal(fmt::format("a closed group of spec {} holds a Gram with {}; the state it was loaded from is "
                                  "damaged",
                                  spec.name, broken));
}

namespace {

// A List of Float64 column of one Gram list field per row (null without a
// Gram or without the field), non-finite elements null.
template <class Get>
arrow::BuiltArray gram_list(Rows rows, Get get) {
    return float_list_column(rows, NullRule::nonfinite, [&](Row r) -> Floats { return r->gram ? get(*r->gram) : nullptr; });
}

// The inner lists of a Gram field joined end to end.
arrow::BuiltArray gram_joined(Rows rows, std::vector<std::vector<double>> Gram::*field) {
    // Values of successive inner lists go into the same open list, and close() comes once per row.
    // Two inner lists of three values become one list of six, and the boundary between them is not
    // recorded.
    ListBuilder<FloatItems> b;
    for (Row r : rows) {
        if (!r->gram) {
            b.push_null();
            continue;
        }
        for (const std::vector<double>& inner : (*r->gram).*field) b.items().push(inner);
        b.close();
    }
    return b.finish();
}

void add_base(FrameBuilder& f, common::Strided<const Spec> specs, Rows rows) {
    // The spec number is used as an index here unchecked, which relies on the range check made
    // before any column is built.
    f.add("spec", text_column(rows, [&](Row r) -> Text { return specs[r->spec].name; }));
    f.add("group", text_column(rows, [](Row r) { return text_of(r->group); }));
    f.add("instance", text_column(rows, [](Row r) -> Text { return r->instance; }));
    f.add("session", text_column(rows, [](Row r) { return text_of(r->session); }));
    f.add("n_eff", float_column(rows, NullRule::nonfinite, [](Row r) -> F64 { return r->n_eff; }));
    f.add("n_kish", float_column(rows, NullRule::nonfinite, [](Row r) { return r->n_kish; }));
    f.add("rows_fed", fixed_column<std::int64_t>(rows, [](Row r) { return as_i64(r->rows_fed); }));
    f.add("rows_learned", fixed_column<std::int64_t>(rows, [](Row r) { return as_i64(r->rows_learned); }));
    f.add("clock_min", float_column(rows, NullRule::nonfinite, [](Row r) { return r->clock_min; }));
    f.add("clock_max", float_column(rows, NullRule::nonfinite, [](Row r) { return r->clock_max; }));
}

void add_gram(FrameBuilder& f, common::Strided<const Spec> specs, Rows rows) {
    // These four lists are filled in one pass over the rows, as they need the spec's names or a
    // reshaped copy of the Gram. The fields that can be passed through as they are get built
    // separately further down.
    ListBuilder<arrow::TextItems> columns, targets;
    ListBuilder<FloatItems> comoments, n_kish;
    for (Row r : rows) {
        // A row without a Gram still puts a null into all four builders; leaving one out would
        // shift the later rows of that column.
        if (!r->gram) {
            columns.push_null();
            targets.push_null();
            comoments.push_null();
            n_kish.push_null();
            continue;
        }
        const Gram& g = *r->gram;
        const GramNames names = gram_columns(specs[r->spec]);
        for (std::string_view c : names.columns) columns.items().push(c);
        columns.close();
        // The Gram stores target numbers, which may cover only some of the spec's targets, and
        // each is turned into its name here.
        for (std::uint64_t t : g.targets) targets.items().push(names.targets[t]);
        targets.close();
        comoments.items().push(common::upper_triangle(g.comoments, g.k));
        comoments.close();
        // A missing list makes the whole cell null, whereas a list with missing elements keeps its
        // length, so each element still lines up with its target.
        if (g.target_n_kish) {
            // An absent element is null, as a non-finite one is.
            for (const std::optional<double>& v : *g.target_n_kish)
                n_kish.items().push(v.value_or(std::numeric_limits<double>::quiet_NaN()));
            n_kish.close();
        } else {
            n_kish.push_null();
        }
    }
    f.add("columns", columns.finish());
    f.add("means", gram_list(rows, [](const Gram& g) -> Floats { return &g.means; }));
    f.add("comoments", comoments.finish());
    f.add("targets", targets.finish());
    f.add("target_means", gram_list(rows, [](const Gram& g) { return ptr(g.target_means); }));
    f.add("target_vars", gram_list(rows, [](const Gram& g) { return ptr(g.target_vars); }));
    f.add("target_weights", gram_list(rows, [](const Gram& g) -> Floats { return &g.target_weights; }));
    f.add("target_n_kish", n_kish.finish());
    f.add("cross_moments", gram_joined(rows, &Gram::cross_moments));
    f.add("means_by_target", gram_joined(rows, &Gram::means_by_target));
    f.add("cross_centred", gram_joined(rows, &Gram::cross_centred));
}

void add_lag(FrameBuilder& f, Rows rows) {
    ListBuilder<arrow::IntItems> lags;
    for (Row r : rows) {
        // Null when the row has no Gram or its Gram has no lags, which keeps specs without lags
        // readable in the same frame.
        if (!r->gram || !r->gram->lags) {
            lags.push_null();
            continue;
        }
        for (std::uint64_t l : *r->gram->lags) lags.items().push(static_cast<std::int64_t>(l));
        lags.close();
    }
    f.add("lags", lags.finish());
    f.add("lag_comoments", gram_list(rows, [](const Gram& g) { return ptr(g.lag_comoments); }));
}

void add_pairs(FrameBuilder& f, common::Strided<const Spec> specs, Rows rows, const kinds::PairBlocks& present) {
    // Each spec's own blocks are worked out once up front and looked up by spec number per row,
    // because `present` only says what some spec in the bank shows.
    std::vector<kinds::PairBlocks> own;
    own.reserve(specs.size());
    for (const Spec& s : specs) own.push_back(kinds::PairBlocks::of(s));
    ListBuilder<arrow::TextItems> features, targets;
    for (Row r : rows) {
        // A group without pairs gets null rather than an empty list, and the value columns below
        // follow the same rule.
        if (r->pairs.empty()) {
            features.push_null();
            targets.push_null();
            continue;
        }
        for (const PairRow& p : r->pairs) {
            features.items().push(p.feature);
            targets.items().push(p.target);
        }
        features.close();
        targets.close();
    }
    f.add("pair_feature", features.finish());
    f.add("pair_target", targets.finish());
    for (const kinds::PairColumn& c : kinds::pair_columns()) {
        if (!present.has(c.block)) continue;
        // A row shows a block only if its own spec has it. If spec 0 has the block and spec 1 does
        // not, the column exists and the rows of spec 1 are null in it.
        auto shows = [&](Row r) { return !r->pairs.empty() && own[r->spec].has(c.block); };
        const std::string name = "pair_" + std::string(c.name);
        if (c.scalar) {
            // Pair values use the nan null rule, unlike the nonfinite rule of the other float
            // columns.
            ListBuilder<FloatItems> b{FloatItems(NullRule::nan)};
            for (Row r : rows) {
                if (!shows(r)) {
                    b.push_null();
                    continue;
                }
                // The column table supplies a pointer to the member to read, so the values follow
                // the same pair order as pair_feature and pair_target, and element i of each list
                // belongs to the same pair.
                for (const PairRow& p : r->pairs) b.items().push(p.*c.scalar);
                b.close();
            }
            f.add(name, b.finish());
        } else {
            // Two levels of lists: the inner one is closed after each pair, the outer one after
            // each row. A row with two pairs of three values gives a list of two lists of three.
            ListBuilder<ListBuilder<FloatItems>> b{ListBuilder<FloatItems>{FloatItems(NullRule::nan)}};
            for (Row r : rows) {
                if (!shows(r)) {
                    b.push_null();
                    continue;
                }
                for (const PairRow& p : r->pairs) {
                    b.items().items().push(p.*c.list);
                    b.items().close();
                }
                b.close();
            }
            f.add(name, b.finish());
        }
    }
}

// Every column tests for the block itself, so a row without one is null in all of them.
void add_rcov(FrameBuilder& f, Rows rows) {
    // One optional list of the block per row, null without a block.
    auto block_list = [&](std::optional<std::vector<double>> RcovRow::*field) {
        return float_list_column(rows, NullRule::nonfinite,
                                 [field](Row r) -> Floats { return r->rcov ? ptr((*r->rcov).*field) : nullptr; });
    };
    f.add("rcov", block_list(&RcovRow::rcov));
    f.add("rcorr", block_list(&RcovRow::rcorr));
    f.add("rcov_n", fixed_column<std::int64_t>(rows, [](Row r) -> I64 {
              if (!r->rcov) return std::nullopt;
              return r->rcov->n;
          }));
    f.add("rcov_kind", text_column(rows, [](Row r) -> Text {
              if (!r->rcov) return std::nullopt;
              return std::string_view(r->rcov->kind);
          }));
    f.add("bandwidth_used", fixed_column<std::int64_t>(rows, [](Row r) -> I64 {
              if (!r->rcov) return std::nullopt;
              return r->rcov->bandwidth_used;
          }));
    f.add("omega2", block_list(&RcovRow::omega2));
    f.add("iv_sparse", block_list(&RcovRow::iv_sparse));
    f.add("iq", block_list(&RcovRow::iq));
    // This builder is sized in advance and filled by row position, so each row must be either set
    // or marked null.
    arrow::BoolColumnBuilder psd(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i]->rcov)
            psd.set(i, rows[i]->rcov->psd_repaired);
        else
            psd.set_null(i);
    }
    f.add("psd_repaired", psd.finish());
}

}  // namespace

// The order is the intercept, if the spec adds one, then the features: features x and y give
// intercept, x, y. Kinds whose Gram covers features only get neither an intercept nor targets,
// which is also what makes the Gram check refuse any target number for them.
GramNames gram_columns(const Spec& spec) {
    GramNames out;
    const bool cov =
        kinds::with_adapter(spec.model.kind(), []<class A>() { return A::gram_features_only; });
    if (spec.add_intercept && !cov) out.columns.push_back("intercept");
    for (const std::string& f : spec.features) out.columns.push_back(f);
    if (!cov)
        for (const std::string& t : spec.targets.names) out.targets.push_back(t);
    return out;
}

// Returns pointers into the bank's own list, in its order, so they are good only until those rows
// are dropped. Without a spec number all rows are taken; a given number is checked first.
std::vector<const ClosedRow*> closed_selection(const Bank& bank, std::optional<std::uint64_t> spec) {
    if (spec) check_spec_index(bank, *spec);
    std::vector<const ClosedRow*> out;
    out.reserve(bank.closed().size());
    for (const ClosedRow& r : bank.closed())
        if (!spec || r.spec == *spec) out.push_back(&r);
    return out;
}

QueryFrame closed_frame(common::Strided<const Spec> specs, std::span<const ClosedRow* const> rows) {
    // All rows are checked before any column is begun. The spec number comes first because the
    // Gram check needs the spec it refers to.
    for (Row r : rows) {
        if (r->spec >= specs.size())
            throw Refusal(fmt::format("a closed group names spec {} of a bank of {} specs", r->spec, specs.size()));
        if (r->gram) check_closed_gram(specs[r->spec], *r->gram);
    }
    // Since the specs decide the column groups, a selection with no rows still yields the same
    // columns as a full one.
    const ColumnGroups groups(specs);
    FrameBuilder f(rows.size());
    add_base(f, specs, rows);
    if (groups.gram) add_gram(f, specs, rows);
    if (groups.lag) add_lag(f, rows);
    // The coefficients column is added whatever the specs are, and is null for rows that hold
    // none.
    f.add("coef", float_list_column(rows, NullRule::nonfinite, [](Row r) { return ptr(r->coef); }));
    if (groups.eigen) {
        f.add("eig_vals", float_list_column(rows, NullRule::nonfinite, [](Row r) { return ptr(r->eig_vals); }));
        f.add("eig_vecs", float_list_column(rows, NullRule::nonfinite, [](Row r) { return ptr(r->eig_vecs); }));
    }
    if (groups.pair) add_pairs(f, specs, rows, groups.pair_blocks);
    if (groups.rcov) add_rcov(f, rows);
    return f.finish();
}

// Dropping comes last because the selected rows point into the bank while the frame is built. If a
// check refuses a row, the exception leaves before the drain and the closed groups stay in the
// bank. The drain gets the same spec filter as the selection.
QueryFrame closed_groups(Bank& bank, std::optional<std::uint64_t> spec, bool drop) {
    const std::vector<const ClosedRow*> rows = closed_selection(bank, spec);
    QueryFrame frame = closed_frame(bank.specs(), rows);
    if (drop) bank.drain_closed(spec);
    return frame;
}

}  // namespace tamsel::grelt::bank
