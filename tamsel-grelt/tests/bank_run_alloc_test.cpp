// Running out of memory anywhere in a chunk run: every allocation the run
// makes through operator new, or maps on its own, is failed in turn, one per run. A learning run
// that fails before learning begins leaves the bank as it was; one that fails
// after stops it and takes away the groups the chunk made. Either way the
// failure says what was being done. A scoring run changes nothing.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "bank_inputs.hpp"
#include "core/base/error.hpp"
#include "grelt/bank/bank.hpp"
#include "output_cells.hpp"
#include "testing/refusal.hpp"

namespace {
// Allocations left before one fails; negative: none fails.
std::atomic<long> g_countdown{-1};
// The same for the allocations of at least kLarge bytes only.
std::atomic<long> g_large_countdown{-1};
constexpr std::size_t kLarge = std::size_t{64} << 10;

// Whether this allocation, of n bytes, is the one to fail.
bool fails(std::size_t n) {
    if (g_countdown.load(std::memory_order_relaxed) >= 0 && g_countdown.fetch_sub(1) == 0) return true;
    return n >= kLarge && g_large_countdown.load(std::memory_order_relaxed) >= 0 &&
           g_large_countdown.fetch_sub(1) == 0;
}
void count_down(std::size_t n) {
    if (fails(n)) throw std::bad_alloc();
}
}  // namespace

// The large blocks (output columns, row storage) are mapped from the system
// on their own: a map that fails is their allocation failing. The C
// library's own allocator maps through its internal entry, not this one.
extern "C" void* mmap(void* at, std::size_t n, int prot, int flags, int fd, off_t offset) noexcept {
    if (fails(n)) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return reinterpret_cast<void*>(::syscall(SYS_mmap, at, n, prot, flags, fd, offset));
}

