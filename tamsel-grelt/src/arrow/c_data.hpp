#pragma once
// The Arrow C Data Interface: the three structures through which columnar
// data crosses between libraries in one process, laid out as the public
// Arrow format defines them. They live in our namespace so that they never
// clash with another library's copy; only their layout has to agree.
#include <cstdint>

namespace tamsel::grelt::arrow {

// Flags of ArrowSchema::flags.
inline constexpr std::int64_t kFlagDictionaryOrdered = 1;
inline constexpr std::int64_t kFlagNullable = 2;
inline constexpr std::int64_t kFlagMapKeysSorted = 4;

struct ArrowSchema {
    const char* format;
    const char* name;
    const char* metadata;
    std::int64_t flags;
    std::int64_t n_children;
    ArrowSchema** children;
    ArrowSchema* dictionary;
    void (*release)(ArrowSchema*);
    void* private_data;
};

struct ArrowArray {
    std::int64_t length;
    std::int64_t null_count;
    std::int64_t offset;
    std::int64_t n_buffers;
    std::int64_t n_children;
    const void** buffers;
    ArrowArray** children;
    ArrowArray* dictionary;
    void (*release)(ArrowArray*);
    void* private_data;
};

struct ArrowArrayStream {
    int (*get_schema)(ArrowArrayStream*, ArrowSchema* out);
    int (*get_next)(ArrowArrayStream*, ArrowArray* out);
    const char* (*get_last_error)(ArrowArrayStream*);
    void (*release)(ArrowArrayStream*);
    void* private_data;
};

}  // namespace tamsel::grelt::arrow
