// Whole chunk runs through the bank: any cut of the rows into chunks gives
// the same outputs, scoring changes nothing, a refused chunk leaves the bank
// as it was before learning began and stops it after, and the timing line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bank_inputs.hpp"
#include "core/base/error.hpp"
#include "grelt/arrow/input_error.hpp"
#include "grelt/bank/bank.hpp"
#include "testing/refusal.hpp"

namespace tamsel::grelt::bank {
namespace {

using bank_inputs::Col;
using bank_inputs::Inputs;

// A field's rows: its value, or none where it is null.
std::vector<std::optional<double>> float_field(const SpecOutput& out, std::string_view name) {
    for (const auto& child : out.children) {
        if (child.name != name) continue;
        const auto& a = child.array;
        std::vector<std::optional<double>> rows(static_cast<std::size_t>(a.length));
        const auto* bits = static_cast<const std::uint8_t*>(a.buffers[0].data());
        const auto* vals = static_cast<const double*>(a.buffers[1].data());
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (!bits || (bits[i / 8] >> (i % 8)) & 1) rows[i] = vals[i];
        return rows;
    }
    ADD_FAILURE() << "no field " << name;
    return {};
}

std::vector<std::string> field_names(const SpecOutput& out) {
    std::vector<std::string> names;
    for (const auto& c : out.children) names.push_back(c.name);
    return names;
}

// Grouped rows of three symbols: y = 0.5 + 2a − b + noise per symbol.
struct Frame {
    Col<std::string> g;
    Col<double> t, a, b, y;

    explicit Frame(std::size_t n) {
        std::mt19937_64 rng(11);
        std::normal_distribution<double> z;
        const char* syms[] = {"AA", "BB", "CC"};
        for (std::size_t i = 0; i < n; ++i) {
            g.push_back(syms[(i * 7 + i / 5) % 3]);
            t.push_back(static_cast<double>(i));
            const double av = z(rng), bv = z(rng);
            a.push_back(av);
            b.push_back(i % 23 == 4 ? std::nullopt : std::optional<double>(bv));
            y.push_back(0.5 + 2 * av - bv + 0.2 * z(rng));
        }
    }
    // Rows [from, to) as a chunk.
    Inputs chunk(std::size_t from, std::size_t to) const {
        auto cut = [&](const auto& col) { return std::decay_t<decltype(col)>(col.begin() + from, col.begin() + to); };
        Inputs in(to - from, from);
        in.text("g", cut(g)).number("t", cut(t)).number("a", cut(a)).number("b", cut(b)).number("y", cut(y));
        return in;
    }
};

const std::string kSpecs[] = {
    R"({"name":"r","model":{"type":"ew_ridge","ridge":[0.1,1]},"targets":["y"],"features":["a","b"],)"
    R"("halflife":[20,50],"clock":"t","max_dclock":10,"group":"g","emit_sigma":true,"emit_selected":true,)"
    R"("emit_averaged":true,"max_error_inflation":"inf","coef_every":4})",
    R"({"name":"c","model":{"type":"ew_cov","stats":["mean","var","corr"]},"features":["a","b"],)"
    R"("halflife":30,"group":"g"})",
    R"({"name":"cp","model":{"type":"bocpd","emission":"gaussian","prune_below":1e-4},"features":["a","b"],)"
    R"("group":"g"})",
    R"({"name":"h","model":{"type":"hmm","k":2,"precision_prior":0.1,"warm_rows":20},"features":["a","b"],)"
    R"("halflife":[50,200],"group":"g"})",
};

std::vector<Spec> specs() {
    std::vector<Spec> out;
    for (const std::string& s : kSpecs) out.push_back(Spec::from_json(s));
    return out;
}

// Feeds the frame cut at the given points and collects every field's rows.
std::vector<std::vector<std::vector<std::optional<double>>>> run(Bank& bank, const Frame& f,
                                                                  std::vector<std::size_t> cuts) {
    std::vector<std::vector<std::vector<std::optional<double>>>> per_spec(bank.specs().size());
    std::size_t from = 0;
    cuts.push_back(f.a.size());
    for (std::size_t to : cuts) {
        if (to <= from) continue;
        Inputs in = f.chunk(from, to);
        auto outs = bank.fit_chunk(in.in);
        for (std::size_t s = 0; s < outs.size(); ++s) {
            const auto names = field_names(outs[s]);
            per_spec[s].resize(names.size());
            for (std::size_t k = 0; k < names.size(); ++k) {
                if (outs[s].children[k].array.format != "g") continue;
                auto rows = float_field(outs[s], names[k]);
                per_spec[s][k].insert(per_spec[s][k].end(), rows.begin(), rows.end());
            }
        }
        from = to;
    }
    return per_spec;
}

bool same(const std::vector<std::optional<double>>& x, const std::vector<std::optional<double>>& y) {
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i].has_value() != y[i].has_value()) return false;
        if (x[i] && std::memcmp(&*x[i], &*y[i], sizeof(double)) != 0) return false;
    }
    return true;
}

