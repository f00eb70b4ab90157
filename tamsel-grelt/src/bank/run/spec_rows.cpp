/*
 * Turns the columns of one input chunk into the row buffers that a spec's streams read: row-major
 * features, targets, clock, session keys and weights, all in the spec's row order. extract_all
 * maps the specs to their row orders and calls extract_spec_rows for each, which runs one reader
 * per kind of column, forked over the pool when the chunk is large. A reader's failure is held
 * beside its result until all have ended, and the first in a fixed order is then thrown again.
 * Refusals of bad data name the row by its place in the input, not in the reordered buffers.
 */
#include "grelt/bank/run/spec_rows.hpp"

#include <fmt/format.h>

#include <cmath>
#include <exception>

#include "core/text/number.hpp"
#include "core/text/quote.hpp"
#include "grelt/arrow/input_error.hpp"
#include "grelt/kinds/adapter.hpp"
#include "grelt/common/pool.hpp"
#include "grelt/spec/message.hpp"

namespace tamsel::grelt::bank {

namespace {

using input::InputValues;

// Chunks this large spread one spec's reads over the pool; smaller ones stay
// on one thread, where a fork would cost more than it saves.
constexpr std::uint64_t kParallelRows = 4096;
// Counted as rows times features, so a short but wide chunk forks too: 1000 rows of 66 features
// make 66000 cells and pass, though 1000 is under the row limit.
constexpr std::uint64_t kParallelCells = 65536;

bool runs_in_parallel(const Spec& spec, std::uint64_t height) {
    return height >= kParallelRows || height * spec.features.size() >= kParallelCells;
}

// For faults in the caller's data, raised as an InputError that names the spec; broken
// expectations between parts of the program throw Internal instead.
[[noreturn]] void refuse(const Spec& spec, const std::string& rest) {
    throw arrow::InputError(arrow::ErrorKind::compute, spec::message(spec.name, rest));
}

void check_length(std::size_t have, const input::ChunkInputs& in, std::string_view column) {
    if (have != in.height)
        throw Internal(fmt::format("the input column {} has {} rows in a chunk of {}", text::quoted(column), have,
                                   in.height));
}

// One part's result or failure, kept until the parts are combined.
template <class R>
struct Part {
    // Once run returns, exactly one of value and error is set; extract_spec_rows relies on this
    // when it dereferences the values.
    std::optional<R> value;
    std::exception_ptr error;

