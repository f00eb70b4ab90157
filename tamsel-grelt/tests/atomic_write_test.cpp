// Writing a file whole or not at all: the content after a save, the failures
// with their error numbers and texts, that no failure leaves a temporary
// file behind or touches the previous content, links followed by hand, and
// which leftovers of killed saves a later save removes, found the way they
// arise: saves killed mid-write in child processes, one of them process 1 of
// its own PID namespace, and files of other processes, locked or being
// written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "grelt/common/atomic_write/listing.hpp"
#include "grelt/common/atomic_write/locks.hpp"
#include "grelt/common/atomic_write/names.hpp"
#include "grelt/common/atomic_write/target.hpp"
#include "grelt/common/atomic_write/write.hpp"
#include "atomic_write_seams.hpp"

namespace tamsel::grelt::common {
namespace {

namespace fs = std::filesystem;

// The files these tests save bear "MARK" from their second byte.
constexpr FileMark kMark{1, "MARK"};
const std::string kMarked = "#MARK";

constexpr std::int64_t kHourNs = 3'600'000'000'000;
static_assert(std::chrono::nanoseconds(kListingInterval).count() == kHourNs);

void save(const std::string& target, std::span<const std::uint8_t> bytes) {
    common::write_file_atomically(target, bytes, kMark);
}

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

std::int64_t ns_of(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

std::int64_t wall_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return ns_of(t);
}

// Waits for the child `pid` to end; gives its exit status, 100 when a signal
// ended it.
int exit_status(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

class AtomicWrite : public ::testing::Test {
protected:
    void SetUp() override {
        // A parameterised case's name holds a '/'.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        dir_ = fs::temp_directory_path() / ("atomic_write_" + std::to_string(::getpid()) + "_" + name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        forget_listings_for_tests();
    }
    void TearDown() override {
        set_cleanup_clock_for_tests(0);
        set_flock_failure_for_tests(0);
        fs::remove_all(dir_);
    }
    fs::path dir_;
};

IoFailure failure_of(const std::string& target, const std::vector<std::uint8_t>& bytes) {
    try {
        save(target, bytes);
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
        const fs::path taken = dir_ / temp_name("t.bin", ::getpid(), n, temp_name_tag());
        if (n == 0)
            fs::create_symlink(dir_ / "keep", taken);
        else
            write_plain(taken, "taken");
    }
    save(target.string(), bytes_of("new"));
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(read_file(dir_ / "keep"), "keep");
    EXPECT_EQ(listing(dir_).size(), 10u);  // the eight taken names, keep and the target
}

TEST_F(AtomicWrite, TemporaryNameHoldsFileNamePidNumberAndTag) {
    EXPECT_EQ(temp_name("state.bin", 4242, 7, 0x0123456789abcdef), ".state.bin.tmp4242-7-0123456789abcdef");
    EXPECT_EQ(temp_name("a\xff" "b", 1, 0, 10), ".a\xef\xbf\xbd" "b.tmp1-0-000000000000000a");
}

TEST_F(AtomicWrite, CreatesReplacesAndLeavesNothingElse) {
    const fs::path target = dir_ / "bank.state";
    save(target.string(), bytes_of("first"));
    EXPECT_EQ(read_file(target), "first");
    save(target.string(), bytes_of("second, longer"));
    EXPECT_EQ(read_file(target), "second, longer");
    save(target.string(), {});
    EXPECT_EQ(fs::file_size(target), 0u);
    EXPECT_EQ(listing(dir_), std::vector<std::string>{"bank.state"});
}

TEST_F(AtomicWrite, ARelativeTargetIsWrittenInTheWorkingDirectory) {
    const fs::path before = fs::current_path();
    fs::current_path(dir_);
    save("here.bin", bytes_of("x"));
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
    save(link.string(), bytes_of("new"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(file), "new");
    EXPECT_EQ(listing(dir_ / "real"), std::vector<std::string>{"data.bin"});
}

// Links are followed by hand to the file the last one names, which is made
// when absent; every link stays. A relative link is read from the folder
// that holds it, and a folder reached through a link is taken as itself.
TEST_F(AtomicWrite, ALinkChainLeadsToTheFileItNamesWhichIsMadeWhenAbsent) {
    fs::create_directories(dir_ / "real");
    fs::create_directories(dir_ / "sub");
    fs::create_directory_symlink(dir_ / "real", dir_ / "real_link");
    fs::create_symlink("../real/z.state", dir_ / "sub" / "next");
    write_plain(dir_ / "real" / "v.state", "old");
    struct Case {
        std::string link;
        std::string to;  // the link's text
        std::string written;
    };
    for (const Case& c : {Case{"dangling", "real/x.state", "x.state"},
                          Case{"absolute", (dir_ / "real" / "y.state").string(), "y.state"},
                          Case{"chain", "sub/next", "z.state"}, Case{"through_folder", "real_link/w.state", "w.state"},
                          Case{"existing", "real_link/v.state", "v.state"}}) {
        fs::create_symlink(c.to, dir_ / c.link);
        save((dir_ / c.link).string(), bytes_of("new " + c.link));
        EXPECT_EQ(read_file(dir_ / "real" / c.written), "new " + c.link);
        EXPECT_TRUE(fs::is_symlink(dir_ / c.link));
        EXPECT_EQ(fs::read_symlink(dir_ / c.link), c.to);
    }
    EXPECT_TRUE(fs::is_symlink(dir_ / "sub" / "next"));
    EXPECT_EQ(listing(dir_ / "real"),
              (std::vector<std::string>{"v.state", "w.state", "x.state", "y.state", "z.state"}));
    EXPECT_EQ(listing(dir_), (std::vector<std::string>{"absolute", "chain", "dangling", "existing", "real",
                                                        "real_link", "sub", "through_folder"}));
}

// The longest chain followed has 40 links.
TEST_F(AtomicWrite, ALinkIntoAMissingFolderALoopOrALongChainFailsAndMakesNothing) {
    static_assert(kMaxLinkHops == 40);
    fs::create_directories(dir_ / "chain");
    for (int i = 0; i < 41; ++i)
        fs::create_symlink(i == 40 ? std::string("end.state") : "l" + std::to_string(i + 1),
                           dir_ / "chain" / ("l" + std::to_string(i)));
    save((dir_ / "chain" / "l1").string(), bytes_of("forty links"));
    EXPECT_EQ(read_file(dir_ / "chain" / "end.state"), "forty links");
    fs::remove(dir_ / "chain" / "end.state");

    fs::create_symlink("nowhere/x.state", dir_ / "dangling");
    fs::create_symlink("b", dir_ / "a");
    fs::create_symlink("a", dir_ / "b");
    struct Case {
        fs::path target;
        int err;
        std::string message;
    };
    for (const Case& c : {Case{dir_ / "dangling", ENOENT, "No such file or directory (os error 2)"},
                          Case{dir_ / "a", ELOOP, "Too many levels of symbolic links (os error 40)"},
                          Case{dir_ / "chain" / "l0", ELOOP, "Too many levels of symbolic links (os error 40)"}}) {
        const IoFailure e = failure_of(c.target.string(), bytes_of("x"));
        EXPECT_EQ(e.err, c.err) << c.target;
        EXPECT_EQ(e.path, c.target.string());
        EXPECT_EQ(e.message(), c.message);
    }
    EXPECT_EQ(listing(dir_), (std::vector<std::string>{"a", "b", "chain", "dangling"}));
    EXPECT_EQ(listing(dir_ / "chain").size(), 41u);
    EXPECT_EQ(fs::read_symlink(dir_ / "dangling"), "nowhere/x.state");
}

TEST_F(AtomicWrite, AMissingDirectoryIsNotFoundAndCreatesNothing) {
    const std::string target = (dir_ / "missing" / "bank.state").string();
    const IoFailure e = failure_of(target, bytes_of("x"));
    EXPECT_EQ(e.err, ENOENT);
    EXPECT_EQ(e.path, target);
    EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
    EXPECT_TRUE(listing(dir_).empty());
}

// The failure is told after the target (IoFailure::path), so the text names
// a path only where a link led to it.
TEST_F(AtomicWrite, PathsWithoutAFileNameAreRefused) {
    struct Case {
        std::string target;
        std::string message;
    };
    const std::string up = (dir_ / "..").string();
    fs::create_symlink("..", dir_ / "to_parent");
    fs::create_symlink("/", dir_ / "to_root");
    fs::create_symlink("sub/", dir_ / "to_folder");
    for (const Case& c : {Case{"/", "not a file path"}, Case{"", "not a file path"}, Case{up, "not a file path"},
                          Case{dir_.string() + "/", "not a file path"},
                          Case{(dir_ / "to_parent").string(), dir_.string() + "/..: not a file path"},
                          Case{(dir_ / "to_root").string(), "/: not a file path"},
                          Case{(dir_ / "to_folder").string(), dir_.string() + "/sub/: not a file path"}}) {
        const IoFailure e = failure_of(c.target, bytes_of("x"));
        EXPECT_EQ(e.message(), c.message) << c.target;
        EXPECT_EQ(e.path, c.target);
        EXPECT_EQ(e.err, EINVAL);
    }
    EXPECT_EQ(listing(dir_), (std::vector<std::string>{"to_folder", "to_parent", "to_root"}));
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
    constexpr std::uint64_t tag = 0xfedcba9876543210;
    // Room for the longest process id and number and the tag: 255 - 80
    // bytes of the name.
    EXPECT_EQ(temp_name(std::string(250, 'a'), 4242, 7, tag),
              "." + std::string(175, 'a') + "~924785600b73a84f.tmp4242-7-fedcba9876543210");
    // Cut at a character boundary: "ab" and 57 whole three-byte characters.
    std::string euros;
    for (int i = 0; i < 83; ++i) euros += "\xe2\x82\xac";
    std::string head = "ab";
    for (int i = 0; i < 57; ++i) head += "\xe2\x82\xac";
    EXPECT_EQ(temp_name("ab" + euros, 9, 0, tag), "." + head + "~b1c2dbbcc5ff1c8e.tmp9-0-fedcba9876543210");
    // The full form whenever it fits: with a short process id, not a long one.
    EXPECT_EQ(temp_name(std::string(229, 'b'), 1, 0, tag), "." + std::string(229, 'b') + ".tmp1-0-fedcba9876543210");
    EXPECT_EQ(temp_name(std::string(229, 'b'), 12345, 0, tag),
              "." + std::string(175, 'b') + "~b9e802dab1fa6da5.tmp12345-0-fedcba9876543210");
    // The limit is the directory's; under 81 bytes no head is left.
    EXPECT_EQ(temp_name("c.bin", 1, 0, tag, 12), ".~c392a99b5058e5cd.tmp1-0-fedcba9876543210");
}

TEST_F(AtomicWrite, NamesUpToTheLimitAreSavedToAndLeaveNothingElse) {
    std::string invalid(200, '\xff');  // 600 bytes once shown as text
    for (const std::string& name : {std::string(225, 'n'), std::string(230, 'n'), std::string(243, 'n'),
                                    std::string(244, 'n'), std::string(250, 'n'), std::string(255, 'n'), invalid}) {
        const fs::path target = dir_ / name;
        save(target.string(), bytes_of("first"));
        save(target.string(), bytes_of("second"));
        EXPECT_EQ(read_file(target), "second") << name.size();
        EXPECT_EQ(listing(dir_), std::vector<std::string>{name}) << name.size();
        fs::remove(target);
    }
}

// The random part of the temporary names of the processes these tests stand
// in for, which is not this process's.
constexpr std::uint64_t kOtherTag = 0x0123456789abcdef;
const std::string kOtherTagText = "0123456789abcdef";

// The temporary name of `target_name` a save of another process (of id
// `pid`) makes as its nth.
std::string others_name(const std::string& target_name, std::uint64_t n, long pid = 1) {
    return temp_name(target_name, pid, n, kOtherTag);
}

// A process that makes a temporary file of `target_name` as a save does,
// named with its own process id, writes part of a marked content and then either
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
            const std::string path = (dir / others_name(target_name, 0, ::getpid())).string();
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0 || (lock && ::flock(fd, LOCK_EX) != 0) || ::write(fd, "#MARKpart", 9) != 9) ::_exit(1);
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
        name_ = others_name(target_name, 0, pid_);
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

// However new they are, the ended saves' files go at the first save of each
// target.
TEST_F(AtomicWrite, LeftoversOfEndedSavesGoAndFilesOfRunningSavesStay) {
    const std::string target = "t.bin";
    write_plain(dir_ / "keep", "keep");
    const Saver killed(dir_, target, true, false);
    const Saver unlocked(dir_, target, false, false);  // as saves made before the lock left them
    const Saver killed_long(dir_, std::string(250, 'L'), true, false);
    Saver running(dir_, target, true, true);
    ASSERT_NE(killed.name().find(".tmp"), std::string::npos);

    // Named as leftovers but no regular file, or marked near misses (the
    // names of saves before the random part among them): all stay.
    const std::string dead = killed.name().substr(killed.name().find(".tmp") + 4);  // "{pid}-0-{tag}"
    const std::string pid = dead.substr(0, dead.find('-'));
    const std::string tag = kOtherTagText;
    std::string upper_tag = tag;
    for (char& c : upper_tag) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::vector<std::string> stay{"keep", target, running.name()};
    const std::string link = others_name(target, 1, std::stol(pid)), fifo = others_name(target, 2, std::stol(pid)),
                      dir = others_name(target, 3, std::stol(pid));
    fs::create_symlink(dir_ / "keep", dir_ / link);
    ASSERT_EQ(::mkfifo((dir_ / fifo).c_str(), 0644), 0);
    fs::create_directory(dir_ / dir);
    stay.insert(stay.end(), {link, fifo, dir});
    const std::string stem = ".t.bin.tmp" + pid;
    for (const std::string& near : std::vector<std::string>{
             stem + "-4", stem + "-0", stem + "-4-", stem + "-4-" + tag.substr(1), stem + "-4-" + tag + "0",
             stem + "-4-" + upper_tag, stem + "-4-" + tag.substr(1) + "g", stem + "-" + tag, ".t.bin.tmp-4-" + tag,
             stem + "-4x-" + tag, stem + "x-4-" + tag, stem + "-4-" + tag + ".bak", "t.bin.tmp" + pid + "-4-" + tag,
             stem + "-5-" + tag + ".tmp" + dead, ".u.bin.tmp" + dead, ".t.bi.tmp" + dead,
             ".t.bin~924785600b73a84f.tmp" + dead}) {
        write_plain(dir_ / near, kMarked);
        stay.push_back(near);
    }
    write_plain(dir_ / std::string(250, 'L'), "long");
    stay.push_back(std::string(250, 'L'));
    std::sort(stay.begin(), stay.end());

    save((dir_ / target).string(), bytes_of("new"));
    save((dir_ / std::string(250, 'L')).string(), bytes_of("new"));
    EXPECT_EQ(listing(dir_), stay);
    EXPECT_EQ(read_file(dir_ / "keep"), "keep");
    EXPECT_EQ(read_file(dir_ / running.name()), "#MARKpart");

    // Once its process has ended, the running save's file is a leftover too,
    // found at the next save: a listing that kept a locked file lists again.
    running.end();
    save((dir_ / target).string(), bytes_of("newer"));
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
                for (int i = 0; i < kSaves; ++i) save(target.string(), content);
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
    mode_t after;
};

class AtomicWriteMode : public AtomicWrite, public ::testing::WithParamInterface<ModeCase> {};

// The replaced file's permission bits stay, whatever the creation mask, but
// for setuid and setgid: a save does not hand on a program's privilege.
TEST_P(AtomicWriteMode, AReplacedFileKeepsItsPermissionBits) {
    const ModeCase c = GetParam();
    const mode_t mask = ::umask(c.umask);
    const fs::path file = dir_ / "state.bin";
    write_plain(file, "old");
    ASSERT_EQ(::chmod(file.c_str(), c.before), 0);
    const fs::path link = dir_ / "link.bin";
    fs::create_symlink(file, link);
    for (const fs::path& target : {file, link}) {
        save(target.string(), bytes_of("new"));
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.after) << target;
        EXPECT_EQ(read_file(file), "new");
    }
    ::umask(mask);
}

INSTANTIATE_TEST_SUITE_P(Modes, AtomicWriteMode,
                         ::testing::Values(ModeCase{0600, 022, 0600}, ModeCase{0640, 022, 0640},
                                           ModeCase{0444, 022, 0444}, ModeCase{0751, 077, 0751},
                                           ModeCase{0666, 077, 0666}, ModeCase{02750, 022, 0750},
                                           ModeCase{04755, 022, 0755}, ModeCase{06711, 077, 0711},
                                           ModeCase{01644, 022, 01644}));

TEST_F(AtomicWrite, ANewFileTakesTheCreationMask) {
    for (const mode_t mask : {022, 077, 0}) {
        const mode_t before = ::umask(mask);
        const fs::path target = dir_ / ("new" + std::to_string(mask));
        save(target.string(), bytes_of("x"));
        ::umask(before);
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask) << mask;
    }
}


// ---- which leftovers a save removes ----

// Holds saves mid-write: once hold_after(limit) has set the file-size
// limit, a write past `limit` bytes exceeds it, and the handler of the signal
// telling of it waits until released (the held save then fails with EFBIG).
// A process forked meanwhile inherits the handler, the pipes and the limit.
int held_pipe[2] = {-1, -1};     // the handler tells of a held write here
int release_pipe[2] = {-1, -1};  // and waits here

void hold_write(int) {
    const char c = 'h';
    if (::write(held_pipe[1], &c, 1) != 1) ::_exit(90);
    char r = 0;
    if (::read(release_pipe[0], &r, 1) < 0) ::_exit(91);
}

class WriteStop {
public:
    WriteStop() {
        if (::pipe(held_pipe) != 0 || ::pipe(release_pipe) != 0) throw std::runtime_error("pipe");
        struct sigaction held {};
        held.sa_handler = hold_write;
        ::sigaction(SIGXFSZ, &held, &before_action_);
        ::getrlimit(RLIMIT_FSIZE, &before_);
    }
    WriteStop(const WriteStop&) = delete;
    WriteStop& operator=(const WriteStop&) = delete;
    ~WriteStop() {
        lift();
        ::sigaction(SIGXFSZ, &before_action_, nullptr);
        for (int fd : {held_pipe[0], held_pipe[1], release_pipe[0], release_pipe[1]}) ::close(fd);
    }
    void hold_after(rlim_t limit) {
        rlimit small = before_;
        small.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    bool wait_held() {
        char c = 0;
        return ::read(held_pipe[0], &c, 1) == 1;
    }
    // Other writes go on unlimited; the held one stays held.
    void lift() { ::setrlimit(RLIMIT_FSIZE, &before_); }
    void release() {
        if (::write(release_pipe[1], "r", 1) != 1) throw std::runtime_error("release");
    }

private:
    rlimit before_{};
    struct sigaction before_action_ {};
};

// 16 KiB beginning with the mark, held after its first 4 KiB.
const std::vector<std::uint8_t> kLongContent = bytes_of(kMarked + std::string(16 * 1024 - kMarked.size(), 'c'));
constexpr rlim_t kHeldAt = 4096;

// The temporary names of `target_name` in `dir`, sorted.
std::vector<std::string> temporaries(const fs::path& dir, const std::string& target_name) {
    std::vector<std::string> out;
    for (const std::string& name : listing(dir))
        if (name.starts_with("." + target_name + ".tmp")) out.push_back(name);
    return out;
}

// A save of kLongContent to `target` on a thread of its own, held once
// kHeldAt bytes are written until finish(), which gives the error number it
// then fails with (EFBIG). Other writes go on unlimited meanwhile.
class HeldSave {
public:
    explicit HeldSave(const fs::path& target) {
        stop_.hold_after(kHeldAt);
        thread_ = std::thread([this, target] {
            try {
                save(target.string(), kLongContent);
            } catch (const IoFailure& e) {
                err_ = e.err;
            }
        });
        held_ = stop_.wait_held();
        stop_.lift();
    }
    HeldSave(const HeldSave&) = delete;
    HeldSave& operator=(const HeldSave&) = delete;
    ~HeldSave() { finish(); }

