// The looks of a long call at its caller's poll: one each time the count
// passes another step, none without a poll; the codec's writers and readers
// look at the first container they open once another step of bytes is done,
// and what the poll throws ends them.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "codec_fixture.hpp"
#include "core/base/poll.hpp"

using namespace tamsel::codec;
using codec_fixture::Spread;
using tamsel::Poll;
using tamsel::PollSteps;

namespace {

TEST(PollSteps, LooksOncePerStepOfTheCount) {
    std::vector<std::size_t> looked;
    std::size_t count = 0;
    const Poll poll = [&] { looked.push_back(count); };
    PollSteps steps(poll, 10);
    for (const std::size_t c : {3, 9, 10, 12, 19, 25, 26, 40, 41, 49}) {
        count = c;
        steps.at(c);
    }
    // A look moves the next one a whole step past the count it was made at.
    EXPECT_EQ(looked, (std::vector<std::size_t>{10, 25, 40}));

    looked.clear();
    PollSteps ticks(poll, 3);
    for (count = 1; count <= 10; ++count) ticks.tick();
    EXPECT_EQ(looked, (std::vector<std::size_t>{3, 6, 9}));
}

// An empty function called would throw std::bad_function_call.
TEST(PollSteps, NeverLooksWithoutAPoll) {
    PollSteps none;
    EXPECT_NO_THROW(none.at(~std::size_t{0}));
    const Poll empty;
    PollSteps given_empty(empty, 1);
    for (std::size_t c = 0; c <= 100; ++c) EXPECT_NO_THROW(given_empty.at(c));
    EXPECT_NO_THROW(given_empty.at(~std::size_t{0}));
}

std::vector<Spread> spreads(std::size_t n) {
    std::vector<Spread> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = Spread{{0.5 * i, 1.0, 2.0}, {3.0, 4.0, 0.25 * i}};
    return out;
}

// Where each look of a pass over the list came: the bytes written or read by
// then, for a step of `step` bytes; `total` takes the bytes of the pass.
using Looks = std::function<std::vector<std::size_t>(std::size_t step, std::size_t& total)>;

// A writer of an `Out` that make(out) gives.
template <class Out, class Make>
Looks written(const std::vector<Spread>& list, Make make) {
    return [list, make](std::size_t step, std::size_t& total) {
        Out out;
        std::vector<std::size_t> at;
        const Poll poll = [&] { at.push_back(out.size()); };
        auto w = make(out);
        w.poll_every(poll, step);
        Codec<std::vector<Spread>>::write(w, list);
        total = out.size();
        return at;
    };
}

// A Reader of `in`.
template <class Reader, class In>
Looks read_back(In in) {
    return [in](std::size_t step, std::size_t& total) {
        Reader r(in);
        std::vector<std::size_t> at;
        const Poll poll = [&] { at.push_back(r.offset()); };
        r.poll_every(poll, step);
        std::vector<Spread> back;
        Codec<std::vector<Spread>>::read(r, back);
        total = in.size();
        return at;
    };
}

struct Pass {
    const char* name;
    std::size_t record_bytes;  // the most one record of the list takes
    Looks looks;
};

std::vector<Pass> passes() {
    const std::vector<Spread> list = spreads(500);
    const std::size_t packed_record = to_msgpack(list.back()).size();
    const std::size_t json_record = 2 * to_json(list.back(), JsonWriter::Style::pretty).size();  // deeper
    const auto msgpack_writer = [](std::vector<std::uint8_t>& out) { return MsgpackWriter(out); };
    const auto json_writer = [](std::string& out) { return JsonWriter(out, JsonWriter::Style::pretty); };
    return {
        {"msgpack writer", packed_record, written<std::vector<std::uint8_t>>(list, msgpack_writer)},
        {"json writer", json_record, written<std::string>(list, json_writer)},
        {"msgpack reader", packed_record, read_back<MsgpackReader>(to_msgpack(list))},
        {"json reader", json_record, read_back<JsonReader>(to_json(list, JsonWriter::Style::pretty))},
    };
}

TEST(CodecPoll, EachPassLooksOncePerStepOfBytes) {
    constexpr std::size_t kStep = 1000;
    for (const Pass& p : passes()) {
        std::size_t total = 0;
        const std::vector<std::size_t> at = p.looks(kStep, total);
        ASSERT_FALSE(at.empty()) << p.name;
        // Each look at the first container opened a step past the last.
        std::size_t last = 0;
        for (const std::size_t here : at) {
            EXPECT_GE(here, last + kStep) << p.name;
            EXPECT_LT(here, last + kStep + p.record_bytes) << p.name;
            last = here;
        }
        EXPECT_LT(total, last + kStep + p.record_bytes) << p.name;
        // A pass shorter than a step never looks.
        EXPECT_TRUE(p.looks(total + 1, total).empty()) << p.name;
    }
}

// The entry points look every kPollBytes bytes: a list of some megabytes.
TEST(CodecPoll, WhatThePollThrowsEndsThePass) {
    struct Stop {};
    const std::vector<Spread> list = spreads(40'000);
    const std::vector<std::uint8_t> packed = to_msgpack(list);
    ASSERT_GT(packed.size(), 2 * tamsel::kPollBytes);
    std::size_t looks = 0;
    const Poll poll = [&] {
        if (++looks == 2) throw Stop{};
    };
    EXPECT_THROW(to_msgpack(list, poll), Stop);
    looks = 0;
    EXPECT_THROW((from_msgpack<std::vector<Spread>>(packed, MsgpackReader::kDefaultDepth, poll)), Stop);
    looks = 0;
    EXPECT_THROW((from_msgpack_document<std::vector<Spread>>(packed, MsgpackReader::kDefaultDepth, poll)), Stop);
    // A poll that returns lets the pass go on to the same result.
    const Poll quiet = [] {};
    EXPECT_EQ(to_msgpack(list, quiet), packed);
    const auto back = from_msgpack_document<std::vector<Spread>>(packed, MsgpackReader::kDefaultDepth, quiet);
    EXPECT_EQ(to_msgpack(back), packed);
}

}  // namespace
