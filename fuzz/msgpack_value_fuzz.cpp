// The MessagePack value tree on any bytes: it refuses or reads, never
// crashes; whenever it reads a value, skipping the same bytes succeeds and
// ends where the read ended, and the other way round. The walk that finds
// where two documents differ takes any two byte strings (the input's halves)
// and finds none between a string and itself.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/codec/msgpack_diff.hpp"
#include "core/codec/value.hpp"
#include "core/codec/vocabulary.hpp"
#include "fuzz_support.hpp"

using namespace tamsel::codec;

namespace {

void describe_all(const Value& v) {
    (void)describe(found_of(v, Dialect::msgpack));
    (void)describe(found_of(v, Dialect::json));
    for (const auto& item : v.items) describe_all(item);
    for (const auto& [key, value] : v.entries) {
        describe_all(key);
        describe_all(value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    const auto strict = fuzz::end_of<MsgpackReader>(in, [](MsgpackReader& r) { describe_all(read_value(r)); });
    const auto lenient =
        fuzz::end_of<MsgpackReader>(in, [](MsgpackReader& r) { describe_all(read_value(r, BadUtf8::as_bytes)); });
    const auto skipped = fuzz::end_of<MsgpackReader>(in, [](MsgpackReader& r) { r.skip(); });
    // Taking bad UTF-8 as bytes only ever accepts more.
    if (strict) FUZZ_CHECK(lenient == strict);
    FUZZ_CHECK(lenient == skipped);
    FUZZ_CHECK(!first_difference(in, in));
    (void)first_difference(in.first(size / 2), in.subspan(size / 2));
    return 0;
}
