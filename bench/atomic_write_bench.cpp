// The cost of one save of a small file by the atomic writer: in an empty
// folder, and in a folder crowded with other files, where a save that lists
// the folder for leftovers pays for every name in it (the first save of a
// target in a process, one an hour after, and one after a listing that found
// a save of another process in flight).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "grelt/common/atomic_write/write.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kSaves = 400;

struct Times {
    double first_ms;   // the first save of the target in this process
    double median_ms;  // of all
};

Times save_times(const fs::path& target, const std::vector<std::uint8_t>& bytes) {
    std::vector<double> took;
    for (int i = 0; i < kSaves; ++i) {
        const auto start = std::chrono::steady_clock::now();
        tamsel::grelt::common::write_file_atomically(target.string(), bytes, {1, "MARK"});
        took.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    const double first = took[0];
    std::nth_element(took.begin(), took.begin() + kSaves / 2, took.end());
    return {first, took[kSaves / 2]};
}

}  // namespace

int main() {
    const fs::path root = fs::temp_directory_path() / ("atomic_write_bench_" + std::to_string(::getpid()));
    fs::create_directories(root / "empty");
    fs::create_directories(root / "crowded");
    constexpr int kCrowd = 200000;
    for (int i = 0; i < kCrowd; ++i) {
        const std::string name = (root / "crowded" / ("f" + std::to_string(i))).string();
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) ::close(fd);
    }
    const std::vector<std::uint8_t> bytes(4096, 0x5a);
    for (const auto& [folder, files] : {std::pair{"empty", 0}, std::pair{"crowded", kCrowd}}) {
        const Times t = save_times(root / folder / "bank.state", bytes);
        std::printf("save of 4 KiB in a folder of %d files: first %.3f ms, median of %d %.3f ms\n", files, t.first_ms,
                    kSaves, t.median_ms);
    }
    fs::remove_all(root);
    return 0;
}
