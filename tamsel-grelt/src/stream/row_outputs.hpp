#pragma once
// The per-row outputs of one block of one stream's rows, kept until the
// block becomes stretches of the spec's output columns. Every buffer runs
// the row index fastest: all rows of one output slot are contiguous, so one
// slot of a block is one run of an output column. A slot is an (instance i,
// position k) pair, k below the block's width W.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/codec/field_options.hpp"
#include "core/made_ranges.hpp"
#include "grelt/common/aligned.hpp"
#include "grelt/spec/spec.hpp"

namespace tamsel::grelt {

// One optional list per instance (a last row's coefficients, supports).
using RowLists = std::vector<std::optional<std::vector<double>>>;

// Where one list of a CarriedLists lies among its values.
struct ListExtent {
    std::size_t row = 0;   // the block row that carries it
    std::size_t at = 0;    // its first value
    std::size_t size = 0;  // its values
};
// A view's counts of the list places it filled (RowOutputs::list_used): one
// per instance for its coefficient lists, then one per instance for its
// support lists. The count of them, and the place of instance i's.
constexpr std::size_t list_counts(std::size_t instances) noexcept { return 2 * instances; }
constexpr std::size_t list_count_at(bool support, std::size_t i, std::size_t instances) noexcept {
    return (support ? instances : 0) + i;
}

// One instance's lists of a block: only the rows that carry one (a chunk's
// last row, every coef_every-th row), in increasing row order. Most rows
// carry none, so a slot per row would cost far more than the lists. Their
// values share one buffer, so that a chunk of many groups, each carrying a
// list, makes two buffers rather than one per list, and the output reads them
// in one pass.
struct CarriedLists {
    std::vector<ListExtent> lists;
    common::UnsetVector<double> values;

    std::size_t size() const noexcept { return lists.size(); }
    bool empty() const noexcept { return lists.empty(); }
    std::span<const double> values_of(const ListExtent& l) const noexcept { return {values.data() + l.at, l.size}; }
    // Puts row r's values after all the others; where they lie, for the
    // caller to place among the lists.
    ListExtent append_values(std::size_t r, std::span<const double> v) {
        const ListExtent l{r, values.size(), v.size()};
        values.insert(values.end(), v.begin(), v.end());
        return l;
    }
    // Row r's list after all the others: rows appended in increasing order
    // stay in row order.
    void append(std::size_t r, std::span<const double> v) { lists.push_back(append_values(r, v)); }
    // No list, keeping the room.
    void clear() noexcept {
        lists.clear();
        values.clear();
    }
    // The most values one of the lists holds, 0 without any.
    std::size_t longest() const noexcept {
        std::size_t most = 0;
        for (const ListExtent& l : lists) most = std::max(most, l.size);
        return most;
    }
    // The same rows with the same values, wherever their values lie.
    bool operator==(const CarriedLists& other) const noexcept;
};

// Sets row r's list, replacing one it held.
void put_list(CarriedLists& lists, std::size_t r, std::span<const double> values);
inline void put_list(CarriedLists& lists, std::size_t r, std::initializer_list<double> values) {
    put_list(lists, r, std::span<const double>(values.begin(), values.size()));
}
// Row r's list, or none when it carries none.
std::optional<std::span<const double>> find_list(const CarriedLists& lists, std::size_t r) noexcept;

// Withheld-reason codes of the `reason` buffer.
enum class Withheld : std::uint8_t {
    none = 0,
    below_min_settled_frac = 1,
    below_min_periods = 2,
    above_max_error_inflation = 3,
};

// A per-row buffer: its elements are set by whoever owns their rows, not
// on allocation, so a storage shared by parallel items is first written (and
// its pages first touched) by the thread that fills those rows.
template <class T>
using RowBuffer = common::UnsetVector<T>;

struct RowOutputs {
    std::vector<std::uint64_t> positions;  // chunk position of each row fed; a view keeps none
    RowBuffer<std::uint8_t> valid;       // the row was usable and stepped
    RowBuffer<double> pred;
    RowBuffer<double> resid;         // the residual kinds only
    RowBuffer<double> sigma;         // with sigma, resid_z, averaged or selected outputs
    RowBuffer<double> resid_z;       // likewise
    RowBuffer<double> autocorr;      // emit_autocorr
    RowBuffer<double> metrics;       // emit_metrics: ic, r2, hit_rate per slot
    RowBuffer<double> conformal;     // conformal: lo, hi, coverage per slot
    RowBuffer<double> resid_q;       // one per slot and listed probability
    RowBuffer<std::uint8_t> drift;   // emit_drift: 0 or 1
    RowBuffer<double> n_eff;         // per instance
    RowBuffer<double> lam_selected;  // lasso: per instance and target
    std::vector<CarriedLists> coef;    // [instance]; a view's are made by its first list
    RowBuffer<double> settled;       // per instance
    RowBuffer<std::uint8_t> reason;  // per instance, a Withheld code
    RowBuffer<double> inflation;     // emit_error_inflation
    std::vector<CarriedLists> support_coef;  // [instance]
    std::uint64_t instances = 0;
    std::uint64_t width = 0;
    std::uint64_t quantiles = 0;
    // Set in a view: the storage its rows are written to, the f-th row fed
    // at storage row base + f. The view counts its rows and keeps its own
    // lists, so items sharing one storage write disjoint elements only, and
    // a view that carries no list allocates nothing.
    RowOutputs* store = nullptr;
    std::size_t base = 0;
    std::size_t fed_rows = 0;  // a view's rows fed
    // Set in a view whose storage made room for its lists: instance i's lists
    // take places [list_base, list_base + list_room) of the storage's coef[i]
    // and support_coef[i], in row order, list_used[list_count_at(support,
    // i, instances)] of them. Place p's values lie in its own stretch,
    // values [p × list_values, (p + 1) × list_values) of the storage's, so
    // items side by side write disjoint values, and a warm run makes no
    // list. A longer list goes among the view's own.
    std::size_t list_base = 0;
    std::size_t list_room = 0;
    std::uint32_t* list_used = nullptr;
    std::size_t list_values = 0;  // a storage's: the values of one place

