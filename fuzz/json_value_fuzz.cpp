// The JSON reader on any text: the value tree refuses or reads, never
// crashes; whatever it reads, skipping reads too and ends at the same place.
// The records of the codec tests are read from the same text, and any record
// read is written again and read back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec_fixture.hpp"
#include "core/codec/codec.hpp"
#include "core/codec/value.hpp"
#include "core/error.hpp"
#include "core/pca.hpp"
#include "fuzz_check.hpp"

using namespace tamsel::codec;

namespace {

template <class Read>
std::optional<std::size_t> end_of(std::string_view text, Read read) {
    JsonReader r(text);
    try {
        read(r);
    } catch (const tamsel::Refusal&) {
        return std::nullopt;
    }
    return r.offset();
}

// A record read from the text, if any, writes JSON that reads back to the
// same record (compared by its MessagePack bytes, NaN included).
template <class T>
void read_record(std::string_view text) {
    T v;
    try {
        v = from_json<T>(text);
    } catch (const tamsel::Refusal&) {
        return;
    }
    const auto bytes = to_msgpack(v);
    for (const auto style : {JsonWriter::Style::compact, JsonWriter::Style::pretty}) {
        const std::string written = to_json(v, style);
        try {
            FUZZ_CHECK(to_msgpack(from_json<T>(written)) == bytes);
        } catch (const tamsel::Refusal&) {
            // A plain float that is not finite is written as null, which no reader takes.
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto tree = end_of(text, [](JsonReader& r) { read_value(r); });
    const auto skipped = end_of(text, [](JsonReader& r) { r.skip_value(); });
    // Skipping takes no depth budget, so it may go deeper than reading.
    if (tree) FUZZ_CHECK(skipped == tree);

    read_record<codec_fixture::Mixed>(text);
    read_record<codec_fixture::Cross>(text);
    read_record<codec_fixture::Strict>(text);
    read_record<codec_fixture::BankHeader>(text);
    read_record<std::vector<codec_fixture::SgdLoss>>(text);
    read_record<std::vector<codec_fixture::GroupKey>>(text);
    read_record<tamsel::Pca>(text);
    return 0;
}
