// Row-major gathering against a plain double loop: with and without a row
// index, across block and column-group boundaries, serial and on the pool.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "core/base/error.hpp"
#include "grelt/common/aligned.hpp"
#include "grelt/stream/rows.hpp"

namespace tamsel::grelt {
namespace {

// c columns of `height` values, every value distinct and telling its place.
std::vector<std::vector<double>> make_columns(std::size_t c, std::size_t height) {
    std::vector<std::vector<double>> cols(c, std::vector<double>(height));
    for (std::size_t j = 0; j < c; ++j)
        for (std::size_t p = 0; p < height; ++p) cols[j][p] = static_cast<double>(j) * 10000.0 + static_cast<double>(p);
    if (c > 1 && height > 3) cols[1][3] = std::numeric_limits<double>::quiet_NaN();  // a missing value travels as NaN
    return cols;
}

std::vector<std::span<const double>> views(const std::vector<std::vector<double>>& cols) {
    return {cols.begin(), cols.end()};
}

// Row r, column j: column j at index[r] (or r), written out plainly.
std::vector<double> naive(const std::vector<std::vector<double>>& cols, std::size_t n,
                          const std::vector<std::uint64_t>* index) {
    std::vector<double> out;
    for (std::size_t r = 0; r < n; ++r)
        for (const auto& col : cols) out.push_back(col[index ? (*index)[r] : r]);
    return out;
}

// Equal bit for bit, NaN included.
void expect_same(std::span<const double> got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        if (!(got[i] == want[i] || (std::isnan(got[i]) && std::isnan(want[i])))) {
            ADD_FAILURE() << "value " << i << ": " << got[i] << " != " << want[i];
            return;
        }
}

struct Shape {
    std::size_t n;
    std::size_t c;
    bool indexed;
};

TEST(RowMajor, MatchesPlainLayout) {
    const Shape shapes[] = {
        {300, 3, false}, {300, 3, true},    // blocks of 128, 128 and 44 rows
        {300, 70, false}, {300, 70, true},  // two column groups: 64 and 6
        {128, 64, false}, {129, 65, true},  // exactly one block and group, and one past each
        {1, 1, false}, {5, 130, true},
    };
    for (const Shape& s : shapes) {
        SCOPED_TRACE(testing::Message() << s.n << " rows, " << s.c << " columns, index " << s.indexed);
        const std::size_t height = s.n + 17;
        const auto cols = make_columns(s.c, height);
        const auto cv = views(cols);
        // A scrambled index that repeats positions and reaches the last one.
        std::vector<std::uint64_t> index(s.n);
        for (std::size_t r = 0; r < s.n; ++r) index[r] = (r * 7919 + 13) % height;
        if (s.n > 0) index[s.n - 1] = height - 1;
        const std::vector<std::uint64_t>* ip = s.indexed ? &index : nullptr;
        const stream::RowIndex ri = s.indexed ? stream::RowIndex(index) : std::nullopt;
        const std::vector<double> want = naive(cols, s.n, ip);

        const RowMajor serial = stream::to_row_major(cv, s.n, ri, false);
        EXPECT_EQ(serial.n_cols, s.c);
        expect_same(serial.values, want);
        const RowMajor pooled = stream::to_row_major(cv, s.n, ri, true);
        EXPECT_EQ(pooled.n_cols, s.c);
        expect_same(pooled.values, want);
    }
}

struct Grouped {
    std::size_t height;  // source rows
    std::size_t c;
    std::size_t groups;  // source row p belongs to group p % groups
    std::size_t keep;    // every keep-th source row is gathered, some twice
};

// An index in group order, as the chunk run builds one: the rows of each
// group ascending, the groups interleaved in the source. Such an index is
// gathered one source tile at a time; the result must not tell.
TEST(RowMajor, GroupOrderedIndexMatchesPlainLayout) {
    const Grouped cases[] = {
        {5000, 8, 100, 1},    // tiles of 4096 source rows: a group's rows straddle the edge
        {5000, 70, 100, 1},   // more columns, smaller tiles: 11 of them
        {3000, 600, 7, 1},    // the smallest tiles, 64 rows
        {20000, 3, 13, 3},    // some rows left out, a group's last row gathered twice
        {9000, 2, 2, 1},      // two long groups
        {4000, 5, 1000, 1},   // too many short groups for tiling to pay
    };
    for (const Grouped& g : cases) {
        SCOPED_TRACE(testing::Message() << g.height << " rows, " << g.c << " columns, " << g.groups << " groups");
        const auto cols = make_columns(g.c, g.height);
        std::vector<std::uint64_t> index;
        for (std::size_t q = 0; q < g.groups; ++q) {
            for (std::size_t p = q; p < g.height; p += g.groups)
                if (p % g.keep == 0) index.push_back(p);
            if (g.keep > 1 && !index.empty()) index.push_back(index.back());
        }
        const std::vector<double> want = naive(cols, index.size(), &index);
        for (const bool parallel : {false, true}) {
            const RowMajor m = stream::to_row_major(views(cols), index.size(), stream::RowIndex(index), parallel);
            EXPECT_EQ(m.n_cols, g.c);
            expect_same(m.values, want);
        }
    }
}

// Room for the rows is not cleared first, and a chunk of the same size as
// the last gets the last one's block back from the cache: every value must
// be written by the gathering itself, by each of its three paths.
TEST(RowMajor, EveryValueIsWrittenOverStaleStorage) {
    const std::size_t n = 10000, c = 4, groups = 25;
    const auto cols = make_columns(c, n);
    std::vector<std::uint64_t> scrambled(n), grouped;
    for (std::size_t r = 0; r < n; ++r) scrambled[r] = (r * 7919 + 13) % n;
    for (std::size_t q = 0; q < groups; ++q)
        for (std::size_t p = q; p < n; p += groups) grouped.push_back(p);
    const std::vector<std::uint64_t>* indexes[] = {nullptr, &scrambled, &grouped};
    for (const std::vector<std::uint64_t>* ip : indexes) {
        for (const bool parallel : {false, true}) {
            SCOPED_TRACE(testing::Message() << "index " << (ip == nullptr ? "none" : ip == &scrambled ? "scrambled" : "grouped")
                                            << ", parallel " << parallel);
            // Within a run, whose blocks the cache keeps for the next request.
            const common::CachedRun run;
            {
                common::AlignedVector<double> stale(n * c, -777.0);
            }
            ASSERT_GE(common::cached_bytes(), n * c * sizeof(double));
            const RowMajor m = stream::to_row_major(views(cols), n, ip ? stream::RowIndex(*ip) : std::nullopt, parallel);
            expect_same(m.values, naive(cols, n, ip));
        }
    }
}

TEST(RowMajor, LastRowOfThreeBlocks) {
    const auto cols = make_columns(3, 400);
    std::vector<std::uint64_t> index(300, 0);
    index[299] = 377;
    for (bool indexed : {false, true}) {
        const RowMajor m = stream::to_row_major(views(cols), 300, indexed ? stream::RowIndex(index) : std::nullopt, false);
        const double p = indexed ? 377.0 : 299.0;
        EXPECT_EQ(std::vector<double>(m.values.begin() + 299 * 3, m.values.end()),
                  (std::vector<double>{p, 10000.0 + p, 20000.0 + p}));
    }
}

TEST(RowMajor, RowIndexPicksPositions) {
    const auto cols = make_columns(4, 12);
    const std::vector<std::uint64_t> index = {5, 2, 9};
    const RowMajor m = stream::to_row_major(views(cols), 3, stream::RowIndex(index), false);
    EXPECT_EQ(std::vector<double>(m.values.begin() + 4, m.values.begin() + 8),
              (std::vector<double>{2.0, 10002.0, 20002.0, 30002.0}));
}

TEST(RowMajor, EmptyShapes) {
    const auto cols = make_columns(3, 10);
    const RowMajor no_rows = stream::to_row_major(views(cols), 0, std::nullopt, true);
    EXPECT_TRUE(no_rows.values.empty());
    EXPECT_EQ(no_rows.n_cols, 3u);
    const RowMajor no_cols = stream::to_row_major({}, 300, std::nullopt, true);
    EXPECT_TRUE(no_cols.values.empty());
    EXPECT_EQ(no_cols.n_cols, 0u);
}

TEST(RowMajor, FillBlockWritesOnlyItsRows) {
    const auto cols = make_columns(70, 300);
    // Block 2 holds rows 256..299; a part with a partial trailing row fills
    // complete rows only.
    std::vector<double> part(44 * 70 + 5, -1.0);
    stream::fill_block(views(cols), 70, std::nullopt, 2, part);
    const std::vector<double> all = naive(cols, 300, nullptr);
    expect_same(std::vector<double>(part.begin(), part.begin() + 44 * 70),
                std::vector<double>(all.begin() + 256 * 70, all.end()));
    EXPECT_EQ(std::vector<double>(part.end() - 5, part.end()), std::vector<double>(5, -1.0));
}

TEST(RowMajor, RefusesSourcesOutsideTheColumns) {
    const auto cols = make_columns(2, 10);
    const std::vector<std::uint64_t> past = {1, 10, 2};
    const std::vector<std::uint64_t> short_index = {1, 2};
    EXPECT_THROW(stream::to_row_major(views(cols), 3, stream::RowIndex(past), false), Internal);
    EXPECT_THROW(stream::to_row_major(views(cols), 3, stream::RowIndex(short_index), true), Internal);
    EXPECT_THROW(stream::to_row_major(views(cols), 11, std::nullopt, false), Internal);
    EXPECT_NO_THROW(stream::to_row_major(views(cols), 10, std::nullopt, false));
}

}  // namespace
}  // namespace tamsel::grelt
