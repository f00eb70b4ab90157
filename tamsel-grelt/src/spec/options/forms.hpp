#pragma once
// The value forms that model options hold beyond plain numbers, counts, flags
// and texts, and the groups of options that several kinds share. Each form
// keeps what the user wrote, so a spec is written back as given. The core's
// TargetGaps and WindowBudget are forms here too (core/window_budget_wire.hpp).
#include "core/kinds.hpp"
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/codec/field_options.hpp"
#include "core/window_budget_wire.hpp"
#include "core/wire_names.hpp"
#include "grelt/spec/options/choice.hpp"
#include "grelt/spec/options/span.hpp"

// The models' enums that several kinds' options name, declared only.
namespace tamsel {
enum class SeedRule : std::uint8_t;
enum class Covariance : std::uint8_t;
}  // namespace tamsel

namespace tamsel::grelt {

// The choices several kinds take: how the clusters or states are seeded
// (kmeans, hmm) and how the covariances are formed (ew_class, hmm); their
// words are the saved names.
template <>
inline constexpr std::span<const std::string_view> choice_words<SeedRule> = wire::names::seed_rule;
template <>
inline constexpr std::span<const std::string_view> choice_words<Covariance> = wire::names::covariance;

// One number or a list of numbers; a list of one stays a list.
struct FloatList {
    std::variant<double, std::vector<double>> value;
    bool is_list() const { return value.index() == 1; }
    bool operator==(const FloatList&) const = default;
};

// One clock span or a list of them (a list makes a grid).
struct ClockSpan {
    std::variant<Span, std::vector<Span>> value;
    bool is_list() const { return value.index() == 1; }
    bool operator==(const ClockSpan&) const = default;
};

// A shard count of at least 1, or the automatic count.
struct Shards {
    bool automatic = false;
    std::uint64_t count = 1;
    static Shards auto_count() { return {true, 0}; }
    static Shards of(std::uint64_t n) { return {false, n}; }
    bool operator==(const Shards&) const = default;
};

// A named group of columns, written as the pair [name, [columns...]].
struct ColumnGroup {
    static constexpr std::string_view codec_name = "ColumnGroup";
    static constexpr bool codec_tuple = true;
    std::string name;
    std::vector<std::string> columns;
    bool operator==(const ColumnGroup&) const = default;
};
template <class V, codec::Self<ColumnGroup> R>
void fields(V& v, R& g) {
    v("name", g.name);
    v("columns", g.columns);
}

// The spans of a clock span in order, each as a number of clock units (a
// duration in seconds).
std::vector<double> span_values(const ClockSpan& c);

// Two window budgets alike: the same policy and the same MiB.
bool same_budget(const std::optional<WindowBudget>& a, const std::optional<WindowBudget>& b);
// The MiB of a budget, whatever its policy.
double budget_mib(const WindowBudget& b);

namespace options {

using Numbers = std::vector<double>;
using NumberRows = std::vector<std::vector<double>>;
using Texts = std::vector<std::string>;

// The time window of the windowed kinds: its length, the rows between
// snapshots, and the bound on the snapshots' memory.
struct WindowOptions {
    std::optional<Span> window;
    std::optional<std::uint64_t> window_every;
    std::optional<WindowBudget> window_budget;
    bool operator==(const WindowOptions& o) const {
        return window == o.window && window_every == o.window_every && same_budget(window_budget, o.window_budget);
    }
};
template <class V, codec::Self<WindowOptions> R>
void fields(V& v, R& o) {
    v("window", o.window);
    v("window_every", o.window_every, codec::count);
    v("window_budget", o.window_budget);
}

// How often the solved kinds solve: a clock span between solves, and a cap
// on the rows between them.
struct SolveCadence {
    std::optional<Span> solve_every;
    std::optional<std::uint32_t> max_rows_between_solves;
    bool operator==(const SolveCadence&) const = default;
};
template <class V, codec::Self<SolveCadence> R>
void fields(V& v, R& o) {
    v("solve_every", o.solve_every);
    v("max_rows_between_solves", o.max_rows_between_solves);
}

// Bounds on the coefficients of the gradient learners, and on their sum.
struct CoefBounds {
    std::optional<FloatList> coef_min;
    std::optional<FloatList> coef_max;
    std::optional<double> coef_sum;
    bool operator==(const CoefBounds&) const = default;
};
template <class V, codec::Self<CoefBounds> R>
void fields(V& v, R& o) {
    v("coef_min", o.coef_min);
    v("coef_max", o.coef_max);
    v("coef_sum", o.coef_sum);
}

// Every kind's option record refuses keys that name no option, and leaves an
// absent option unset (or at its initial value) unless it is required.
#define TAMSEL_OPTION_RECORD(variant_name)                     \
    static constexpr auto spec_kind = kinds::Kind::variant_name; \
    static constexpr bool codec_deny_unknown = true;          \
    static constexpr bool codec_fields_defaulted = true

// The option record of each registry kind, specialised in the kind's own
// header (options/<word>.hpp).
template <kinds::Kind K>
struct OptionsOf;

}  // namespace options
}  // namespace tamsel::grelt