    bool held() const { return held_; }
    int finish() {
        if (thread_.joinable()) {
            if (held_) stop_.release();
            thread_.join();
        }
        return err_;
    }

private:
    WriteStop stop_;
    std::thread thread_;
    bool held_ = false;
    int err_ = 0;
};

// The process's creation mask set to `mask` for a while.
class CreationMask {
public:
    explicit CreationMask(mode_t mask) : before_(::umask(mask)) {}
    CreationMask(const CreationMask&) = delete;
    CreationMask& operator=(const CreationMask&) = delete;
    ~CreationMask() { ::umask(before_); }

private:
    mode_t before_;
};

// The permission bits of the file at `p`, in octal digits.
std::string mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? fmt::format("{:o}", st.st_mode & 07777) : "absent";
}

// A save over a file keeps its temporary file its owner's alone while it is
// written, whatever the creation mask, and gives it the replaced file's mode
// only once it is whole. A save of a new file makes it as a plain create
// does, from the start.
TEST_F(AtomicWrite, ATemporaryFileIsItsOwnersAloneWhileAFileIsReplaced) {
    struct Case {
        std::optional<mode_t> before;  // the replaced file's, none for a new one
        mode_t mask;
        mode_t during;  // the temporary file's while it is written
        mode_t after;
    };
    const fs::path target = dir_ / "bank.state";
    for (const Case& c : {Case{0600, 022, 0600, 0600}, Case{0640, 022, 0600, 0640}, Case{0444, 077, 0600, 0444},
                          Case{0666, 0, 0600, 0666}, Case{std::nullopt, 022, 0644, 0644},
                          Case{std::nullopt, 0, 0666, 0666}, Case{std::nullopt, 077, 0600, 0600},
                          Case{std::nullopt, 027, 0640, 0640}}) {
        const std::string name = c.before ? fmt::format("{:o} under {:03o}", *c.before, c.mask)
                                          : fmt::format("new under {:03o}", c.mask);
        fs::remove(target);
        if (c.before) {
            write_plain(target, "old");
            ASSERT_EQ(::chmod(target.c_str(), *c.before), 0);
        }
        const CreationMask mask(c.mask);
        HeldSave held(target);
        ASSERT_TRUE(held.held());
        const std::vector<std::string> in_flight = temporaries(dir_, "bank.state");
        EXPECT_EQ(in_flight.size(), 1u) << name;
        for (const std::string& file : in_flight) {
            EXPECT_EQ(fs::file_size(dir_ / file), kHeldAt) << name;
            EXPECT_EQ(mode_of(dir_ / file), fmt::format("{:o}", c.during)) << name;
        }
        EXPECT_EQ(held.finish(), EFBIG) << name;
        EXPECT_EQ(mode_of(target), c.before ? fmt::format("{:o}", *c.before) : "absent") << name;

        save(target.string(), kLongContent);
        EXPECT_EQ(mode_of(target), fmt::format("{:o}", c.after)) << name;
        EXPECT_EQ(listing(dir_), std::vector<std::string>{"bank.state"}) << name;
    }
}

// The mode a save gives is that of the file its rename replaces, looked at
// once the bytes are written: a file put at the target meanwhile gives its
// mode, one changed meanwhile its new mode, and one removed meanwhile the
// mode it had. A new file no one touches keeps the mode it was made with.
// The poll, looked at before the first piece is written, does the meddling.
TEST_F(AtomicWrite, TheModeIsThatOfTheFileTheRenameReplaces) {
    enum class Meddle { none, make_0600, chmod_0604, remove };
    struct Case {
        const char* name;
        std::optional<mode_t> before;
        Meddle meddle;
        mode_t after;
    };
    const fs::path target = dir_ / "bank.state";
    const CreationMask mask(022);
    for (const Case& c : {Case{"new", std::nullopt, Meddle::none, 0644},
                          Case{"new, a 0600 file made meanwhile", std::nullopt, Meddle::make_0600, 0600},
                          Case{"0640, removed meanwhile", 0640, Meddle::remove, 0640},
                          Case{"0600, made 0604 meanwhile", 0600, Meddle::chmod_0604, 0604},
                          Case{"0640", 0640, Meddle::none, 0640}}) {
        fs::remove(target);
        if (c.before) {
            write_plain(target, "old");
            ASSERT_EQ(::chmod(target.c_str(), *c.before), 0);
        }
        int looks = 0;
        const Poll meddle = [&] {
            if (looks++ != 0) return;
            if (c.meddle == Meddle::make_0600) {
                write_plain(target, "theirs");
                ::chmod(target.c_str(), 0600);
            } else if (c.meddle == Meddle::chmod_0604) {
                ::chmod(target.c_str(), 0604);
            } else if (c.meddle == Meddle::remove) {
                fs::remove(target);
            }
        };
        common::write_file_atomically(target.string(), bytes_of(kMarked), kMark, meddle);
        EXPECT_EQ(looks, 2) << c.name;  // before the one piece and before the rename
        EXPECT_EQ(read_file(target), kMarked) << c.name;
        EXPECT_EQ(mode_of(target), fmt::format("{:o}", c.after)) << c.name;
        EXPECT_EQ(listing(dir_), std::vector<std::string>{"bank.state"}) << c.name;
    }
}

// A process holding a file the way another program might: locked by flock,
// an fcntl lock or lockf, or open for writing with no lock, until released;
// a writer then writes on. Its exit status is 0 when its file still has its
// name at the end.
enum class Hold { none, flock, fcntl_write, fcntl_read, lockf, writing };

bool take(int fd, Hold how) {
    struct flock record {};
    record.l_whence = SEEK_SET;
    switch (how) {
        case Hold::flock:
            return ::flock(fd, LOCK_EX) == 0;
        case Hold::lockf:
            return ::lockf(fd, F_LOCK, 0) == 0;
        case Hold::fcntl_write:
        case Hold::fcntl_read:
            record.l_type = how == Hold::fcntl_read ? F_RDLCK : F_WRLCK;
            return ::fcntl(fd, F_SETLK, &record) == 0;
        default:
            return true;
    }
}

class Holder {
public:
    Holder(const fs::path& path, Hold how) {
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            // The release ends of earlier holders are not this one's to keep.
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != ready[1] && fd != release[0]) ::close(fd);
            const int fd = ::open(path.c_str(), O_RDWR | O_APPEND);
            if (fd < 0) ::_exit(1);
            if (!take(fd, how) || ::write(ready[1], "r", 1) != 1) ::_exit(2);
            char c = 0;
            if (::read(release[0], &c, 1) < 0) ::_exit(3);
            if (how == Hold::writing && ::write(fd, "more", 4) != 4) ::_exit(4);
            struct stat st {};
            ::_exit(::fstat(fd, &st) == 0 && st.st_nlink == 1 ? 0 : 5);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char c = 0;
        if (::read(ready[0], &c, 1) != 1) ADD_FAILURE() << "the holder of " << path << " did not start";
        ::close(ready[0]);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() { end(); }

