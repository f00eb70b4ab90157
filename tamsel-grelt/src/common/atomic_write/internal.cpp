#include "grelt/common/atomic_write/internal.hpp"

#include <pthread.h>

#include <system_error>

#include <fmt/format.h>

#include "core/base/error.hpp"

namespace tamsel::grelt::common::atomic_write {

namespace {

void lock_for_fork();
void unlock_in_parent();
void unlock_in_child();

Shared& made_once() {
    static Shared* s = [] {
        auto* made = new Shared;
        ::pthread_atfork(lock_for_fork, unlock_in_parent, unlock_in_child);
        return made;
    }();
    return *s;
}

// Made as the library loads, before any thread can save: a process forked
// while another thread was still making it would wait for that thread, gone
// in the child, at its own first save.
[[maybe_unused]] const Shared& made_at_load = made_once();

void lock_for_fork() { made_once().lock.lock(); }
void unlock_in_parent() { made_once().lock.unlock(); }
void unlock_in_child() {
    Shared& shared = made_once();
    shared.in_flight.clear();
    shared.listed.clear();
    shared.lock.unlock();
}

}  // namespace

Shared& shared_state() { return made_once(); }

std::string os_text(int err) { return fmt::format("{} (os error {})", std::system_category().message(err), err); }

void os_failure(const std::string& target, int err) { throw IoFailure(err, target, os_text(err)); }

void enter_flight(const std::string& name) {
    Shared& shared = shared_state();
    const std::lock_guard hold(shared.lock);
    shared.in_flight.insert(name);
}

void leave_flight(const std::string& name) {
    Shared& shared = shared_state();
    const std::lock_guard hold(shared.lock);
    shared.in_flight.erase(name);
}

bool in_flight(const std::string& name) {
    Shared& shared = shared_state();
    const std::lock_guard hold(shared.lock);
    return shared.in_flight.contains(name);
}

}  // namespace tamsel::grelt::common::atomic_write
