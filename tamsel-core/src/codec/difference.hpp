#pragma once
// Where two records part, as a message names it: the setting (or field) on
// each side, both values as JSON text, and the model instance it lies in; or
// a value read outside the range the code makes it in. Every comparison of
// records, specs and saved states gives this one record.
#include <cstddef>
#include <optional>
#include <string>

namespace tamsel::codec {

struct SettingDifference {
    // The setting's name beside each value: the two differ only where the
    // value names its option (a decay given as halflife or as lam), and
    // where a range names what it holds a number of a value to (a
    // co-moment's: "cov.c[3]" read, "co-moments" made).
    std::string read_name;
    std::string built_name;
    std::string read;   // the value read (a file's, the first record's), as JSON text
    std::string built;  // the value it is held to (what the spec builds, the second record's)
    // The entry of the first per-instance list the setting lies in.
    std::optional<std::size_t> instance;
    // A value the code makes only within a range (codec::made_in), which
    // `read` lies outside: `built` is that range ("in [0, 1]").
    bool made = false;

    // A difference of one field, named alike on both sides.
    static SettingDifference of_field(std::string name, std::string read, std::string built) {
        std::string other = name;
        return {std::move(name), std::move(other), std::move(read), std::move(built), std::nullopt, false};
    }
};

}  // namespace tamsel::codec
