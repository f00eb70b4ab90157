#include "run_pool.hpp"

#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "guard.hpp"

namespace vantrel::py {
namespace {

namespace common = tamsel::grelt::common;

// The process in which this module first reached the pool; every way to the
// pool from Python passes here, so a process holding a pool has it set. A
// forked child inherits the value and sees another pid.
std::atomic<pid_t> g_pool_process{0};

common::BankPool& noted_pool() {
    common::BankPool& p = common::bank_pool();
    pid_t expected = 0;
    g_pool_process.compare_exchange_strong(expected, getpid(), std::memory_order_acq_rel);
    return p;
}

}  // namespace

common::BankPool& runnable_pool() {
    const pid_t owner = g_pool_process.load(std::memory_order_acquire);
    if (owner != 0 && owner != getpid()) {
        throw PyError{PyExc_RuntimeError,
                      fmt::format("the bank pool's threads were started in process {} before this process was forked "
                                  "from it, and a forked process has none of them, so no bank can run here. Start "
                                  "worker processes with the \"spawn\" or \"forkserver\" method (for instance "
                                  "multiprocessing.get_context(\"spawn\")), or fork before the first chunk is run",
                                  owner),
                      {}};
    }
    return noted_pool();
}

std::uint64_t pool_size() { return noted_pool().thread_count(); }

}  // namespace vantrel::py
