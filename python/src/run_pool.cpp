/*
 * Hands out the shared bank pool after comparing the process id it recorded with the current one,
 * while the size query skips that comparison.
 */
#include "run_pool.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "guard.hpp"

namespace vantrel::py {
namespace common = tamsel::grelt::common;

common::BankPool& runnable_pool() {
    // Looked up without building: null means no pool exists yet, so a child forked before first
    // use passes and gets its own pool at the return below.
    const common::BankPool* built = common::built_bank_pool();
    if (built != nullptr && built->process() != static_cast<long>(::getpid())) {
        throw PyError{PyExc_RuntimeError,
                      fmt::format("the bank pool's threads were started in process {} before this process was forked "
                                  "from it, and a forked process has none of them, so no bank can run here. Start "
                                  "worker processes with the \"spawn\" or \"forkserver\" method (for instance "
                                  "multiprocessing.get_context(\"spawn\")), or fork before the first chunk is run",
                                  built->process()),
                      {}};
    }
    return common::bank_pool();
}

std::uint64_t pool_size() { return common::bank_pool().thread_count(); }

}  // namespace vantrel::py
