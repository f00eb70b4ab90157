#include "grelt/stream/rows.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/num/checked_size.hpp"
#include "grelt/common/pool.hpp"

namespace tamsel::grelt::stream {
namespace {

// Every source position the gathering reads lies inside every column.
void check_sources(std::span<const std::span<const double>> columns, std::size_t n, RowIndex index) {
    std::size_t height = SIZE_MAX;
    for (const auto& c : columns) height = std::min(height, c.size());
    if (!index) {
        if (n > height) throw Internal(fmt::format("row-major gathering of {} rows from columns of {}", n, height));
        return;
    }
    if (index->size() < n)
        throw Internal(fmt::format("row-major gathering of {} rows through an index of {}", n, index->size()));
    for (std::size_t r = 0; r < n; ++r)
        if ((*index)[r] >= height)
            throw Internal(fmt::format("row-major gathering: index position {} is past columns of {}", (*index)[r],
                                       height));
}

// The index in ascending stretches (each group's rows): the start of each,
// then n. Empty when the stretches are too many or too short for tiling to
// pay, counted against the source tiles each stretch is walked through.
std::vector<std::size_t> ascending_runs(std::span<const std::uint64_t> index, std::size_t n, std::size_t tiles) {
    std::vector<std::size_t> starts{0};
    for (std::size_t r = 1; r < n; ++r) {
        if (index[r] >= index[r - 1]) continue;
        if ((starts.size() + 1) * tiles > n) return {};
        starts.push_back(r);
    }
    starts.push_back(n);
    return starts;
}

// Output rows whose source lies in [s0, s1), walked one source tile at a
// time across every stretch, so that a tile's source lines are read from
// memory once however the groups interleave.
void fill_sources(std::span<const std::span<const double>> columns, std::span<const std::uint64_t> index,
                  std::span<const std::size_t> runs, std::size_t tile, std::size_t s0, std::size_t s1,
                  double* out) {
    const std::size_t c = columns.size();
    std::vector<const double*> src(c);
    for (std::size_t j = 0; j < c; ++j) src[j] = columns[j].data();
    std::vector<std::size_t> at(runs.size() - 1);
    for (std::size_t i = 0; i + 1 < runs.size(); ++i)
        at[i] = static_cast<std::size_t>(
            std::lower_bound(index.begin() + runs[i], index.begin() + runs[i + 1], s0) - index.begin());
    for (std::size_t t0 = s0; t0 < s1; t0 += tile) {
        const std::size_t t1 = std::min(s1, t0 + tile);
        for (std::size_t i = 0; i < at.size(); ++i) {
            std::size_t p = at[i];
            const std::size_t end = runs[i + 1];
            for (; p < end && index[p] < t1; ++p) {
                const std::size_t from = index[p];
                double* row = out + p * c;
                for (std::size_t j = 0; j < c; ++j) row[j] = src[j][from];
            }
            at[i] = p;
        }
    }
}

}  // namespace

void fill_block(std::span<const std::span<const double>> columns, std::size_t cols, RowIndex index,
                std::size_t b, std::span<double> out) noexcept {
    if (cols == 0) return;
    const std::size_t m = out.size() / cols;
    const std::size_t r0 = kBlockRows * b;
    for (std::size_t j0 = 0; j0 < cols; j0 += kGroupCols) {
        const std::size_t j1 = std::min(cols, j0 + kGroupCols);
        for (std::size_t r = 0; r < m; ++r) {
            const std::size_t src = index ? static_cast<std::size_t>((*index)[r0 + r]) : r0 + r;
            double* row = out.data() + r * cols;
            for (std::size_t j = j0; j < j1; ++j) row[j] = columns[j][src];
        }
    }
}

RowMajor to_row_major(std::span<const std::span<const double>> columns, std::size_t n, RowIndex index,
                      bool parallel) {
    const std::size_t c = columns.size();
    RowMajor out;
    out.values.resize(checked_count(n, c, "row-major features"));
    out.n_cols = c;
    if (c == 0 || n == 0) return out;
    check_sources(columns, n, index);

    // Through an index whose groups interleave, row-order blocks would read
    // each source line once per group; tiles of the source read it once.
    if (index) {
        std::size_t height = SIZE_MAX;
        for (const auto& col : columns) height = std::min(height, col.size());
        const std::size_t tile = std::max<std::size_t>(64, kTileValues / c);
        const std::size_t tiles = (height + tile - 1) / tile;
        const std::vector<std::size_t> runs = ascending_runs(*index, n, tiles);
        if (runs.size() > 2) {
            const std::span<const std::uint64_t> idx = index->first(n);
            const std::size_t parts = parallel ? std::min<std::size_t>(tiles, 64) : 1;
            const std::size_t per = (tiles + parts - 1) / parts * tile;
            auto part = [&](std::size_t q) {
                fill_sources(columns, idx, runs, tile, std::min(height, q * per), std::min(height, (q + 1) * per),
                             out.values.data());
                return true;
            };
            if (parts == 1)
                part(0);
            else
                common::parallel_map(parts, part);
            return out;
        }
    }

    const std::size_t block_values = kBlockRows * c;
    const std::size_t blocks = (n + kBlockRows - 1) / kBlockRows;
    auto fill = [&](std::size_t b) {
        const std::size_t begin = b * block_values;
        const std::size_t len = std::min(block_values, out.values.size() - begin);
        fill_block(columns, c, index, b, std::span<double>(out.values).subspan(begin, len));
    };
    if (!parallel) {
        for (std::size_t b = 0; b < blocks; ++b) fill(b);
        return out;
    }
    // Each block is a disjoint part of the output; the columns and the index
    // are only read.
    common::parallel_map(blocks, [&](std::size_t b) {
        fill(b);
        return true;
    });
    return out;
}

}  // namespace tamsel::grelt::stream
