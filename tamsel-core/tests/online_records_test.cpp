// The saved records of the online learners (sgd, pa, ftrl) and of the
// coefficient constraint and feature scaler they hold: literal MessagePack
// bytes and JSON text, and the reading rules of each record with their exact
// messages (map, array and bin forms, defaults, enum forms, the conversion
// of a saved sgd state and its refusals).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <string>
#include <vector>

#include "core/codec/codec.hpp"
#include "core/constraint.hpp"
#include "core/ewdiag.hpp"
#include "core/ftrl.hpp"
#include "core/pa.hpp"
#include "core/sgd.hpp"
#include "model_test_support.hpp"
#include "record_test_support.hpp"

namespace tamsel::testing {
namespace {

// The bytes of several pieces: hx notation or encoded values.
std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    // The pieces are joined as they are, with no length or separator added, so the container
    // header in the first piece must announce the right number of entries unless a case wants it
    // wrong.
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Only a Refusal is turned into text. Another exception type escapes and fails the test, and a
// read that succeeds gives "no failure", which then shows up as the mismatch in the calling
// EXPECT_EQ. T cannot be deduced from the argument, so callers must name it.
template <class T>
std::string json_failure(const std::string& text) {
    try {
        codec::from_json<T>(text);
    } catch (const Refusal& e) {
        return e.message();
    }
    return "no failure";
}

// The header 89 announces nine entries but only eight follow: each use must append a 'constraint'
// entry to complete the map. Numbers marked cb are big-endian doubles, for example
// 4024000000000000 is 10.0 and 3fb999999999999a is 0.1.
const char* const kPaCfg =
    "89 'n_features' 01 'n_targets' 01 'add_intercept' c3 'decay' 81 'Halflife' cb 4024000000000000 "
    "'mode' 'pa1' 'c' cb 3ff0000000000000 'eps' cb 3fb999999999999a 'min_periods' cb 4000000000000000";

// mode, c and eps are left at the struct's defaults, so comparing with kPaCfg also pins those
// defaults: pa1, 1.0 and 0.1. Changing a default breaks the byte test.
PaCfg pa_cfg() {
    PaCfg c;
    c.n_features = 1;
    c.n_targets = 1;
    c.add_intercept = true;
    c.decay = Halflife{10.0};
    c.min_periods = 2;
    return c;
}

// add_intercept, learning_rate, l2, scale_features and constraint stay at their defaults, which
// kSgdCfg spells out as false, 0.01, 0.0, false and nil. With two features and no intercept the
// model has two coefficient columns.
SgdCfg sgd_cfg() {
    SgdCfg c;
    c.n_features = 2;
    c.n_targets = 1;
    c.decay = Lam{0.5};
    c.loss = {SgdLoss::Huber{1.5}};
    c.schedule = {LearningRate::InvScaling{0.5}};
    c.min_periods = 2;
    c.clip_gradient = kInf;
    return c;
}

// A complete map of twelve entries (8c), unlike kPaCfg. A struct variant nests twice: the outer
// one-entry map names the variant and the inner one holds its field, so Huber{1.5} becomes 'huber'
// over 'delta' 3ff8000000000000.
const char* const kSgdCfg =
    "8c 'n_features' 02 'n_targets' 01 'add_intercept' c2 'decay' 81 'Lam' cb 3fe0000000000000 "
    "'loss' 81 'huber' 81 'delta' cb 3ff8000000000000 'learning_rate' cb 3f847ae147ae147b "
    "'schedule' 81 'inv_scaling' 81 'power' cb 3fe0000000000000 'l2' cb 0000000000000000 "
    "'min_periods' cb 4000000000000000 'scale_features' c2 'clip_gradient' cb 7ff0000000000000 'constraint' c0";

// The decay is not set here, so kFtrlCfg pins its default, an infinite half-life
// (7ff0000000000000), along with those of alpha, beta, l1, l2, min_periods and strict_binary.
FtrlCfg ftrl_cfg() {
    FtrlCfg c;
    c.n_features = 1;
    c.n_targets = 1;
    c.add_intercept = true;
    c.loss = FtrlLoss::Squared;
    return c;
}

const char* const kFtrlCfg =
    "8b 'n_features' 01 'n_targets' 01 'add_intercept' c3 'decay' 81 'Halflife' cb 7ff0000000000000 "
    "'alpha' cb 3fb999999999999a 'beta' cb 3ff0000000000000 'l1' cb 0000000000000000 'l2' cb 3ff0000000000000 "
    "'min_periods' cb 0000000000000000 'strict_binary' c2 'loss' 'squared'";

// ---- writing ----

TEST(OnlineRecords, PassiveAggressiveBytes) {
    EXPECT_EQ(msgpack_hex(pa_cfg()), hex(hx(std::string(kPaCfg) + " 'constraint' c0")));
    const Pa m(pa_cfg());
    // An untrained model has one row per target and one column per feature plus one for the
    // intercept. One target, one feature and an intercept give 91 92 and two zeros.
    EXPECT_EQ(msgpack_hex(m.saved()),
              hex(hx(std::string("83 'cfg' ") + kPaCfg + " 'constraint' c0 'beta' 91 92" + kZero + kZero +
                     " 'w_sum'" + kZero)));
    // A constraint keeps its three keys, `sum` nil when none is set.
    PaCfg bounded = pa_cfg();
    bounded.constraint = Constraint{{0.0}, {kInf}, std::nullopt};
    EXPECT_EQ(msgpack_hex(bounded),
              hex(hx(std::string(kPaCfg) + " 'constraint' 83 'lo' 91" + kZero + " 'hi' 91 cb 7ff0000000000000 'sum' c0")));
    // In JSON an unbounded side is its word, so that it reads back.
    bounded.constraint->sum = 1.0;
    EXPECT_EQ(codec::to_json(*bounded.constraint), R"({"lo":[0.0],"hi":["inf"],"sum":1.0})");
    EXPECT_EQ(codec::from_json<Constraint>(codec::to_json(*bounded.constraint)), *bounded.constraint);
    EXPECT_EQ(codec::to_json(Constraint{{1.0, 2.0}, {}, std::nullopt}), R"({"lo":[1.0,2.0],"hi":[],"sum":null})");
    // The default pa1 is already pinned by the bytes above, so only the other two mode names need
    // a look.
    for (auto [mode, word] : {std::pair{PaMode::Pa, "pa"}, {PaMode::Pa2, "pa2"}}) {
        PaCfg c = pa_cfg();
        c.mode = mode;
        EXPECT_NE(codec::to_json(c).find(std::string("\"mode\":\"") + word + "\""), std::string::npos);
    }
}

TEST(OnlineRecords, StochasticGradientBytes) {
    EXPECT_EQ(msgpack_hex(sgd_cfg()), hex(hx(kSgdCfg)));
    // Whole-valued doubles keep their ".0" while the integer counts do not, and the infinite clip
    // is written as a word because JSON has no number for it.
    EXPECT_EQ(codec::to_json(sgd_cfg()),
              R"({"n_features":2,"n_targets":1,"add_intercept":false,"decay":{"Lam":0.5},)"
              R"("loss":{"huber":{"delta":1.5}},"learning_rate":0.01,"schedule":{"inv_scaling":{"power":0.5}},)"
              R"("l2":0.0,"min_periods":2.0,"scale_features":false,"clip_gradient":"inf","constraint":null})");
    // The unit variants are their names.
    SgdCfg plain = sgd_cfg();
    plain.loss = {SgdLoss::Squared{}};
    plain.schedule = {LearningRate::AdaGrad{}};
    // Both searches include the key that follows the value, so they match only if the variant is a
    // bare string with no map or payload around it.
    const std::string bytes = msgpack_hex(plain);
    EXPECT_NE(bytes.find(hex(hx("'loss' 'squared' 'learning_rate'"))), std::string::npos);
    EXPECT_NE(bytes.find(hex(hx("'schedule' 'ada_grad' 'l2'"))), std::string::npos);
    // The state: 5 keys, `scaler` nil without one, the AdaGrad sums under
    // ada_grad only.
    const Sgd m(sgd_cfg());
    // Two features without an intercept give beta one row of two zeros. The inv_scaling schedule
    // keeps no gradient sums, so g2 is written as an empty array (90), not as nil.
    EXPECT_EQ(msgpack_hex(m.saved()), hex(hx(std::string("85 'cfg' ") + kSgdCfg + " 'scaler' c0 'beta' 91 92" +
                                             kZero + kZero + " 'g2' 90 'w_sum'" + kZero)));
    // Starting from `plain` keeps the AdaGrad schedule, so this one state shows both a filled
    // scaler and a filled g2.
    SgdCfg scaled = plain;
    scaled.scale_features = true;
    const Sgd s(scaled);
    const std::string sb = msgpack_hex(s.saved());
    // The scaler's k is 2, the number of features, and its three arrays have that length. Ending
    // the pattern with 'beta' proves that nothing follows m_lo inside the scaler.
    EXPECT_NE(sb.find(hex(hx(std::string("'scaler' 85 'k' 02 'w_sum'") + kZero + " 'm' 92" + kZero + kZero + " 'c' 92" +
                             kZero + kZero + " 'm_lo' 92" + kZero + kZero + " 'beta'"))),
              std::string::npos);
    EXPECT_NE(sb.find(hex(hx(std::string("'g2' 91 92") + kZero + kZero + " 'w_sum'"))), std::string::npos);
}

TEST(OnlineRecords, FollowTheLeaderBytes) {
    EXPECT_EQ(msgpack_hex(ftrl_cfg()), hex(hx(kFtrlCfg)));
    const Ftrl m(ftrl_cfg());
    // One target by two columns (the feature and the intercept), a shape that n, zz and prox
    // share.
    const std::string zeros = std::string(" 91 92") + kZero + kZero;
    EXPECT_EQ(msgpack_hex(m.saved()),
              hex(hx(std::string("85 'cfg' ") + kFtrlCfg + " 'n'" + zeros + " 'zz'" + zeros + " 'prox'" + zeros +
                     " 'w_sum'" + kZero)));
    // The default half-life is infinite, so the JSON must carry it as the word "inf" inside the
    // decay's own map.
    EXPECT_NE(codec::to_json(m.saved()).find(R"("decay":{"Halflife":"inf"},"alpha":0.1)"), std::string::npos);
    EXPECT_NE(codec::to_json(ftrl_cfg()).find(R"("loss":"squared")"), std::string::npos);
}

// ---- reading ----

TEST(OnlineRecords, ConstraintReading) {
    // The integers 0 and 1 are accepted for double bounds, and a map without `sum` reads as no
    // sum.
    const Constraint no_sum = codec::from_msgpack<Constraint>(hx("82 'lo' 91 00 'hi' 91 01"));
    EXPECT_EQ(no_sum, (Constraint{{0.0}, {1.0}, std::nullopt}));
    // The map form may omit `sum`, but the array form may not: two elements are refused, and a nil
    // third element is needed to say that there is no sum.
    EXPECT_EQ(read_failure<Constraint>(hx("92 91 00 91 01")),
              "invalid length 2, expected struct Constraint with 3 elements");
    EXPECT_EQ(codec::from_msgpack<Constraint>(hx("93 91 00 91 01 c0")), no_sum);
    EXPECT_EQ(read_failure<Constraint>(hx("94 91 00 91 01 c0 c0")), "array had incorrect length, expected 3");
    // Keys may come in any order, and an unknown key is skipped together with its whole nested
    // value.
    EXPECT_EQ(codec::from_msgpack<Constraint>(hx("83 'hi' 91 01 'note' 81 'x' 90 'lo' 91 00")), no_sum);
    EXPECT_EQ(read_failure<Constraint>(hx("81 'sum' 01")), "missing field `lo`");
    // The repeated key is refused as soon as it is met, before the missing `hi` could be reported.
    EXPECT_EQ(read_failure<Constraint>(hx("83 'lo' 90 'sum' c0 'sum' 01")), "duplicate field `sum`");
    // Bounds in any number form, infinities as floats or words.
    const Constraint forms = codec::from_msgpack<Constraint>(
        hx("83 'lo' 93 cc 07 d0 f9 ca 3fc00000 'hi' 92 cb 7ff0000000000000 'inf' 'sum' 03"));
    EXPECT_EQ(forms.lo, (std::vector<double>{7.0, -7.0, 1.5}));
    EXPECT_EQ(forms.hi, (std::vector<double>{kInf, kInf}));
    EXPECT_EQ(forms.sum, 3.0);
    // Words are accepted for the bounds only. `sum` must be a number, so the reader stops at the
    // marker of the three-letter string.
    EXPECT_EQ(read_failure<Constraint>(hx("83 'lo' 90 'hi' 90 'sum' 'inf'")), "wrong msgpack marker FixStr(3)");
    // A bin value is read as a sequence of byte-sized integers. The first byte, 7, lands on `lo`,
    // which needs a sequence itself, while an empty bin fails earlier because it has no element at
    // all.
    EXPECT_EQ(read_failure<Constraint>(hx("c4 02 07 09")), "invalid type: integer `7`, expected a sequence");
    EXPECT_EQ(read_failure<Constraint>(hx("c4 00")), "invalid length 0, expected struct Constraint with 3 elements");
    EXPECT_EQ(read_failure<Constraint>(hx("c3")), "invalid type: boolean `true`, expected struct Constraint");
    const Constraint words = codec::from_json<Constraint>(R"({"lo":["-inf",0],"hi":[1,"inf"],"sum":null})");
    EXPECT_EQ(words.lo, (std::vector<double>{-kInf, 0.0}));
    EXPECT_EQ(words.hi, (std::vector<double>{1.0, kInf}));
    // The words are case-sensitive. Column 12 is the closing quote of "Inf", so the position marks
    // the end of the refused value.
    EXPECT_EQ(json_failure<Constraint>(R"({"lo":["Inf"],"hi":[]})"),
              R"(expected a number or "inf"/"-inf"/"nan", got "Inf" at line 1 column 12)");
    // An overlong JSON array is reported as trailing characters at the fourth element, column 13,
    // where MessagePack names the expected length instead.
    EXPECT_EQ(json_failure<Constraint>(R"([[],[],null,1])"), "trailing characters at line 1 column 13");
}

TEST(OnlineRecords, PassiveAggressiveReading) {
    const auto cfg = [] { return codec::to_msgpack(pa_cfg()); };
    // The array form takes 8 or 9 elements.
    const PaCfg eight = codec::from_msgpack<PaCfg>(
        hx("98 01 01 c3 81 'Halflife' cb 4024000000000000 'pa1' 01 cb 3fb999999999999a 05"));
    EXPECT_FALSE(eight.constraint.has_value());
    EXPECT_EQ(eight.min_periods, 5.0);
    // Here the array ends after eps. min_periods, at position 7, is required, and the length in
    // the message is the position where the array ran out.
    EXPECT_EQ(read_failure<PaCfg>(hx("97 01 01 c3 81 'Lam' 01 'pa' 01 01")),
              "invalid length 7, expected struct PaCfg with 9 elements");
    EXPECT_EQ(read_failure<PaCfg>(hx("9a 01 01 c3 81 'Lam' 01 'pa' 01 01 01 c0 c0")),
              "array had incorrect length, expected 9");
    EXPECT_EQ(read_failure<PaCfg>(hx("82 'n_targets' 01 'c' 01")), "missing field `n_features`");
    // mode: an index, a one-entry map with nil, never past the last index.
    const auto with_mode = [](const char* mode) {
        // Keys may be field positions instead of names: 04 is mode and 08 is the constraint. The
        // header 89 counts the nine pairs, with the mode's value spliced in between two pieces.
        return cat({hx("89 00 01 01 01 02 c3 03 81 'Lam' 01 04"), hx(mode), hx("05 01 06 01 07 01 08 c0")});
    };
    // Variant indexes count from 0 in the order pa, pa1, pa2, so 01 is Pa1 and 03 is the first
    // index refused.
    EXPECT_EQ(codec::from_msgpack<PaCfg>(with_mode("01")).mode, PaMode::Pa1);
    EXPECT_EQ(codec::from_msgpack<PaCfg>(with_mode("81 'pa' c0")).mode, PaMode::Pa);
    EXPECT_EQ(read_failure<PaCfg>(with_mode("03")), "invalid value: integer `3`, expected variant index 0 <= i < 3");
    EXPECT_EQ(read_failure<PaCfg>(with_mode("'PA2'")), "unknown variant `PA2`, expected one of `pa`, `pa1`, `pa2`");
    // A field given once by position and once by name counts as the same field. The header
    // promises ten entries, but the refusal comes at the second key, so the rest need not be
    // present.
    EXPECT_EQ(read_failure<PaCfg>(cat({hx("8a 04 'pa' 'mode' 'pa'")})), "duplicate field `mode`");
    EXPECT_EQ(codec::from_json<PaCfg>(R"({"n_features":1,"n_targets":1,"add_intercept":true,"decay":{"Lam":1},)"
                                      R"("mode":{"pa2":null},"c":1,"eps":0.1,"min_periods":5})")
                  .mode,
              PaMode::Pa2);
    // Two bytes fill n_features and n_targets and leave nothing for add_intercept. With a third
    // byte the length is no longer the problem, but the integer 1 does not stand for true.
    EXPECT_EQ(read_failure<PaCfg>(hx("c4 02 01 01")), "invalid length 2, expected struct PaCfg with 9 elements");
    EXPECT_EQ(read_failure<PaCfg>(hx("c4 03 01 01 01")), "invalid type: integer `1`, expected a boolean");
    // The state: three required fields; its lengths are not checked here.
    EXPECT_EQ(read_failure<PaState>(hx("80")), "missing field `cfg`");
    EXPECT_EQ(read_failure<PaState>(cat({hx("92"), cfg(), hx("90")})),
              "invalid length 2, expected struct Pa with 3 elements");
    EXPECT_EQ(read_failure<PaState>(cat({hx("94"), cfg(), hx("90 01 01")})), "array had incorrect length, expected 3");
    // The configuration calls for one row of two coefficients, yet two rows of lengths 0 and 1 are
    // read without complaint. Code that takes a PaState from here must still check its shape.
    const PaState odd = codec::from_msgpack<PaState>(cat({hx("93"), cfg(), hx("92 90 91 01 03")}));
    EXPECT_EQ(odd.beta.size(), 2u);
    EXPECT_EQ(odd.w_sum, 3.0);
    // The single byte lands on the first field, so the message names the configuration's struct
    // and not Pa.
    EXPECT_EQ(read_failure<PaState>(hx("c4 01 07")), "invalid type: integer `7`, expected struct PaCfg");
    EXPECT_EQ(read_failure<PaState>(hx("c0")), "invalid type: unit value, expected struct Pa");
}

TEST(OnlineRecords, FollowTheLeaderReading) {
    // Ten elements end at strict_binary and leave out the loss, which then defaults to Logistic.
    // Nine elements also lack strict_binary, which is required, so they are refused at position 9.
    const std::vector<std::uint8_t> ten = hx("9a 01 01 c3 81 'Lam' 01 01 01 00 01 05 c2");
    EXPECT_EQ(codec::from_msgpack<FtrlCfg>(ten).loss, FtrlLoss::Logistic);
    EXPECT_EQ(read_failure<FtrlCfg>(hx("99 01 01 c3 81 'Lam' 01 01 01 00 01 05")),
              "invalid length 9, expected struct FtrlCfg with 11 elements");
    // Both add_intercept and `l2` are missing here. The message names the one that comes first in
    // field order.
    EXPECT_EQ(read_failure<FtrlCfg>(hx("88 'n_features' 01 'n_targets' 01 'decay' 81 'Lam' 01 'alpha' 01 'beta' 01 "
                                       "'l1' 01 'min_periods' 01 'strict_binary' c2")),
              "missing field `add_intercept`");
    // A value of the wrong type is refused while it is read, before missing fields are looked for,
    // so this one-entry map does not report n_features.
    EXPECT_EQ(read_failure<FtrlCfg>(hx("81 'add_intercept' 01")), "invalid type: integer `1`, expected a boolean");
    const auto with_loss = [](const char* loss) {
        // Eleven pairs keyed by position, with the loss last at 0a. Index 0 is logistic and 1 is
        // squared, so 02 is out of range.
        return cat({hx("8b 00 01 01 01 02 c2 03 81 'Lam' 01 04 01 05 01 06 01 07 01 08 01 09 c2 0a"), hx(loss)});
    };
    EXPECT_EQ(codec::from_msgpack<FtrlCfg>(with_loss("01")).loss, FtrlLoss::Squared);
    EXPECT_EQ(codec::from_msgpack<FtrlCfg>(with_loss("81 'squared' c0")).loss, FtrlLoss::Squared);
    EXPECT_EQ(read_failure<FtrlCfg>(with_loss("02")), "invalid value: integer `2`, expected variant index 0 <= i < 2");
    EXPECT_EQ(read_failure<FtrlCfg>(with_loss("'SQUARED'")),
              "unknown variant `SQUARED`, expected `logistic` or `squared`");
    EXPECT_EQ(read_failure<FtrlCfg>(cat({hx("82 'loss' 'squared' 'loss' 'squared'")})), "duplicate field `loss`");
    EXPECT_EQ(read_failure<FtrlCfg>(hx("c4 02 01 01")), "invalid length 2, expected struct FtrlCfg with 11 elements");
    // Column 13 is the last letter of null: nine characters up to the colon, then four more.
    EXPECT_EQ(json_failure<FtrlCfg>(R"({"alpha":null})"), "invalid type: null, expected f64 at line 1 column 13");
    // The state: `prox` may be absent (empty), never nil; the array needs all five.
    const auto cfg = codec::to_msgpack(ftrl_cfg());
    // The map has four entries and no `prox`. The nil given below is not treated as absence: the
    // reader wants a sequence there and refuses it.
    const Ftrl::SavedRecord read = codec::from_msgpack<FtrlState>(cat({hx("84 'cfg'"), cfg, hx("'n' 90 'zz' 90 'w_sum' 03")}));
    EXPECT_TRUE(read.prox.empty());
    EXPECT_EQ(read.w_sum, 3.0);
    EXPECT_EQ(read_failure<FtrlState>(cat({hx("85 'cfg'"), cfg, hx("'n' 90 'zz' 90 'prox' c0 'w_sum' 03")})),
              "invalid type: unit value, expected a sequence");
    EXPECT_EQ(read_failure<FtrlState>(cat({hx("94"), cfg, hx("90 90 90")})),
              "invalid length 4, expected struct Ftrl with 5 elements");
    // Three elements give the same message as four. `prox` at position 3 may default when the
    // array runs out, so the first required element found missing is w_sum at position 4. With two
    // elements the reader already stops at zz, position 2.
    EXPECT_EQ(read_failure<FtrlState>(cat({hx("93"), cfg, hx("90 90")})),
              "invalid length 4, expected struct Ftrl with 5 elements");
    EXPECT_EQ(read_failure<FtrlState>(cat({hx("92"), cfg, hx("90")})),
              "invalid length 2, expected struct Ftrl with 5 elements");
    EXPECT_EQ(read_failure<FtrlState>(cat({hx("96"), cfg, hx("90 90 90 01 01")})),
              "array had incorrect length, expected 5");
    EXPECT_EQ(read_failure<FtrlState>(cat({hx("82 'cfg'"), cfg, hx("'n' 90")})), "missing field `zz`");
    EXPECT_EQ(read_failure<FtrlState>(cat({hx("84 'cfg'"), cfg, hx("'n' 90 'zz' 90 'w_sum' 'inf'")})),
              "wrong msgpack marker FixStr(3)");
}

TEST(OnlineRecords, StochasticGradientConfigurationReading) {
    // The first nine elements, up to min_periods. Position 9 is scale_features, 10 is
    // clip_gradient and 11 is the constraint; each case adds its own header and tail.
    const std::string head = "01 01 c2 81 'Lam' 01 'squared' 01 'constant' 00 01";
    // Positions 9 and 11 may be missing; 10 may not.
    const SgdCfg eleven = codec::from_msgpack<SgdCfg>(hx("9b " + head + " c3 'inf'"));
    EXPECT_TRUE(eleven.scale_features);
    EXPECT_EQ(eleven.clip_gradient, kInf);
    EXPECT_FALSE(eleven.constraint.has_value());
    // The ten-element form adds scale_features and the nine-element form leaves it to its default.
    // Both then lack clip_gradient at position 10, hence one message for the two lengths.
    for (const char* n : {"9a", "99"})
        EXPECT_EQ(read_failure<SgdCfg>(hx(std::string(n) + " " + head + (n[1] == 'a' ? " c3" : ""))),
                  "invalid length 10, expected struct SgdCfg with 12 elements");
    EXPECT_EQ(read_failure<SgdCfg>(hx("9d " + head + " c3 01 c0 c0")), "array had incorrect length, expected 12");
    EXPECT_EQ(read_failure<SgdCfg>(hx("88 'n_features' 01 'n_targets' 01 'add_intercept' c2 'decay' 81 'Lam' 01 "
                                      "'learning_rate' 01 'schedule' 'constant' 'l2' 00 'min_periods' 01")),
              "missing field `loss`");
    // clip_gradient takes a number or a float word; learning_rate a number only.
    // The ten required fields by position, one of them replaced.
    const auto with = [&](const char* key, const char* value) {
        const std::vector<std::pair<std::string, std::string>> fields = {
            {"00", "01"}, {"01", "01"}, {"02", "c2"}, {"03", "81 'Lam' 01"}, {"04", "'squared'"},
            {"05", "01"}, {"06", "'constant'"}, {"07", "00"}, {"08", "01"}, {"0a", "01"}};
        std::string map = "8a";
        for (const auto& [k, v] : fields) map += " " + k + " " + (k == key ? std::string(value) : v);
        return hx(map);
    };
    // NaN never compares equal to itself, so this needs isnan and not EXPECT_EQ.
    EXPECT_TRUE(std::isnan(codec::from_msgpack<SgdCfg>(with("0a", "'nan'")).clip_gradient));
    EXPECT_EQ(read_failure<SgdCfg>(with("0a", "'INF'")), R"(expected a number or "inf"/"-inf"/"nan", got "INF")");
    EXPECT_EQ(read_failure<SgdCfg>(with("0a", "c0")),
              R"(invalid type: unit value, expected a number, or "inf" / "-inf" / "nan")");
    EXPECT_EQ(read_failure<SgdCfg>(with("05", "'inf'")), "wrong msgpack marker FixStr(3)");
    // The loss: bare unit names or indexes, struct variants as one-entry maps
    // whose payload is a map, a one-element array or a bin.
    const auto loss = [&](const char* v) { return codec::from_msgpack<SgdCfg>(with("04", v)).loss; };
    const auto loss_failure = [&](const char* v) { return read_failure<SgdCfg>(with("04", v)); };
    // Index 5 is the last of the six losses, which makes 06 below the first one refused.
    EXPECT_EQ(loss("05"), (SgdLoss{SgdLoss::Logistic{}}));
    EXPECT_EQ(loss("81 'poisson' c0"), (SgdLoss{SgdLoss::Poisson{}}));
    EXPECT_EQ(loss("81 'huber' 81 'delta' cb 3ff599999999999a"), (SgdLoss{SgdLoss::Huber{1.35}}));
    EXPECT_EQ(loss("81 'huber' 91 cb 3ff599999999999a"), (SgdLoss{SgdLoss::Huber{1.35}}));
    // Both the variant and its field are given by index: 01 is huber and 00 is delta, here the
    // integer 2. The unknown key 'x' is skipped, as in the outer records.
    EXPECT_EQ(loss("81 01 82 00 02 'x' c0"), (SgdLoss{SgdLoss::Huber{2.0}}));
    // A bin payload may be longer than the variant needs: tau takes the first byte, 7, and the 9
    // is ignored. An array payload of two elements is refused below.
    EXPECT_EQ(loss("81 'quantile' c4 02 07 09"), (SgdLoss{SgdLoss::Quantile{7.0}}));
    // A bare name suits only the variants without fields. Huber needs its payload, and no default
    // delta is filled in.
    EXPECT_EQ(loss_failure("'huber'"), "invalid type: unit variant, expected struct variant");
    EXPECT_EQ(loss_failure("06"), "invalid value: integer `6`, expected variant index 0 <= i < 6");
    EXPECT_EQ(loss_failure("82 'huber' 01 'poisson' c0"), "array had incorrect length, expected 2");
    EXPECT_EQ(loss_failure("81 'huber' 90"),
              "invalid length 0, expected struct variant SgdLoss::Huber with 1 element");
    EXPECT_EQ(loss_failure("81 'epsilon_insensitive' 92 01 02"), "array had incorrect length, expected 1");
    EXPECT_EQ(loss_failure("81 'quantile' 80"), "missing field `tau`");
    EXPECT_EQ(loss_failure("81 'quantile' 82 'tau' 01 'tau' 01"), "duplicate field `tau`");
    EXPECT_EQ(loss_failure("81 'huber' 01"), "invalid type: integer `1`, expected struct variant SgdLoss::Huber");
    EXPECT_EQ(loss_failure("c0"), "invalid type: unit value, expected variant identifier");
    // ff is the one-byte form of -1. A negative integer is not taken as an index at all, so the
    // message differs from the out-of-range one for 06.
    EXPECT_EQ(loss_failure("ff"), "invalid type: integer `-1`, expected variant identifier");
    EXPECT_EQ(loss_failure("'Huber'"),
              "unknown variant `Huber`, expected one of `squared`, `huber`, `quantile`, `epsilon_insensitive`, "
              "`poisson`, `logistic`");
    // The schedule likewise.
    const auto schedule = [&](const char* v) { return codec::from_msgpack<SgdCfg>(with("06", v)).schedule; };
    // The order is constant, inv_scaling, ada_grad, so 02 is the last valid index.
    EXPECT_EQ(schedule("02"), (LearningRate{LearningRate::AdaGrad{}}));
    EXPECT_EQ(schedule("81 'inv_scaling' c4 02 07 09"), (LearningRate{LearningRate::InvScaling{7.0}}));
    EXPECT_EQ(schedule("81 'inv_scaling' 82 'power' cb 3fe0000000000000 'extra' 90"),
              (LearningRate{LearningRate::InvScaling{0.5}}));
    EXPECT_EQ(read_failure<SgdCfg>(with("06", "03")), "invalid value: integer `3`, expected variant index 0 <= i < 3");
    EXPECT_EQ(read_failure<SgdCfg>(with("06", "81 'inv_scaling' c4 00")),
              "invalid length 0, expected struct variant LearningRate::InvScaling with 1 element");
    EXPECT_EQ(read_failure<SgdCfg>(with("06", "'inv_scaling'")), "invalid type: unit variant, expected struct variant");
    EXPECT_EQ(read_failure<SgdCfg>(with("06", "81 'inv_scaling' c0")),
              "invalid type: unit value, expected struct variant LearningRate::InvScaling");
    EXPECT_EQ(read_failure<SgdCfg>(with("06", "81 'inv_scaling' 80")), "missing field `power`");
    // A unit variant written as a map must carry nil, as 'poisson' does above; another payload is
    // refused at its marker.
    EXPECT_EQ(read_failure<SgdCfg>(with("06", "81 'constant' 01")), "wrong msgpack marker FixPos(1)");
    EXPECT_EQ(read_failure<SgdCfg>(hx("c4 03 01 01 01")), "invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(read_failure<SgdCfg>(hx("c4 02 01 01")), "invalid length 2, expected struct SgdCfg with 12 elements");
}

TEST(OnlineRecords, StochasticGradientConfigurationJson) {
    // An unfinished object of 138 characters that ends in a comma; each case appends the remaining
    // fields and the closing brace. The columns expected below count from its start, so editing
    // this text shifts them: in the empty-loss case the key and colon reach 145 and the closing
    // brace is column 147.
    const std::string base = R"({"n_features":2,"n_targets":1,"add_intercept":false,"decay":{"Lam":0.5},)"
                             R"("learning_rate":0.01,"l2":0,"min_periods":5,"clip_gradient":"inf",)";
    // The huber payload may be a one-element array in JSON too. scale_features is left out and
    // defaults to false.
    const SgdCfg c = codec::from_json<SgdCfg>(base + R"("loss":{"huber":[1.35]},"schedule":"constant","constraint":null})");
    EXPECT_EQ(c.loss, (SgdLoss{SgdLoss::Huber{1.35}}));
    EXPECT_EQ(c.min_periods, 5.0);
    EXPECT_FALSE(c.scale_features);
    EXPECT_FALSE(c.constraint.has_value());
    EXPECT_EQ(json_failure<SgdCfg>(base + R"("loss":"squared","schedule":"adagrad"})"),
              "unknown variant `adagrad`, expected one of `constant`, `inv_scaling`, `ada_grad` at line 1 column 175");
    EXPECT_EQ(json_failure<SgdCfg>(base + R"("loss":{"poisson":0},"schedule":"constant"})"),
              "invalid type: integer `0`, expected unit at line 1 column 157");
    EXPECT_EQ(json_failure<SgdCfg>(base + R"("loss":{},"schedule":"constant"})"), "expected value at line 1 column 147");
    EXPECT_EQ(json_failure<SgdCfg>(base + R"("schedule":{"inv_scaling":{}},"loss":"squared"})"),
              "missing field `power` at line 1 column 166");
    // A count must be written as an integer: 5.0 is refused although its value is whole.
    EXPECT_EQ(json_failure<SgdCfg>(R"({"n_features":5.0})"),
              "invalid type: floating point `5.0`, expected usize at line 1 column 17");
    // Only clip_gradient among the plain numbers here takes a float word; learning_rate refuses it
    // in JSON as it does in MessagePack.
    EXPECT_EQ(json_failure<SgdCfg>(R"({"learning_rate":"inf"})"),
              R"(invalid type: string "inf", expected f64 at line 1 column 22)");
}

TEST(OnlineRecords, StochasticGradientStateReading) {
    // Two targets, two features and no intercept, so both beta and the AdaGrad sums must be two
    // rows of two.
    SgdCfg ada = sgd_cfg();
    ada.n_targets = 2;
    ada.schedule = {LearningRate::AdaGrad{}};
    // Builds a five-key state around a properly encoded configuration. The scaler, beta and g2 are
    // given in hx notation, so a case can break one part and leave the others valid.
    const auto record = [](const SgdCfg& c, const char* scaler, const char* beta, const char* g2) {
        return cat({hx("85 'cfg'"), codec::to_msgpack(c), hx(std::string("'scaler' ") + scaler + " 'beta' " + beta +
                                                              " 'g2' " + g2 + " 'w_sum' 00")});
    };
    const char* two = "92 92 00 00 92 00 00";
    EXPECT_EQ(codec::from_msgpack<SgdV3>(record(ada, "c0", two, two)).g2.size(), 2u);
    // The conversion's rules in their order.
    SgdCfg scaled = ada;
    scaled.scale_features = true;
    // Two things are wrong here, the missing scaler and the empty beta. The scaler's message shows
    // that this rule is tested before the shapes.
    EXPECT_EQ(read_failure<SgdV3>(record(scaled, "c0", "90", two)),
              "sgd: the state's scaler does not match its cfg's scale_features");
    // The mismatch counts in the other direction too: a well-formed scaler is refused when the
    // configuration does not scale.
    EXPECT_EQ(read_failure<SgdV3>(record(ada, "85 'k' 02 'w_sum' 00 'm' 92 00 00 'c' 92 00 00 'm_lo' 90", two, two)),
              "sgd: the state's scaler does not match its cfg's scale_features");
    // One row of sums for two targets is a schedule mismatch, not a shape error: the number of
    // rows belongs to this rule, and the width of each row to the shape rule below.
    EXPECT_EQ(read_failure<SgdV3>(record(ada, "c0", two, "91 92 00 00")),
              "sgd: the state's AdaGrad sums do not match its cfg's schedule");
    // The shape of these sums would fit, but inv_scaling must have none, so g2 has to be empty.
    EXPECT_EQ(read_failure<SgdV3>(record(sgd_cfg(), "c0", "91 92 00 00", "91 92 00 00")),
              "sgd: the state's AdaGrad sums do not match its cfg's schedule");
    EXPECT_EQ(read_failure<SgdV3>(record(ada, "c0", "92 92 00 00 91 00", two)), "sgd: state has the wrong shape");
    // Two rows satisfy the schedule rule, so the second row's width of 3 instead of 2 is what gets
    // reported.
    EXPECT_EQ(read_failure<SgdV3>(record(ada, "c0", two, "92 92 00 00 93 00 00 00")), "sgd: state has the wrong shape");
    // This scaler is consistent in itself, with three means and three variances for k = 3, but the
    // configuration has two features.
    EXPECT_EQ(read_failure<SgdV3>(record(scaled, "84 'k' 03 'w_sum' 00 'm' 93 00 00 00 'c' 93 00 00 00", two, two)),
              "sgd: state has the wrong shape");
    EXPECT_EQ(codec::from_msgpack<SgdV3>(record(scaled, "84 'k' 02 'w_sum' 00 'm' 92 00 00 'c' 92 00 00", two, two))
                  .scaler->k,
              2u);
    // The scaler refuses its own wrong shape and any key it does not know.
    EXPECT_EQ(read_failure<SgdV3>(record(scaled, "84 'k' 02 'w_sum' 00 'm' 92 00 00 'c' 91 00", two, two)),
              "EwDiag: state has the wrong shape (k = 2, 2 means, 1 variances)");
    // An unknown key is an error here, whereas the other records skip it; a field index past m_lo,
    // the last one, is refused as well.
    EXPECT_EQ(read_failure<EwDiag>(hx("81 'K' 02")), "unknown field `K`, expected one of `k`, `w_sum`, `m`, `c`, `m_lo`");
    EXPECT_EQ(read_failure<EwDiag>(hx("81 05 02")), "invalid value: integer `5`, expected field index 0 <= i < 5");
    // Keys 00 to 03 are k, w_sum, m and c. With m_lo left out the state still reads, and the array
    // stays empty.
    EXPECT_TRUE(codec::from_msgpack<EwDiag>(hx("84 00 01 01 00 02 91 00 03 91 00")).m_lo.empty());
    // The record's own form.
    const std::vector<std::uint8_t> cfg = codec::to_msgpack(sgd_cfg());
    // A missing scaler is the same as nil, and it passes the conversion because this configuration
    // has scale_features off.
    EXPECT_EQ(codec::from_msgpack<SgdV3>(cat({hx("84 'cfg'"), cfg, hx("'beta' 91 92 00 00 'g2' 90 'w_sum' 00")})).scaler,
              std::nullopt);
    // With one element the scaler at position 1 may default, so the first required element missing
    // is beta at position 2. An empty array already lacks the configuration at position 0.
    EXPECT_EQ(read_failure<SgdV3>(cat({hx("91"), cfg})), "invalid length 2, expected struct SgdV3 with 5 elements");
    EXPECT_EQ(read_failure<SgdV3>(hx("90")), "invalid length 0, expected struct SgdV3 with 5 elements");
    EXPECT_EQ(read_failure<SgdV3>(cat({hx("96"), cfg, hx("c0 91 92 00 00 90 00 00")})),
              "array had incorrect length, expected 5");
    EXPECT_EQ(read_failure<SgdV3>(hx("80")), "missing field `cfg`");
    EXPECT_EQ(read_failure<SgdV3>(cat({hx("82 'cfg'"), cfg, hx("'cfg'"), cfg})), "duplicate field `cfg`");
    // The second key is a duplicate even though the first held nil, so a key counts as seen
    // whatever its value.
    EXPECT_EQ(read_failure<SgdV3>(cat({hx("82 'scaler' c0 'scaler' c0")})), "duplicate field `scaler`");
    EXPECT_EQ(read_failure<SgdV3>(cat({hx("84 'cfg'"), cfg, hx("'beta' 91 92 00 00 'g2' 90 'w_sum' 'inf'")})),
              "wrong msgpack marker FixStr(3)");
    EXPECT_EQ(read_failure<SgdV3>(hx("c4 01 07")), "invalid type: integer `7`, expected struct SgdCfg");
    EXPECT_EQ(read_failure<SgdV3>(hx("c4 00")), "invalid length 0, expected struct SgdV3 with 5 elements");
    EXPECT_EQ(read_failure<SgdV3>(hx("a1 78")), "invalid type: string \"x\", expected struct SgdV3");
    // The JSON read-back converts the same way.
    Sgd m(scaled);
    // The saved state is valid until its scaler is removed, which leaves scale_features on with no
    // scaler.
    SgdV3 broken = m.saved();
    broken.scaler.reset();
    // The conversion needs the whole record, so its refusal is placed at the closing brace: the
    // column equals the length of the text.
    EXPECT_EQ(json_failure<SgdV3>(codec::to_json(broken)),
              "sgd: the state's scaler does not match its cfg's scale_features at line 1 column " +
                  std::to_string(codec::to_json(broken).size()));
}

}  // namespace
}  // namespace tamsel::testing
