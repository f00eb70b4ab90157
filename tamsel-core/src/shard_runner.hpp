#pragma once
// How a model with a sharded path runs the jobs of one flush.
#include <cstddef>
#include <cstdint>
#include <functional>

namespace tamsel {

// Runs the jobs of a sharded flush: job(k) for every k below n, each once,
// all before it returns. Without a way to run them it runs them in turn.
struct ShardRunner {
    std::uint64_t shards = 1;
    std::function<void(std::size_t n, const std::function<void(std::size_t)>& job)> run;

    void operator()(std::size_t n, const std::function<void(std::size_t)>& job) const {
        if (run) {
            run(n, job);
        } else {
            for (std::size_t k = 0; k < n; ++k) job(k);
        }
    }
};

}  // namespace tamsel
