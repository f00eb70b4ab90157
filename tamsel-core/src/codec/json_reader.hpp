#pragma once
// A pull reader over JSON text. It keeps a read position and a nesting
// budget, and raises every failure (its own syntax errors, and the errors its
// callers build with `fail`) as a JsonError whose message ends with
// " at line {} column {}".
//
// Use: skip to the next value with `peek`; read scalars with the read_*
// calls, or open containers with begin_array / begin_object, walk them with
// next_element / next_key + colon, and close them with end_array / end_object.
// Every read_* and begin_* call refuses a value of another kind with
// "invalid type: {found}, expected {expected}", consuming the offending scalar
// first so that the position follows it.
//
// Positions: `fail` reports the place just after what has been consumed
// (the column of the last character read); `fail_at_next` reports the next
// unread character. Columns count bytes from 1 on their line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/codec/vocabulary.hpp"
#include "core/base/error.hpp"
#include "core/base/poll.hpp"

namespace tamsel::codec {

struct JsonPath;  // where a failure happened (json_path.hpp)

// A JSON failure: the full message (with its position) as what(), and its
// parts for callers that render the position in their own way.
struct JsonError : Refusal {
    JsonError(std::string bare_, std::size_t line_, std::size_t column_);
    std::string bare;
    std::size_t line;
    std::size_t column;
};

// A JSON number as the reader classes it: an integer literal (no fraction, no
// exponent) that fits u64 is u64; a negative one that fits i64 is i64; every
// other number (and "-0") is f64, converted to the nearest double.
struct JsonNumber {
    enum class Kind { u64, i64, f64 };
    Kind kind = Kind::u64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    double as_double() const;
    Found found() const;
};

class JsonReader {
public:
    static constexpr int kDefaultDepth = 128;

    // The reader keeps a view of the text, which must outlive it.
    explicit JsonReader(std::string_view text, int depth_budget = kDefaultDepth);
    explicit JsonReader(const char* text, int depth_budget = kDefaultDepth)
        : JsonReader(std::string_view(text), depth_budget) {}
    JsonReader(std::string&&, int = kDefaultDepth) = delete;

    // Skips whitespace and returns the next byte, or -1 at the end of the text.
    int peek();

    // Scalars; each skips leading whitespace first.
    void read_null(std::string_view expected);
    bool read_bool(std::string_view expected);
    JsonNumber read_number(std::string_view expected);
    std::string read_string(std::string_view expected);

    // Arrays. begin_array takes one level of the depth budget ("recursion
    // limit exceeded" when it runs out) and consumes '['. next_element is true
    // when another element follows (consuming the comma before it), false at
    // ']' (not consumed). end_array consumes ']' and gives the level back; a
    // further element there fails with "trailing characters" ("trailing comma"
    // for a comma right before ']').
    void begin_array(std::string_view expected);
    bool next_element();
    void end_array();

    // Objects. next_key is true with the decoded key when a member follows,
    // false at '}' (not consumed); colon() then consumes the ':' before the
    // member's value. end_object consumes '}'.
    void begin_object(std::string_view expected);
    bool next_key(std::string& key);
    void colon();
    void end_object();

    // Skips one well-formed value of any depth, without using the budget.
    void skip_value();

    // The depth budget, for readers that open containers by hand.
    void enter();
    void leave() { ++depth_; }

    // Consumes the next character (after whitespace).
    void eat() { ++pos_; }

    // Failures.
    [[noreturn]] void fail(std::string_view message) const;
    [[noreturn]] void fail_at_next(std::string_view message) const;
    // Describes the next value as a message's found part and fails with
    // "invalid type: {}, expected {}". A scalar is consumed first; an array or
    // object is not. A character that starts no value gives "expected value".
    [[noreturn]] void fail_invalid_type(std::string_view expected);
    // The same for readers that accept values of several kinds: an array or
    // object is entered (one level of depth) and abandoned before failing.
    [[noreturn]] void fail_invalid_type_any(std::string_view expected);
    // After a reader's own failure inside an array or object: consume the
    // closing bracket (or, in an array, a comma) if it comes next, as the
    // reader would on its way out, so that the failure's position follows it.
    void abandon_array();
    void abandon_object();

    std::size_t offset() const { return pos_; }
    std::string_view text() const { return text_; }

    // Keeps the path of the value being read in `path` (see json_path.hpp),
    // which must outlive the reading.
    void follow(JsonPath& path) { path_ = &path; }
    JsonPath* path() const { return path_; }

    // The read-back of a state exported as JSON, whose writer puts every
    // float that is not finite as the text "inf", "-inf" or "nan"
    // (JsonWriter::write_export_floats): a plain float then takes those texts
    // as well as a number, and null as the quiet NaN (a running bound: as its
    // starting infinity), instead of refusing them. Whether that was the
    // value held is for the caller to tell.
    void accept_export_floats() { export_floats_ = true; }
    bool export_floats_accepted() const { return export_floats_; }

    // Runs `poll` each time another `step` bytes of text have been read, when
    // a container is entered.
    void poll_every(const Poll& poll, std::size_t step = kPollBytes) { looks_ = PollSteps(poll, step); }

private:
    void open(char bracket, std::string_view expected);
    void close();
    void scan_fraction_and_exponent(bool eof_message);
    void parse_ident(std::string_view rest);
    JsonNumber parse_number();
    JsonNumber parse_integer(bool positive);
    JsonNumber parse_decimal_or_exponent(bool positive, std::size_t start);
    void parse_string(std::string& out);
    void parse_escape(std::string& out);
    std::uint16_t decode_hex_escape();
    void ignore_number();
    void ignore_string();
    Found describe_scalar(int c);
    [[noreturn]] void fail_at(std::size_t index, std::string_view message) const;
    int byte_at(std::size_t i) const { return i < text_.size() ? static_cast<unsigned char>(text_[i]) : -1; }

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_;
    // True between opening a container and reading its first entry.
    bool first_ = false;
    bool export_floats_ = false;
    JsonPath* path_ = nullptr;
    PollSteps looks_;
};

}  // namespace tamsel::codec