TEST(BankRun, AnyChunkingGivesTheSameOutputs) {
    const Frame f(700);
    Bank whole = Bank::create(specs());
    const auto a = run(whole, f, {});
    EXPECT_EQ(whole.rows_fed(), 700u);
    EXPECT_EQ(whole.streams()[0].size(), 3u);
    for (const std::vector<std::size_t>& cuts :
         std::vector<std::vector<std::size_t>>{{1, 2, 3, 10, 17}, {7, 14, 21, 28, 35, 42, 49, 56}, {129, 258, 387}, {300}}) {
        Bank cut = Bank::create(specs());
        const auto b = run(cut, f, cuts);
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t s = 0; s < a.size(); ++s)
            for (std::size_t k = 0; k < a[s].size(); ++k) EXPECT_TRUE(same(a[s][k], b[s][k])) << s << " " << k;
    }
    // Something was predicted, change probabilities and state probabilities given.
    for (std::size_t s : {0u, 2u, 3u}) {
        std::size_t shown = 0;
        for (const auto& v : a[s][0]) shown += v.has_value();
        EXPECT_GT(shown, 500u) << s;
    }
}

// A chunk writes its outputs into the storage the chunk before it left:
// rows the smaller chunk does not reach, and rows it does not learn from
// (a null feature), show nothing of the earlier chunk's values.
TEST(BankRun, AChunkWritesIntoTheStorageTheChunkBeforeLeft) {
    const Frame f(700);
    Bank kept = Bank::create(specs());
    Bank fresh = Bank::create(specs());
    // Chunks cut at 500 and 600: each after the first starts from the
    // storage the one before left, save in `fresh`, whose storage is let go
    // before every chunk.
    auto feed = [&](Bank& bank, bool clear) {
        std::vector<std::vector<std::optional<double>>> got;
        for (auto [from, to] : {std::pair<std::size_t, std::size_t>{0, 500}, {500, 600}, {600, 700}}) {
            if (clear) bank = Bank(bank);  // a copy keeps no storage
            Inputs in = f.chunk(from, to);
            auto outs = bank.fit_chunk(in.in);
            for (std::size_t s = 0; s < outs.size(); ++s)
                for (const auto& child : outs[s].children)
                    if (child.array.format == "g") got.push_back(float_field(outs[s], child.name));
        }
        return got;
    };
    const auto a = feed(kept, false);
    const auto b = feed(fresh, true);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t k = 0; k < a.size(); ++k) EXPECT_TRUE(same(a[k], b[k])) << k;
    std::size_t room = 0;
    for (const RowOutputs& o : kept.spare_storage().per_spec) room += o.room_bytes();
    EXPECT_GT(room, 0u);

    // Storage beyond the bound is not kept, and what the spec kept goes too.
    SpareStorage spare;
    spare.for_spec(0, 2);
    spare.keep(0, RowOutputs::make_unset(kept.specs()[0], 1, 1, 10));
    EXPECT_GT(spare.per_spec[0].room_bytes(), 0u);
    spare.keep(0, RowOutputs::make_unset(kept.specs()[0], 1, 1, SpareStorage::kMaxBytes / 8));
    EXPECT_EQ(spare.per_spec[0].room_bytes(), 0u);
    // A copied bank keeps none.
    Bank copy = kept;
    for (const RowOutputs& o : copy.spare_storage().per_spec) EXPECT_EQ(o.room_bytes(), 0u);
}

// What a bank keeps follows its last chunk: after 600 rows, a chunk of 100
// lets go of the buffers with room for six times what it used, and the next
// chunk of 100 keeps its own, sized by it.
TEST(BankRun, TheStorageKeptFollowsTheLastChunk) {
    const Frame f(800);
    Bank bank = Bank::create(specs());
    const auto room = [&] {
        std::size_t bytes = 0;
        for (const RowOutputs& o : bank.spare_storage().per_spec) bytes += o.room_bytes();
        return bytes;
    };
    (void)bank.fit_chunk(f.chunk(0, 600).in);
    const std::size_t large = room();
    ASSERT_GT(large, 0u);
    (void)bank.fit_chunk(f.chunk(600, 700).in);
    EXPECT_EQ(room(), 0u);
    (void)bank.fit_chunk(f.chunk(700, 800).in);
    const std::size_t small = room();
    EXPECT_GT(small, 0u);
    EXPECT_LE(small * 5, large);
    for (const RowOutputs& o : bank.spare_storage().per_spec) {
        EXPECT_EQ(o.rows(), 100u);
        RowOutputs::each_row_buffer([&](auto member) { EXPECT_EQ((o.*member).capacity(), (o.*member).size()); });
    }
}

