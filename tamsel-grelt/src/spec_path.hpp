#pragma once
// Where a spec reading failure happened: the path of keys and list indices
// from the document root down to the failing value, and the message shape
// "invalid spec: {path}: {message}".
//
// Protocol: every reader of a spec value opens a PathGuard for the key or
// index it is about to read and keeps it while reading. When a failure (an
// exception) leaves a guard, the guard records the path as it stands before
// popping its segment. The first recording wins, and the innermost guard is
// left first, so the recorded path is that of the deepest reader the failure
// passed through. A failure a record raises itself (missing or duplicate
// field, invalid length) is thrown outside its fields' guards and so carries
// the record's own path.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel::grelt {

struct FieldPath {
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

// Pushes one segment for the lifetime of a read; records on a failure.
class PathGuard {
public:
    PathGuard(FieldPath& path, std::string_view key) : path_(path) {
        path_.stack.push_back({FieldPath::Segment::Kind::key, 0, std::string(key)});
    }
    PathGuard(FieldPath& path, std::uint64_t index) : path_(path) {
        path_.stack.push_back({FieldPath::Segment::Kind::index, index, {}});
    }
    // An object key that could not be read.
    static PathGuard unreadable(FieldPath& path) { return PathGuard(path); }

    PathGuard(const PathGuard&) = delete;
    PathGuard& operator=(const PathGuard&) = delete;
    ~PathGuard() {
        if (std::uncaught_exceptions() > exceptions_) path_.record();
        path_.stack.pop_back();
    }

private:
    explicit PathGuard(FieldPath& path) : path_(path) {
        path_.stack.push_back({FieldPath::Segment::Kind::unreadable, 0, {}});
    }
    FieldPath& path_;
    int exceptions_ = std::uncaught_exceptions();
};

// "invalid spec: {}{}": the recorded path (none: the root) and the reader's
// message without its position. A path that renders "." adds no prefix;
// any other adds the rendering and ": ".
std::string format_spec_error(const FieldPath& path, std::string_view message);

}  // namespace tamsel::grelt
