#pragma once
// The table file formats a path can name by its extension.
#include <string_view>

namespace tamsel::grelt::common {

struct FileFormat {
    enum Kind { Parquet, Ipc, Csv, Ndjson };
    Kind kind;

    // The format named by the extension of the path's last component, folded
    // to lower case; throws Refusal when there is none or it is unknown.
    static FileFormat from_path(std::string_view path);

    // "parquet", "ipc", "csv" or "ndjson".
    std::string_view name() const;
};

}  // namespace tamsel::grelt::common
