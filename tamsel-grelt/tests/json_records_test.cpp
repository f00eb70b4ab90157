// The saved records read back from JSON text: what each takes of the object
// and array forms, which fields it requires and defaults, where it takes null,
// and its exact refusals with their places; then how the read-back of an
// export takes the words the writer gives floats that are not finite, and
// the nulls of a float.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/kmeans.hpp"
#include "core/codec/codec.hpp"
#include "core/ewridge.hpp"
#include "core/marginal.hpp"
#include "core/moments.hpp"
#include "core/robust.hpp"
#include "grelt/bank/closed/closed_row.hpp"
#include "grelt/common/group_key.hpp"
#include "grelt/stream/resid_window.hpp"
#include "grelt/stream/state_codec.hpp"
#include "grelt/stream/summary.hpp"
#include "testing/refusal.hpp"
#include "testing/numbers.hpp"

namespace tamsel::grelt {
namespace {

using tamsel::testing::refusal_of;

using tamsel::testing::kInf;

// The message is a std::string because many cases work out the column at run time from the lengths
// of shared fragments.
struct Case {
    std::string text;
    std::string message;
};

// Reads with codec::from_json, the strict read, which does not take an export's nulls and words
// for plain floats; read_back below does. The value read is dropped, so tests that need it read it
// again themselves.
template <class T>
void expect_reads(const std::vector<Case>& cases) {
    for (const Case& c : cases)
        EXPECT_EQ(refusal_of([&] { codec::from_json<T>(c.text); }), c.message) << c.text;
}

// Joins n copies with commas and adds no brackets: repeat("0", 3) gives "0,0,0", and n = 0 gives
// an empty string. A fixed element put before it needs its own comma.
std::string repeat(std::string_view item, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::string(item);
    return out;
}

TEST(JsonRecords, RobustAndKMeans) {
    const std::string cfg = R"({"n_features":1,"n_targets":1,"add_intercept":true,"decay":{"Lam":0.9},)"
                            R"("loss":{"huber":{"delta":1.0}},"ridge":0.0,"standardize":false,"min_periods":1.0,)"
                            R"("solve_every":1,"max_rows_between_solves":1000,"quantile_eps":0.0})";
    // Left without its closing brace so that a case can add keys. It must end in the single digit
    // of rows_since_solve: one case cuts that digit and puts 4294967296, one past the largest u32,
    // in its place, ending at head.size() - 1 + 10 = head.size() + 9.
    const std::string head = R"({"cfg":)" + cfg + R"(,"cov":[],"wj":[],"wobs":[],"cross":[],"ybar":[],"sig2":[],)"
                             R"("wsig":[],"w_raw":1,"clock_since_solve":0.0,"rows_since_solve":0)";
    // beta may be left out of the object, but the array form needs something in its place: nine
    // elements are refused with length 9, its position, while null there is taken. A null counts
    // as the key being given, so a second beta is a duplicate. Thirteen elements pass, so the
    // fourteenth has a default. The near miss `clock_since_solv` is an unknown key, skipped
    // whatever its value.
    expect_reads<RobustState>({
        {head + R"(,"solve_failures":0})", "no failure"},
        {head + R"(,"solve_failures":0,"beta":null,"beta":[]})", "duplicate field `beta` at line 1 column " +
                                                                   std::to_string(head.size() + 38)},
        {head + "}", "missing field `solve_failures` at line 1 column " + std::to_string(head.size() + 1)},
        {"{}", "missing field `cfg` at line 1 column 2"},
        {"[]", "invalid length 0, expected struct Robust with 14 elements at line 1 column 2"},
        {"[" + cfg + ",[],[],[],[],[],[],[],1]",
         "invalid length 9, expected struct Robust with 14 elements at line 1 column " +
             std::to_string(cfg.size() + 25)},
        {"[" + cfg + ",[],[],[],[],[],[],[],1,null,0.0,0,0]", "no failure"},
        {"null", "invalid type: null, expected struct Robust at line 1 column 4"},
        {head + R"(,"solve_failures":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column " + std::to_string(head.size() + 20)},
        {head.substr(0, head.size() - 1) + R"(4294967296,"solve_failures":0})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column " + std::to_string(head.size() + 9)},
        {head + R"(,"solve_failures":0,"clock_since_solv":[{}]})", "no failure"},
    });
    // The seventeen empty arrays fail on the first: it is read as cfg in its array form, so the
    // refusal names KMeansCfg at column 3 and not the outer record.
    expect_reads<KMeansState>({
        {"{}", "missing field `cfg` at line 1 column 2"},
        {"[" + repeat("[]", 17) + "]", "invalid length 0, expected struct KMeansCfg with 13 elements at line 1 column 3"},
        {"7", "invalid type: integer `7`, expected struct KMeans at line 1 column 1"},
    });
}

TEST(JsonRecords, GramAndPairRows) {
    const std::string gram = R"("instance":"i","k":1,"n_eff":3,"means":[],"comoments":[],"targets":[],)"
                             R"("cross_moments":[],"means_by_target":[],"cross_centred":[],"target_weights":[])";
    // group takes null but has to be given, while n_kish may be null or left out. Refusals come in
    // reading order, and missing fields are looked for at the closing brace:
    // {"group":null,"k":3.0} is refused for k at column 21 although other fields are missing too.
    // n_eff takes the integer 3 as a float, but k does not take 3.0 as an integer. In the array
    // form fifteen of the seventeen elements are enough.
    expect_reads<Gram>({
        {R"({"group":null,)" + gram + "}", "no failure"},
        {R"({"group":"g",)" + gram + R"(,"n_kish":null,"target_n_kish":[1,null],"lags":null})", "no failure"},
        {"{" + gram + "}", "missing field `group` at line 1 column " + std::to_string(gram.size() + 2)},
        {R"([null,"i",1,3.0,null,[],[],[],[],[],[],[],null,null,null])", "no failure"},
        {R"([null,"i",1,3.0,null,[],[],[],[],[],[],[],null,null])",
         "invalid length 14, expected struct Gram with 17 elements at line 1 column 52"},
        {R"({"group":null,"k":3.0})", "invalid type: floating point `3.0`, expected usize at line 1 column 21"},
    });
    // Eleven of the twelve required fields. The twelfth, t, is added by the cases, so they control
    // what follows it.
    const std::string pair = R"("feature":"x","target":"y","n_eff":1,"n_kish":1,"mean_x":0,"var_x":1,"mean_y":0,)"
                             R"("var_y":1,"cov":0,"corr":0,"beta":0)";
    // n_serial may be left out, but when given it must be a number: null and "nan" are both
    // refused here. The column for null is pair.size() + 23: 1 for the brace, 6 for `,"t":0`, 12
    // for `,"n_serial":` and 4 for null itself.
    expect_reads<PairRow>({
        {"{" + pair + R"(,"t":0})", "no failure"},
        {"{" + pair + R"(,"t":0,"n_serial":null})",
         "invalid type: null, expected f64 at line 1 column " + std::to_string(pair.size() + 23)},
        {"{" + pair + R"(,"t":0,"n_serial":"nan"})",
         "invalid type: string \"nan\", expected f64 at line 1 column " + std::to_string(pair.size() + 24)},
        {R"({"feature":"x","n_eff":1})", "missing field `target` at line 1 column 25"},
        {"[" + repeat("0", 11) + "]", "invalid type: integer `0`, expected a string at line 1 column 2"},
        {R"(["x","y",)" + repeat("0", 9) + "]",
         "invalid length 11, expected struct PairRow with 27 elements at line 1 column 27"},
    });
    // The twelve required fields alone: lists empty, the other floats NaN.
    const PairRow p = codec::from_json<PairRow>(R"(["x","y",)" + repeat("0", 10) + "]");
    EXPECT_TRUE(std::isnan(p.n_serial) && std::isnan(p.split_gain_t) && p.bin_edges.empty());
    // isnan accepts a NaN of any bits; comparing the pattern asks for the quiet NaN with its sign
    // and payload clear.
    std::uint64_t bits;
    std::memcpy(&bits, &p.phi_x, 8);
    EXPECT_EQ(bits, 0x7ff8000000000000u);
}

TEST(JsonRecords, StreamStateAndLastRow) {
    const std::string clock = R"("clock":{"prev_clock":null,"prev_session":null,"pending":0.0,"started":false})";
    // `pending` is both a float inside clock and a list of the stream itself, so a null for the
    // outer one is refused as "expected a sequence". rows_seen takes 18446744073709551615, the
    // largest u64. last_row may be null, but giving it twice is a duplicate even when both are
    // null. Keys match by exact case: `Clock` is skipped as unknown and its 7 is not checked
    // against the clock's type.
    expect_reads<StreamState>({
        {"{" + clock + R"(,"models":[],"rows_seen":18446744073709551615})", "no failure"},
        {"{}", "missing field `clock` at line 1 column 2"},
        {"{" + clock + R"(,"rows_seen":1})", "missing field `models` at line 1 column " +
                                                std::to_string(clock.size() + 16)},
        // The clock's two optional values may be left out of its object.
        {"[{}]", "missing field `pending` at line 1 column 3"},
        {R"([[null,null,0,false],[]])",
         "invalid length 2, expected struct StreamState with 19 elements at line 1 column 24"},
        {"{" + clock + R"(,"models":[],"rows_seen":0,"pending":null})",
         "invalid type: null, expected a sequence at line 1 column " + std::to_string(clock.size() + 42)},
        {"{" + clock + R"(,"models":[],"rows_seen":0,"last_row":null,"summary":null,"last_session":null})",
         "no failure"},
        {"{" + clock + R"(,"models":[],"rows_seen":0,"last_row":null,"last_row":null})",
         "duplicate field `last_row` at line 1 column " + std::to_string(clock.size() + 54)},
        {"{" + clock + R"(,"models":[],"rows_seen":3.0})",
         "invalid type: floating point `3.0`, expected u64 at line 1 column " + std::to_string(clock.size() + 29)},
        {"{" + clock + R"(,"models":[],"rows_seen":0,"resid_var":[[1,null]]})",
         "invalid type: null, expected f64 at line 1 column " + std::to_string(clock.size() + 48)},
        {"{" + clock + R"(,"models":[],"rows_seen":0,"score_pred":[[1]]})",
         "invalid type: integer `1`, expected a sequence at line 1 column " + std::to_string(clock.size() + 44)},
        {"{" + clock + R"(,"Clock":7,"models":[],"rows_seen":0})", "no failure"},
    });
    // The eleven fields that come before coef, the twelfth and last required one; an array of
    // twelve elements is therefore enough.
    const std::string row = R"("pred":[1,"inf","nan"],"resid":[],"sigma":[],"resid_z":[],"autocorr":[],"metrics":[],)"
                            R"("conformal":[],"resid_q":[],"drift":[true,false],"n_eff":[],"lam_selected":[])";
    // Fields of one record differ in what they take: pred and support_coef read the float words,
    // coef refuses them. Entries of coef and support_coef may be null. reason holds u8 values, so
    // 255 passes and 256 is refused as out of range.
    expect_reads<LastRow>({
        {"{" + row + R"(,"coef":[null,[1,2]],"support_coef":[null,[],["-inf"]],"reason":[0,255]})", "no failure"},
        {"{" + row + "}", "missing field `coef` at line 1 column " + std::to_string(row.size() + 2)},
        {"[" + repeat("[]", 11) + "]", "invalid length 11, expected struct LastRow with 16 elements at line 1 column 34"},
        {"[" + repeat("[]", 12) + "]", "no failure"},
        {"{" + row + R"(,"coef":[["inf"]]})",
         "invalid type: string \"inf\", expected f64 at line 1 column " + std::to_string(row.size() + 16)},
        {"{" + row + R"(,"coef":[],"reason":[256]})",
         "invalid value: integer `256`, expected u8 at line 1 column " + std::to_string(row.size() + 25)},
        {"{" + row + R"(,"coef":[],"reason":"x"})",
         "invalid type: string \"x\", expected a sequence at line 1 column " + std::to_string(row.size() + 24)},
        {R"({"drift":[0]})", "invalid type: integer `0`, expected a boolean at line 1 column 11"},
    });
    // expect_reads only shows that the words are accepted; here each has to give its own value,
    // also inside the optional lists of support_coef.
    const LastRow r = codec::from_json<LastRow>("{" + row + R"(,"coef":[],"support_coef":[["-inf"]]})");
    EXPECT_EQ(r.pred[1], kInf);
    EXPECT_TRUE(std::isnan(r.pred[2]));
    EXPECT_EQ(r.support_coef[0]->front(), -kInf);
}

TEST(JsonRecords, TrackersWindowsAndSnapshots) {
    // All six elements are required: five are refused by length, and a seventh at its own column,
    // 16. `Delta` is skipped as unknown, so `delta` is found missing at the closing brace, column
    // 13.
    expect_reads<std::vector<std::vector<PageHinkley>>>({
        {"[[],[]]", "no failure"},
        {"[[[1,2,3,4,5,6]]]", "no failure"},
        {"[[[1,2,3,4,5]]]", "invalid length 5, expected struct PageHinkley with 6 elements at line 1 column 13"},
        {"[[[1,2,3,4,5,6,7]]]", "trailing characters at line 1 column 16"},
        {R"([[{"Delta":1}]])", "missing field `delta` at line 1 column 13"},
        {R"([[{"min_cum":"inf"}]])", "invalid type: string \"inf\", expected f64 at line 1 column 18"},
    });
    // Zeros and ones stand side by side in this array, so 0.0 shows that mean_lo did not take the
    // 1 next to it.
    const EwAutoCorr a = codec::from_json<EwAutoCorr>("[1,[],1,0,1,0]");
    EXPECT_EQ(a.mean_lo, 0.0);
    // For the leading integer, 2.0 is the wrong type although it is whole, while -1 is the right
    // type out of range; hence "invalid type" and "invalid value".
    expect_reads<EwAutoCorr>({
        {"[2.0,[],1,0,1,0]", "invalid type: floating point `2.0`, expected usize at line 1 column 4"},
        {"[-1,[],1,0,1,0]", "invalid value: integer `-1`, expected usize at line 1 column 3"},
        {R"({"mean_lo":null})", "invalid type: null, expected f64 at line 1 column 15"},
    });
    // null is a window that is not there. An inner record is settled before the outer one: an
    // empty snaps is refused for its own `window` at column 12, and a complete one lets the outer
    // object reach its brace, where `clock` is found missing at column 53.
    expect_reads<std::vector<std::optional<ResidWindow>>>({
        {"[null,null]", "no failure"},
        {R"([{"clock":"inf"}])", "invalid type: string \"inf\", expected f64 at line 1 column 15"},
        {R"([{"snaps":{"window":1,"every":1,"since":0,"ring":[]}}])", "missing field `clock` at line 1 column 53"},
        {R"([{"snaps":{}}])", "missing field `window` at line 1 column 12"},
        {"[7]", "invalid type: integer `7`, expected struct ResidWindow at line 1 column 2"},
    });
    // The elements of z are integers, so 0.5 is refused, and centred does not take 1 for true. The
    // one-key objects show that a wrong value is refused before the absent fields are noticed.
    expect_reads<std::vector<std::optional<System>>>({
        {R"([null,{"a":[],"z":[],"s":[],"mean":[],"centred":true,"scale":1,"gram":0,"x":{}}])", "no failure"},
        {"[5]", "invalid type: integer `5`, expected struct System at line 1 column 2"},
        {R"([{"centred":1}])", "invalid type: integer `1`, expected a boolean at line 1 column 13"},
        {R"([{"gram":-1}])", "invalid value: integer `-1`, expected usize at line 1 column 11"},
        {R"([{"z":[0.5]}])", "invalid type: floating point `0.5`, expected usize at line 1 column 10"},
        {R"([{"a":[],"z":[],"s":[],"mean":[],"centred":true,"scale":1}])",
         "missing field `gram` at line 1 column 58"},
    });
    // w, m and c are enough in either form; the other two of the five elements may be left out.
    // The null for w that is refused here is taken by read_back further down.
    expect_reads<Moments>({
        {R"({"w":1,"m":[],"c":[],"x":{"y":[]}})", "no failure"},
        {"[2.5,[1.0],[0.5]]", "no failure"},
        {"[2.5,[1.0]]", "invalid length 2, expected struct Moments with 5 elements at line 1 column 11"},
        {R"({"m":[],"c":[]})", "missing field `w` at line 1 column 15"},
        {R"({"w":null,"m":[],"c":[]})", "invalid type: null, expected f64 at line 1 column 9"},
        {R"({"w":1,"w":1,"m":[],"c":[]})", "duplicate field `w` at line 1 column 10"},
    });
    // `Ring` and `rings` are skipped as unknown keys, so neither counts as a second `ring` or has
    // to be a list of records.
    expect_reads<Snapshots<Moments>>({
        {R"({"window":1,"every":1,"since":0,"ring":[],"Ring":7,"rings":[]})", "no failure"},
    });
}

TEST(JsonRecords, MarginalState) {
    const std::string cfg = R"({"n_features":1,"n_targets":1,"decay":{"Halflife":10.0},"min_periods":[3.0],)"
                            R"("lags":[],"serial_rule":"truncated","bins":null,"cross_lags":[],"window":null,)"
                            R"("window_every":null})";
    // cfg and the eight fields after it are all the record requires. The brace is left open for
    // the cases to add to, and the integers in w_sum and mx are taken as floats.
    const std::string nine =
        R"({"cfg":)" + cfg + R"(,"w_sum":3,"wt":[],"qt":[],"my":[],"syy":[],"mx":[1,2,3],"sxx":[],"sxy":[])";
    // Being optional and taking null are separate: lag may be null, while rows_t and x_runs may be
    // left out but refuse null. The case without sxy cuts the text at `,"sxy"` and closes it, so
    // the brace stands at the cut position plus 1. The array form follows the same nine fields:
    // with eight elements it is refused.
    expect_reads<MarginalState>({
        {nine + "}", "no failure"},
        {nine + R"(,"lag":null,"extra":[{}]})", "no failure"},
        {"{}", "missing field `cfg` at line 1 column 2"},
        {nine.substr(0, nine.rfind(",\"sxy\"")) + "}",
         "missing field `sxy` at line 1 column " + std::to_string(nine.rfind(",\"sxy\"") + 1)},
        {nine + R"(,"lag":null,"lag":null})", "duplicate field `lag` at line 1 column " +
                                                  std::to_string(nine.size() + 17)},
        {nine + R"(,"rows_t":null})", "invalid type: null, expected a sequence at line 1 column " +
                                          std::to_string(nine.size() + 14)},
        {nine + R"(,"x_runs":null})", "invalid type: null, expected struct Runs at line 1 column " +
                                          std::to_string(nine.size() + 14)},
        {nine + R"(,"rows_t":[1.5]})", "invalid type: floating point `1.5`, expected u64 at line 1 column " +
                                           std::to_string(nine.size() + 14)},
        {"[" + cfg + ",3,[],[],[],[],[],[],[]]", "no failure"},
        {"[" + cfg + ",3,[],[],[],[],[],[]]", "invalid length 8, expected struct Marginal with 17 elements at line 1 "
                                              "column " + std::to_string(cfg.size() + 22)},
    });
    std::string w_null = nine + "}";
    // 9 is the length of `"w_sum":3`; a longer or shorter value in the fragment above has to
    // change it too.
    w_null.replace(w_null.find("\"w_sum\":3"), 9, "\"w_sum\":null");
    // cfg has nulls of its own, so the search takes in `,"wt"` to find the right one. find counts
    // from 0 and columns from 1, so the position plus 4 is the column of the last letter of null.
    EXPECT_EQ(refusal_of([&] { codec::from_json<MarginalState>(w_null); }),
              "invalid type: null, expected f64 at line 1 column " + std::to_string(w_null.find("null,\"wt\"") + 4));
}

// A read that accepts the nulls an export leaves for floats.
template <class T>
T read_back(std::string_view text) {
    codec::JsonReader r(text);
    // Has to be set before the read below, as it changes how floats are taken while the text is
    // being parsed. It belongs to this reader alone, so the from_json calls in these tests stay
    // strict.
    r.accept_export_floats();
    T out{};
    codec::Codec<T>::read(r, out);
    return out;
}

TEST(JsonRecords, TheReadBackTakesTheNullsOfFloats) {
    // A plain float reads null as the quiet NaN, in a field and in a list.
    const Moments m = read_back<Moments>(R"({"w":null,"m":[1.0,null],"c":[],"rows":null,"q":null})");
    // The bits are compared because isnan would also accept a NaN with a sign or payload.
    std::uint64_t bits;
    std::memcpy(&bits, &m.w, 8);
    EXPECT_EQ(bits, 0x7ff8000000000000u);
    EXPECT_TRUE(std::isnan(m.m[1]));
    // An optional float is none, as before.
    EXPECT_FALSE(m.q.has_value());
    // A running bound reads null as the infinity it starts from, and still
    // takes a number or a float word.
    const ColumnStats c = read_back<ColumnStats>(R"({"count":0,"nulls":1,"mean":0,"m2":0,"min":null,"max":null})");
    // A minimum starts at +inf and a maximum at -inf, so the first finite value passes either. A
    // NaN, which null gives in a plain float, would make ordered comparisons with the bound false.
    EXPECT_EQ(c.min, kInf);
    EXPECT_EQ(c.max, -kInf);
    const ColumnStats d = read_back<ColumnStats>(R"({"count":1,"nulls":0,"mean":0,"m2":0,"min":"-inf","max":2})");
    // A written "-inf" is kept as it stands; it must not be mistaken for the starting +inf that
    // null gives a minimum.
    EXPECT_EQ(d.min, -kInf);
    EXPECT_EQ(d.max, 2.0);
    // Elsewhere null stays refused where a float is required.
    EXPECT_EQ(refusal_of([&] { codec::from_json<ColumnStats>(R"({"count":0,"nulls":0,"mean":0,"m2":0,"min":null})"); }),
              "invalid type: null, expected a number, or \"inf\" / \"-inf\" / \"nan\" at line 1 column 47");
    // The words are matched by exact case, so "Inf" is refused even where "inf" is taken.
    EXPECT_EQ(refusal_of([&] { read_back<ColumnStats>(R"({"count":0,"nulls":0,"mean":0,"m2":0,"min":"Inf"})"); }),
              "expected a number or \"inf\"/\"-inf\"/\"nan\", got \"Inf\" at line 1 column 48");
    // The allowance is for float values; a null in place of a whole list is still refused.
    EXPECT_EQ(refusal_of([&] { read_back<Moments>(R"({"w":1,"m":null,"c":[]})"); }),
              "invalid type: null, expected a sequence at line 1 column 15");
}

TEST(JsonRecords, TheReadBackTakesTheWordsOfFloats) {
    // A plain float takes the three words the export writes, in a field, an
    // optional field and a list, each as its value (the NaN the quiet one).
    const Moments m = read_back<Moments>(R"({"w":"inf","m":["-inf","nan",0.5],"c":[],"rows":null,"q":"nan"})");
    EXPECT_EQ(m.w, kInf);
    // ASSERT and not EXPECT, as the lines below index the list.
    ASSERT_EQ(m.m.size(), 3u);
    EXPECT_EQ(m.m[0], -kInf);
    std::uint64_t bits;
    std::memcpy(&bits, &m.m[1], 8);
    EXPECT_EQ(bits, 0x7ff8000000000000u);
    // "nan" has to give an optional that holds a NaN, where null in the test above gave an empty
    // one. The ASSERT also guards the dereference that follows.
    ASSERT_TRUE(m.q.has_value());
    EXPECT_TRUE(std::isnan(*m.q));
    // The export writes them so, and nothing else: null stays an absent value.
    Moments words;
    words.w = -kInf;
    words.m = {kInf, std::numeric_limits<double>::quiet_NaN()};
    words.q = std::numeric_limits<double>::quiet_NaN();
    std::string text;
    codec::JsonWriter w(text);
    // The writer's side of accept_export_floats. It is set before the write, as it decides how
    // floats are put into the text.
    w.write_export_floats();
    codec::Codec<Moments>::write(w, words);
    // q holds a NaN and is written as "nan", while rows was not set and is null, so the text keeps
    // the two apart.
    EXPECT_EQ(text, R"({"w":"-inf","m":["inf","nan"],"c":[],"rows":null,"q":"nan"})");
    // Compared as encoded bytes, since the NaNs in m and q would make an == of the values fail
    // even after a perfect round trip.
    EXPECT_EQ(codec::to_msgpack(read_back<Moments>(text)), codec::to_msgpack(words));
    // Any other text is refused; outside the read-back the words are too.
    EXPECT_EQ(refusal_of([&] { read_back<Moments>(R"({"w":"Infinity","m":[],"c":[]})"); }),
              "expected a number or \"inf\"/\"-inf\"/\"nan\", got \"Infinity\" at line 1 column 15");
    // The strict read refuses the same word with its ordinary type message, at column 10 where
    // "inf" ends, and not with the message that lists the three words.
    EXPECT_EQ(refusal_of([&] { codec::from_json<Moments>(R"({"w":"inf","m":[],"c":[]})"); }),
              "invalid type: string \"inf\", expected f64 at line 1 column 10");
}

}  // namespace
}  // namespace tamsel::grelt
