#include "grelt/stream/rows.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/error.hpp"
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
    out.values.assign(checked_count(n, c, "row-major features"), 0.0);
    out.n_cols = c;
    if (c == 0 || n == 0) return out;
    check_sources(columns, n, index);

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
