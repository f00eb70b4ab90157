#pragma once
// A MessagePack pull decoder over an in-memory input. It reads one marker at a
// time, keeps the integer encoding of what it reads, checks every length
// against the bytes that remain before taking them, and keeps a depth budget:
// entering an array, map or extension (read or skipped) takes one level, and
// the level that would leave the budget at zero fails with "depth limit
// exceeded". Failures are Refusals carrying the decoder's texts; MessagePack
// messages carry no position. A poll the caller gave may end the reading as
// a container is entered.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/poll.hpp"
#include "core/codec/setting_names.hpp"
#include "core/codec/vocabulary.hpp"

namespace tamsel::codec {

namespace marker {
inline bool is_uint(std::uint8_t m) { return m <= 0x7f || (m >= 0xcc && m <= 0xcf); }
inline bool is_sint(std::uint8_t m) { return m >= 0xe0 || (m >= 0xd0 && m <= 0xd3); }
inline bool is_int(std::uint8_t m) { return is_uint(m) || is_sint(m); }
inline bool is_float(std::uint8_t m) { return m == 0xca || m == 0xcb; }
inline bool is_str(std::uint8_t m) { return (m >= 0xa0 && m <= 0xbf) || (m >= 0xd9 && m <= 0xdb); }
inline bool is_bin(std::uint8_t m) { return m >= 0xc4 && m <= 0xc6; }
inline bool is_array(std::uint8_t m) { return (m >= 0x90 && m <= 0x9f) || m == 0xdc || m == 0xdd; }
inline bool is_map(std::uint8_t m) { return (m >= 0x80 && m <= 0x8f) || m == 0xde || m == 0xdf; }
inline bool is_ext(std::uint8_t m) { return (m >= 0xd4 && m <= 0xd8) || (m >= 0xc7 && m <= 0xc9); }
inline constexpr std::uint8_t nil = 0xc0, reserved = 0xc1, false_ = 0xc2, true_ = 0xc3;
// The marker's name in "wrong msgpack marker {}": FixPos(5), Str8, Reserved, ...
std::string name(std::uint8_t m);
}  // namespace marker

// An integer as decoded: its value and whether its marker was a signed one.
struct MsgpackInt {
    bool signed_marker = false;
    std::uint64_t u = 0;  // the value, for an unsigned marker
    std::int64_t i = 0;   // the value, for a signed marker
    bool negative() const { return signed_marker && i < 0; }
    Found found() const { return signed_marker ? Found::signed_(i) : Found::unsigned_(u); }
    double as_double() const { return signed_marker ? static_cast<double>(i) : static_cast<double>(u); }
};

class MsgpackReader {
public:
    static constexpr std::uint16_t kDefaultDepth = 1024;

    // The decoder keeps a view of the input, which must outlive it.
    explicit MsgpackReader(std::span<const std::uint8_t> input, std::uint16_t depth_budget = kDefaultDepth);
    MsgpackReader(std::vector<std::uint8_t>&&, std::uint16_t = kDefaultDepth) = delete;

    // The next marker, left in place; no byte left fails with
    // "IO error while reading marker: failed to fill whole buffer".
    std::uint8_t peek();
    // The next marker, consumed.
    std::uint8_t take();

    // Payloads of the marker just taken.
    MsgpackInt read_int(std::uint8_t m);
    double read_float(std::uint8_t m);
    // The length of a str, bin, array, map or extension marker (an
    // extension's data length).
    std::uint32_t read_length(std::uint8_t m);
    // The type byte of an extension, after its length; a fixed-width part,
    // so its absence is "IO error while reading data: failed to fill whole
    // buffer".
    std::int8_t read_ext_type() { return static_cast<std::int8_t>(read_be(1)); }
    // n bytes of payload, checked against what remains ("IO error while
    // reading data: unexpected end of file").
    std::span<const std::uint8_t> read_bytes(std::uint64_t n);
    // A str payload as text; invalid UTF-8 fails with
    // "string found to be invalid utf8: {}".
    std::string_view read_str(std::uint8_t m);

    // Takes a level of depth as a container is entered, and looks at the
    // poll when one is due.
    void enter();
    void leave() { ++depth_; }

    // Runs `poll` each time another `step` bytes have been read (or skipped),
    // when a container is entered.
    void poll_every(const Poll& poll, std::size_t step = kPollBytes) { looks_ = PollSteps(poll, step); }

    // Skips one whole value, checking it is complete and well formed.
    void skip();

    // Describes the value of marker m (just taken) for a refusal, reading its
    // payload; an array, map or extension takes one level of depth and is not
    // read further.
    Found found(std::uint8_t m);

    // Fails with "invalid type: {found}, expected {expected}" for the value of
    // marker m (just taken); 0xc1 fails with its marker error instead.
    [[noreturn]] void refuse(std::uint8_t m, std::string_view expected);

    [[noreturn]] static void fail(std::string message);
    [[noreturn]] static void wrong_marker(std::uint8_t m);

    std::size_t remaining() const { return in_.size() - pos_; }
    // Fails when input is left after what was read: "{} bytes follow the end
    // of the document" ("1 byte follows ..." for one).
    void expect_end() const;
    std::size_t offset() const { return pos_; }

    // What the fields around the one being read say of a setting's name
    // (settings_of, fixed_setting), so that a refusal names a setting as
    // the walk of settings does.
    const detail::SettingScope& setting_scope() const noexcept { return setting_scope_; }
    // The scope inside a field of options O, which the record reader holds
    // while it reads the field: the scope is the outer one again once the
    // returned guard ends, however the reading ends.
    template <class... O>
    [[nodiscard]] detail::ScopeInside scope_inside(const O&... opts) {
        return detail::ScopeInside(setting_scope_, opts...);
    }

private:
    detail::SettingScope setting_scope_;
    std::uint64_t read_be(int nbytes);

    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
    std::uint16_t depth_;
    PollSteps looks_;
};

// The UTF-8 check of a text: empty when valid, else the fault as
// "invalid utf-8 sequence of {} bytes from index {}" or
// "incomplete utf-8 byte sequence from index {}".
std::string utf8_fault(std::string_view bytes);

}  // namespace tamsel::codec