    int end() {
        if (pid_ > 0) {
            ::close(release_);
            status_ = exit_status(pid_);
            pid_ = -1;
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    int status_ = -1;
};

// What a save of bank.state found beside it: a user's file under a name of
// the pattern, files locked or being written by other programs, the empty
// file of a save killed before its first byte. Only what is provably a
// save's leftover goes, however new: a marked file no one holds, or an
// empty one, which holds nothing (a save that has made it but not yet
// locked it finds it gone, or taken, and takes another name).
TEST_F(AtomicWrite, OnlyAnUnheldMarkedOrEmptyLeftoverGoes) {
    struct Case {
        std::string content;
        Hold hold;
        bool goes;
    };
    const std::string user = "a user's own data";
    const std::vector<Case> cases{
        {user, Hold::none, false},
        {user, Hold::fcntl_write, false},
        {user, Hold::writing, false},
        {kMarked + "part", Hold::fcntl_write, false},
        {kMarked + "part", Hold::fcntl_read, false},
        {kMarked + "part", Hold::lockf, false},
        {kMarked + "part", Hold::flock, false},
        {"#MAR", Hold::none, false},            // shorter than the mark
        {"MARK" + kMarked, Hold::none, false},  // the mark elsewhere
        {"#MARX", Hold::none, false},
        {"", Hold::flock, false},
        {"", Hold::fcntl_read, false},
        {"", Hold::none, true},
        {kMarked + "part", Hold::none, true},
        {kMarked, Hold::none, true},
    };
    std::vector<std::unique_ptr<Holder>> holders;
    std::vector<std::string> stay{"bank.state"};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string name = others_name("bank.state", i);
        write_plain(dir_ / name, cases[i].content);
        if (cases[i].hold != Hold::none) holders.push_back(std::make_unique<Holder>(dir_ / name, cases[i].hold));
        if (!cases[i].goes) stay.push_back(name);
    }
    std::sort(stay.begin(), stay.end());
    save((dir_ / "bank.state").string(), bytes_of("new"));
    EXPECT_EQ(listing(dir_), stay);
    EXPECT_EQ(read_file(dir_ / others_name("bank.state", 0)), user);
    // Each holder still has its file, and the writer wrote on into it.
    for (const auto& h : holders) EXPECT_EQ(h->end(), 0);
    EXPECT_EQ(read_file(dir_ / others_name("bank.state", 2)), user + "more");
}

// The descriptors this process has open.
std::size_t open_descriptors() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// A clean-up that throws midway, as a failed allocation would, closes the
// folder it was listing: a mark longer than any string makes its look at a
// marked leftover throw. The save then makes nothing.
TEST_F(AtomicWrite, ACleanUpThatThrowsClosesTheFolderItLists) {
    const std::string leftover = others_name("bank.state", 0);
    write_plain(dir_ / leftover, kMarked);
    const FileMark unreadable{std::numeric_limits<std::size_t>::max() / 2, "MARK"};
    const std::size_t before = open_descriptors();
    for (int i = 0; i < 3; ++i) {
        forget_listings_for_tests();  // so that each save lists
        EXPECT_THROW(common::write_file_atomically((dir_ / "bank.state").string(), bytes_of(kMarked), unreadable),
                     std::length_error);
    }
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(listing(dir_), std::vector<std::string>{leftover});
}

// A leftover goes at the first save whatever its times say: a killed save's
// file is as new as the kill, and a clock or a copy can set times anywhere.
TEST_F(AtomicWrite, ALeftoverGoesWhateverItsTimes) {
    const std::int64_t day = 24 * kHourNs;
    for (const auto& [target, shift] : {std::pair{"now", std::int64_t{0}}, std::pair{"ahead", day},
                                        std::pair{"behind", -day}}) {
        const fs::path leftover = dir_ / others_name(target, 0);
        write_plain(leftover, kMarked);
        const std::int64_t t = wall_ns() + shift;
        const timespec times[2] = {{t / 1'000'000'000, t % 1'000'000'000}, {t / 1'000'000'000, t % 1'000'000'000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, leftover.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        save((dir_ / target).string(), bytes_of("new"));
        EXPECT_FALSE(fs::exists(leftover)) << target;
    }
    EXPECT_EQ(listing(dir_), (std::vector<std::string>{"ahead", "behind", "now"}));
}

// A target's folder is listed at its first save in a process, at the save
// after a listing that kept a file someone held locked, and once the last
// listing is over an hour old (or the clock went back); no other save lists.
TEST_F(AtomicWrite, AFolderIsListedWhereALeftoverCouldHaveAppearedUnseen) {
    const fs::path target = dir_ / "bank.state";
    const fs::path leftover = dir_ / others_name("bank.state", 0);
    const fs::path held = dir_ / others_name("bank.state", 0, 2);
    const std::int64_t start = wall_ns();
    std::unique_ptr<Holder> holder;
    struct Step {
        std::int64_t clock;  // after the start
        std::function<void()> before;
        bool leftover_after;
    };
    const auto leave = [&] { write_plain(leftover, kMarked); };
    const std::vector<Step> steps{
        {0, leave, false},                     // the first save
        {0, leave, true},                      // listed just now
        {kHourNs / 2, [] {}, true},
        {kHourNs, [] {}, true},                // an hour since the listing: not over it
        {kHourNs + 1, [] {}, false},           // over it
        {kHourNs, leave, false},               // the clock went back
        {kHourNs, leave, true},
        // A save elsewhere in flight: the listing keeps its locked file, and
        // the next save lists again, as long as a listing finds one.
        {kHourNs, [&] {
             write_plain(held, kMarked);
             holder = std::make_unique<Holder>(held, Hold::flock);
         }, true},
        {2 * kHourNs + 2, [] {}, false},       // over an hour: listed, the held file kept
        {2 * kHourNs + 2, leave, false},       // listed again, as the last listing kept it
        {2 * kHourNs + 2, [&] { EXPECT_EQ(holder->end(), 0); }, false},  // its save died: listed, it goes
        {2 * kHourNs + 2, leave, true},        // the last listing kept nothing
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        steps[i].before();
        set_cleanup_clock_for_tests(start + steps[i].clock);
        save(target.string(), bytes_of("new"));
        EXPECT_EQ(fs::exists(leftover), steps[i].leftover_after) << "step " << i;
    }
    EXPECT_FALSE(fs::exists(held));
}

// The record of listed targets holds at most kMaxListedTargets: past that it
// starts again, and a target listed before is listed again. The count
// assumes an empty record: CTest runs each case in a process of its own. The
// other targets' saves fail at their first write, once listed, so that they
// are quick and leave their folder empty.
TEST_F(AtomicWrite, TheRecordOfListedTargetsIsBounded) {
    const fs::path target = dir_ / "bank.state";
    const fs::path leftover = dir_ / others_name("bank.state", 0);
    save(target.string(), bytes_of("new"));  // listed
    write_plain(leftover, kMarked);
    fs::create_directories(dir_ / "many");
    const auto save_others = [&](std::size_t from, std::size_t to) {
        rlimit before{};
        ::getrlimit(RLIMIT_FSIZE, &before);
        const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit none = before;
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_FSIZE, &none);
        for (std::size_t i = from; i < to; ++i)
            EXPECT_EQ(failure_of((dir_ / "many" / std::to_string(i)).string(), bytes_of("x")).err, EFBIG);
        ::setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, old_handler);
    };
    save_others(0, kMaxListedTargets - 1);
    save(target.string(), bytes_of("new"));
    EXPECT_TRUE(fs::exists(leftover));  // the record is full, not past its bound
    save_others(kMaxListedTargets - 1, kMaxListedTargets);
    save(target.string(), bytes_of("new"));
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(fs::is_empty(dir_ / "many"));
}

// A save of this process held mid-write keeps its temporary file from a
// second save's clean-up, which never even opens it (where locks are kept
// per process, opening and closing it would drop the held save's lock, as
// it always would a record lock, which a save holds where flock fails),
// while a leftover of an earlier process of the same id goes, unless flock
// fails, where no one can tell who holds it.
TEST_F(AtomicWrite, TheCleanUpLeavesThisProcesssSavesInFlightUnopened) {
    const fs::path target = dir_ / "bank.state";
    for (const int flock_err : {0, ENOLCK}) {
        const std::string name = fmt::format("flock failing with {}", flock_err);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        forget_listings_for_tests();
        set_cleanup_clock_for_tests(0);
        set_flock_failure_for_tests(flock_err);
        HeldSave held(target);
        ASSERT_TRUE(held.held());
        const std::vector<std::string> in_flight = temporaries(dir_, "bank.state");
        ASSERT_EQ(in_flight.size(), 1u);
        EXPECT_EQ(fs::file_size(dir_ / in_flight[0]), kHeldAt);
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, (dir_ / in_flight[0]).c_str(), IN_OPEN), 0);

