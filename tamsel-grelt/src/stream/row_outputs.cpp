#include "grelt/stream/row_outputs.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <new>
#include <type_traits>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "grelt/kinds/adapter.hpp"

namespace tamsel::grelt {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The product of the factors as an element count of `elem` bytes each; a
// count whose bytes cannot be allocated is an allocation failure.
std::size_t length(std::initializer_list<std::uint64_t> factors, std::size_t elem) {
    std::uint64_t n = 1;
    for (std::uint64_t f : factors)
        if (__builtin_mul_overflow(n, f, &n)) throw std::bad_alloc();
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(n, std::uint64_t{elem}, &bytes) ||
        bytes > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
        throw std::bad_alloc();
    return static_cast<std::size_t>(n);
}

// The sixteen buffers of a block beside the matching fields of a last row,
// in their shared order: `one` takes the fourteen buffers that hold a value
// per row (those of `b`), `lists` the two that hold lists per instance for the
// rows that carry them (those of `l`: a view keeps its own lists, its storage
// the rest).
template <class Block, class Lists, class Row, class One, class ListsF>
void pair_up(Block& b, Lists& l, Row& row, One&& one, ListsF&& lists) {
    one(b.pred, row.pred);
    one(b.resid, row.resid);
    one(b.sigma, row.sigma);
    one(b.resid_z, row.resid_z);
    one(b.autocorr, row.autocorr);
    one(b.metrics, row.metrics);
    one(b.conformal, row.conformal);
    one(b.resid_q, row.resid_q);
    one(b.drift, row.drift);
    one(b.n_eff, row.n_eff);
    one(b.lam_selected, row.lam_selected);
    lists(l.coef, row.coef);
    one(b.settled, row.settled);
    one(b.reason, row.reason);
    one(b.inflation, row.inflation);
    lists(l.support_coef, row.support_coef);
}

// The place of row r among `used` lists in row order: the one it holds, else
// where it goes. Rows mostly come in increasing order: the end is the common
// place.
std::size_t place_of(const ListExtent* lists, std::size_t used, std::size_t r) noexcept {
    std::size_t at = used;
    while (at > 0 && lists[at - 1].row >= r) --at;
    return at;
}

const ListExtent* find_extent(std::span<const ListExtent> lists, std::size_t r) noexcept {
    const auto at = std::lower_bound(lists.begin(), lists.end(), r,
                                     [](const ListExtent& l, std::size_t row) { return l.row < row; });
    return at != lists.end() && at->row == r ? &*at : nullptr;
}

// Takes row r's list out of `lists`; its values stay, unread.
void drop_list(CarriedLists& lists, std::size_t r) noexcept {
    const std::size_t at = place_of(lists.lists.data(), lists.lists.size(), r);
    if (at < lists.lists.size() && lists.lists[at].row == r)
        lists.lists.erase(lists.lists.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

bool CarriedLists::operator==(const CarriedLists& other) const noexcept {
    if (lists.size() != other.lists.size()) return false;
    for (std::size_t k = 0; k < lists.size(); ++k)
        if (lists[k].row != other.lists[k].row || !std::ranges::equal(values_of(lists[k]), other.values_of(other.lists[k])))
            return false;
    return true;
}

void put_list(CarriedLists& lists, std::size_t r, std::span<const double> values) {
    std::vector<ListExtent>& all = lists.lists;
    const std::size_t at = place_of(all.data(), all.size(), r);
    if (at < all.size() && all[at].row == r && values.size() <= all[at].size) {
        std::copy(values.begin(), values.end(), lists.values.begin() + static_cast<std::ptrdiff_t>(all[at].at));
        all[at].size = values.size();
        return;
    }
    // A new list, or one longer than the row held, goes after the values.
    const ListExtent l = lists.append_values(r, values);
    if (at < all.size() && all[at].row == r)
        all[at] = l;
    else
        all.insert(all.begin() + static_cast<std::ptrdiff_t>(at), l);
}

std::optional<std::span<const double>> find_list(const CarriedLists& lists, std::size_t r) noexcept {
    if (const ListExtent* l = find_extent(lists.lists, r)) return lists.values_of(*l);
    return std::nullopt;
}

void RowOutputs::set_list(bool support, std::size_t i, std::size_t r, std::span<const double> values) {
    std::vector<CarriedLists>& own = support ? support_coef : coef;
    if (list_used != nullptr) {
        CarriedLists& all = (support ? store->support_coef : store->coef).at(i);
        std::uint32_t& used = list_used[list_count_at(support, i, instances)];
        const std::size_t place_values = store->list_values;
        if (list_base + list_room > all.lists.size() || (list_base + list_room) * place_values > all.values.size())
            throw Internal("a view's lists lie past its storage's");
        ListExtent* first = all.lists.data() + list_base;
        double* room = all.values.data() + list_base * place_values;
        const std::size_t at = place_of(first, used, r);
        const bool held = at < used && first[at].row == r;
        // Place p's values stay in stretch p: a list that moves takes its values along.
        const auto move = [&](std::size_t from, std::size_t to) {
            first[to] = {first[from].row, (list_base + to) * place_values, first[from].size};
            std::copy_n(room + from * place_values, first[from].size, room + to * place_values);
        };
        if (values.size() <= place_values) {
            if (!held) {
                if (used == list_room) throw Internal("a stream carried more lists than its view made room for");
                for (std::size_t p = used; p > at; --p) move(p - 1, p);
                ++used;
            }
            first[at] = {r, (list_base + at) * place_values, values.size()};
            std::copy(values.begin(), values.end(), room + at * place_values);
            if (i < own.size()) drop_list(own[i], r);
            return;
        }
        if (held) {
            for (std::size_t p = at; p + 1 < used; ++p) move(p + 1, p);
            --used;
        }
    }
    if (own.size() <= i) own.resize(std::max<std::size_t>(i + 1, instances));
    put_list(own[i], r, values);
}

std::optional<std::span<const double>> RowOutputs::list_at(bool support, std::size_t i,
                                                          std::size_t r) const noexcept {
    if (list_used != nullptr) {
        const CarriedLists& all = (support ? store->support_coef : store->coef)[i];
        const std::span places(all.lists.data() + list_base, list_used[list_count_at(support, i, instances)]);
        if (const ListExtent* l = find_extent(places, r)) return all.values_of(*l);
    }
    const std::vector<CarriedLists>& own = support ? support_coef : coef;
    return i < own.size() ? find_list(own[i], r) : std::nullopt;
}

void RowOutputs::make_own_lists() {
    for (auto* own : {&coef, &support_coef})
        if (own->size() < instances) own->resize(instances);
}

RowOutputs RowOutputs::make(const Spec& spec, std::uint64_t instances, std::uint64_t width, std::uint64_t rows) {
    RowOutputs o = make_unset(spec, instances, width, rows);
    o.fill_rows(0, o.rows());
    return o;
}

namespace {

// A buffer of n unset elements: `old`'s storage when it has room, else new.
template <class T>
RowBuffer<T> take_unset(RowBuffer<T>* old, std::size_t n) {
    if (old != nullptr && old->capacity() >= n) {
        RowBuffer<T> out = std::move(*old);
        out.resize(n);  // unset elements: nothing is written
        return out;
    }
    if (old != nullptr) RowBuffer<T>().swap(*old);  // too small: let go of it first
    return RowBuffer<T>(n);
}

}  // namespace

RowOutputs RowOutputs::make_unset(const Spec& spec, std::uint64_t instances, std::uint64_t width,
                                  std::uint64_t rows, RowOutputs* reuse) {
    const std::uint64_t R = rows, I = instances, W = width;
    const std::uint64_t Q = spec.resid_quantiles ? spec.resid_quantiles->size() : 0;
    const std::uint64_t T = spec.targets.size();
    const bool spread = spec.emit_sigma || spec.emit_resid_z || spec.emit_averaged || spec.emit_selected;
    const auto old = [&](auto member) { return reuse ? &(reuse->*member) : nullptr; };
    const auto floats = [&](RowBuffer<double> RowOutputs::*member, bool on,
                            std::initializer_list<std::uint64_t> factors) {
        return on ? take_unset(old(member), length(factors, sizeof(double))) : RowBuffer<double>();
    };
    const auto bytes = [&](RowBuffer<std::uint8_t> RowOutputs::*member, bool on,
                           std::initializer_list<std::uint64_t> factors) {
        return on ? take_unset(old(member), length(factors, 1)) : RowBuffer<std::uint8_t>();
    };
    // Lists a reused storage held keep their room for the rows that fill them again.
    auto lists = [&](std::vector<CarriedLists> RowOutputs::*member) {
        std::vector<CarriedLists> out = reuse ? std::move(reuse->*member) : std::vector<CarriedLists>();
        out.resize(length({I}, sizeof(CarriedLists)));
        for (CarriedLists& l : out) l.clear();
        return out;
    };

    RowOutputs o;
    if (reuse) {
        o.positions = std::move(reuse->positions);
        o.positions.clear();
    }
    o.positions.reserve(length({R}, sizeof(std::uint64_t)));
    o.valid = bytes(&RowOutputs::valid, true, {R});
    o.pred = floats(&RowOutputs::pred, true, {R, I, W});
    o.resid = floats(&RowOutputs::resid, spec.model.info().predicts, {R, I, W});
    o.sigma = floats(&RowOutputs::sigma, spread, {R, I, W});
    o.resid_z = floats(&RowOutputs::resid_z, spread, {R, I, W});
    o.autocorr = floats(&RowOutputs::autocorr, spec.emit_autocorr, {R, I, W});
    o.metrics = floats(&RowOutputs::metrics, spec.emit_metrics, {3, R, I, W});
    o.conformal = floats(&RowOutputs::conformal, spec.conformal.has_value(), {3, R, I, W});
    o.resid_q = floats(&RowOutputs::resid_q, true, {Q, R, I, W});
    o.drift = bytes(&RowOutputs::drift, spec.emit_drift, {R, I, W});
    o.n_eff = floats(&RowOutputs::n_eff, true, {I, R});
    const bool lam_selected =
        kinds::with_adapter(spec.model.kind(), []<class A>() { return A::reports_lam_selected; });
    o.lam_selected = floats(&RowOutputs::lam_selected, lam_selected, {I, T, R});
    o.coef = lists(&RowOutputs::coef);
    o.settled = floats(&RowOutputs::settled, true, {I, R});
    o.reason = bytes(&RowOutputs::reason, true, {I, R});
    o.inflation = floats(&RowOutputs::inflation, spec.emit_error_inflation, {R, I, W});
    o.support_coef = lists(&RowOutputs::support_coef);
    o.instances = I;
    o.width = W;
    o.quantiles = Q;
    return o;
}

std::size_t RowOutputs::room_bytes() const noexcept {
    std::size_t bytes = positions.capacity() * sizeof(std::uint64_t);
    each_row_buffer([&](auto member) {
        const auto& buf = this->*member;
        bytes += buf.capacity() * sizeof(buf[0]);
    });
    for (const auto* all : {&coef, &support_coef})
        for (const CarriedLists& lists : *all)
            bytes += lists.lists.capacity() * sizeof(ListExtent) + lists.values.capacity() * sizeof(double);
    return bytes;
}

void RowOutputs::fill_rows(std::size_t from, std::size_t count) noexcept {
    const std::size_t R = rows();
    if (R == 0 || count == 0) return;
    // Every buffer runs the row index fastest: one stretch per slot. Floats
    // start NaN; flags and codes 0 (not valid, no drift, Withheld::none).
    static_assert(static_cast<std::uint8_t>(Withheld::none) == 0);
    each_row_buffer([&](auto member) {
        auto& buf = this->*member;
        using T = typename std::remove_reference_t<decltype(buf)>::value_type;
        const T value = std::is_floating_point_v<T> ? static_cast<T>(kNaN) : T{0};
        for (std::size_t at = from; at < buf.size(); at += R) std::fill_n(buf.begin() + at, count, value);
    });
}

RowOutputs RowOutputs::view(RowOutputs& storage, std::size_t base) {
    RowOutputs v;
    v.instances = storage.instances;
    v.width = storage.width;
    v.quantiles = storage.quantiles;
    v.store = &storage;
    v.base = base;
    return v;
}

void LastRow::from_batch(const RowOutputs& block, std::size_t r) {
    LiveLastRow held;
    held.from_batch(block, r);
    *this = held.saved(block);
}

namespace {

template <class Buffer>
constexpr bool holds_numbers() {
    return std::is_same_v<std::remove_cvref_t<decltype(std::declval<Buffer&>()[0])>, double>;
}

// Where each part of a held row starts in its list, from the part sizes.
struct HeldLayout {
    std::size_t numbers = 0;  // values of the number buffers
    std::size_t bytes = 0;    // values of the flag and code buffers
    std::size_t entries = 0;  // coefficient list entries, both kinds

    std::size_t byte_slots() const noexcept { return (bytes + 7) / 8; }
    std::size_t extents() const noexcept { return numbers + byte_slots(); }
    std::size_t values_start() const noexcept { return extents() + entries; }
};

// The rows of a block's buffers (of its storage for a view), one at least.
std::size_t block_rows(const RowOutputs& block) noexcept {
    const std::size_t R = block.buffers().rows();
    return R == 0 ? 1 : R;
}

// A row's coefficient list entries of the block: one per instance, whether
// or not a view's lists were made.
std::size_t list_entries(const RowOutputs& block, const std::vector<CarriedLists>& buf) noexcept {
    return block.store ? block.instances : buf.size();
}

// A block, and a row, that name the buffers' order only, for walking the
// fields of a row, or the buffers of a block.
const RowOutputs& no_block() {
    static const RowOutputs block;
    return block;
}
const LastRow& no_row() {
    static const LastRow row;
    return row;
}

// The layout of a held row of the block's shape (its storage's, for a view):
// each buffer gives a row its size over the rows, and each list kind an entry
// per instance.
HeldLayout layout_of(const RowOutputs& block) {
    const std::size_t R = block_rows(block);
    HeldLayout at;
    const auto count = [&](const auto& buf, const auto&) {
        (holds_numbers<decltype(buf)>() ? at.numbers : at.bytes) += buf.size() / R;
    };
    const auto count_lists = [&](const std::vector<CarriedLists>& buf, const RowLists&) {
        at.entries += list_entries(block, buf);
    };
    pair_up(block.buffers(), block, no_row(), count, count_lists);
    return at;
}

// The length a held row stores for an instance without a coefficient list.
constexpr double kNoList = -1.0;

// Writes a held row into `values`, sized for the layout and the row's
// `row_list_values` values of lists, each part at its own cursor, in the
// order the buffers are walked.
struct HeldWriter {
    double* number;
    unsigned char* byte;
    double* extent;
    double* value;

    HeldWriter(std::vector<double>& values, const HeldLayout& at, std::size_t row_list_values) {
        values.resize(at.values_start() + row_list_values);
        // The last slot's padding is zero, so that equal rows hold equal bits.
        if (at.bytes > 0) values[at.extents() - 1] = 0.0;
        number = values.data();
        byte = reinterpret_cast<unsigned char*>(values.data() + at.numbers);
        extent = values.data() + at.extents();
        value = values.data() + at.values_start();
    }

    template <class T>
    void put(T v) noexcept {
        if constexpr (std::is_same_v<T, double>)
            *number++ = v;
        else
            *byte++ = v;
    }

    void list(std::optional<std::span<const double>> l) noexcept {
        *extent++ = l ? static_cast<double>(l->size()) : kNoList;
        if (l) value = std::copy(l->begin(), l->end(), value);
    }
};

}  // namespace

void LiveLastRow::from_batch(const RowOutputs& block, std::size_t r) {
    const RowOutputs& rows = block.buffers();
    const std::size_t R = block_rows(block);
    if (r >= R) throw Internal(fmt::format("last row {} of a block of {} rows", r, rows.rows()));
    // Row r's lists, counted first so that the list is sized once.
    std::size_t row_list_values = 0;
    for (const bool support : {false, true})
        for (std::size_t i = 0, n = list_entries(block, support ? block.support_coef : block.coef); i < n; ++i)
            if (const std::optional<std::span<const double>> list = block.list_at(support, i, r))
                row_list_values += list->size();
    // Sized exactly the first time: a stream keeps this row for good.
    HeldWriter w(values_, layout_of(block), row_list_values);
    const auto copy = [&](const auto& buf, const auto&) {
        for (std::size_t i = r; i < buf.size(); i += R) w.put(buf[i]);
    };
    const auto lists = [&](const std::vector<CarriedLists>& buf, const RowLists&) {
        const bool support = &buf == &block.support_coef;
        for (std::size_t i = 0, n = list_entries(block, buf); i < n; ++i) w.list(block.list_at(support, i, r));
    };
    pair_up(rows, block, no_row(), copy, lists);
}

bool LiveLastRow::operator==(const LiveLastRow& other) const noexcept {
    return values_.size() == other.values_.size() &&
           std::memcmp(values_.data(), other.values_.data(), values_.size() * sizeof(double)) == 0;
}

LastRow LiveLastRow::saved(const RowOutputs& shape) const {
    LastRow out;
    const RowOutputs& rows = shape.buffers();
    const std::size_t R = block_rows(shape);
    const HeldLayout at = layout_of(shape);
    if (values_.size() < at.values_start())
        throw Internal(fmt::format("a held last row of {} values is shorter than its shape's {}", values_.size(),
                                   at.values_start()));
    const double* number = values_.data();
    const auto* byte = reinterpret_cast<const unsigned char*>(values_.data() + at.numbers);
    const double* extent = values_.data() + at.extents();
    const double* value = values_.data() + at.values_start();
    const auto one = [&](const auto& buf, auto& field) {
        const std::size_t n = buf.size() / R;
        if constexpr (holds_numbers<decltype(field)>()) {
            field.assign(number, number + n);
            number += n;
        } else {
            field.assign(byte, byte + n);
            byte += n;
        }
    };
    const auto lists = [&](const std::vector<CarriedLists>& buf, RowLists& field) {
        field.resize(list_entries(shape, buf));
        for (std::optional<std::vector<double>>& list : field) {
            const double n = *extent++;
            if (n == kNoList) continue;
            list.emplace(value, value + static_cast<std::size_t>(n));
            value += static_cast<std::size_t>(n);
        }
    };
    pair_up(rows, shape, out, one, lists);
    return out;
}

LiveLastRow LiveLastRow::of(const LastRow& row) {
    LiveLastRow held;
    HeldLayout at;
    std::size_t row_list_values = 0;
    const auto count = [&](const auto&, const auto& field) {
        (holds_numbers<decltype(field)>() ? at.numbers : at.bytes) += field.size();
    };
    const auto count_lists = [&](const std::vector<CarriedLists>&, const RowLists& field) {
        at.entries += field.size();
        for (const std::optional<std::vector<double>>& list : field)
            if (list) row_list_values += list->size();
    };
    pair_up(no_block(), no_block(), row, count, count_lists);
    HeldWriter w(held.values_, at, row_list_values);
    const auto one = [&](const auto&, const auto& field) {
        for (const auto v : field) w.put(v);
    };
    const auto lists = [&](const std::vector<CarriedLists>&, const RowLists& field) {
        for (const std::optional<std::vector<double>>& list : field)
            w.list(list ? std::optional<std::span<const double>>(*list) : std::nullopt);
    };
    pair_up(no_block(), no_block(), row, one, lists);
    return held;
}

RowOutputs LastRow::restore(const Spec& spec, std::uint64_t instances, std::uint64_t width,
                            std::uint64_t position) const {
    RowOutputs block = RowOutputs::make(spec, instances, width, 1);
    bool fits = true;
    pair_up(
        block, block, *this,
        [&](auto& buf, const auto& field) {
            if (field.size() != buf.size()) fits = false;
            else std::copy(field.begin(), field.end(), buf.begin());
        },
        [&](std::vector<CarriedLists>& buf, const RowLists& field) {
            if (field.size() != buf.size()) fits = false;
            else
                for (std::size_t i = 0; i < buf.size(); ++i)
                    if (field[i]) put_list(buf[i], 0, *field[i]);
        });
    if (!fits) throw Refusal(fmt::format("saved last row of spec {} has the wrong shape for its spec", spec.name));
    block.positions.push_back(position);
    block.valid[0] = 1;
    return block;
}

}  // namespace tamsel::grelt
