#pragma once
// The temporary names of a target: what a save calls its file, and the only
// names the clean-up takes for one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tamsel::grelt::common {

// The temporary name of a target's file name: ".{name}.tmp{pid}-{n}-{tag}",
// n taken from a process-wide counter (so two saves of a process never share
// a name) and tag written as 16 lowercase hex digits. The tag is a random
// number of the process, a part no user would choose, so that the clean-up
// takes no file a user named for one of its own. When that is longer than
// `name_max` bytes, the name is cut short and told apart by its hash
// instead: ".{head}~{16 hex digits}.tmp{pid}-{n}-{tag}", always within the
// limit. The clean-up looks only at names of these two forms, with any tag.
std::string temp_name(std::string_view file_name, long pid, std::uint64_t n, std::uint64_t tag,
                      std::size_t name_max = 255);

// The random number this process's temporary names carry, drawn as the
// library loads.
std::uint64_t temp_name_tag();

}  // namespace tamsel::grelt::common

namespace tamsel::grelt::common::atomic_write {

// Takes the next number of this process's temporary files; never reset.
std::uint64_t next_temp_number();

// What every temporary name of a target begins with, in its full form and in
// the form cut short for a long name; "{pid}-{n}-{tag}" follows.
std::string full_stem(std::string_view file_name);
std::string short_stem(std::string_view file_name, std::size_t name_max);

// Whether `entry` is `stem` and "{pid}-{n}-{tag}", the tag in lowercase hex:
// a temporary name a save makes, in any process.
bool is_temp_name(std::string_view entry, std::string_view stem);

}  // namespace tamsel::grelt::common::atomic_write
