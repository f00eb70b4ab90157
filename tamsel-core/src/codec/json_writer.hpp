#pragma once
// JSON text output in the compact layout (no whitespace at all) or the pretty
// layout (one member or element per line, indented one unit per level, a
// colon and one space after each key, empty containers as {} and []). The
// writer places commas, line breaks and indents itself: callers only open and
// close containers, name keys and write values. Writing cannot fail; only a
// poll the caller gave may end it, as it opens a container.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/poll.hpp"

namespace tamsel::codec {

class JsonWriter {
public:
    enum class Style { compact, pretty };

    explicit JsonWriter(std::string& out, Style style = Style::compact, std::string_view indent = "  ");

    bool pretty() const { return pretty_; }

    // The export of a bank's state, whose read-back takes a float's word
    // (JsonReader::accept_export_floats): every float that is not finite is
    // then written as "inf", "-inf" or "nan", where the other documents (a
    // spec, an output index) write null.
    void write_export_floats() { export_floats_ = true; }

    // Runs `poll` each time another `step` bytes of text have been written,
    // when a container opens.
    void poll_every(const Poll& poll, std::size_t step = kPollBytes) { looks_ = PollSteps(poll, step); }

    void null();
    void boolean(bool v);
    void uint(std::uint64_t v);
    void sint(std::int64_t v);
    // A plain float: the number text when finite, else null (its word when
    // writing export floats).
    void number(double v);
    // A number-or-tag float: the number text when finite, else the string
    // "inf", "-inf" or "nan" (every NaN).
    void tagged(double v);
    void string(std::string_view s);

    void begin_object();
    void key(std::string_view name);
    void end_object();
    void begin_array();
    void end_array();

private:
    void before_value();
    void open(char c);
    void close(char c);
    void newline_indent(std::size_t level);

    std::string& out_;
    bool pretty_;
    std::string indent_;
    // Per open container: how many members or elements it holds so far.
    std::vector<std::size_t> counts_;
    bool after_key_ = false;
    bool export_floats_ = false;
    PollSteps looks_;
};

// The number text of a finite float in JSON output: shortest round-trip
// digits, positional for decimal exponents -5..15 with ".0" on whole
// numbers, exponent form with a signed exponent elsewhere (1e+16, 2.5e-7).
void append_json_number(std::string& out, double v);

// A JSON string literal with the escapes of JSON output: \" \\ \b \t \n \f \r,
// \u00XX (lowercase hex) for the other bytes below 0x20; all else unchanged.
void append_json_string(std::string& out, std::string_view s);

}  // namespace tamsel::codec
