// The JSON reader on any text: the value tree refuses or reads, never
// crashes; whatever it reads, skipping reads too and ends at the same place.
// The records of the codec tests are read from the same text, and any record
// read is written again and read back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/codec/codec.hpp"
#include "core/codec/value.hpp"
#include "fuzz_support.hpp"

using namespace tamsel::codec;

namespace {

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
            // Only a plain float that is not finite, written as null, reads back refused.
            FUZZ_CHECK(written.find("null") != std::string::npos);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto tree = fuzz::end_of<JsonReader>(text, [](JsonReader& r) { read_value(r); });
    const auto skipped = fuzz::end_of<JsonReader>(text, [](JsonReader& r) { r.skip_value(); });
    // Skipping takes no depth budget, so it may go deeper than reading.
    if (tree) FUZZ_CHECK(skipped == tree);

    fuzz::for_each_record([&]<class T>() { read_record<T>(text); });
    return 0;
}
