// Writing a file whole or not at all: the content after a save, the failures
// with their error numbers and texts, and that no failure leaves a temporary
// file behind or touches the previous content.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "grelt/common/atomic_write.hpp"

namespace tamsel::grelt::common {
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
        common::write_file_atomically(target, bytes);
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
    common::write_file_atomically(target.string(), bytes_of("new"));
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
    common::write_file_atomically(target.string(), bytes_of("first"));
    EXPECT_EQ(read_file(target), "first");
    common::write_file_atomically(target.string(), bytes_of("second, longer"));
    EXPECT_EQ(read_file(target), "second, longer");
    common::write_file_atomically(target.string(), {});
    EXPECT_EQ(fs::file_size(target), 0u);
    EXPECT_EQ(listing(dir_), std::vector<std::string>{"bank.state"});
}

TEST_F(AtomicWrite, ARelativeTargetIsWrittenInTheWorkingDirectory) {
    const fs::path before = fs::current_path();
    fs::current_path(dir_);
    common::write_file_atomically("here.bin", bytes_of("x"));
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
    common::write_file_atomically(link.string(), bytes_of("new"));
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

TEST_F(AtomicWrite, ALongNameGetsAShortTemporaryNameTellingItApart) {
    // Room for the longest process id and number: 255 - 63 bytes of the name.
    EXPECT_EQ(temp_name(std::string(250, 'a'), 4242, 7), "." + std::string(192, 'a') + "~924785600b73a84f.tmp4242-7");
    // Cut at a character boundary: "a" and 63 whole three-byte characters.
    std::string euros;
    for (int i = 0; i < 83; ++i) euros += "\xe2\x82\xac";
    std::string head = "a";
    for (int i = 0; i < 63; ++i) head += "\xe2\x82\xac";
    EXPECT_EQ(temp_name("a" + euros, 9, 0), "." + head + "~67f2df58066a2cfc.tmp9-0");
    // The full form whenever it fits: with a short process id, not a long one.
    EXPECT_EQ(temp_name(std::string(244, 'b'), 1, 0), "." + std::string(244, 'b') + ".tmp1-0");
    EXPECT_EQ(temp_name(std::string(244, 'b'), 12345, 0),
              "." + std::string(192, 'b') + "~306600de22bb0725.tmp12345-0");
    // The limit is the directory's; under 64 bytes no head is left.
    EXPECT_EQ(temp_name("c.bin", 1, 0, 12), ".~c392a99b5058e5cd.tmp1-0");
}

TEST_F(AtomicWrite, NamesUpToTheLimitAreSavedToAndLeaveNothingElse) {
    std::string invalid(200, '\xff');  // 600 bytes once shown as text
    for (const std::string& name : {std::string(243, 'n'), std::string(244, 'n'), std::string(250, 'n'),
                                    std::string(255, 'n'), invalid}) {
        const fs::path target = dir_ / name;
        common::write_file_atomically(target.string(), bytes_of("first"));
        common::write_file_atomically(target.string(), bytes_of("second"));
        EXPECT_EQ(read_file(target), "second") << name.size();
        EXPECT_EQ(listing(dir_), std::vector<std::string>{name}) << name.size();
        fs::remove(target);
    }
}

// A process that makes a temporary file of `target_name` as a save does,
// named with its own process id, writes part of the content and then either
// ends at once (as a save killed mid-way), leaving the file, or stays,
// holding the file as a running save does, until released.
class Saver {
public:
    Saver(const fs::path& dir, const std::string& target_name, bool lock, bool stays) {
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            const std::string path = (dir / temp_name(target_name, ::getpid(), 0)).string();
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0 || (lock && ::flock(fd, LOCK_EX) != 0) || ::write(fd, "part", 4) != 4) ::_exit(1);
            if (::write(ready[1], "r", 1) != 1) ::_exit(1);
            char c = 0;
            if (stays && ::read(release[0], &c, 1) < 0) ::_exit(1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char c = 0;
        EXPECT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
        name_ = temp_name(target_name, pid_, 0);
        if (!stays) end();
    }
    Saver(const Saver&) = delete;
    Saver& operator=(const Saver&) = delete;
    ~Saver() { end(); }

    void end() {
        if (pid_ <= 0) return;
        ::close(release_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        pid_ = -1;
    }
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    std::string name_;
};

TEST_F(AtomicWrite, LeftoversOfEndedSavesGoAndFilesOfRunningSavesStay) {
    const std::string target = "t.bin";
    write_plain(dir_ / "keep", "keep");
    const Saver killed(dir_, target, true, false);
    const Saver unlocked(dir_, target, false, false);  // as saves made before the lock left them
    const Saver killed_long(dir_, std::string(250, 'L'), true, false);
    Saver running(dir_, target, true, true);
    ASSERT_NE(killed.name().find(".tmp"), std::string::npos);

    // Named as leftovers but no regular file, or near misses: all stay.
    const std::string dead = killed.name().substr(killed.name().find(".tmp") + 4);  // "{pid}-0"
    const std::string pid = dead.substr(0, dead.find('-'));
    std::vector<std::string> stay{"keep", target, running.name()};
    const std::string link = ".t.bin.tmp" + pid + "-1", fifo = ".t.bin.tmp" + pid + "-2",
                      dir = ".t.bin.tmp" + pid + "-3";
    fs::create_symlink(dir_ / "keep", dir_ / link);
    ASSERT_EQ(::mkfifo((dir_ / fifo).c_str(), 0644), 0);
    fs::create_directory(dir_ / dir);
    stay.insert(stay.end(), {link, fifo, dir});
    for (const std::string& near : std::vector<std::string>{".t.bin.tmp" + pid + "-", ".t.bin.tmp-4", ".t.bin.tmp" + pid + "-4x",
                                    ".t.bin.tmp" + pid + "x-4", "t.bin.tmp" + pid + "-4", ".t.bin.tmp" + pid,
                                    ".t.bin.tmp" + pid + "-5.tmp" + dead, ".u.bin.tmp" + dead, ".t.bi.tmp" + dead,
                                    ".t.bin~924785600b73a84f.tmp" + dead}) {
        write_plain(dir_ / near, "not ours");
        stay.push_back(near);
    }
    write_plain(dir_ / std::string(250, 'L'), "long");
    stay.push_back(std::string(250, 'L'));
    std::sort(stay.begin(), stay.end());

    common::write_file_atomically((dir_ / target).string(), bytes_of("new"));
    common::write_file_atomically((dir_ / std::string(250, 'L')).string(), bytes_of("new"));
    EXPECT_EQ(listing(dir_), stay);
    EXPECT_EQ(read_file(dir_ / "keep"), "keep");
    EXPECT_EQ(read_file(dir_ / running.name()), "part");

    // Once its process has ended, the running save's file is a leftover too.
    running.end();
    common::write_file_atomically((dir_ / target).string(), bytes_of("newer"));
    stay.erase(std::find(stay.begin(), stay.end(), running.name()));
    EXPECT_EQ(listing(dir_), stay);
    EXPECT_EQ(read_file(dir_ / target), "newer");
}

// Processes saving one target at once, each removing leftovers as it goes,
// never take away another's temporary file: every save succeeds and the
// target always holds one whole content.
TEST_F(AtomicWrite, ConcurrentSavesOfOneTargetInSeveralProcessesAllSucceed) {
    const fs::path target = dir_ / "shared.bin";
    constexpr int kProcesses = 3;
    constexpr int kSaves = 150;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const std::vector<std::uint8_t> content(64 * 1024, static_cast<std::uint8_t>('a' + p));
            try {
                for (int i = 0; i < kSaves; ++i) common::write_file_atomically(target.string(), content);
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string content = read_file(target);
    ASSERT_EQ(content.size(), 64u * 1024);
    EXPECT_EQ(std::count(content.begin(), content.end(), content[0]), 64 * 1024);
    EXPECT_EQ(listing(dir_), std::vector<std::string>{"shared.bin"});
}

TEST_F(AtomicWrite, OnlyAnAbsentTargetOrARegularFileIsReplaced) {
    const fs::path fifo = dir_ / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path link = dir_ / "to_pipe";
    fs::create_symlink(fifo, link);
    for (const fs::path& target : {fifo, link}) {
        // Looked at, never opened: opening the FIFO would block.
        const IoFailure e = failure_of(target.string(), bytes_of("x"));
        EXPECT_EQ(e.err, EINVAL);
        EXPECT_EQ(e.path, target.string());
        EXPECT_EQ(e.message(), target == fifo ? std::string("not a regular file")
                                              : "it leads to " + fifo.string() + ", which is not a regular file");
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(listing(dir_), (std::vector<std::string>{"pipe", "to_pipe"}));
}

struct ModeCase {
    mode_t before;  // of the file replaced
    mode_t umask;
};

class AtomicWriteMode : public AtomicWrite, public ::testing::WithParamInterface<ModeCase> {};

// The replaced file's permission bits stay, whatever the creation mask.
TEST_P(AtomicWriteMode, AReplacedFileKeepsItsPermissionBits) {
    const ModeCase c = GetParam();
    const mode_t mask = ::umask(c.umask);
    const fs::path file = dir_ / "state.bin";
    write_plain(file, "old");
    ASSERT_EQ(::chmod(file.c_str(), c.before), 0);
    const fs::path link = dir_ / "link.bin";
    fs::create_symlink(file, link);
    for (const fs::path& target : {file, link}) {
        common::write_file_atomically(target.string(), bytes_of("new"));
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.before) << target;
        EXPECT_EQ(read_file(file), "new");
    }
    ::umask(mask);
}

INSTANTIATE_TEST_SUITE_P(Modes, AtomicWriteMode,
                         ::testing::Values(ModeCase{0600, 022}, ModeCase{0640, 022}, ModeCase{0444, 022},
                                           ModeCase{0751, 077}, ModeCase{0666, 077}, ModeCase{02750, 022}));

TEST_F(AtomicWrite, ANewFileTakesTheCreationMask) {
    for (const mode_t mask : {022, 077, 0}) {
        const mode_t before = ::umask(mask);
        const fs::path target = dir_ / ("new" + std::to_string(mask));
        common::write_file_atomically(target.string(), bytes_of("x"));
        ::umask(before);
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask) << mask;
    }
}

}  // namespace
}  // namespace tamsel::grelt::common