    // The buffers of `rows` rows of a stream with `instances` model
    // instances and row width `width`, laid out for the spec's kind and emit
    // settings, at their final lengths and initial values (NaN, 0, false,
    // absent). A length whose bytes cannot be allocated throws bad_alloc.
    static RowOutputs make(const Spec& spec, std::uint64_t instances, std::uint64_t width, std::uint64_t rows);
    // The same buffers with every row unset: each row must be given its
    // initial values by fill_rows before anything reads or writes it. Each
    // per-row buffer of `reuse` whose room suffices is taken over rather
    // than a new one allocated: its pages are already in memory.
    static RowOutputs make_unset(const Spec& spec, std::uint64_t instances, std::uint64_t width,
                                 std::uint64_t rows, RowOutputs* reuse = nullptr);
    // The bytes the per-row buffers and the lists hold room for.
    std::size_t room_bytes() const noexcept;

    // Calls f(&RowOutputs::member) for each of the fifteen per-row buffers,
    // `valid` first, the others in declaration order.
    template <class F>
    static void each_row_buffer(F&& f) {
        f(&RowOutputs::valid);
        f(&RowOutputs::pred);
        f(&RowOutputs::resid);
        f(&RowOutputs::sigma);
        f(&RowOutputs::resid_z);
        f(&RowOutputs::autocorr);
        f(&RowOutputs::metrics);
        f(&RowOutputs::conformal);
        f(&RowOutputs::resid_q);
        f(&RowOutputs::drift);
        f(&RowOutputs::n_eff);
        f(&RowOutputs::lam_selected);
        f(&RowOutputs::settled);
        f(&RowOutputs::reason);
        f(&RowOutputs::inflation);
    }
    // Gives rows [from, from + count) of every per-row buffer their initial
    // values (NaN, 0, false).
    void fill_rows(std::size_t from, std::size_t count) noexcept;

    // A view writing its rows into `storage` from row `base` on, with no
    // rows fed yet and empty lists.
    static RowOutputs view(RowOutputs& storage, std::size_t base);

    std::size_t rows() const noexcept { return valid.size(); }

    // The rows fed so far; feeding `rows` (chunk positions) adds them, and
    // unfeed(n) takes back all but the first n.
    std::size_t fed() const noexcept { return store ? fed_rows : positions.size(); }
    void feed(std::span<const std::uint64_t> rows) {
        if (store)
            fed_rows += rows.size();
        else
            positions.insert(positions.end(), rows.begin(), rows.end());
    }
    void unfeed(std::size_t n) noexcept {
        if (store)
            fed_rows = n;
        else
            positions.resize(n);
    }
    // Sets the list row r of instance i carries (its support list with
    // `support`), replacing one it held. Throws Internal when a view's places
    // are all taken.
    void set_list(bool support, std::size_t i, std::size_t r, std::span<const double> values);
    // The list row r of instance i carries, or none.
    std::optional<std::span<const double>> list_at(bool support, std::size_t i, std::size_t r) const noexcept;
    // Makes the own lists of every instance before instances run side by
    // side, so that each writes only its own.
    void make_own_lists();

    // Where the per-row buffers live: the storage of a view, else here.
    RowOutputs& buffers() noexcept { return store ? *store : *this; }
    const RowOutputs& buffers() const noexcept { return store ? *store : *this; }
    // The buffer row of the f-th row fed.
    std::size_t at(std::size_t f) const noexcept { return store ? base + f : f; }