        const std::string leftover = temp_name("bank.state", ::getpid(), 1'000'000, temp_name_tag());
        write_plain(dir_ / leftover, kMarked);
        std::vector<std::string> stay{in_flight[0], "bank.state"};
        if (flock_err != 0) stay.push_back(leftover);
        std::sort(stay.begin(), stay.end());
        set_cleanup_clock_for_tests(wall_ns() + 2 * kHourNs);  // so that the second save lists
        save(target.string(), bytes_of("new"));
        EXPECT_EQ(listing(dir_), stay) << name;
        alignas(inotify_event) char events[4096];
        EXPECT_EQ(::read(watch, events, sizeof events), -1) << name;  // nothing opened it
        EXPECT_EQ(errno, EAGAIN) << name;
        ::close(watch);

        EXPECT_EQ(held.finish(), EFBIG) << name;
        stay.erase(std::find(stay.begin(), stay.end(), in_flight[0]));
        EXPECT_EQ(listing(dir_), stay) << name;
        EXPECT_EQ(read_file(target), "new") << name;
    }
}

// A child saving kLongContent to `target` over and over, its flock failing
// with `flock_err` (0: as the system's does), until finish(); stopped
// meanwhile where a save of it holds a marked temporary file.
class StoppedSaver {
public:
    StoppedSaver(const fs::path& target, int flock_err) : target_name_(target.filename().string()) {
        if (::pipe(stop_) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(stop_[1]);
            set_flock_failure_for_tests(flock_err);
            while (true) {
                pollfd told{stop_[0], POLLIN, 0};
                if (::poll(&told, 1, 0) != 0) ::_exit(0);
                try {
                    save(target.string(), kLongContent);
                } catch (...) {
                    ::_exit(1);
                }
            }
        }
        ::close(stop_[0]);
    }
    StoppedSaver(const StoppedSaver&) = delete;
    StoppedSaver& operator=(const StoppedSaver&) = delete;
    ~StoppedSaver() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
        finish();
    }

    // Stops the child, and lets it go on until a save of it holds a marked
    // file in `dir`; gives that file's name, empty when none was seen.
    std::string stop_mid_save(const fs::path& dir) {
        const std::string mine = "." + target_name_ + ".tmp" + std::to_string(pid_) + "-";
        for (int tries = 0; tries < 100000; ++tries) {
            int status = 0;
            if (::kill(pid_, SIGSTOP) != 0 || ::waitpid(pid_, &status, WUNTRACED) != pid_ || !WIFSTOPPED(status))
                return "";
            for (const std::string& name : listing(dir))
                if (name.starts_with(mine) && read_file(dir / name).starts_with(kMarked)) return name;
            ::kill(pid_, SIGCONT);
        }
        return "";
    }
    // Lets the child end after the save it is in; gives its exit status,
    // 0 when every save succeeded.
    int finish() {
        if (pid_ > 0) {
            ::kill(pid_, SIGCONT);
            ::close(stop_[1]);
            status_ = exit_status(pid_);
            pid_ = -1;
        }
        return status_;
    }

