#pragma once
// A spec's streams keyed by group. A chunk of one row for each of 100,000
// groups looks every group up once, so the look-up is one probe into a flat
// index (linear probing, a slot number and part of the key's hash in each
// place) rather than a chase through list nodes; the streams themselves sit
// in fixed blocks that never move as the table grows, so a stream's address
// holds for a whole run, and a group that goes leaves its place to the next
// new one. Once the groups that went leave half the places empty, shrink()
// moves the streams together and lets go of the room, so what the table
// holds follows the groups it holds. It is called only where no work item
// runs and none will read its stream pointer again: by drop_groups between
// runs, and inside a learning run once its items are done (the closing of a
// monotone spec's groups, the dropping of the groups a failed run made).
// The table is walked in the order of its places.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "grelt/common/group_key.hpp"
#include "grelt/stream/stream.hpp"

namespace tamsel::grelt::bank {

class StreamTable {
public:
    using value_type = std::pair<const common::GroupKey, Stream>;

    StreamTable() = default;
    StreamTable(const StreamTable& other);
    StreamTable& operator=(const StreamTable& other);
    StreamTable(StreamTable&&) noexcept = default;
    StreamTable& operator=(StreamTable&&) noexcept = default;
    ~StreamTable() = default;

    std::size_t size() const noexcept { return live_; }
    bool empty() const noexcept { return live_ == 0; }

    // The group's entry, or null.
    value_type* find(const common::GroupKey& key) noexcept;
    const value_type* find(const common::GroupKey& key) const noexcept;
    // The same with the key's hash given (hash_of), for look-ups that were
    // fetched ahead.
    value_type* find(const common::GroupKey& key, std::uint32_t hash) noexcept;
    const value_type* find(const common::GroupKey& key, std::uint32_t hash) const noexcept;
    static std::uint32_t hash_of(const common::GroupKey& key) noexcept;
    // Asks the memory for what a later find of the hash reads, so that a run
    // of look-ups of many groups waits on their cache misses side by side
    // rather than one after another: the index place (`entry` false), or
    // the entry it names once the place is at hand (`entry` true).
    void fetch_ahead(std::uint32_t hash, bool entry) const noexcept;
    bool contains(const common::GroupKey& key) const noexcept { return find(key) != nullptr; }

    // Adds the group with `stream` unless it is there; its entry, and whether
    // it was added. Throws bad_alloc with the table unchanged.
    std::pair<value_type*, bool> emplace(common::GroupKey key, Stream stream);
    // Removes the group; 1 when it was there, else 0.
    std::size_t erase(const common::GroupKey& key) noexcept;
    // Removes the group and gives its stream, or none.
    std::optional<Stream> take(const common::GroupKey& key);
    // When at least half the places handed out are empty, moves the streams
    // into the first places, keeping their walk order, and lets go of the
    // emptied blocks, the free list and the index's room beyond what the
    // groups held need; else nothing. Each time costs O(places) and comes
    // after removals of at least half as many, so groups coming and going
    // do not thrash.
    // Streams move, so a caller calls it only where nothing will use a
    // pointer to one again: between runs, or inside a learning run once no
    // work item runs (Bank::close_monotone, the dropping of a failed run's
    // new groups), where the items' stream pointers are not read again.
    // Should memory run out, the table stays valid, only less compact.
    void shrink() noexcept;

    template <class Value, class Table>
    class Iter {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Value;
        using difference_type = std::ptrdiff_t;
        using pointer = Value*;
        using reference = Value&;

        Iter() = default;
        Iter(Table* t, std::size_t slot) : t_(t), slot_(slot) { skip(); }
        reference operator*() const { return *t_->at(slot_); }
        pointer operator->() const { return &*t_->at(slot_); }
        Iter& operator++() {
            ++slot_;
            skip();
            return *this;
        }
        Iter operator++(int) {
            Iter before = *this;
            ++*this;
            return before;
        }
        bool operator==(const Iter& o) const { return slot_ == o.slot_; }

    private:
        void skip() {
            while (slot_ < t_->slots_ && !t_->at(slot_)) ++slot_;
        }
        Table* t_ = nullptr;
        std::size_t slot_ = 0;
    };
    using iterator = Iter<value_type, StreamTable>;
    using const_iterator = Iter<const value_type, const StreamTable>;

    iterator begin() noexcept { return {this, 0}; }
    iterator end() noexcept { return {this, slots_}; }
    const_iterator begin() const noexcept { return {this, 0}; }
    const_iterator end() const noexcept { return {this, slots_}; }

private:
    static constexpr std::size_t kBlock = 64;  // entries per block of storage
    using Entry = std::optional<value_type>;

    Entry& at(std::size_t slot) noexcept { return blocks_[slot / kBlock][slot % kBlock]; }
    const Entry& at(std::size_t slot) const noexcept { return blocks_[slot / kBlock][slot % kBlock]; }
    // The index place that holds `key`, or the empty place where it would go.
    std::size_t probe(const common::GroupKey& key, std::uint32_t hash) const noexcept;
    // Makes the index hold `entries` entries at most half full.
    void grow_index(std::size_t entries);
    // Enters the group at `slot` in `index`, which has an empty place for it.
    void place(std::vector<std::uint64_t>& index, std::size_t slot) const noexcept;
    // Hands the empty places below slots_ to the free list, as far as its
    // room goes, the lowest taken first.
    void refill_free() noexcept;
    void copy_from(const StreamTable& other);

    std::vector<std::unique_ptr<Entry[]>> blocks_;
    std::size_t slots_ = 0;           // places handed out so far, live or free
    std::vector<std::uint32_t> free_; // places whose group went
    std::size_t live_ = 0;
    // Per index place: 0 when empty, else (hash << 32) | (slot + 1).
    std::vector<std::uint64_t> index_;
};

}  // namespace tamsel::grelt::bank
