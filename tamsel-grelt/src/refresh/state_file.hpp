#pragma once
// The sampler's state file: one MessagePack map of 8 keys tagged "vantrel
// refresh_time", version 1, its groups sorted by key, written whole or not
// at all, and resumed only with the names, pairs setting and group column it
// was saved with. A file is outside input: its grids are checked against the
// sampler's shape before they are taken.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/codec/field_options.hpp"
#include "grelt/common/atomic_write/mark.hpp"
#include "grelt/refresh/sampler.hpp"

namespace tamsel::grelt::refresh {

inline constexpr std::string_view kRefreshMagic = "vantrel refresh_time";
// What every state file begins with: its map of 8 keys and the tag's key and
// value.
inline constexpr common::FileMark kRefreshFileMark{0, "\x88\xa5magic\xb4vantrel refresh_time"};
inline constexpr std::uint32_t kRefreshVersion = 1;

struct RefreshFile {
    static constexpr std::string_view codec_name = "RefreshFile";
    std::string magic;
    std::uint32_t version = 0;
    std::vector<std::string> names;
    bool pairs = false;
    bool grouped = false;
    std::optional<TimeKind> kind;  // none: no row accepted yet
    std::vector<std::pair<common::GroupKey, Grids>> states;       // sorted by key
    std::vector<std::pair<common::GroupKey, Instant>> last_time;  // sorted by key
};

template <class V, codec::Self<RefreshFile> R>
void fields(V& v, R& r) {
    v("magic", r.magic);
    v("version", r.version);
    v("names", r.names);
    v("pairs", r.pairs);
    v("grouped", r.grouped);
    v("kind", r.kind);
    v("states", r.states);
    v("last_time", r.last_time);
}

// A copy of the sampler's state, its groups sorted: the null key first, then
// texts bytewise, a prefix first. The sampler is not changed.
RefreshFile to_file(const RefreshTime& sampler);

// The state file's bytes; the same state always gives the same bytes.
std::vector<std::uint8_t> to_bytes(const RefreshTime& sampler);

// The state file at `path`, whole or not at all; throws IoFailure naming it.
void save(const RefreshTime& sampler, const std::string& path);

// The sampler the bytes hold, for the names, pairs setting and group column
// presence of the caller, which must be those it was saved with; its row
// numbers start again at 0. Throws Refusal: "not a refresh_time state ({})"
// for bytes that do not decode or hold more than the document, "not a
// refresh_time state" for another tag, "refresh_time state version {} not
// supported (this build reads {})", the names-and-pairs and group-column
// refusals, those of RefreshTime::create, and those of a state whose grids
// or clocks do not fit the sampler.
RefreshTime load_bytes(std::span<const std::uint8_t> bytes, std::vector<std::string> names, bool pairs,
                       bool grouped);

}  // namespace tamsel::grelt::refresh
