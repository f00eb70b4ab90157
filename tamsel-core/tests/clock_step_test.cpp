/*
 * Checks decay rules, the time step between rows, and the limit on numbers a model may take in. A
 * decay rule is turned into a factor for a given gap and saved and read back through the codecs.
 * The clock tests feed rows in order through one mutable state, so each step depends on the rows
 * before it, and then look at both the returned steps and the state left behind. Many comparisons
 * are exact rather than approximate, so a change in how a result is rounded shows up as a failure.
 */
#include "core/clock_step.hpp"
#include "core/decay.hpp"
#include "core/handover.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "codec_fixture.hpp"
#include "core/codec/codec.hpp"
#include "testing/numbers.hpp"

namespace {

using namespace tamsel;
using tamsel::testing::kInf;
using tamsel::testing::kNaN;
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// EXPECT_EQ marks the results that must be exact; the two fractional powers allow a few units of
// rounding. The first case guards a division of inf by inf, which would give NaN instead of "no
// decay". A half-life of 2 over a gap of 4 is two halvings, so 0.5^2 = 0.25.
TEST(Decay, Factor) {
    EXPECT_EQ(decay_factor(Decay(Halflife{kInf}), kInf), 1.0);
    EXPECT_EQ(decay_factor(Decay(Halflife{kInf}), 5.0), 1.0);
    EXPECT_EQ(decay_factor(Decay(Halflife{-kInf}), 5.0), 1.0);
    EXPECT_EQ(decay_factor(Decay(Lam{1.0}), 123.0), 1.0);
    EXPECT_EQ(decay_factor(Decay(Halflife{3.0}), 0.0), 1.0);
    EXPECT_EQ(decay_factor(Decay(Lam{0.3}), 0.0), 1.0);
    EXPECT_EQ(decay_factor(Decay(Halflife{2.0}), 4.0), 0.25);
    EXPECT_DOUBLE_EQ(decay_factor(Decay(Halflife{10.0}), 3.0), std::pow(0.5, 0.3));
    EXPECT_DOUBLE_EQ(decay_factor(Decay(Lam{0.9}), 2.5), std::pow(0.9, 2.5));
}

// The half-life at its edges: as given, a factor of 1 or more halving
// nothing, factors just below 1 and near 0, and the factors no spec gives
// (0, below 0, NaN) as a saved model may hold them.
TEST(Decay, Halflife) {
    // The initialisers convert implicitly to Decay, so one table covers both rules. For a factor
    // the expected value is ln 0.5 / ln factor: 0.25 is two halvings per unit, hence 0.5.
    const struct {
        Decay decay;
        double want;
    } cases[] = {
        {Halflife{10.0}, 10.0},
        {Halflife{kInf}, kInf},
        {Halflife{0.0}, 0.0},
        {Lam{0.5}, 1.0},
        {Lam{0.25}, 0.5},
        {Lam{0.9}, 6.578813478960585},
        {Lam{1e-300}, 0.0010034333188799374},
        // The largest factor below 1 halves weight after 2^52 ln 2 units.
        {Lam{std::nextafter(1.0, 0.0)}, 6243314768165359.0},
        {Lam{1.0}, kInf},
        {Lam{1.5}, kInf},
        {Lam{kInf}, kInf},
        // ln 0 is -inf: weight is gone at once.
        {Lam{0.0}, 0.0},
    };
    for (const auto& c : cases) {
        const double h = c.decay.halflife();
        // -0.0 compares equal to 0.0, so the sign bit is checked separately; it also keeps a zero
        // logarithm from giving -inf where +inf is wanted.
        EXPECT_EQ(h, c.want) << h;
        EXPECT_FALSE(std::signbit(h)) << h;
    }
    // NaN is unequal to itself, so these two cases cannot sit in the table above.
    EXPECT_TRUE(std::isnan(Decay(Lam{-0.5}).halflife()));
    EXPECT_TRUE(std::isnan(Decay(Lam{kNaN}).halflife()));
}

// Saved as a one-entry map naming the rule, its number a tagged float: a
// plain double in MessagePack, the texts "inf", "-inf", "nan" in JSON.
TEST(Decay, SavedForm) {
    using codec_fixture::hex;
    using codec_fixture::hx;
    using codec::from_json;
    using codec::from_msgpack;
    using codec::to_json;
    using codec::to_msgpack;
    EXPECT_EQ(hex(to_msgpack(Decay(Halflife{kInf}))), hex(hx("81 'Halflife' cb 7ff0000000000000")));
    EXPECT_EQ(hex(to_msgpack(Decay(Lam{0.5}))), hex(hx("81 'Lam' cb 3fe0000000000000")));
    EXPECT_EQ(to_json(Decay(Halflife{kInf})), R"({"Halflife":"inf"})");
    EXPECT_EQ(to_json(Decay(Lam{0.5})), R"({"Lam":0.5})");
    EXPECT_EQ(to_json(Decay(Halflife{2.0}), codec::JsonWriter::Style::pretty), "{\n  \"Halflife\": 2.0\n}");
    const Decay lam = from_msgpack<Decay>(hx("81 'Lam' cb 3fe0000000000000"));
    ASSERT_TRUE(std::holds_alternative<Lam>(lam));
    EXPECT_EQ(std::get<Lam>(lam).value, 0.5);
    // Reading accepts more than writing produces: besides the tagged float, MessagePack may hold
    // the text "inf" or a small integer, here 5, which becomes 5.0.
    EXPECT_EQ(std::get<Halflife>(from_json<Decay>(R"({"Halflife":"inf"})")).value, kInf);
    EXPECT_EQ(std::get<Halflife>(from_msgpack<Decay>(hx("81 'Halflife' 'inf'"))).value, kInf);
    EXPECT_EQ(std::get<Halflife>(from_msgpack<Decay>(hx("81 'Halflife' 05"))).value, 5.0);
    // Returns the refusal's text, or "no failure" when the read succeeds, so a missing refusal
    // appears as a plain string mismatch. Another exception type is not caught and fails the test
    // by itself.
    const auto failure = [](auto read) -> std::string {
        try {
            read();
        } catch (const Refusal& e) {
            return e.message();
        }
        return "no failure";
    };
    EXPECT_EQ(failure([] { from_msgpack<Decay>(hx("'Foo'")); }), "unknown variant `Foo`, expected `Halflife` or `Lam`");
    // The texts are case-sensitive, so "Inf" is refused. Column 12 is the closing quote of that
    // text, counting the opening brace as column 1.
    EXPECT_EQ(failure([] { from_json<Decay>(R"({"Lam":"Inf"})"); }),
              R"(expected a number or "inf"/"-inf"/"nan", got "Inf" at line 1 column 12)");
    // The rule read back gives the same factor, bit for bit.
    for (const Decay& d : {Decay(Halflife{10.0}), Decay(Lam{0.9}), Decay(Halflife{kInf})})
        EXPECT_EQ(decay_factor(from_msgpack<Decay>(to_msgpack(d)), 2.5), decay_factor(d, 2.5));
}

TEST(Clock, NanosecondDifferencesIn128Bits) {
    struct Case { std::int64_t prev, next; double want; };
    // Expected values are written as whole seconds rounded down plus a non-negative remainder, the
    // form that gives the same rounding. From 5 s to 2 s the remainder is 0 and the result is
    // exactly -3.
    const Case cases[] = {
        {0, 1, 1e-9},
        {1, 0, -1.0 + 0.999999999},  // floored seconds -1, remainder 999,999,999
        {5'000'000'000, 2'000'000'000, -3.0},
        {kMin, kMax, 18446744073.0 + 709551615 / 1e9},  // 2^64 - 1 ns, would overflow in 64 bits
        {kMax, kMin, -18446744074.0 + 290448385 / 1e9},
        {-1'500'000'000, 1'500'000'000, 3.0},
    };
    for (const Case& c : cases) EXPECT_EQ(clock::ns_elapsed(c.prev, c.next), c.want) << c.prev;
    // The sum -1 + 0.999999999 does not round to -1e-9, and this literal pins the value it does
    // give. Dividing -1 by 1e9 directly would fail here.
    EXPECT_EQ(clock::ns_elapsed(1, 0), -9.999999717180685e-10);
    EXPECT_EQ(clock::ns_to_seconds(-1), -1.0 + 0.999999999);
}

// One input row, written in braces in the order clock, session, apply, scoring. An empty pair of
// braces is a row with no clock and no session that is applied and not scoring.
struct Row {
    Row() = default;
    Row(std::optional<ClockValue> c, std::optional<std::int64_t> s = {}, bool a = true,
        bool sc = false)
        : clock(c), session(s), apply(a), scoring(sc) {}
    std::optional<ClockValue> clock;
    std::optional<std::int64_t> session;
    bool apply = true;
    bool scoring = false;
};

ClockRules rules(double cap, SessionGapRule gap = SessionUnset{}, bool reset_on_back = false,
                 double min_back = 0.0) {
    // The aggregate's field order differs from this helper's parameter order: the cap comes second
    // here, and the minimum backward jump precedes the reset flag.
    return ClockRules{gap, cap, min_back, reset_on_back};
}

// Feeds the rows in order and returns one step per row. The state is taken by reference so that a
// test can inspect what the last row left in it.
std::vector<ClockStep> run(ClockState& st, const ClockRules& r, const std::vector<Row>& rows) {
    std::vector<ClockStep> out;
    for (const Row& row : rows)
        out.push_back(clock::elapsed(st, r, row.clock, row.session, row.apply, row.scoring));
    return out;
}

// The first row has nothing to be measured from and gives 0. Without clocks each later row counts
// as 1, and the state is marked started although no clock is stored.
TEST(Clock, FirstRowsAndNoClock) {
    ClockState st;
    auto s = run(st, rules(kInf), {{}, {}, {}});
    EXPECT_EQ(s[0].dt, 0.0);
    EXPECT_TRUE(s[0].applied);
    EXPECT_EQ(s[1].dt, 1.0);
    EXPECT_EQ(s[2].dt, 1.0);
    EXPECT_TRUE(st.started);
    EXPECT_FALSE(st.prev_clock);

    ClockState ns;
    auto t = run(ns, rules(kInf), {{ClockValue{std::int64_t{100}}}, {ClockValue{std::int64_t{101}}}});
    EXPECT_EQ(t[0].dt, 0.0);
    EXPECT_EQ(t[1].dt, 1e-9);
    ASSERT_TRUE(ns.prev_clock);
    EXPECT_EQ(std::get<std::int64_t>(*ns.prev_clock), 101);
}

// A row with neither clock value nor session key takes the inline step; it
// must give the general step's every field and leave the same state, over
// every state and rule it can meet.
TEST(Clock, UnclockedStepMatchesTheGeneralStep) {
    // Comparing bit patterns tells -0.0 from 0.0 and lets a NaN match an identical NaN, which ==
    // would do in neither case.
    const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
    const std::vector<std::optional<ClockValue>> prev_clocks = {std::nullopt, ClockValue{5.0},
                                                                ClockValue{std::int64_t{7}}};
    const std::vector<std::optional<std::int64_t>> prev_sessions = {std::nullopt, 9};
    const std::vector<double> pendings = {0.0, -0.0, 0.25, 3.0, kInf, kNaN};
    const std::vector<double> caps = {0.0, 0.5, 1.0, 2.0, kInf, kNaN};
    const std::vector<SessionGapRule> gaps = {SessionUnset{}, SessionGap{3.0}, SessionReset{}};
    int cases = 0;
    for (const bool started : {false, true})
        for (const auto& prev_clock : prev_clocks)
            for (const auto& prev_session : prev_sessions)
                for (const double pending : pendings)
                    for (const double cap : caps)
                        for (const auto& gap : gaps)
                            for (const bool reset_on_back : {false, true})
                                for (const bool apply : {false, true}) {
                                    const ClockRules r{gap, cap, 2.5, reset_on_back};
                                    const ClockState before{prev_clock, prev_session, pending, started};
                                    // Both paths start from copies of the same state, since each
                                    // call changes the state it is given.
                                    ClockState general = before, fast = before;
                                    const ClockStep g =
                                        clock::elapsed(general, r, std::nullopt, std::nullopt, apply, false);
                                    const ClockStep f = clock::unclocked_step(fast, r, apply);
                                    SCOPED_TRACE(::testing::Message() << "started " << started << " pending "
                                                                      << pending << " cap " << cap << " apply "
                                                                      << apply);
                                    EXPECT_EQ(f.backwards, g.backwards);
                                    EXPECT_EQ(bits(f.elapsed), bits(g.elapsed));
                                    EXPECT_EQ(f.late, g.late);
                                    EXPECT_EQ(bits(f.back_by), bits(g.back_by));
                                    EXPECT_EQ(bits(f.min_backwards_jump), bits(g.min_backwards_jump));
                                    EXPECT_EQ(bits(f.dt), bits(g.dt));
                                    EXPECT_EQ(f.reset, g.reset);
                                    EXPECT_EQ(f.applied, g.applied);
                                    EXPECT_EQ(f.session_changed, g.session_changed);
                                    EXPECT_EQ(f.capped, g.capped);
                                    EXPECT_EQ(fast.prev_clock.has_value(), general.prev_clock.has_value());
                                    EXPECT_EQ(fast.prev_session, general.prev_session);
                                    EXPECT_EQ(bits(fast.pending), bits(general.pending));
                                    EXPECT_EQ(fast.started, general.started);
                                    ++cases;
                                }
    // The factors follow the loops from the outside in and come to 5184. A list that gains or
    // loses an entry must be matched here, which keeps the sweep from shrinking unnoticed.
    EXPECT_EQ(cases, 2 * 3 * 2 * 6 * 6 * 3 * 2 * 2);
}

TEST(Clock, CapAndPending) {
    ClockState st;
    // The cap limits dt alone; elapsed still reports the full 10.
    auto s = run(st, rules(3.0), {{0.0}, {10.0}});
    EXPECT_EQ(s[1].dt, 3.0);
    EXPECT_TRUE(s[1].capped);
    EXPECT_EQ(s[1].elapsed, 10.0);

    // Steps 1, 1, 1 held back twice then handed over: sum capped once.
    ClockState p;
    // Held rows return dt 0 and add their step to pending. The fourth row hands over 1 + 1 + 1 =
    // 3, cut to 2.5; the 0.5 above the cap is discarded, as pending ends at 0.
    auto q = run(p, rules(2.5), {{0.0}, {1.0, {}, false}, {2.0, {}, false}, {3.0}});
    EXPECT_FALSE(q[1].applied);
    EXPECT_EQ(q[1].dt, 0.0);
    EXPECT_EQ(q[2].dt, 0.0);
    EXPECT_FALSE(q[2].capped);
    EXPECT_EQ(q[3].dt, 2.5);
    EXPECT_TRUE(q[3].capped);
    EXPECT_EQ(p.pending, 0.0);

    ClockState u;
    // The same path below the cap: 1 + 1 + 1.5 = 3.5 arrives whole.
    auto v = run(u, rules(10.0), {{0.0}, {1.0, {}, false}, {2.0, {}, false}, {3.5}});
    EXPECT_EQ(v[3].dt, 3.5);
    EXPECT_FALSE(v[3].capped);

    // A NaN step (infinite clocks) hands over the cap.
    ClockState n;
    auto w = run(n, rules(4.0), {{kInf}, {kInf}});
    EXPECT_EQ(w[1].dt, 4.0);
}

// The gap is 2^64 - 1 ns. Wrapped to 64 bits it would read as -1 ns, a step back, which is why the
// backwards flag is checked beside the cap.
TEST(Clock, HugeNanosecondGapIsCapped) {
    ClockState st;
    auto s = run(st, rules(60.0), {{ClockValue{kMin}}, {ClockValue{kMax}}});
    EXPECT_EQ(s[1].dt, 60.0);
    EXPECT_TRUE(s[1].capped);
    EXPECT_FALSE(s[1].backwards);
}

// With one nanosecond clock and one floating-point clock, the nanosecond value is first turned
// into seconds and the difference is then taken in doubles.
TEST(Clock, MixedClockKinds) {
    ClockState st;
    auto s = run(st, rules(kInf), {{ClockValue{std::int64_t{-1}}}, {ClockValue{2.0}}});
    EXPECT_EQ(s[1].dt, 2.0 - (-1.0 + 0.999999999));
}

TEST(Clock, SessionRules) {
    // Gap(5): counts 5 whatever the clocks say, a step back included.
    ClockState g;
    auto a = run(g, rules(100.0, SessionGap{5.0}), {{10.0, 1}, {2.0, 2}});
    EXPECT_TRUE(a[1].session_changed);
    EXPECT_FALSE(a[1].backwards);
    EXPECT_EQ(a[1].dt, 5.0);
    ClockState g2;
    // The cap applies to the fixed gap too: 5 becomes 3.
    auto a2 = run(g2, rules(3.0, SessionGap{5.0}), {{10.0, 1}, {20.0, 2}});
    EXPECT_EQ(a2[1].dt, 3.0);
    EXPECT_TRUE(a2[1].capped);

    // Reset drops what was pending and hands over 0.
    ClockState r;
    // The second row is held with a step of 4 pending; the session change on the third must clear
    // it, not add it to the 5 since then.
    auto b = run(r, rules(100.0, SessionReset{}), {{0.0, 1}, {4.0, 1, false}, {9.0, 2}});
    EXPECT_EQ(r.pending, 0.0);
    EXPECT_TRUE(b[2].reset);
    EXPECT_EQ(b[2].dt, 0.0);

    // Unset: the real elapsed time, clamped to [0, cap].
    ClockState n;
    // The new session starts 3 earlier, so its step is clamped to 0 without being flagged as
    // backwards. The clock still moves to 7, so the next step is 12 - 7 = 5.
    auto c = run(n, rules(100.0), {{10.0, 1}, {7.0, 2}, {12.0, 3}});
    EXPECT_EQ(c[1].dt, 0.0);
    EXPECT_FALSE(c[1].backwards);
    EXPECT_EQ(c[2].dt, 5.0);

    // A missing key on either side means no session change.
    ClockState m;
    // The middle row replaces the stored key 1 with none. Key 2 then has nothing to differ from,
    // and the ordinary step 3 - 1 = 2 is used instead of the gap of 5.
    auto d = run(m, rules(100.0, SessionGap{5.0}), {{0.0, 1}, {1.0}, {3.0, 2}});
    EXPECT_FALSE(d[1].session_changed);
    EXPECT_FALSE(d[2].session_changed);
    EXPECT_EQ(d[2].dt, 2.0);
    EXPECT_EQ(m.prev_session, std::optional<std::int64_t>(2));
}

TEST(Clock, BackStepsAndLateRows) {
    // Under "error" every step back is refused, yet the state is overwritten.
    ClockState e;
    auto a = run(e, rules(100.0), {{5.0}, {4.9}});
    EXPECT_TRUE(a[1].backwards);
    EXPECT_FALSE(a[1].late);
    EXPECT_EQ(a[1].elapsed, 4.9 - 5.0);
    EXPECT_EQ(std::get<double>(*e.prev_clock), 4.9);

    // Under "reset_state" with min_backwards_jump 2: -2 is late, -2.5 starts over.
    ClockState l;
    // The bound belongs to the late side: going back by exactly 2 is late, and a reset takes a
    // jump larger than that.
    auto b = run(l, rules(100.0, SessionUnset{}, true, 2.0), {{10.0}, {8.0}});
    EXPECT_TRUE(b[1].backwards);
    EXPECT_TRUE(b[1].late);
    EXPECT_EQ(b[1].back_by, 2.0);
    EXPECT_EQ(b[1].min_backwards_jump, 2.0);
    ClockState s;
    auto c = run(s, rules(100.0, SessionUnset{}, true, 2.0), {{10.0}, {11.0, {}, false}, {8.5}});
    EXPECT_FALSE(c[2].backwards);
    EXPECT_TRUE(c[2].reset);
    EXPECT_EQ(c[2].dt, 0.0);  // the pending step of 1 was dropped
    // min_backwards_jump 0: every step back starts over.
    ClockState z;
    auto d = run(z, rules(100.0, SessionUnset{}, true, 0.0), {{1.0}, {1.0 - 1e-9}});
    EXPECT_TRUE(d[1].reset);
    EXPECT_FALSE(d[1].backwards);

    // The scoring pass never refuses: a step back adds 0.
    ClockState sc;
    // The clock follows the step back to 3, so the next row at 4 adds 1; measured from the old 5
    // it would have been another step back.
    auto f = run(sc, rules(100.0), {{5.0}, {3.0, {}, true, true}, {4.0, {}, true, true}});
    EXPECT_FALSE(f[1].backwards);
    EXPECT_EQ(f[1].dt, 0.0);
    EXPECT_EQ(f[2].dt, 1.0);

    // A nanosecond clock going back by 1 ns is refused under "error".
    ClockState ns;
    auto g = run(ns, rules(100.0), {{ClockValue{std::int64_t{0}}}, {ClockValue{std::int64_t{-1}}}});
    EXPECT_TRUE(g[1].backwards);
    EXPECT_EQ(g[1].elapsed, -9.999999717180685e-10);
}

// The limit of 1e100 is inclusive and holds for both signs. One unusable number, in the list or in
// the second argument, makes a whole row unusable.
TEST(Handover, Usable) {
    EXPECT_TRUE(usable(1e100));
    EXPECT_TRUE(usable(-1e100));
    EXPECT_FALSE(usable(1.0000001e100));
    EXPECT_FALSE(usable(kNaN));
    EXPECT_FALSE(usable(kInf));
    const std::vector<double> ok = {1, 2}, bad = {1, kNaN};
    EXPECT_TRUE(row_usable(ok, 1.0));
    EXPECT_FALSE(row_usable(bad, 1.0));
    EXPECT_FALSE(row_usable(ok, kInf));
    EXPECT_FALSE(target_entry(kNaN).usable);
}

}  // namespace
