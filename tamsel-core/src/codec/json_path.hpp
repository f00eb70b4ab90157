#pragma once
// Where a JSON reading failure happened: the path of keys and list indices
// from the document root down to the failing value.
//
// A reader that follows a path (JsonReader::follow) has every reader of a
// key or element open a JsonPlace for it while reading. When a failure (an
// exception) leaves a place, the place records the path as it stands before
// popping its segment. The first recording wins, and the innermost place is
// left first, so the recorded path is that of the deepest value the failure
// passed through. A failure a record raises itself (missing or duplicate
// field, invalid length) is thrown outside its fields' places and so carries
// the record's own path. Without a path, places cost a pointer test.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/json_reader.hpp"

namespace tamsel::codec {

struct JsonPath {
    struct Segment {
        enum class Kind : std::uint8_t { index, key, unreadable };
        Kind kind;
        std::uint64_t index = 0;
        std::string key;
    };

    std::vector<Segment> stack;                    // the value being read now
    std::optional<std::vector<Segment>> recorded;  // the failure's path

    void record() {
        if (!recorded) recorded = stack;
    }
    // "." for the root; otherwise keys joined by ".", indices as "[i]"
    // attached to what precedes them, an unreadable key as "?".
    std::string render() const;
};

// One segment of the reader's path for the lifetime of a read.
class JsonPlace {
public:
    JsonPlace(const JsonReader& r, std::string_view key) : path_(r.path()) {
        if (path_) push({JsonPath::Segment::Kind::key, 0, std::string(key)});
    }
    JsonPlace(const JsonReader& r, std::uint64_t index) : path_(r.path()) {
        if (path_) push({JsonPath::Segment::Kind::index, index, {}});
    }
    // An object key that could not be read.
    static JsonPlace unreadable(const JsonReader& r) { return JsonPlace(r.path()); }

    JsonPlace(const JsonPlace&) = delete;
    JsonPlace& operator=(const JsonPlace&) = delete;
    ~JsonPlace() {
        if (!path_) return;
        if (std::uncaught_exceptions() > exceptions_) path_->record();
        path_->stack.pop_back();
    }

private:
    explicit JsonPlace(JsonPath* path) : path_(path) {
        if (path_) push({JsonPath::Segment::Kind::unreadable, 0, {}});
    }
    void push(JsonPath::Segment s) {
        exceptions_ = std::uncaught_exceptions();
        path_->stack.push_back(std::move(s));
    }
    JsonPath* path_;
    int exceptions_ = 0;
};

}  // namespace tamsel::codec
