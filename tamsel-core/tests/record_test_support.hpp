#pragma once
// Shared by the tests of the models' saved records: bytes as hex, the
// refusal a reader gives, and the round trip every sample model makes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codec_fixture.hpp"
#include "core/codec/codec.hpp"
#include "core/base/error.hpp"
#include "model_test_support.hpp"

namespace tamsel::testing {

using codec_fixture::hex;
using codec_fixture::hx;

inline constexpr const char* kZero = " cb 0000000000000000";
inline constexpr const char* kOne = " cb 3ff0000000000000";

inline std::string repeat(const char* item, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += item;
    return out;
}

template <class T>
std::string msgpack_hex(const T& v) {
    return hex(codec::to_msgpack(v));
}

// The reader's refusal of `bytes` as a T, or "no failure".
template <class T>
std::string read_failure(const std::vector<std::uint8_t>& bytes) {
    try {
        codec::from_msgpack<T>(bytes);
    } catch (const Refusal& e) {
        return e.message();
    }
    return "no failure";
}

// The JSON reader's refusal of `text` as a T, or "no failure".
template <class T>
std::string json_failure(const std::string& text) {
    try {
        codec::from_json<T>(text);
    } catch (const Refusal& e) {
        return e.message();
    }
    return "no failure";
}

// The JSON of a bank's export: every float that is not finite as its word,
// read back as the export's read-back reads it.
template <class T>
T through_export_json(const T& v) {
    std::string text;
    codec::JsonWriter w(text, codec::JsonWriter::Style::pretty);
    w.write_export_floats();
    codec::Codec<T>::write(w, v);
    codec::JsonReader r(text);
    r.accept_export_floats();
    T out{};
    codec::Codec<T>::read(r, out);
    return out;
}

// Every sample model, written and read back, restores to a model that goes
// on exactly as the one it was saved from. A kind whose sample says its JSON
// cannot hold a state (a NaN is written as null, which no float reads back)
// has that state refused by the JSON reading; the export's JSON holds every
// sample whole.
template <class K>
void expect_round_trips() {
    using S = KindSample<K>;
    for (K m : S::restorable()) {
        const auto bytes = codec::to_msgpack(m.saved());
        const auto from_bytes = codec::from_msgpack<typename K::SavedRecord>(bytes);
        EXPECT_EQ(codec::to_msgpack(from_bytes), bytes);
        const auto text = codec::to_json(m.saved(), codec::JsonWriter::Style::pretty);
        bool json_holds = true;
        if constexpr (requires { S::json_holds(m); }) json_holds = S::json_holds(m);
        if (json_holds) {
            const auto from_text = codec::from_json<typename K::SavedRecord>(text);
            EXPECT_EQ(codec::to_msgpack(from_text), bytes);
        } else {
            EXPECT_THROW(codec::from_json<typename K::SavedRecord>(text), Refusal);
        }
        EXPECT_EQ(codec::to_msgpack(through_export_json(m.saved())), bytes);
        K through_bytes = K::restore(SavedState<K>{kStateSchemaCurrent, kind_detail::ProbeState<K>(
                                                        std::in_place_index<static_cast<std::size_t>(K::kind)>,
                                                        from_bytes)});
        for (const Row& row : S::rows(8, 33))
            EXPECT_TRUE(same_bits(values(learn(through_bytes, row)), values(learn(m, row))));
    }
}

}  // namespace tamsel::testing
