// A refresh-time sampler resumed from any bytes: the load refuses or
// succeeds, never crashes. A resumed sampler saves to bytes that resume to
// the same bytes, and it takes a few rows of every series (and of a group
// it saved): whatever the file held, the grids the rows update must be in
// shape.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/codec/codec.hpp"
#include "fuzz_support.hpp"
#include "grelt/common/group_key.hpp"
#include "grelt/refresh/feed.hpp"
#include "grelt/refresh/state_file.hpp"
#include "refresh_rows.hpp"

using tamsel::Refusal;
using namespace tamsel::grelt::refresh;

namespace {

// Two rows per series at clocks past any saved one, in the group the state
// saved first (or none), of the clock kind the state was fed.
void feed_rows(RefreshTime& s) {
    using namespace refresh_rows;
    Texts series;
    Numbers values;
    for (const std::string& n : s.names())
        for (int k = 0; k < 2; ++k) {
            series.push_back(n);
            values.push_back(1.5 + k);
        }
    const std::size_t n = series.size();
    std::optional<Texts> group;
    if (s.grouped()) {
        std::optional<std::string> key;
        if (!s.last_time.empty()) key = s.last_time.begin()->first.text;
        group = Texts(n, key);
    }
    FeedColumns cols{.series = "s", .clock = "t", .value = "v", .group = group ? std::optional<std::string>("g") : std::nullopt};
    ChunkRows rows;
    if (s.kind == TimeKind::Temporal) {
        static const tamsel::grelt::arrow::Column clock = clock_column(tamsel::grelt::arrow::TypeId::timestamp);
        Nanos clocks;
        for (std::size_t i = 0; i < n; ++i) clocks.push_back(INT64_MAX - std::int64_t(n) + std::int64_t(i));
        rows = temporal_rows(clock, series, clocks, values);
    } else {
        Numbers clocks;
        for (std::size_t i = 0; i < n; ++i) clocks.push_back(1e300 + 1e285 * double(i));
        rows = refresh_rows::rows(series, clocks, values);
    }
    if (group) rows.group = texts(*group);
    try {
        (void)absorb(s, rows, cols);
    } catch (const Refusal&) {
        // A saved clock may already lie past these; refusing them is fine.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    RefreshFile file;
    try {
        file = tamsel::codec::from_msgpack<RefreshFile>(in);
    } catch (const Refusal&) {
        try {
            (void)load_bytes(in, {"a", "b"}, false, false);
            FUZZ_CHECK(false);  // bytes that do not decode never resume
        } catch (const Refusal&) {
        }
        return 0;
    }
    std::optional<RefreshTime> resumed;
    try {
        resumed.emplace(load_bytes(in, file.names, file.pairs, file.grouped));
    } catch (const Refusal&) {
        return 0;
    }
    const std::vector<std::uint8_t> saved = to_bytes(*resumed);
    FUZZ_CHECK(to_bytes(load_bytes(saved, file.names, file.pairs, file.grouped)) == saved);
    feed_rows(*resumed);
    const std::vector<std::uint8_t> after = to_bytes(*resumed);
    FUZZ_CHECK(to_bytes(load_bytes(after, file.names, file.pairs, file.grouped)) == after);
    return 0;
}
