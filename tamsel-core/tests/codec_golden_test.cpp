// Bytes for the independent cross-check in tests/test_codec.py: with
// TAMSEL_CODEC_GOLDEN naming an output file, writes the MessagePack, compact
// JSON and pretty JSON of fixed documents; with TAMSEL_CODEC_INPUT naming a
// file of documents encoded elsewhere, decodes each and writes it back in all
// three forms. Lines are: name, then each form as hex, separated by tabs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/codec/ring.hpp"
#include "codec_fixture.hpp"
#include "core/pca.hpp"

using namespace tamsel::codec;
using namespace codec_fixture;

namespace {

// JSON text goes out as hex because pretty output holds newlines, which would otherwise split one
// row into several for a reader that takes a line at a time.
std::string text_hex(std::string_view s) { return hex(std::vector<std::uint8_t>(s.begin(), s.end())); }

template <class T>
std::string line(std::string_view name, const T& v) {
    return std::string(name) + '\t' + hex(to_msgpack(v)) + '\t' + text_hex(to_json(v)) + '\t' +
           text_hex(to_json(v, JsonWriter::Style::pretty)) + '\n';
}

// Values sit just past the limits of the shorter MessagePack forms: 250 is over 127, the 36-byte
// label over 31, 70000 over 65535, and -2147483649 is one below the 32-bit range. The label also
// holds a tab and a control byte, which JSON must escape.
Mixed sample_mixed() {
    Mixed m;
    m.k = 250;
    m.norm = ChangeNorm::l_inf;
    m.decay.value.emplace<0>(30.0);
    m.seen = true;
    m.label = std::string(33, 'l').append("\t\x01/");
    m.key = {70000, "north"};
    m.five = {0.0, -1.5, 1e300, 0.1, 123.0};
    m.ns = -2147483649LL;
    m.support = {std::vector<double>{0.5, 2.0}, std::nullopt, std::vector<double>{}};
    return m;
}

// The name picks the type to decode as, so it has to match the name Emit uses for that type. An
// unlisted name gives a row marked unknown instead of a failure.
std::string recode(std::string_view name, const std::vector<std::uint8_t>& bytes) {
    if (name == "pca") return line(name, from_msgpack<tamsel::Pca>(bytes));
    if (name == "ring") return line(name, from_msgpack<SnapshotRing<Spread>>(bytes));
    if (name == "mixed") return line(name, from_msgpack<Mixed>(bytes));
    if (name == "loss") return line(name, from_msgpack<SgdLoss>(bytes));
    if (name == "constraint") return line(name, from_msgpack<Constraint>(bytes));
    if (name == "cross") return line(name, from_msgpack<Cross>(bytes));
    return std::string(name) + "\tunknown\n";
}

TEST(CodecGolden, Emit) {
    const char* out_path = std::getenv("TAMSEL_CODEC_GOLDEN");
    if (!out_path) GTEST_SKIP() << "run from tests/test_codec.py";
    std::ofstream out(out_path);
    out << line("pca", tamsel::Pca{{2.0, 0.25}, 2.25, {1.0, -0.0, 1e-7}});
    out << line("ring", SnapshotRing<Spread>{{5.0, {}}, {6.5, {{1.0, 2.0}, {0.5}}}});
    out << line("mixed", sample_mixed());
    SgdLoss loss;
    loss.value.emplace<3>(EpsilonInsensitive{0.125});
    out << line("loss", loss);
    out << line("constraint", Constraint{{1.0, 2.0}, {}, std::nullopt});
    Cross c;
    c.w = 65536.0;
    // Twenty entries need the 16-bit array header and 300 bytes the 16-bit string header.
    c.mj = std::vector<double>(20, 1.0);
    c.last_session = std::string(300, 's');
    out << line("cross", c);
    ASSERT_TRUE(out.good());
}

TEST(CodecGolden, Recode) {
    const char* in_path = std::getenv("TAMSEL_CODEC_INPUT");
    const char* out_path = std::getenv("TAMSEL_CODEC_GOLDEN");
    if (!in_path || !out_path) GTEST_SKIP() << "run from tests/test_codec.py";
    std::ifstream in(in_path);
    std::ofstream out(out_path);
    std::string row;
    while (std::getline(in, row)) {
        const auto tab = row.find('\t');
        // Without this stop, `npos + 1` would wrap to 0 and the name itself would be parsed as
        // hex.
        ASSERT_NE(tab, std::string::npos);
        std::vector<std::uint8_t> bytes;
        // Digits are taken two at a time with no separator between bytes: for `loss\t81` the tab
        // is at offset 4 and the byte 0x81 is read from offset 5.
        for (std::size_t i = tab + 1; i + 1 < row.size(); i += 2)
            bytes.push_back(static_cast<std::uint8_t>(std::stoi(row.substr(i, 2), nullptr, 16)));
        out << recode(row.substr(0, tab), bytes);
    }
    ASSERT_TRUE(out.good());
}

}  // namespace
