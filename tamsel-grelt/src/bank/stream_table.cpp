#include "grelt/bank/stream_table.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <type_traits>

namespace tamsel::grelt::bank {

namespace {

constexpr std::uint64_t kSlotMask = 0xffffffffULL;

// The index places for `entries` entries, at most half full.
std::size_t index_places(std::size_t entries) { return std::bit_ceil(std::max<std::size_t>(16, 2 * entries)); }

// Moving an entry copies its key (const in the entry) and moves its stream:
// a failed move leaves the stream where it was.
static_assert(std::is_nothrow_move_constructible_v<Stream>);

}  // namespace

std::uint32_t StreamTable::hash_of(const common::GroupKey& key) noexcept {
    const std::uint64_t h = common::GroupKeyHash{}(key);
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

void StreamTable::fetch_ahead(std::uint32_t hash, bool entry) const noexcept {
    if (index_.empty()) return;
    const std::uint64_t* place = &index_[hash & (index_.size() - 1)];
    if (!entry) {
        __builtin_prefetch(place);
        return;
    }
    // Only the home place: a probe that runs on finds the next places in
    // the same line, mostly.
    const std::uint64_t e = *place;
    if (e != 0 && (e >> 32) == hash) __builtin_prefetch(&at((e & kSlotMask) - 1));
}

StreamTable::StreamTable(const StreamTable& other) { copy_from(other); }

StreamTable& StreamTable::operator=(const StreamTable& other) {
    if (this != &other) {
        StreamTable copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// The copy holds the groups in the same walk order, without the places
// groups that went left empty.
void StreamTable::copy_from(const StreamTable& other) {
    if (other.live_ == 0) return;
    grow_index(2 * other.live_);
    blocks_.reserve((other.live_ + kBlock - 1) / kBlock);
    for (const value_type& e : other) emplace(e.first, e.second);
}

std::size_t StreamTable::probe(const common::GroupKey& key, std::uint32_t hash) const noexcept {
    const std::size_t mask = index_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const std::uint64_t e = index_[i];
        if (e == 0) return i;
        if ((e >> 32) == hash && at((e & kSlotMask) - 1)->first == key) return i;
    }
}

const StreamTable::value_type* StreamTable::find(const common::GroupKey& key, std::uint32_t hash) const noexcept {
    if (live_ == 0) return nullptr;
    const std::uint64_t e = index_[probe(key, hash)];
    return e == 0 ? nullptr : &*at((e & kSlotMask) - 1);
}

const StreamTable::value_type* StreamTable::find(const common::GroupKey& key) const noexcept {
    return find(key, hash_of(key));
}

StreamTable::value_type* StreamTable::find(const common::GroupKey& key, std::uint32_t hash) noexcept {
    return const_cast<value_type*>(std::as_const(*this).find(key, hash));
}

StreamTable::value_type* StreamTable::find(const common::GroupKey& key) noexcept {
    return const_cast<value_type*>(std::as_const(*this).find(key));
}

void StreamTable::place(std::vector<std::uint64_t>& index, std::size_t slot) const noexcept {
    const std::uint32_t h = hash_of(at(slot)->first);
    const std::size_t mask = index.size() - 1;
    std::size_t i = h & mask;
    while (index[i] != 0) i = (i + 1) & mask;
    index[i] = (std::uint64_t{h} << 32) | (slot + 1);
}

void StreamTable::grow_index(std::size_t entries) {
    const std::size_t size = index_places(entries);
    if (size <= index_.size()) return;
    std::vector<std::uint64_t> index(size, 0);
    for (std::size_t slot = 0; slot < slots_; ++slot)
        if (at(slot)) place(index, slot);
    index_ = std::move(index);
}

std::pair<StreamTable::value_type*, bool> StreamTable::emplace(common::GroupKey key, Stream stream) {
    if (2 * (live_ + 1) > index_.size()) grow_index(2 * (live_ + 1));
    const std::uint32_t h = hash_of(key);
    const std::size_t i = probe(key, h);
    if (index_[i] != 0) return {&*at((index_[i] & kSlotMask) - 1), false};
    // Everything that can fail comes before the table changes. A place's
    // number takes 32 bits of an index entry.
    if (free_.empty() && slots_ >= kSlotMask) throw std::length_error("more groups than a spec can hold");
    if (free_.empty() && slots_ == blocks_.size() * kBlock) blocks_.push_back(std::make_unique<Entry[]>(kBlock));
    const std::size_t slot = free_.empty() ? slots_ : free_.back();
    Entry& entry = at(slot);
    entry.emplace(std::move(key), std::move(stream));
    if (free_.empty())
        ++slots_;
    else
        free_.pop_back();
    index_[i] = (std::uint64_t{h} << 32) | (slot + 1);
    ++live_;
    return {&*entry, true};
}

std::size_t StreamTable::erase(const common::GroupKey& key) noexcept {
    if (live_ == 0) return 0;
    std::size_t i = probe(key, hash_of(key));
    if (index_[i] == 0) return 0;
    const std::size_t slot = (index_[i] & kSlotMask) - 1;
    at(slot).reset();
    // free_ has room for every place, so taking one back never allocates.
    if (free_.capacity() < slots_) {
        try {
            free_.reserve(slots_);
        } catch (...) {
        }
    }
    if (free_.size() < free_.capacity()) free_.push_back(static_cast<std::uint32_t>(slot));
    --live_;
    // Backward shift: later places of the run move up over the hole, so a
    // probe never stops early at it.
    const std::size_t mask = index_.size() - 1;
    for (std::size_t j = (i + 1) & mask; index_[j] != 0; j = (j + 1) & mask) {
        const std::size_t home = (index_[j] >> 32) & mask;
        const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
        if (stays) continue;
        index_[i] = index_[j];
        i = j;
    }
    index_[i] = 0;
    return 1;
}

void StreamTable::shrink() noexcept {
    if (slots_ == 0 || 2 * live_ > slots_) return;
    // The index the groups held need, as emplace would have grown it.
    std::vector<std::uint64_t> index;
    if (live_ > 0) {
        try {
            index.assign(index_places(2 * live_), 0);
        } catch (...) {
            return;
        }
    }
    // Each group to the lowest empty place, in walk order.
    std::size_t to = 0, from = 0;
    for (; from < slots_; ++from) {
        Entry& e = at(from);
        if (!e) continue;
        if (from != to) {
            try {
                at(to).emplace(std::move(*e));
            } catch (...) {
                break;  // a long key found no memory for its copy
            }
            e.reset();
        }
        place(index, to++);
    }
    const bool whole = from == slots_;
    for (; from < slots_; ++from)
        if (at(from)) place(index, from);
    index_ = std::move(index);
    if (!whole) {
        refill_free();
        return;
    }
    slots_ = to;
    std::vector<std::uint32_t>().swap(free_);
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>((slots_ + kBlock - 1) / kBlock), blocks_.end());
    blocks_.shrink_to_fit();
}

void StreamTable::refill_free() noexcept {
    free_.clear();
    for (std::size_t slot = slots_; slot-- > 0 && free_.size() < free_.capacity();)
        if (!at(slot)) free_.push_back(static_cast<std::uint32_t>(slot));
}

std::optional<Stream> StreamTable::take(const common::GroupKey& key) {
    value_type* e = find(key);
    if (e == nullptr) return std::nullopt;
    std::optional<Stream> out(std::move(e->second));
    erase(key);
    return out;
}

}  // namespace tamsel::grelt::bank
