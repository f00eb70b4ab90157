// The word a refusal names for an integer field of a saved record: a count or
// index reads as "usize", a plain unsigned integer as "u64". Both read alike;
// only the word in the message tells them apart, so each field is checked
// with a negative value (an invalid value) and a float (an invalid type), in
// MessagePack and in JSON.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/bocpd.hpp"
#include "core/corrchange.hpp"
#include "core/deco.hpp"
#include "core/ewlagcov.hpp"
#include "core/ewridge.hpp"
#include "core/gaps.hpp"
#include "record_test_support.hpp"

namespace tamsel::testing {
namespace {

struct WordCase {
    std::string field;
    int depth;  // 0 a number, 1 a list of them, 2 a list of lists
    std::function<std::string(const std::vector<std::uint8_t>&)> msgpack;
    std::function<std::string(const std::string&)> json;
    std::string word;
};

template <class T>
WordCase word_case(std::string field, int depth, std::string word) {
    return {std::move(field), depth, read_failure<T>, json_failure<T>, std::move(word)};
}

// One bad number: its MessagePack hex, its JSON text and the refusal's head.
struct Bad {
    std::string hex;
    std::string json;
    std::string refusal;
};

TEST(IntegerWords, CountsNameUsizeAndUnsignedIntegersU64) {
    const std::vector<WordCase> cases{
        word_case<EwLagCov>("k", 0, "usize"),          word_case<EwLagCov>("lags", 1, "usize"),
        word_case<System>("z", 1, "usize"),            word_case<System>("gram", 0, "usize"),
        word_case<Grams>("of", 1, "usize"),            word_case<BocpdCfg>("n_features", 0, "u64"),
        word_case<BocpdCfg>("max_run", 0, "u64"),      word_case<CorrChangeState>("since_perm", 0, "u64"),
        word_case<DecoState>("blocks", 2, "u64"),
    };
    const std::vector<Bad> bads{
        {"ff", "-1", "invalid value: integer `-1`, expected "},
        {"cb 3fe0000000000000", "0.5", "invalid type: floating point `0.5`, expected "},
    };
    for (const WordCase& c : cases)
        for (const Bad& b : bads) {
            SCOPED_TRACE(c.field + " = " + b.json);
            std::string hex = b.hex;
            std::string json = b.json;
            for (int d = 0; d < c.depth; ++d) {
                hex = "91 " + hex;
                json = "[" + json + "]";
            }
            EXPECT_EQ(c.msgpack(hx("81 '" + c.field + "' " + hex)), b.refusal + c.word);
            // JSON points at the bad number's last character.
            const std::string text = "{\"" + c.field + "\":" + json + "}";
            EXPECT_EQ(c.json(text), b.refusal + c.word + " at line 1 column " +
                                        std::to_string(text.find(b.json) + b.json.size()));
        }
}

}  // namespace
}  // namespace tamsel::testing