private:
    std::string target_name_;
    int stop_[2] = {-1, -1};
    pid_t pid_ = -1;
    int status_ = -1;
};

// A save that cannot flock its file (ENOLCK, EOPNOTSUPP) cannot take it that
// other processes, whose flock may work (as where locks are kept per host),
// cannot lock it either: it holds it by a record lock instead, which a
// clean-up looks for too. A process's first save then keeps the stopped
// save's file, and that save completes. A clean-up whose own flock fails
// keeps the file as well: it cannot tell who holds it.
TEST_F(AtomicWrite, AFileItsSaveCouldNotFlockIsKept) {
    const fs::path target = dir_ / "bank.state";
    const std::string content(kLongContent.begin(), kLongContent.end());
    for (const int here : {0, ENOLCK})
        for (const int there : {ENOLCK, EOPNOTSUPP}) {
            const std::string name = fmt::format("flock failing with {} here, {} in the saver", here, there);
            set_flock_failure_for_tests(here);
            forget_listings_for_tests();  // so that the save here lists
            StoppedSaver saver(target, there);
            const std::string in_flight = saver.stop_mid_save(dir_);
            ASSERT_NE(in_flight, "") << name;
            save(target.string(), bytes_of("new"));
            EXPECT_TRUE(fs::exists(dir_ / in_flight)) << name;
            EXPECT_EQ(saver.finish(), 0) << name;
            EXPECT_TRUE(read_file(target) == content) << name;
            EXPECT_EQ(listing(dir_), std::vector<std::string>{"bank.state"}) << name;
        }
}