    // Index of slot (i, k) of row r in pred, resid, sigma, resid_z,
    // autocorr, drift and inflation.
    std::size_t slot_at(std::size_t i, std::size_t k, std::size_t r) const noexcept {
        return (i * width + k) * rows() + r;
    }
    // Value j (0, 1, 2) of slot (i, k) of row r in metrics and conformal.
    std::size_t triple_at(std::size_t i, std::size_t j, std::size_t k, std::size_t r) const noexcept {
        return ((i * 3 + j) * width + k) * rows() + r;
    }
    // Probability q of slot (i, k) of row r in resid_q.
    std::size_t resid_q_at(std::size_t i, std::size_t q, std::size_t k, std::size_t r) const noexcept {
        return ((i * quantiles + q) * width + k) * rows() + r;
    }
    // Instance i of row r in n_eff, settled and reason.
    std::size_t instance_at(std::size_t i, std::size_t r) const noexcept { return i * rows() + r; }
    // Target t of instance i of row r in lam_selected, for a spec with
    // `targets` targets.
    std::size_t target_at(std::size_t i, std::size_t t, std::size_t targets, std::size_t r) const noexcept {
        return (i * targets + t) * rows() + r;
    }
};

// The outputs of the last row a stream learned from: one row of each of the
// sixteen buffers from `pred` to `support_coef`, each list in increasing
// buffer index, so slot (i, k) of pred is at i × W + k.
struct LastRow {
    static constexpr std::string_view codec_name = "LastRow";
    std::vector<double> pred;
    std::vector<double> resid;
    std::vector<double> sigma;
    std::vector<double> resid_z;
    std::vector<double> autocorr;
    std::vector<double> metrics;
    std::vector<double> conformal;
    std::vector<double> resid_q;
    std::vector<std::uint8_t> drift;
    std::vector<double> n_eff;
    std::vector<double> lam_selected;
    RowLists coef;  // one entry per instance
    std::vector<double> settled;
    std::vector<std::uint8_t> reason;
    std::vector<double> inflation;
    RowLists support_coef;  // one entry per instance

    bool operator==(const LastRow&) const = default;

    // Overwrites every list with buffer row r of the block (of its storage
    // for a view), reusing their storage.
    void from_batch(const RowOutputs& block, std::size_t r);

    // The one-row block holding this row at chunk position `position`, for
    // a stream of `instances` instances and width `width`. Throws Refusal
    // "saved last row of spec {} has the wrong shape for its spec" when a
    // list's length differs from its one-row buffer's.
    RowOutputs restore(const Spec& spec, std::uint64_t instances, std::uint64_t width,
                       std::uint64_t position) const;
};

// The last learned row as a stream holds it, in one list: the numbers of its
// fourteen one-row buffers, then their flags and codes packed eight to a
// slot, then each coefficient list's length (or -1, none) per instance, coef
// before support_coef, then the lists' values. How many values each buffer
// gives a row is its spec's, for the stream's instances and width, so the
// list holds no counts: a one-row block of the spec (`shape`) tells them
// when the row is read back. That is all of LastRow's sixteen lists in one
// block, which keeping a row writes in one pass.
class LiveLastRow {
public:
    // Overwrites the row with buffer row r of the block (of its storage for a
    // view), reusing its storage.
    void from_batch(const RowOutputs& block, std::size_t r);
    // Whether a row is held. A held row is never an empty list: it holds a
    // length, or -1, for each instance's two coefficient lists.
    bool held() const noexcept { return !values_.empty(); }
    // The saved form of a held row; `shape` is a block (or a view) of the
    // stream's spec, instances and width, of any number of rows.
    LastRow saved(const RowOutputs& shape) const;
    // The held form of a saved row whose lists have the lengths of the
    // stream's one-row block (as LastRow::restore checks).
    static LiveLastRow of(const LastRow& row);
    // Bit for bit: a held NaN equals itself.
    bool operator==(const LiveLastRow& other) const noexcept;

private:
    std::vector<double> values_;
};

// Outputs that may be infinite or NaN take the number-or-tag form; the drift
// flags are booleans, the withheld reasons small integers. The last four
// lists came later and default to empty. Every number is an output as the
// row was shown it (NaN where it was null, infinite where the model's or the
// residuals' arithmetic overflowed), which the row is only ever shown again:
// any number.
template <class V, codec::Self<LastRow> R>
void fields(V& v, R& r) {
    using namespace codec;
    constexpr auto shown = made_in(made::any_number);
    v("pred", r.pred, tagged, shown);
    v("resid", r.resid, tagged, shown);
    v("sigma", r.sigma, tagged, shown);
    v("resid_z", r.resid_z, tagged, shown);
    v("autocorr", r.autocorr, tagged, shown);
    v("metrics", r.metrics, tagged, shown);
    v("conformal", r.conformal, tagged, shown);
    v("resid_q", r.resid_q, tagged, shown);
    v("drift", r.drift, flag);
    v("n_eff", r.n_eff, tagged, shown);
    v("lam_selected", r.lam_selected, tagged, shown);
    v("coef", r.coef, shown);
    v("settled", r.settled, tagged, defaulted, shown);
    v("reason", r.reason, defaulted);
    v("inflation", r.inflation, tagged, defaulted, shown);
    v("support_coef", r.support_coef, tagged, defaulted, shown);
}

}  // namespace tamsel::grelt