    // Nothing may escape, as run is noexcept and may be working on a pool thread; the exception is
    // kept for the combining thread to throw.
    template <class F>
    bool run(F&& f) noexcept {
        try {
            value.emplace(f());
        } catch (...) {
            error = std::current_exception();
        }
        // True after a failure as well: it only gives the join a result to hand back, and the
        // outcome is read from error.
        return true;
    }
};

RowMajor feature_rows(const Spec& spec, const input::ChunkInputs& in, const RowOrder& order, bool parallel) {
    const std::vector<const input::InputColumn*> cols = input::feature_columns(in, spec);
    const auto view_of = [&](std::size_t j) {
        const auto& c = cols[j]->values.as<InputValues::Number>().values;
        check_length(c.size(), in, cols[j]->name);
        return input::float_view(c);
    };
    // The views must outlive the spans taken from them below, which own nothing, so they are held
    // here until to_row_major has returned.
    std::vector<input::FloatView> views;
    if (parallel) {
        views = common::parallel_map(cols.size(), view_of);
    } else {
        views.reserve(cols.size());
        for (std::size_t j = 0; j < cols.size(); ++j) views.push_back(view_of(j));
    }
    std::vector<std::span<const double>> spans;
    spans.reserve(views.size());
    for (const input::FloatView& v : views) spans.push_back(v.values());
    // Without an order the index is empty and the rows keep the chunk's own order.
    const stream::RowIndex index = order ? stream::RowIndex(std::span<const std::uint64_t>(*order)) : std::nullopt;
    return stream::to_row_major(spans, in.height, index, parallel);
}

std::vector<std::vector<double>> target_rows(const Spec& spec, const input::ChunkInputs& in, const RowOrder& order,
                                             bool scoring, bool parallel) {
    // A model kind that reads no targets gets an empty list, and its target columns are not looked
    // up here.
    if (!kinds::reads_targets(spec)) return {};
    const auto& targets = spec.targets.entries;
    const auto one = [&](std::size_t t) { return check_role_values(scoring, in, spec, order, targets[t]); };
    if (parallel) return common::parallel_map(targets.size(), one);
    std::vector<std::vector<double>> out;
    out.reserve(targets.size());
    for (std::size_t t = 0; t < targets.size(); ++t) out.push_back(one(t));
    return out;
}

// At most one of the two is filled: f64 for a plain number clock, ns for a temporal one. Both stay
// empty when the spec has no clock.
struct ClockRows {
    std::vector<double> f64;
    std::vector<std::int64_t> ns;
};

// Here i counts rows in the spec's order. With row_base 1000 and an order starting 2, 0, 1, a bad
// value at i = 0 is reported at row 1002.
[[noreturn]] void bad_clock(const Spec& spec, const input::ChunkInputs& in, const RowOrder& order, std::size_t i) {
    refuse(spec, fmt::format("clock column {} has a null/non-finite value at row {}", text::quoted(*spec.clock),
                             in.row_base + chunk_row(order, i)));
}

ClockRows clock_rows(const Spec& spec, const input::ChunkInputs& in, const RowOrder& order) {
    ClockRows out;
    if (!spec.clock) return out;
    const input::ClockColumn c = input::clock_column(in, spec, *spec.clock);
    if (!c.temporal) {
        const auto& col = c.column->values.as<InputValues::Number>().values;
        check_length(col.size(), in, *spec.clock);
        const input::FloatView view = input::float_view(col);
        out.f64 = gather_rows(view.values(), order);
        // Tested after the gather, so the row named is the first bad one in the spec's order,
        // which need not be the first in the chunk.
        for (std::size_t i = 0; i < out.f64.size(); ++i)
            if (!std::isfinite(out.f64[i])) bad_clock(spec, in, order, i);
        return out;
    }
    const auto& col = c.column->values.as<InputValues::Nanos>().values;
    check_length(col.size(), in, *spec.clock);
    // Integer nanoseconds have no NaN to mark a null, so validity has to be asked for row by row;
    // a column without nulls skips the loop.
    if (col.null_count() > 0) {
        const std::size_t n = order ? order->size() : col.size();
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t r = chunk_row(order, i);
            // Must come before valid(), which would otherwise be asked about a row the column does
            // not have.
            if (r >= col.size()) throw Internal("a row order names a row past the chunk's end");
            if (!col.valid(static_cast<std::int64_t>(r))) bad_clock(spec, in, order, i);
        }
    }
    out.ns = gather_rows(col.values(), order);
    return out;
}

// Keys serve to compare rows, texts to remember a session by name; texts are filled only when the
// spec closes sessions.
struct SessionRows {
    std::vector<std::int64_t> keys;
    std::vector<std::optional<std::string>> texts;
};

SessionRows session_rows(const Spec& spec, const input::ChunkInputs& in, const RowOrder& order, bool scoring) {
    SessionRows out;
    // Scoring may go without the session column and then gets empty keys; fitting goes on to look
    // for it.
    if (!spec.session || (scoring && !in.has_column(*spec.session))) return out;
    const input::InputColumn* found = nullptr;
    for (const input::InputColumn* c : in.forms(*spec.session))
        if (c->values.is<InputValues::Text>()) {
            found = c;
            break;
        }
    // This call has to throw, as found is null here and is read through next.
    if (found == nullptr) input::column_error(in, spec, "session", *spec.session, "text");
    const arrow::TextValues& v = found->values.as<InputValues::Text>().values;
    check_length(v.size(), in, *spec.session);
    // Hashed in chunk order first, then gathered, so nulls already have their own key when the
    // rows are reordered.
    std::vector<std::int64_t> keys(v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
        keys[i] = v.valid(static_cast<std::int64_t>(i)) ? session_key(v.at(i)) : kNullSessionKey;
    out.keys = gather_rows<std::int64_t>(keys, order);
    if (spec.group_close == GroupClose::session) {
        const std::size_t n = out.keys.size();
        out.texts.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Read through the same order as the keys, so texts[i] and keys[i] describe one row;
            // fit_item_rows takes a segment's last text by that index.
            const std::uint64_t r = chunk_row(order, i);
            if (v.valid(static_cast<std::int64_t>(r)))
                out.texts.emplace_back(std::string(v.at(r)));
            else
                out.texts.emplace_back(std::nullopt);
        }
    }
    return out;
}

std::vector<double> weight_rows(const Spec& spec, const input::ChunkInputs& in, const RowOrder& order, bool scoring) {
    // Scoring reads no weights, so a bad weight column cannot refuse a scoring chunk.
    if (scoring || !spec.weight) return {};
    const std::string& column = *spec.weight;
    // A null pointer stands for the chunk's own order. The weights come back already ordered,
    // which is why the row in the message goes through chunk_row.
    const std::vector<std::uint64_t>* rows = order ? &*order : nullptr;
    std::vector<double> w = input::number_column(in, spec, "weight", column, rows);
    // Only a finite negative weight is refused. A null (NaN) or infinite
    // weight passes: the stream takes its row as unusable and learns nothing
    // from it. -0 is a zero weight, not a negative one.
    for (std::size_t i = 0; i < w.size(); ++i) {
        const double x = w[i];
        if (std::isfinite(x) && x < 0.0)
            refuse(spec, fmt::format("weight column {} has a negative value ({}) at row {}; weights must be >= 0 (use "
                                     "null to skip a row)",
                                     text::quoted(column), text::format_plain_number(x),
                                     in.row_base + chunk_row(order, i)));
    }
    // The model kind may set a stricter rule of its own, applied after the general one; a kind
    // without a rule adds no check.
    check_value_rule(in, spec, order, column, w,
                     kinds::with_adapter(spec.model.kind(), [&]<class A>() { return A::weight_rule(spec); }));
    return w;
}

}  // namespace

