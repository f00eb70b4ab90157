/*
 * Converts a sampler to a MessagePack document and back. Saving goes through to_file, which copies
 * the state with its groups in key order, and to_bytes, which encodes that copy. Loading decodes
 * the record, checks its tag, version and settings, and builds an empty sampler with
 * RefreshTime::create, so the pair list and touches are derived again rather than read. The saved
 * clocks and grids are checked against that sampler before they are moved in; a refusal at any
 * step leaves the caller without a partly loaded one.
 */
#include "grelt/refresh/state_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/codec/codec.hpp"
#include "core/base/error.hpp"
#include "core/text/quote.hpp"
#include "grelt/common/atomic_write/write.hpp"
#include "grelt/common/group_key.hpp"

namespace tamsel::grelt::refresh {

namespace {

bool key_before(const common::GroupKey& a, const common::GroupKey& b) { return common::compare_keys(a, b, false) < 0; }

template <class Map>
auto sorted_entries(const Map& map) {
    // An unordered map has no fixed iteration order, so writing it directly could give different
    // bytes for equal states. The copies have non-const keys, which std::sort needs to move
    // entries about.
    std::vector<std::pair<common::GroupKey, typename Map::mapped_type>> out(map.begin(), map.end());
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return key_before(a.first, b.first); });
    return out;
}

std::string_view flag(bool b) { return b ? "true" : "false"; }

// The grids of one saved group must have the shape every later feed indexes:
// the sampler's count of grids, each of its width, waiting for the series
// it has not seen.
void check_grids(const RefreshTime& s, const common::GroupKey& key, const Grids& grids) {
    // Touches are derived from the names and pairs alone, and observe does not check its position,
    // so a wrong shape would be indexed out of range. Three names need 3 grids of 2 series with
    // pairs, and 1 grid of 3 without.
    if (grids.size() != s.grid_count())
        throw Refusal(fmt::format("refresh_time: the state holds {} grids for group {}, where its names and pairs "
                                  "keep {}; a state resumes only the grid it holds",
                                  grids.size(), key.quoted(), s.grid_count()));
    for (std::size_t g = 0; g < grids.size(); ++g) {
        const GridState& grid = grids[g];
        if (grid.series.size() != s.grid_width())
            throw Refusal(fmt::format("refresh_time: the state's grid {} of group {} holds {} series, where its names "
                                      "and pairs keep {}; a state resumes only the grid it holds",
                                      g, key.quoted(), grid.series.size(), s.grid_width()));
        const auto unseen = static_cast<std::uint64_t>(
            std::count_if(grid.series.begin(), grid.series.end(), [](const SeriesState& x) { return !x.seen; }));
        // With 2 of 3 series unseen, a pending of 3 would never reach 0 and a pending of 1 would
        // complete the point too early. A grid with none unseen would report a completed point at
        // every observation.
        if (grid.pending != unseen || unseen == 0)
            throw Refusal(fmt::format("refresh_time: the state's grid {} of group {} has pending = {} with {} of its "
                                      "series unseen; a grid waits for exactly the series it has not seen, at least "
                                      "one",
                                      g, key.quoted(), grid.pending, unseen));
    }
}

// A saved clock must be of the file's clock kind, and a number finite.
void check_last_time(const std::optional<TimeKind>& kind, const common::GroupKey& key, const Instant& t) {
    // A file without a clock kind may therefore hold no clocks, and so no grids either, since
    // load_bytes wants a clock for every group with grids.
    if (!kind || *kind != kind_of(t))
        throw Refusal(fmt::format("refresh_time: the state's last clock of group {} is {}, and its clock kind is {}",
                                  key.quoted(), kind_word(kind_of(t)), kind ? kind_word(*kind) : "unknown"));
    // A NaN would make below() false against every later clock, so it could no longer order the
    // group's rows.
    if (t.value.index() == 0 && !std::isfinite(std::get<0>(t.value)))
        throw Refusal(fmt::format("refresh_time: the state's last clock of group {} is not finite", key.quoted()));
}

}  // namespace

RefreshFile to_file(const RefreshTime& s) {
    RefreshFile f;
    // kRefreshFileMark spells out this tag and the number of keys in the map, so a change to
    // either must be made there too.
    f.magic = std::string(kRefreshMagic);
    f.version = kRefreshVersion;
    f.names = s.names();
    f.pairs = s.pairs();
    f.grouped = s.grouped();
    f.kind = s.kind;
    f.states = sorted_entries(s.states);
    f.last_time = sorted_entries(s.last_time);
    return f;
}

std::vector<std::uint8_t> to_bytes(const RefreshTime& s) { return codec::to_msgpack(to_file(s)); }

void save(const RefreshTime& s, const std::string& path) { common::write_file_atomically(path, to_bytes(s), kRefreshFileMark); }

RefreshTime load_bytes(std::span<const std::uint8_t> bytes, std::vector<std::string> names, bool pairs,
                       bool grouped) {
    RefreshFile f;
    try {
        f = codec::from_msgpack_document<RefreshFile>(bytes);
    } catch (const Refusal& e) {
        throw Refusal(fmt::format("not a refresh_time state ({})", e.message()));
    }
    if (f.magic != kRefreshMagic) throw Refusal("not a refresh_time state");
    if (f.version != kRefreshVersion)
        throw Refusal(fmt::format("refresh_time state version {} not supported (this build reads {})", f.version,
                                  kRefreshVersion));
    // The order of the names counts as well: a state saved for a, b is refused for b, a, because
    // series positions in the saved grids follow that order.
    if (f.names != names || f.pairs != pairs)
        throw Refusal(fmt::format("refresh_time: the state was saved with names = {} and pairs = {}, not {} and {}; a "
                                  "state resumes only the grid it holds",
                                  text::quoted_list(f.names), flag(f.pairs), text::quoted_list(names), flag(pairs)));
    if (f.grouped != grouped)
        throw Refusal(fmt::format("refresh_time: the state was saved {} a group column and is resumed {} one; a "
                                  "grouped state holds a grid per key, an ungrouped one a single grid",
                                  f.grouped ? "with" : "without", grouped ? "with" : "without"));

    // This empties names, so the comparison and its message must come first.
    RefreshTime s = RefreshTime::create(std::move(names), pairs, grouped);
    for (const auto& [key, t] : f.last_time) check_last_time(f.kind, key, t);
    for (auto& [key, grids] : f.states) check_grids(s, key, grids);
    // The clocks go in before the grids because the next loop looks each group up among them. A
    // key listed twice keeps its later entry.
    for (auto& [key, t] : f.last_time) s.last_time.insert_or_assign(std::move(key), t);
    for (auto& [key, grids] : f.states) {
        // The reverse is allowed: a group whose accepted rows held no value has a clock but no
        // grids. The test comes before the move because the message still needs the key.
        if (!s.last_time.contains(key))
            throw Refusal(fmt::format("refresh_time: the state holds grids for group {} but no last clock for it",
                                      key.quoted()));
        s.states.insert_or_assign(std::move(key), std::move(grids));
    }
    s.kind = f.kind;
    return s;
}

}  // namespace tamsel::grelt::refresh
