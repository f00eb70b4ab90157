#pragma once
// MessagePack output in the state file's forms: the smallest header of every
// integer, text, array and map; every float as float 64 (never narrowed, never
// an integer); no bin. Appending to the in-memory buffer does not fail; only
// a poll the caller gave may end the writing, as it opens an array or a map.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/base/poll.hpp"

namespace tamsel::codec {

class MsgpackWriter {
public:
    explicit MsgpackWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    void nil() { out_.push_back(0xc0); }
    void boolean(bool v) { out_.push_back(v ? 0xc3 : 0xc2); }
    void uint(std::uint64_t v);
    void sint(std::int64_t v);
    void f64(double v);
    // A spec value that may be infinite: float 64 when finite, else the text
    // "inf", "-inf" or "nan" (every NaN), whatever the context.
    void inf_text(double v);
    void str(std::string_view s);
    void array_header(std::size_t n);
    void map_header(std::size_t n);

    std::vector<std::uint8_t>& bytes() { return out_; }

    // Runs `poll` each time another `step` bytes have been written, when an
    // array or a map opens.
    void poll_every(const Poll& poll, std::size_t step = kPollBytes) { looks_ = PollSteps(poll, step); }

private:
    void be(std::uint64_t v, int nbytes);
    void header(std::size_t n, std::size_t fix_limit, std::uint8_t fix, std::uint8_t m8, std::uint8_t m16,
                std::uint8_t m32);
    std::vector<std::uint8_t>& out_;
    PollSteps looks_;
};

}  // namespace tamsel::codec
