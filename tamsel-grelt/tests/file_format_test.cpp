/*
 * Pins how a path's text decides the file format. The extension of the last component counts, in
 * upper or lower case, once trailing slashes and a trailing `/.` are set aside. Paths that yield
 * no known extension must raise one fixed message that quotes them.
 */
#include "grelt/common/file_format.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/base/error.hpp"
#include "testing/refusal.hpp"

namespace {

using tamsel::grelt::common::FileFormat;

// `format` is the canonical name, so several extensions share one: pq gives parquet and feather
// gives ipc.
struct Named {
    const char* path;
    const char* format;
};

// "..csv" is accepted because the dot before csv is not the leading one, unlike in ".csv", which
// the next test refuses.
TEST(FileFormat, NamesTheFormatOfTheLastComponentsExtension) {
    const Named cases[] = {
        {"data.parquet", "parquet"},
        {"data.PQ", "parquet"},
        {"dir/x.Pq", "parquet"},
        {"t.ipc", "ipc"},
        {"t.arrow", "ipc"},
        {"t.feather", "ipc"},
        {"t.csv", "csv"},
        {"t.ndjson", "ndjson"},
        {"out.v2.jsonl", "ndjson"},
        {"/abs/path/t.CSV", "csv"},
        {"dir/t.csv/", "csv"},
        {"dir/t.csv//", "csv"},
        {"dir/t.csv/.", "csv"},
        {"dir//./t.csv", "csv"},
        {"./t.csv", "csv"},
        {"a/../t.csv", "csv"},
        {".hidden.csv", "csv"},
        {"..csv", "csv"},
        {"dir.parquet/t.csv", "csv"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileFormat::from_path(c.path).name(), c.format) << c.path;
    }
}

TEST(FileFormat, RefusesAPathWithoutAKnownExtension) {
    const char* cases[] = {
        "",            // no component at all
        "/",           // the root
        ".",           // the current directory
        "./",          //
        "dir/..",      // a parent reference
        "t.csv/..",    //
        ".csv",        // a hidden-file name: its only dot leads it
        "dir/.csv",    //
        "t.",          // an empty extension
        "t",           // no dot
        "t.txt",       // unknown
        "t.csv.gz",    //
        "t.c\xc5\x9bv",  // non-ASCII letters are not folded or matched
        "csv",
    };
    for (const char* path : cases) {
        // The path is quoted unchanged, so the empty path appears as an empty pair of backquotes.
        EXPECT_EQ(tamsel::testing::refusal_of([&] { FileFormat::from_path(path); }),
                  std::string("cannot tell the format of `") + path +
                      "` from its extension (parquet, pq, ipc, arrow, feather, csv, ndjson, "
                      "jsonl); name it with input_format / output_format");
    }
}

}  // namespace
