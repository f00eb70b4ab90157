#pragma once
// The failures the system reports. Each carries its full message text; the
// Python boundary maps each kind to one exception type.
#include <stdexcept>
#include <string>

namespace tamsel {

// The message is kept whole as a std::string: what() would cut it at the first
// NUL, and messages quote user text that may hold one.
struct Failure : std::runtime_error {
    explicit Failure(const std::string& msg) : std::runtime_error(msg), text(msg) {}
    explicit Failure(const char* msg) : Failure(std::string(msg)) {}
    const std::string& message() const noexcept { return text; }
    std::string text;
};

// A refusal of bad input, a spec, a duration, a file's content: ValueError.
struct Refusal : Failure {
    using Failure::Failure;
};

// A file-system failure: the OSError subclass of `err`, with the path.
struct IoFailure : Failure {
    IoFailure(int err_, std::string path_, const std::string& msg)
        : Failure(msg), err(err_), path(std::move(path_)) {}
    int err;
    std::string path;
};

// A broken internal invariant: never an ordinary outcome; reaches Python as
// the module's internal-failure exception.
struct Internal : Failure {
    using Failure::Failure;
};

// The whole message of any exception: a Failure's own text, else what().
inline std::string message_of(const std::exception& e) {
    if (const auto* f = dynamic_cast<const Failure*>(&e)) return f->message();
    return e.what();
}

}  // namespace tamsel