// Every bank of a process keeps its own storage, so what one keeps stays
// within the bound: an ew_cov spec of 30 features writes 495 values a row,
// so 5,000 rows take about 19 MiB, which go, and 2,000 rows about 8 MiB,
// which stay.
TEST(BankRun, TheStorageKeptStaysWithinItsBound) {
    std::string features;
    for (int j = 0; j < 30; ++j) features += (j ? ",\"x" : "\"x") + std::to_string(j) + "\"";
    Bank bank = Bank::create({Spec::from_json(R"({"name":"c","model":{"type":"ew_cov","stats":["mean","var","corr"]},)"
                                              R"("halflife":50,"features":[)" + features + "]}")});
    const auto chunk = [](std::size_t n) {
        std::mt19937_64 rng(n);
        std::normal_distribution<double> z;
        Inputs in(n, 0);
        for (int j = 0; j < 30; ++j) {
            Col<double> x;
            for (std::size_t i = 0; i < n; ++i) x.push_back(z(rng));
            in.number("x" + std::to_string(j), x);
        }
        return in;
    };
    const auto room = [&] { return bank.spare_storage().per_spec.at(0).room_bytes(); };
    (void)bank.fit_chunk(chunk(5000).in);
    EXPECT_EQ(room(), 0u);
    (void)bank.fit_chunk(chunk(2000).in);
    EXPECT_GT(room(), std::size_t{7} << 20);
    EXPECT_LE(room(), SpareStorage::kMaxBytes);
}

// The equicorrelation and the correlation-change window: every cut of the
// rows gives the same outputs, and they are there.
TEST(BankRun, TheCovarianceFamilyInAnyChunking) {
    const auto family = [] {
        return std::vector<Spec>{
            Spec::from_json(R"({"name":"d","model":{"type":"deco"},"features":["a","b"],"halflife":[15,40],)"
                            R"("group":"g"})"),
            Spec::from_json(R"({"name":"w","model":{"type":"corrchange","kind":"window","span_rows":6,)"
                            R"("n_perm":25,"permute_every":3,"perm_block":2},"features":["a","b"],"group":"g"})"),
            Spec::from_json(R"({"name":"m","model":{"type":"corrchange","span_rows":8,"scalar":true},)"
                            R"("features":["a","b","y"],"halflife":20,"group":"g"})"),
        };
    };
    const Frame f(500);
    Bank whole = Bank::create(family());
    const auto a = run(whole, f, {});
    for (const std::vector<std::size_t>& cuts :
         std::vector<std::vector<std::size_t>>{{1, 2, 3, 4, 5, 6, 7}, {7, 14, 21, 28, 35, 129, 258}, {250}}) {
        Bank cut = Bank::create(family());
        const auto b = run(cut, f, cuts);
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t s = 0; s < a.size(); ++s)
            for (std::size_t k = 0; k < a[s].size(); ++k) EXPECT_TRUE(same(a[s][k], b[s][k])) << s << " " << k;
    }
    // Names, and values shown: the log-likelihood, the window's statistic
    // and its drawn critical value, the monitor's statistic.
    Bank names = Bank::create(family());
    Inputs in = f.chunk(0, 10);
    const auto outs = names.fit_chunk(in.in);
    EXPECT_EQ(field_names(outs[0]),
              (std::vector<std::string>{"u@h15", "rho@h15", "logl@h15", "n_eff@h15", "settled_frac@h15",
                                        "withheld_reason@h15", "coef@h15", "u@h40", "rho@h40", "logl@h40",
                                        "n_eff@h40", "settled_frac@h40", "withheld_reason@h40", "coef@h40"}));
    EXPECT_EQ(field_names(outs[1]).front(), "stat");
    const auto shown = [&](std::size_t spec, std::size_t field) {
        std::size_t n = 0;
        for (const auto& v : a[spec][field]) n += v.has_value();
        return n;
    };
    EXPECT_GT(shown(0, 2), 400u);
    EXPECT_GT(shown(1, 0), 400u);
    EXPECT_GT(shown(1, 1), 400u);
    EXPECT_GT(shown(2, 0), 40u);
}

