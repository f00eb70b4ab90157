#pragma once
// MessagePack output in the state file's forms: the smallest header of every
// integer, text, array and map; every float as float 64 (never narrowed, never
// an integer); no bin. Appending to the in-memory buffer does not fail.
#include <cstdint>
#include <string_view>
#include <vector>

namespace tamsel::codec {

class MsgpackWriter {
public:
    explicit MsgpackWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    void nil() { out_.push_back(0xc0); }
    void boolean(bool v) { out_.push_back(v ? 0xc3 : 0xc2); }
    void uint(std::uint64_t v);
    void sint(std::int64_t v);
    void f64(double v);
    void str(std::string_view s);
    void array_header(std::size_t n);
    void map_header(std::size_t n);

    std::vector<std::uint8_t>& bytes() { return out_; }

private:
    void be(std::uint64_t v, int nbytes);
    void header(std::size_t n, std::size_t fix_limit, std::uint8_t fix, std::uint8_t m8, std::uint8_t m16,
                std::uint8_t m32);
    std::vector<std::uint8_t>& out_;
};

}  // namespace tamsel::codec