void* operator new(std::size_t n) {
    count_down(n);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// The output columns and the row storage are aligned.
void* operator new(std::size_t n, std::align_val_t a) {
    count_down(n);
    const auto align = static_cast<std::size_t>(a);
    if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
// What may fail without harm (a sort's spare buffer) asks without throwing,
// and is never failed.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
// Kept out of line, so that the compiler does not pair a new it sees with a free.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tamsel::grelt::bank {
namespace {

using bank_inputs::Col;
using bank_inputs::Inputs;

// Runs f with allocation number `n` of those `countdown` counts failing
// (counted from 0).
template <class F>
auto failing(std::atomic<long>& countdown, long n, F&& f) {
    struct Disarm {
        std::atomic<long>& c;
        ~Disarm() { c.store(-1); }
    } disarm{countdown};
    countdown.store(n);
    return f();
}

template <class F>
auto failing_at(long n, F&& f) {
    return failing(g_countdown, n, std::forward<F>(f));
}

// Grouped rows t0.. of the given symbols in turn.
Inputs rows(std::size_t t0, std::size_t n, const std::vector<std::string>& syms) {
    std::mt19937_64 rng(t0 + 7);
    std::normal_distribution<double> z;
    Col<std::string> g;
    Col<double> t, a, b, y;
    for (std::size_t i = 0; i < n; ++i) {
        g.push_back(syms[i % syms.size()]);
        t.push_back(static_cast<double>(t0 + i));
        const double av = z(rng), bv = z(rng);
        a.push_back(av);
        b.push_back(bv);
        y.push_back(1 + av - 2 * bv + 0.1 * z(rng));
    }
    Inputs in(n, t0);
    in.text("g", g).number("t", t).number("a", a).number("b", b).number("y", y);
    return in;
}

// A regression with its trackers and a residual window, a covariance
// window, and a sequential test comparing two specs, learned in a second phase.
std::vector<Spec> specs() {
    return bank_inputs::specs_of(
        R"([{"name":"r","model":{"type":"ew_ridge","ridge":[0.1,1],"window":20},"targets":["y"],)"
        R"("features":["a","b"],"halflife":20,"clock":"t","max_dclock":10,"group":"g","emit_sigma":true,)"
        R"("resid_quantiles":[0.5]},)"
        R"({"name":"r2","model":{"type":"ew_ridge"},"targets":["y"],"features":["a"],"halflife":10,"group":"g"},)"
        R"({"name":"c","model":{"type":"ew_cov","stats":["mean","corr"],"window":10},"features":["a","b"],)"
        R"("halflife":30,"group":"g"},)"
        R"({"name":"r3","model":{"type":"ew_ridge"},"targets":["y"],"features":["b"],"halflife":10,"group":"g"},)"
        R"({"name":"q","model":{"type":"seqtest","a":"r2","b":"r3"},"targets":["y"],"features":[],"group":"g"}])");
}

const Inputs kFirst = rows(0, 40, {"AA", "BB"});
// Old groups and new ones.
const Inputs kFailed = rows(40, 30, {"AA", "CC", "BB", "DD", "EE"});
const Inputs kNext = rows(70, 30, {"BB", "CC", "AA", "FF"});

Bank warmed() {
    Bank bank = Bank::create(specs());
    (void)bank.fit_chunk(kFirst.in);
    return bank;
}

std::vector<std::set<std::string>> keys_of(const Bank& bank) {
    std::vector<std::set<std::string>> out;
    for (const StreamTable& m : bank.streams()) {
        out.emplace_back();
        for (const auto& [key, stream] : m) out.back().insert(key.display());
    }
    return out;
}

// Every cell of every output column, spec by spec.
std::vector<std::vector<test::Cell>> cells_of(const std::vector<SpecOutput>& outs) {
    std::vector<std::vector<test::Cell>> out;
    for (const SpecOutput& o : outs)
        for (const auto& child : o.children) out.push_back(test::cells(child.array));
    return out;
}

bool same_cells(const std::vector<std::vector<test::Cell>>& x, const std::vector<std::vector<test::Cell>>& y) {
    if (x.size() != y.size()) return false;
    for (std::size_t c = 0; c < x.size(); ++c) {
        if (x[c].size() != y[c].size()) return false;
        for (std::size_t r = 0; r < x[c].size(); ++r)
            if (!test::same(x[c][r], y[c][r])) return false;
    }
    return true;
}

constexpr long kMaxAllocations = 200000;

TEST(BankRunOutOfMemory, ALearningRunIsUndoneBeforeLearningAndStopsTheBankAfter) {
    const auto reference = [] {
        Bank bank = warmed();
        return cells_of(bank.fit_chunk(kNext.in));
    }();
    const auto before = keys_of(warmed());
    ASSERT_EQ(before[0].size(), 2u);
    std::set<std::string> accounts;
    long undone = 0, stopped = 0;
    // Fails each allocation of the run in turn, once; `n` ends at the first
    // run that got through.
    const auto sweep = [&](long& n) {
        for (n = 0; n < kMaxAllocations; ++n) {
            Bank bank = warmed();
            try {
                (void)failing_at(n, [&] { return bank.fit_chunk(kFailed.in); });
                break;
            } catch (const std::bad_alloc& e) {
                const auto* told = dynamic_cast<const OutOfMemory*>(&e);
                ASSERT_NE(told, nullptr) << n;
                ASSERT_EQ(told->message().rfind("out of memory while ", 0), 0u) << told->message();
                accounts.insert(told->message());
                // The groups the chunk made are gone, whichever side it failed on.
                ASSERT_EQ(keys_of(bank), before) << n << ": " << told->message();
                if (bank.refusal()) {
                    ++stopped;
                    ASSERT_EQ(*bank.refusal(), told->message());
                    ASSERT_EQ(testing::refusal_of([&] { bank.fit_chunk(kNext.in); }),
                              "this bank cannot go on: a chunk was refused after some of its rows had been learned, "
                              "so its state holds rows whose output was never returned; rebuild it from its last "
                              "save. The refusal was: " +
                                  told->message());
                } else {
                    ++undone;
                    ASSERT_EQ(bank.rows_fed(), 40u);
                    // The next chunk is learned as if the failed one had never come.
                    ASSERT_TRUE(same_cells(cells_of(bank.fit_chunk(kNext.in)), reference))
                        << n << ": " << told->message();
                }
            }
        }
    };
    // What ran out is named down to the stream, the spec or the step. Which
    // stream or spec a failing allocation falls in depends on how the pool's
    // threads interleave, so each step is asked for with any of them. (The
    // clock's walk allocates only to word a refusal, which this chunk has not.)
    const std::string spec = R"x("(r|r2|c|r3|q)")x";
    const std::string group = "(AA|BB|CC|DD|EE)";
    const std::vector<std::string> expected = {
        "out of memory while learning the rows of spec " + spec + " group " + group,
        "out of memory while grouping the rows of spec " + spec, "out of memory while reading the rows of spec " + spec,
        "out of memory while assembling the chunk's outputs", "out of memory while learning a chunk",
        // The second phase's streams are named too.
        "out of memory while learning the rows of spec \"q\" group " + group};
    const auto unseen = [&] {
        std::vector<std::string> out;
        for (const std::string& account : expected) {
            const std::regex told(account);
            if (std::none_of(accounts.begin(), accounts.end(),
                             [&](const std::string& a) { return std::regex_match(a, told); }))
                out.push_back(account);
        }
        return out;
    };
    // The second phase makes only a few allocations among the pool's own, and
    // how the threads interleave moves a run's count by a few, so one sweep
    // can step over all of them; the next sweep moves differently.
    for (int pass = 0; pass < 4 && (pass == 0 || !unseen().empty()); ++pass) {
        long n = 0;
        sweep(n);
        if (HasFatalFailure()) return;
        ASSERT_LT(n, kMaxAllocations) << "the run never got through";
    }
    EXPECT_GT(undone, 0);
    EXPECT_GT(stopped, 0);
    EXPECT_EQ(unseen(), std::vector<std::string>{});
}

// What a chunk's size asks for (its row storage, its output columns, the
// linked spec's targets) is made before its first row is learned: failing
// each large allocation of a run in turn leaves the bank as it was every
// time, never stopped.
TEST(BankRunOutOfMemory, WhatAChunksSizeTakesIsMadeBeforeLearning) {
    std::vector<std::string> old_groups, new_groups;
    for (int i = 0; i < 20; ++i) old_groups.push_back("G" + std::to_string(i));
    for (int i = 10; i < 30; ++i) new_groups.push_back("G" + std::to_string(i));
    // 500 rows a group: a batch's working lists stay small, every column large.
    const Inputs warm = rows(0, 10000, old_groups);
    const Inputs big = rows(10000, 10000, new_groups);
    const auto fresh = [&] {
        Bank bank = Bank::create(specs());
        (void)bank.fit_chunk(warm.in);
        return bank;
    };
    const auto before = keys_of(fresh());
    std::set<std::string> accounts;
    long n = 0;
    for (; n < 1000; ++n) {
        Bank bank = fresh();
        try {
            (void)failing(g_large_countdown, n, [&] { return bank.fit_chunk(big.in); });
            break;
        } catch (const std::bad_alloc& e) {
            const auto* told = dynamic_cast<const OutOfMemory*>(&e);
            ASSERT_NE(told, nullptr) << n;
            accounts.insert(told->message());
            ASSERT_FALSE(bank.refusal().has_value()) << n << ": " << told->message();
            ASSERT_EQ(keys_of(bank), before) << n;
            ASSERT_EQ(bank.rows_fed(), 10000u);
        }
    }
    ASSERT_LT(n, 1000) << "the run never got through";
    EXPECT_EQ(accounts.count("out of memory while making room for the chunk's outputs"), 1u);
}

TEST(BankRunOutOfMemory, AScoringRunChangesNothing) {
    Bank bank = warmed();
    const auto reference = cells_of(bank.predict_chunk(kFailed.in));
    std::set<std::string> accounts;
    long n = 0;
    for (; n < kMaxAllocations; ++n) {
        try {
            const auto got = failing_at(n, [&] { return bank.predict_chunk(kFailed.in); });
            EXPECT_TRUE(same_cells(cells_of(got), reference));
            break;
        } catch (const std::bad_alloc& e) {
            const auto* told = dynamic_cast<const OutOfMemory*>(&e);
            ASSERT_NE(told, nullptr) << n;
            accounts.insert(told->message());
            ASSERT_FALSE(bank.refusal().has_value()) << told->message();
        }
    }
    ASSERT_LT(n, kMaxAllocations);
    EXPECT_EQ(bank.rows_fed(), 40u);
    EXPECT_TRUE(std::any_of(accounts.begin(), accounts.end(), [](const std::string& a) {
        return std::regex_match(a, std::regex(R"x(out of memory while scoring the rows of spec "(r|r2|c|r3|q)" group (AA|BB|CC|DD|EE))x"));
    }));
    EXPECT_EQ(accounts.count("out of memory while scoring a chunk"), 1u);
    EXPECT_TRUE(same_cells(cells_of(bank.predict_chunk(kFailed.in)), reference));
}

// Dropping groups gives their room back by moving the streams left into the
// first places, which copies their keys: a key too long to sit inside its
// text allocates. Failing each allocation of a drop in turn, the drop still
// removes the groups, and the groups left walk in their order and learn the
// next chunk, with new groups beside them, as after a drop that met no failure.
TEST(BankRunOutOfMemory, DroppingGroupsNeverFailsAndKeepsTheGroupsLeftWhole) {
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) names.push_back("a group whose name is long, number " + std::to_string(i));
    const Inputs first = rows(0, 80, names);
    // The next chunk brings new groups too, which take the places left empty.
    std::vector<std::string> more = names;
    for (int i = 40; i < 48; ++i) more.push_back("a group whose name is long, number " + std::to_string(i));
    const Inputs next = rows(80, 96, more);
    Bank base = Bank::create(specs());
    (void)base.fit_chunk(first.in);
    // Every group but each fifth goes: the tables shrink.
    std::vector<common::GroupKey> gone;
    for (int i = 0; i < 40; ++i)
        if (i % 5 != 0) gone.push_back(common::GroupKey::of(names[i]));
    std::vector<std::vector<std::string>> left(base.streams().size());
    for (std::size_t s = 0; s < left.size(); ++s)
        for (const auto& [key, stream] : base.streams()[s])
            if (std::find(gone.begin(), gone.end(), key) == gone.end()) left[s].push_back(*key.text);
    const auto walked = [](const Bank& bank) {
        std::vector<std::vector<std::string>> out;
        for (const StreamTable& m : bank.streams()) {
            out.emplace_back();
            for (const auto& [key, stream] : m) out.back().push_back(*key.text);
        }
        return out;
    };
    const auto reference = [&] {
        Bank bank = base;
        EXPECT_EQ(bank.drop_groups(gone, std::nullopt), 32u * left.size());
        return cells_of(bank.fit_chunk(next.in));
    }();
    long n = 0;
    for (; n < kMaxAllocations; ++n) {
        Bank bank = base;
        std::uint64_t dropped = 0;
        const bool failed = failing_at(n, [&] {
            dropped = bank.drop_groups(gone, std::nullopt);
            return g_countdown.load() < 0;
        });
        ASSERT_EQ(dropped, 32u * left.size()) << n;
        ASSERT_EQ(walked(bank), left) << n;
        for (std::size_t s = 0; s < left.size(); ++s)
            for (const std::string& key : left[s])
                ASSERT_EQ(bank.streams()[s].find(common::GroupKey::of(key))->first, common::GroupKey::of(key));
        ASSERT_TRUE(same_cells(cells_of(bank.fit_chunk(next.in)), reference)) << n;
        if (!failed) break;
    }
    ASSERT_LT(n, kMaxAllocations) << "the drop never got through";
    EXPECT_GT(n, 5 * 8);  // a key's copy at least for each group moved
}

}  // namespace
}  // namespace tamsel::grelt::bank