TEST(BankRun, ScoringChangesNothingAndAnUntrainedBankScoresNulls) {
    const Frame f(300);
    Bank fresh = Bank::create(specs());
    Inputs all = f.chunk(0, 300);
    const auto nothing = fresh.predict_chunk(all.in);
    for (const auto& out : nothing)
        for (const auto& c : out.children) EXPECT_EQ(c.array.null_count, 300) << c.name;

    Bank a = Bank::create(specs()), b = Bank::create(specs());
    Inputs head = f.chunk(0, 200);
    (void)a.fit_chunk(head.in);
    (void)b.fit_chunk(head.in);
    // a scores rows 200.. twice; b does not; both then learn them.
    Inputs tail = f.chunk(200, 300);
    const auto s1 = a.predict_chunk(tail.in);
    const auto s2 = a.predict_chunk(tail.in);
    EXPECT_TRUE(same(float_field(s1[0], field_names(s1[0])[0]), float_field(s2[0], field_names(s2[0])[0])));
    const auto fa = a.fit_chunk(tail.in);
    const auto fb = b.fit_chunk(tail.in);
    for (std::size_t s = 0; s < fa.size(); ++s)
        for (const auto& c : fa[s].children)
            if (c.array.format == "g") {
                EXPECT_TRUE(same(float_field(fa[s], c.name), float_field(fb[s], c.name))) << c.name;
            }
}

TEST(BankRun, RefusalsBeforeLearningLeaveTheBankAsItWas) {
    const Frame f(60);
    Bank bank = Bank::create(specs());
    (void)run(bank, f, {});
    const std::size_t groups = bank.streams()[0].size();
    // A clock step back in one group refuses the whole chunk.
    Inputs back(4, 60);
    back.text("g", {"AA", "ZZ", "AA", "BB"}).number("t", {{100}, {101}, {50}, {102}}).number("a", {{1}, {1}, {1}, {1}})
        .number("b", {{1}, {1}, {1}, {1}}).number("y", {{1}, {1}, {1}, {1}});
    EXPECT_EQ(testing::refusal_of([&] { bank.fit_chunk(back.in); }),
              "spec \"r\": clock column \"t\" goes backwards by 50 at row 62 (on_clock_reset = \"error\", the default); "
              "the bank was not updated. Sort each group by the clock; to resume a saved state on input that overlaps "
              "it, drop the rows at or before each group's clock in ModelBank.last_clocks() from the frame; or, if a "
              "step back starts the stream over, set on_clock_reset = \"reset_state\" with a min_backwards_jump.");
    EXPECT_EQ(bank.streams()[0].size(), groups);  // the new group ZZ is gone again
    EXPECT_FALSE(bank.refusal().has_value());
    EXPECT_EQ(bank.rows_fed(), 60u);
    // A spec named like an input column.
    Inputs clash(1);
    clash.text("g", {"AA"}).number("t", {{200}}).number("a", {{1}}).number("b", {{1}}).number("y", {{1}}).number("r", {{1}});
    try {
        bank.fit_chunk(clash.in);
        ADD_FAILURE() << "accepted";
    } catch (const tamsel::grelt::arrow::InputError& e) {
        EXPECT_EQ(tamsel::grelt::arrow::displayed(e),
                  "duplicate: spec \"r\" has the same name as an input column; the output struct would replace it. "
                  "Rename the spec.");
    }
    EXPECT_FALSE(bank.refusal().has_value());
}

TEST(BankRun, AFailureWhileLearningStopsTheBank) {
    // A window whose refuse budget one snapshot already exceeds.
    std::vector<Spec> s{Spec::from_json(
        R"({"name":"w","model":{"type":"ew_cov","stats":["mean"],"window":50,"window_budget":{"refuse":1e-9}},)"
        R"("features":["a","b"],"halflife":30,"group":"g"})")};
    Bank bank = Bank::create(std::move(s));
    const Frame f(20);
    Inputs in = f.chunk(0, 20);
    const std::string why = testing::refusal_of([&] { bank.fit_chunk(in.in); });
    EXPECT_EQ(why.rfind("spec \"w\" group ", 0), 0u) << why;
    EXPECT_NE(why.find(": the window's snapshots hold 0.000 MiB, past window_budget = {\"refuse\": 1e-9}. Raise the "
                       "budget, raise window_every (1 now), or thin the snapshots instead ({\"thin\": MiB})."),
              std::string::npos)
        << why;
    ASSERT_TRUE(bank.refusal().has_value());
    EXPECT_EQ(*bank.refusal(), why);
    EXPECT_TRUE(bank.streams()[0].empty());  // the chunk's new groups are gone
    const std::string stopped =
        "this bank cannot go on: a chunk was refused after some of its rows had been learned, so its state holds rows "
        "whose output was never returned; rebuild it from its last save. The refusal was: " +
        why;
    EXPECT_EQ(testing::refusal_of([&] { bank.fit_chunk(in.in); }), stopped);
    EXPECT_EQ(testing::refusal_of([&] { bank.predict_chunk(in.in); }), stopped);
}