// Once flock has failed on a file system, the clean-ups of the process there
// cannot take a file no one holds for a dead save's: a save may have found
// no lock to hold it by. They remove only a leftover unchanged for longer
// than the listing interval, and, while flock fails, none at all, as no
// holder can be known.
TEST_F(AtomicWrite, WhereFlockHasFailedOnlyOldLeftoversGo) {
    struct Case {
        std::string content;
        bool changed_lately;
        Hold hold;
        bool goes;
    };
    const std::vector<Case> cases{
        {kMarked, false, Hold::none, true},          {"", false, Hold::none, true},
        {kMarked, true, Hold::none, false},          {"", true, Hold::none, false},
        {kMarked, false, Hold::fcntl_write, false},  {kMarked, false, Hold::flock, false},
    };
    const fs::path target = dir_ / "bank.state";
    const std::int64_t later = wall_ns() + 2 * kHourNs;
    std::vector<std::unique_ptr<Holder>> holders;
    std::vector<std::string> all{"bank.state"};
    std::vector<std::string> stay{"bank.state"};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string name = others_name("bank.state", i);
        write_plain(dir_ / name, cases[i].content);
        if (cases[i].changed_lately) {
            const timespec times[2] = {{later / 1'000'000'000, 0}, {later / 1'000'000'000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        }
        if (cases[i].hold != Hold::none) holders.push_back(std::make_unique<Holder>(dir_ / name, cases[i].hold));
        all.push_back(name);
        if (!cases[i].goes) stay.push_back(name);
    }
    std::sort(all.begin(), all.end());
    std::sort(stay.begin(), stay.end());

    set_flock_failure_for_tests(ENOLCK);
    save(target.string(), bytes_of("first"));
    EXPECT_EQ(listing(dir_), all);
    EXPECT_EQ(read_file(target), "first");

    set_flock_failure_for_tests(0);
    set_cleanup_clock_for_tests(later);  // two hours on: listed again
    save(target.string(), bytes_of("second"));
    EXPECT_EQ(listing(dir_), stay);
    EXPECT_EQ(read_file(target), "second");
    for (const auto& h : holders) EXPECT_EQ(h->end(), 0);
}

// Runs `child` as process 1 of a new PID namespace, and `parent` with its
// id outside; gives the exit status of `parent`, 77 when the system makes no
// namespace.
int in_pid_namespace(const std::function<int()>& child, const std::function<int(pid_t)>& parent) {
    const pid_t outer = ::fork();
    if (outer == 0) {
        if (::unshare(CLONE_NEWPID) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) ::_exit(77);
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(child());
        ::_exit(pid > 0 ? parent(pid) : 78);
    }
    return exit_status(outer);
}

// A program that always runs as process 1 (in a container) is killed three
// times in its (i+1)th save, leaving a file named with its own id. Each run
// removes the last run's file at its first save, and a later save that lists
// the folder again keeps the file of that save, still in flight.
TEST_F(AtomicWrite, LeftoversOfAnEarlierProcessOfTheSameIdGo) {
    const std::string target = (dir_ / "bank.state").string();
    for (int i = 0; i < 3; ++i) {
        WriteStop stop;
        const int status = in_pid_namespace(
            [&] {
                try {
                    for (int done = 0; done < i; ++done) save(target, kLongContent);
                    stop.hold_after(kHeldAt);
                    save(target, kLongContent);
                } catch (...) {
                }
                return 1;  // held until killed
            },
            [&](pid_t pid) {
                if (!stop.wait_held()) return 2;
                ::kill(pid, SIGKILL);
                int s = 0;
                ::waitpid(pid, &s, 0);
                return WIFSIGNALED(s) && WTERMSIG(s) == SIGKILL ? 0 : 3;
            });
        if (status == 77) GTEST_SKIP() << "no PID namespace to be had";
        ASSERT_EQ(status, 0);
        // Named with id 1 and the counter the run took over from this
        // process, whatever earlier tests of it made that.
        const std::vector<std::string> left = temporaries(dir_, "bank.state");
        ASSERT_EQ(left.size(), 1u);
        EXPECT_TRUE(left[0].starts_with(".bank.state.tmp1-")) << left[0];
        EXPECT_EQ(fs::file_size(dir_ / left[0]), kHeldAt);
    }

    const int status = in_pid_namespace(
        [&] {
            HeldSave held(target);
            if (!held.held()) return 10;
            // The first save removed the leftovers; its own file is the only one.
            const std::vector<std::string> mine = temporaries(dir_, "bank.state");
            set_cleanup_clock_for_tests(wall_ns() + 2 * kHourNs);  // so that this save lists too
            save(target, bytes_of("new"));
            const bool kept_own = mine.size() == 1 && listing(dir_) == std::vector<std::string>{mine[0], "bank.state"};
            return !kept_own ? 11 : held.finish() != EFBIG ? 12 : 0;
        },
        [](pid_t pid) { return exit_status(pid); });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(listing(dir_), std::vector<std::string>{"bank.state"});
    EXPECT_EQ(read_file(dir_ / "bank.state"), "new");
}

// Saves killed mid-way, one run after another, as in a service that crashes
// and restarts: each run's first save removes what the runs before it left,
// so that files never pile up, and a fresh process's save leaves the target
// alone. A save killed before its first byte leaves an empty file, which
// goes too; one killed within its mark leaves a file no save can tell from
// another program's: that one stays.
TEST_F(AtomicWrite, SavesKilledRunAfterRunLeaveNoMarkedOrEmptyFile) {
    const std::string target = (dir_ / "bank.state").string();
    struct Kill {
        rlim_t held_at;  // bytes written when killed
        bool goes;
    };
    const std::vector<Kill> kills{{kHeldAt, true}, {0, true}, {kHeldAt, true}, {3, false},
                                  {5, true},       {kLongContent.size() - 1, true}};
    std::vector<std::string> stay;  // the killed saves' files that stay
    for (const Kill& k : kills) {
        WriteStop stop;
        const pid_t pid = ::fork();
        if (pid == 0) {
            stop.hold_after(k.held_at);
            try {
                save(target, kLongContent);
            } catch (...) {
            }
            ::_exit(1);  // held until killed
        }
        ASSERT_TRUE(stop.wait_held());
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        std::vector<std::string> mine;
        std::vector<std::string> others;
        for (const std::string& name : temporaries(dir_, "bank.state"))
            (name.starts_with(".bank.state.tmp" + std::to_string(pid) + "-") ? mine : others).push_back(name);
        ASSERT_EQ(mine.size(), 1u) << k.held_at;
        EXPECT_EQ(fs::file_size(dir_ / mine[0]), k.held_at);
        EXPECT_EQ(others, stay) << k.held_at;
        if (!k.goes) stay.insert(std::upper_bound(stay.begin(), stay.end(), mine[0]), mine[0]);
    }
    const pid_t fresh = ::fork();
    if (fresh == 0) {
        try {
            save(target, bytes_of("new"));
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(fresh, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    stay.push_back("bank.state");
    std::sort(stay.begin(), stay.end());
    EXPECT_EQ(listing(dir_), stay);
    EXPECT_EQ(read_file(dir_ / "bank.state"), "new");
}

// A process forked while another thread saves takes the writer's lock free:
// its own save never waits for it.
TEST_F(AtomicWrite, AProcessForkedDuringSavesCanSave) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's allocator keeps its own locks across a fork: a child forked while another "
                    "thread allocates can wait for them forever, whatever the writer does";
#endif
    std::atomic<bool> stop{false};
    std::vector<std::thread> savers;
    for (int t = 0; t < 3; ++t)
        savers.emplace_back([&, t] {
            // New targets each time, so that each save also records a listing.
            for (int i = 0; !stop.load(); ++i)
                save((dir_ / ("s" + std::to_string(t) + "-" + std::to_string(i % 4000))).string(), {});
        });
    // A child that waits for a lock is killed by its alarm: the writer's, or
    // one that guarded making the writer's shared state while it was made by
    // the first save, which a fork could catch in another thread's hands
    // (that state is now made as the library loads). The alarm is far beyond
    // a save's time even on a loaded machine, whose syncs can take seconds;
    // the first child that fails ends the loop.
    std::string failed;
    for (int f = 0; f < 300 && failed.empty(); ++f) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::alarm(60);
            try {
                save((dir_ / ("child" + std::to_string(f))).string(), bytes_of("x"));
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (WIFSIGNALED(status))
            failed = "child " + std::to_string(f) + " killed by signal " + std::to_string(WTERMSIG(status));
        else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failed = "child " + std::to_string(f) + "'s save failed";
    }
    stop = true;
    for (std::thread& t : savers) t.join();
    EXPECT_EQ(failed, "");
}

// A process forked while its parent has a save in flight does not own that
// file: once the parent is killed, and the child has closed what it
// inherited (the held lock among it), the file is a leftover to it too,
// removed at the child's first save although the parent listed the folder.
TEST_F(AtomicWrite, AForkedChildOwnsNoneOfItsParentsSavesInFlight) {
    const std::string target = (dir_ / "bank.state").string();
    WriteStop stop;
    int to_child[2];
    int from_child[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(from_child), 0);
    const pid_t parent = ::fork();
    if (parent == 0) {
        stop.hold_after(kHeldAt);
        std::thread held([&] {
            try {
                save(target, kLongContent);
            } catch (...) {
            }
        });
        char c = 0;
        if (::read(to_child[0], &c, 1) != 1) ::_exit(1);  // the parent's save is held
        if (::fork() == 0) {
            stop.lift();
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != to_child[0] && fd != from_child[1]) ::close(fd);
            const char forked = 'f';
            if (::write(from_child[1], &forked, 1) != 1) ::_exit(1);
            if (::read(to_child[0], &c, 1) != 1) ::_exit(1);  // the parent is gone
            try {
                save(target, bytes_of("new"));
            } catch (...) {
                ::_exit(1);
            }
            const char done = 'd';
            ::_exit(::write(from_child[1], &done, 1) == 1 ? 0 : 1);
        }
        held.join();  // held until killed
        ::_exit(1);
    }
    ::close(from_child[1]);
    ASSERT_TRUE(stop.wait_held());
    ASSERT_EQ(::write(to_child[1], "h", 1), 1);  // read by the parent
    char c = 0;
    ASSERT_EQ(::read(from_child[0], &c, 1), 1);
    EXPECT_EQ(c, 'f');
    ::kill(parent, SIGKILL);
    int status = 0;
    ::waitpid(parent, &status, 0);
    ASSERT_EQ(temporaries(dir_, "bank.state").size(), 1u);
    ASSERT_EQ(::write(to_child[1], "g", 1), 1);  // read by the child
    EXPECT_EQ(::read(from_child[0], &c, 1), 1);
    EXPECT_EQ(c, 'd');
    EXPECT_EQ(listing(dir_), std::vector<std::string>{"bank.state"});
    EXPECT_EQ(read_file(dir_ / "bank.state"), "new");
}

}  // namespace
}  // namespace tamsel::grelt::common