// Keeps the null key for null sessions alone: a text whose hash equals it is moved to
// kNullSessionTwin, so a change between a null and a named session always shows as a change of
// key.
std::int64_t session_key(std::string_view text) noexcept {
    const auto h = static_cast<std::int64_t>(common::fnv1a(text));
    return h == kNullSessionKey ? kNullSessionTwin : h;
}

// The values must already be in `order`, or the wrong row is named. The rule's message is a format
// text known only at run time, filled in turn with the column, the value and the row; the first
// bad value ends the check.
void check_value_rule(const input::ChunkInputs& in, const Spec& spec, const RowOrder& order,
                      const std::string& column, const std::vector<double>& values,
                      const std::optional<kinds::ValueRule>& rule) {
    if (!rule) return;
    for (std::size_t i = 0; i < values.size(); ++i)
        if (rule->bad(values[i]))
            refuse(spec, fmt::format(fmt::runtime(rule->message), text::quoted(column),
                                     text::format_plain_number(values[i]), in.row_base + chunk_row(order, i)));
}

SpecRows extract_spec_rows(const Spec& spec, const input::ChunkInputs& in, const RowOrder& order, bool scoring) {
    if (order && order->size() != in.height)
        throw Internal(fmt::format("a row order of {} rows for a chunk of {}", order->size(), in.height));
    // Decided once, so the fork between the readers and the forks inside the feature and target
    // readers follow the same choice.
    const bool parallel = runs_in_parallel(spec, in.height);
    Part<RowMajor> features;
    Part<std::vector<std::vector<double>>> targets;
    Part<ClockRows> clock;
    Part<SessionRows> session;
    Part<std::vector<double>> weights;
    const auto run_features = [&] { return features.run([&] { return feature_rows(spec, in, order, parallel); }); };
    const auto run_targets = [&] {
        return targets.run([&] { return target_rows(spec, in, order, scoring, parallel); });
    };
    const auto run_clock = [&] { return clock.run([&] { return clock_rows(spec, in, order); }); };
    const auto run_session = [&] { return session.run([&] { return session_rows(spec, in, order, scoring); }); };
    const auto run_weights = [&] { return weights.run([&] { return weight_rows(spec, in, order, scoring); }); };
    // Every part runs to its end whatever the others do, so the error
    // reported below does not depend on timing.
    common::join_or_serial(
        parallel, [&] { return common::join_or_serial(parallel, run_features, run_targets).first; },
        [&] {
            // The clock is read first on this branch, then the session and weights side by side;
            // since run holds any failure, a bad clock does not stop the other two.
            run_clock();
            return common::join_or_serial(parallel, run_session, run_weights).first;
        });
    // This order decides which error is seen when several parts fail: a chunk with both a bad
    // target and a bad clock reports the target.
    for (const std::exception_ptr& e : {session.error, features.error, targets.error, clock.error, weights.error})
        if (e) std::rethrow_exception(e);

    SpecRows out;
    // No error was held, so every part has its value and can be moved out.
    out.features = std::move(*features.value);
    out.targets = std::move(*targets.value);
    out.clock_f64 = std::move(clock.value->f64);
    out.clock_ns = std::move(clock.value->ns);
    out.session = std::move(session.value->keys);
    out.session_text = std::move(session.value->texts);
    out.weights = std::move(*weights.value);
    return out;
}

// Orders and specs are paired by index, and the result keeps that pairing: entry s holds the rows
// of specs[s] in the order orders[s].
std::vector<SpecRows> extract_all(common::Strided<const Spec> specs, const std::vector<RowOrder>& orders,
                                  const input::ChunkInputs& in, bool scoring) {
    if (orders.size() != specs.size()) throw Internal("the extraction pass needs one row order per spec");
    return common::parallel_map(specs.size(), [&](std::size_t s) {
        return while_doing([&] { return "reading the rows of spec " + text::quoted(specs[s].name); },
                           [&] { return extract_spec_rows(specs[s], in, orders[s], scoring); });
    });
}

}  // namespace tamsel::grelt::bank
