// Writing a file whole or not at all: the content after a save, the failures
// with their error numbers and texts, and that no failure leaves a temporary
// file behind or touches the previous content.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "grelt/bank/atomic_write.hpp"

namespace tamsel::grelt::bank {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_plain(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// The names in a directory, sorted.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class AtomicWrite : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("atomic_write_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

IoFailure failure_of(const std::string& target, const std::vector<std::uint8_t>& bytes) {
    try {
        write_file_atomically(target, bytes);
    } catch (const IoFailure& e) {
        return e;
    }
    ADD_FAILURE() << "no failure writing " << target;
    return IoFailure(0, "", "");
}

// Runs first: names the next saves of this process could take for their
// temporary file are already taken, one of them by a link to a file that must
// stay untouched; the save goes on to a free name.
TEST_F(AtomicWrite, TakenTemporaryNamesArePassedOver) {
    const fs::path target = dir_ / "t.bin";
    write_plain(dir_ / "keep", "keep");
    for (int n = 0; n < 8; ++n) {
        const fs::path taken = dir_ / temp_name("t.bin", ::getpid(), n);
        if (n == 0)
            fs::create_symlink(dir_ / "keep", taken);
        else
            write_plain(taken, "taken");
    }
    write_file_atomically(target.string(), bytes_of("new"));
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(read_file(dir_ / "keep"), "keep");
    EXPECT_EQ(listing(dir_).size(), 10u);  // the eight taken names, keep and the target
}

TEST_F(AtomicWrite, TemporaryNameHoldsFileNamePidAndNumber) {
    EXPECT_EQ(temp_name("state.bin", 4242, 7), ".state.bin.tmp4242-7");
    EXPECT_EQ(temp_name("a\xff" "b", 1, 0), ".a\xef\xbf\xbd" "b.tmp1-0");
}

TEST_F(AtomicWrite, CreatesReplacesAndLeavesNothingElse) {
    const fs::path target = dir_ / "bank.state";
    write_file_atomically(target.string(), bytes_of("first"));
    EXPECT_EQ(read_file(target), "first");
    write_file_atomically(target.string(), bytes_of("second, longer"));
    EXPECT_EQ(read_file(target), "second, longer");
    write_file_atomically(target.string(), {});
    EXPECT_EQ(fs::file_size(target), 0u);
    EXPECT_EQ(listing(dir_), std::vector<std::string>{"bank.state"});
}

TEST_F(AtomicWrite, ARelativeTargetIsWrittenInTheWorkingDirectory) {
    const fs::path before = fs::current_path();
    fs::current_path(dir_);
    write_file_atomically("here.bin", bytes_of("x"));
    fs::current_path(before);
    EXPECT_EQ(read_file(dir_ / "here.bin"), "x");
    EXPECT_EQ(listing(dir_), std::vector<std::string>{"here.bin"});
}

TEST_F(AtomicWrite, ThroughALinkReplacesItsFileAndKeepsTheLink) {
    fs::create_directories(dir_ / "real");
    const fs::path file = dir_ / "real" / "data.bin";
    write_plain(file, "old");
    const fs::path link = dir_ / "link.bin";
    fs::create_symlink(file, link);
    write_file_atomically(link.string(), bytes_of("new"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(file), "new");
    EXPECT_EQ(listing(dir_ / "real"), std::vector<std::string>{"data.bin"});
}

TEST_F(AtomicWrite, AMissingDirectoryIsNotFoundAndCreatesNothing) {
    const std::string target = (dir_ / "missing" / "bank.state").string();
    const IoFailure e = failure_of(target, bytes_of("x"));
    EXPECT_EQ(e.err, ENOENT);
    EXPECT_EQ(e.path, target);
    EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
    EXPECT_TRUE(listing(dir_).empty());
}

TEST_F(AtomicWrite, PathsWithoutAFileNameAreRefused) {
    struct Case {
        std::string target;
        std::string message;
    };
    const std::string up = (dir_ / "..").string();
    for (const Case& c : {Case{"/", "/: not a file path"}, Case{"", ": not a file path"},
                          Case{up, up + ": not a file path"}, Case{dir_.string() + "/", dir_.string() + "/: not a file path"}}) {
        const IoFailure e = failure_of(c.target, bytes_of("x"));
        EXPECT_EQ(e.message(), c.message) << c.target;
        EXPECT_EQ(e.path, c.target);
        EXPECT_EQ(e.err, EINVAL);
    }
    EXPECT_TRUE(listing(dir_).empty());
}

TEST_F(AtomicWrite, ANulInThePathIsRefused) {
    const std::string target = (dir_ / "a").string() + std::string(1, '\0') + "b";
    EXPECT_EQ(failure_of(target, bytes_of("x")).message(), "file name contained an unexpected NUL byte");
    EXPECT_TRUE(listing(dir_).empty());
}

TEST_F(AtomicWrite, ADirectoryAtTheTargetFailsTheRenameAndIsKept) {
    fs::create_directories(dir_ / "taken" / "inside");
    const IoFailure e = failure_of((dir_ / "taken").string(), bytes_of("x"));
    EXPECT_EQ(e.err, EISDIR);
    EXPECT_EQ(e.message(), "Is a directory (os error 21)");
    EXPECT_EQ(listing(dir_), std::vector<std::string>{"taken"});
    EXPECT_EQ(listing(dir_ / "taken"), std::vector<std::string>{"inside"});
}

// A write the file-size limit cuts short fails like a full disk: the old
// content stays and the temporary file is gone.
TEST_F(AtomicWrite, AFailedWriteKeepsTheOldContentAndRemovesTheTemporary) {
    const fs::path target = dir_ / "bank.state";
    write_plain(target, "old content");
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    small.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const IoFailure e = failure_of(target.string(), std::vector<std::uint8_t>(100, 7));
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(e.err, EFBIG);
    EXPECT_EQ(e.message(), "File too large (os error 27)");
    EXPECT_EQ(read_file(target), "old content");
    EXPECT_EQ(listing(dir_), std::vector<std::string>{"bank.state"});
}

}  // namespace
}  // namespace tamsel::grelt::bank
