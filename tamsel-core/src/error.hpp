#pragma once
// The failures the system reports. Each carries its full message text; the
// Python boundary maps each kind to one exception type.
#include <stdexcept>
#include <string>

namespace tamsel {

// A refusal of bad input, a spec, a duration, a file's content: ValueError.
struct Refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A file-system failure: the OSError subclass of `err`, with the path.
struct IoFailure : std::runtime_error {
    IoFailure(int err_, std::string path_, const std::string& msg)
        : std::runtime_error(msg), err(err_), path(std::move(path_)) {}
    int err;
    std::string path;
};

// A broken internal invariant: never an ordinary outcome; reaches Python as
// the module's internal-failure exception.
struct Internal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace tamsel
