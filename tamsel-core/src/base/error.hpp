#pragma once
// The failures the system reports. Each carries its full message text; the
// Python boundary maps each kind to one exception type.
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tamsel {

// The message is kept whole as a std::string: what() would cut it at the first
// NUL, and messages quote user text that may hold one.
struct Failure : std::runtime_error {
    explicit Failure(const std::string& msg) : std::runtime_error(msg), text(msg) {}
    explicit Failure(const char* msg) : Failure(std::string(msg)) {}
    const std::string& message() const noexcept { return text; }
    std::string text;
};

// One step of the way down to a value a decoder could not read: a record's
// field (named as declared, and by the setting it holds where it is one) or
// a list's entry.
struct ReadPlace {
    std::string_view field;      // empty for a list's entry
    std::uint64_t index = 0;     // the entry's position
    std::string setting;         // the setting's name, where the field is one
    bool per_instance = false;   // a list of one entry per model instance
    // What a message calls the value this step goes into, where the document
    // told it before the failure (a pair's key, an entry's owner as the
    // record's earlier fields name it); empty where it did not.
    std::string name = {};

    // A list's entry at `i`.
    static ReadPlace entry(std::uint64_t i) {
        ReadPlace at;
        at.index = i;
        return at;
    }
};

// A refusal of bad input, a spec, a duration, a file's content: ValueError.
// A decoder's refusal carries the way to the value it could not read,
// innermost step first, so that a caller who knows what the document holds
// can say whose value it was.
struct Refusal : Failure {
    using Failure::Failure;
    std::vector<ReadPlace> place;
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

// Memory that ran out, with what was being done: MemoryError. It is a
// bad_alloc, so whatever handles running out of memory handles it too.
struct OutOfMemory : std::bad_alloc {
    explicit OutOfMemory(std::string msg) : text(std::move(msg)) {}
    const char* what() const noexcept override { return text.c_str(); }
    const std::string& message() const noexcept { return text; }
    std::string text;
};

// Runs f(); a bad_alloc it throws leaves as OutOfMemory "out of memory while
// {doing}". `doing` is text, or a callable giving it, called only on failure.
// An OutOfMemory from deeper in keeps its own, nearer, account; should the
// text itself not fit in memory, the bad_alloc goes on for an outer context.
template <class Doing, class F>
decltype(auto) while_doing(Doing&& doing, F&& f) {
    try {
        return std::forward<F>(f)();
    } catch (const OutOfMemory&) {
        throw;
    } catch (const std::bad_alloc&) {
        std::string text = "out of memory while ";
        if constexpr (std::is_invocable_v<Doing&>)
            text += doing();
        else
            text += std::string_view(doing);
        throw OutOfMemory(std::move(text));
    }
}

// The whole message of any exception: a Failure's own text, else what().
inline std::string message_of(const std::exception& e) {
    if (const auto* f = dynamic_cast<const Failure*>(&e)) return f->message();
    return e.what();
}

// The text of the exception being handled; call it only inside a handler.
inline std::string current_message() {
    try {
        throw;
    } catch (const OutOfMemory& e) {
        return e.message();
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const std::exception& e) {
        return message_of(e);
    } catch (...) {
        return "an unknown failure";
    }
}

}  // namespace tamsel