// An interrupt raised before the run looks at it ends the run before any row
// is learned: the bank is as it was and goes on as if the call had not been
// made. Scoring ends the same way.
TEST(BankRun, AnInterruptBeforeLearningLeavesTheBankAsItWas) {
    const Frame f(300);
    Bank bank = Bank::create(specs());
    Bank reference = Bank::create(specs());
    Inputs first = f.chunk(0, 100), second = f.chunk(100, 300);
    (void)bank.fit_chunk(first.in);
    (void)reference.fit_chunk(first.in);
    common::Interrupt interrupt;
    interrupt.raise("KeyboardInterrupt");
    const auto failure = [](auto&& call) -> std::string {
        try {
            call();
        } catch (const common::Interrupted& e) {
            return e.message();
        }
        return "no interruption";
    };
    EXPECT_EQ(failure([&] { (void)bank.fit_chunk(second.in, &interrupt); }),
              "interrupted before the chunk's rows were learned (KeyboardInterrupt)");
    EXPECT_FALSE(bank.refusal().has_value());
    EXPECT_EQ(bank.rows_fed(), 100u);
    EXPECT_EQ(failure([&] { (void)bank.predict_chunk(second.in, &interrupt); }),
              "interrupted while the chunk's rows were being scored (KeyboardInterrupt)");
    // A chunk of groups the bank has not seen yet leaves none of them behind.
    Inputs fresh(3, 300);
    fresh.text("g", {"X1", "X2", "X3"})
        .number("t", {400.0, 401.0, 402.0})
        .number("a", {1.0, 2.0, 3.0})
        .number("b", {1.0, 0.0, 1.0})
        .number("y", {2.0, 3.0, 4.0});
    EXPECT_EQ(failure([&] { (void)bank.fit_chunk(fresh.in, &interrupt); }),
              "interrupted before the chunk's rows were learned (KeyboardInterrupt)");
    for (const StreamTable& m : bank.streams()) EXPECT_EQ(m.size(), 3u);
    const auto got = bank.fit_chunk(second.in);
    const auto want = reference.fit_chunk(second.in);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t s = 0; s < got.size(); ++s) {
        const auto names = field_names(want[s]);
        for (std::size_t k = 0; k < names.size(); ++k) {
            if (want[s].children[k].array.format != "g") continue;
            EXPECT_TRUE(same(float_field(got[s], names[k]), float_field(want[s], names[k]))) << names[k];
        }
    }
}

TEST(BankRun, ConstructionRefusals) {
    EXPECT_EQ(testing::refusal_of([] { Bank::create({}); }), "at least one spec is required");
    EXPECT_EQ(testing::refusal_of([] { Bank::create({Spec::from_json(kSpecs[1]), Spec::from_json(kSpecs[1])}); }),
              "duplicate spec name \"c\"");
    // The clustering kinds are built.
    EXPECT_EQ(testing::refusal_of([] {
                  Bank::create({Spec::from_json(R"({"name":"k","model":{"type":"kmeans","k":2},"features":["a"],)"
                                                R"("halflife":5})"),
                                Spec::from_json(R"({"name":"m","model":{"type":"micro","eps":0.5},"features":["a"],)"
                                                R"("halflife":5})")});
              }),
              testing::kNoFailure);
}

TEST(BankRun, TimingLineOncePerLearningChunk) {
    Bank bank = Bank::create(specs());
    const Frame f(30);
    Inputs in = f.chunk(0, 30);
    ::setenv("TAMSEL_TIMING", "", 1);
    ::testing::internal::CaptureStderr();
    (void)bank.fit_chunk(in.in);
    (void)bank.predict_chunk(in.in);
    std::string err = ::testing::internal::GetCapturedStderr();
    ::unsetenv("TAMSEL_TIMING");
    EXPECT_EQ(err.rfind("TAMSEL_TIMING rows=30 extract=", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_NE(err.find("ms group="), std::string::npos);
    EXPECT_NE(err.find(" rows/s)\n"), std::string::npos);
    ::testing::internal::CaptureStderr();
    Inputs more = f.chunk(0, 30);
    more.in.row_base = 0;
    (void)Bank::create(specs()).fit_chunk(more.in);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace tamsel::grelt::bank
