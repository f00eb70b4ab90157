#pragma once
// The bank pool as the module reaches it. The pool's threads belong to the
// process that started them: a process forked after that (multiprocessing's
// "fork" start method) inherits the pool's bookkeeping but none of its
// threads, so a job queued there would wait for ever. Such a process is
// refused at once instead.
#include "grelt/common/pool.hpp"

namespace vantrel::py {

// The pool, built on first use; throws RuntimeError in a process forked
// after the pool was built. Needs no interpreter lock.
tamsel::grelt::common::BankPool& runnable_pool();

// The pool's configured size; answers in a forked process too, since it
// only reads the count.
std::uint64_t pool_size();

}  // namespace vantrel::py
