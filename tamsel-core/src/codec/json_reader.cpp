/*
 * Reads JSON from a string view in one forward pass, decoding values for the caller or checking
 * and skipping them. The reading methods share one position: peek moves it past whitespace and
 * returns the byte to choose by, and the chosen parser consumes from there. The caller walks
 * containers, so nesting is held as a depth count and one first-entry flag, while skip_value keeps
 * its own stack of brackets. Failures end in fail_at, which turns a byte index into line and
 * column, so the place reported depends on what was consumed before.
 */
#include "core/codec/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/text/utf8.hpp"

namespace tamsel::codec {

namespace {

// Takes an int because byte_at gives -1 past the end of the text: that is no digit, so the digit
// loops below stop there without a bounds check of their own.
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

JsonError::JsonError(std::string bare_, std::size_t line_, std::size_t column_)
    : Refusal(fmt::format("{} at line {} column {}", bare_, line_, column_)),
      bare(std::move(bare_)),
      line(line_),
      column(column_) {}

double JsonNumber::as_double() const {
    switch (kind) {
        case Kind::u64: return static_cast<double>(u);
        case Kind::i64: return static_cast<double>(i);
        case Kind::f64: return f;
    }
    return f;
}

Found JsonNumber::found() const {
    switch (kind) {
        case Kind::u64: return Found::unsigned_(u);
        case Kind::i64: return Found::signed_(i);
        case Kind::f64: return Found::float_json(f);
    }
    return Found::float_json(f);
}

JsonReader::JsonReader(std::string_view text, int depth_budget) : text_(text), depth_(depth_budget) {}

void JsonReader::fail_at(std::size_t index, std::string_view message) const {
    // fail_at_next may ask for one byte beyond the text; holding the index to the end reports an
    // early end at the last character.
    index = std::min(index, text_.size());
    const std::size_t nl = index == 0 ? std::string_view::npos : text_.rfind('\n', index - 1);
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::size_t line = 1;
    for (std::size_t i = 0; i < start; ++i) line += text_[i] == '\n';
    throw JsonError(std::string(message), line, index - start);
}

void JsonReader::fail(std::string_view message) const { fail_at(pos_, message); }
void JsonReader::fail_at_next(std::string_view message) const { fail_at(pos_ + 1, message); }

int JsonReader::peek() {
    while (pos_ < text_.size() && is_space(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    return byte_at(pos_);
}

void JsonReader::enter() {
    looks_.at(pos_);
    // A budget of n allows n - 1 open containers: the default 128 admits 127 and refuses the next.
    // The callers here have not yet consumed the bracket, so the failure points at it.
    if (--depth_ == 0) fail_at_next("recursion limit exceeded");
}

void JsonReader::parse_ident(std::string_view rest) {
    for (const char expected : rest) {
        const int c = byte_at(pos_);
        if (c < 0) fail("EOF while parsing a value");
        // A wrong byte is consumed before it is refused, so the position names it; an early end
        // consumes nothing.
        ++pos_;
        if (c != static_cast<unsigned char>(expected)) fail("expected ident");
    }
}

// ---- numbers ----

JsonNumber JsonReader::parse_number() {
    const int c = peek();
    if (c == '-') {
        ++pos_;
        return parse_integer(false);
    }
    return parse_integer(true);
}

JsonNumber JsonReader::parse_integer(bool positive) {
    // Takes in the minus sign parse_number has already consumed, because from_chars reads the sign
    // from the text.
    const std::size_t start = positive ? pos_ : pos_ - 1;
    const int first = byte_at(pos_);
    if (first < 0) fail("EOF while parsing a value");
    ++pos_;
    std::uint64_t sig = 0;
    if (first == '0') {
        if (is_digit(byte_at(pos_))) fail_at_next("invalid number");
    } else if (is_digit(first)) {
        sig = static_cast<std::uint64_t>(first - '0');
        while (is_digit(byte_at(pos_))) {
            const auto d = static_cast<std::uint64_t>(byte_at(pos_) - '0');
            // Tested before multiplying, so sig cannot wrap. With sig 1844674407370955161 and a
            // next digit 5 the bound is that same number and the digit is taken, giving
            // 18446744073709551615; for a 6 the bound is one less and the literal becomes a float.
            if (sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
                // Too long for u64: the rest of the literal makes a float.
                while (is_digit(byte_at(pos_))) ++pos_;
                return parse_decimal_or_exponent(positive, start);
            }
            sig = sig * 10 + d;
            ++pos_;
        }
    } else {
        fail("invalid number");
    }
    const int next = byte_at(pos_);
    if (next == '.' || next == 'e' || next == 'E') return parse_decimal_or_exponent(positive, start);
    JsonNumber n;
    if (positive) {
        n.kind = JsonNumber::Kind::u64;
        n.u = sig;
    } else if (sig == 0 || sig > (std::uint64_t{1} << 63)) {
        // "-0" and integers below i64 are floats.
        n.kind = JsonNumber::Kind::f64;
        n.f = -static_cast<double>(sig);
    } else {
        n.kind = JsonNumber::Kind::i64;
        // Negating in unsigned arithmetic covers the lowest value: 0 - 2^63 wraps to 2^63, which
        // converts to -9223372036854775808, where negating an int64_t would overflow.
        n.i = static_cast<std::int64_t>(0 - sig);
    }
    return n;
}

JsonNumber JsonReader::parse_decimal_or_exponent(bool positive, std::size_t start) {
    scan_fraction_and_exponent(true);
    const char* b = text_.data() + start;
    const char* e = text_.data() + pos_;
    JsonNumber n;
    n.kind = JsonNumber::Kind::f64;
    const auto res = std::from_chars(b, e, n.f);
    if (res.ec == std::errc::result_out_of_range || std::isinf(n.f)) {
        // Overflow or underflow: the decimal magnitude of the literal decides.
        const std::string_view lit(b, static_cast<std::size_t>(e - b));
        std::size_t i = positive ? 0 : 1;
        long mag = 0;
        const std::size_t int_end = lit.find_first_not_of("0123456789", i);
        if (lit[i] != '0') {
            mag = static_cast<long>(int_end - i);
        } else if (int_end < lit.size() && lit[int_end] == '.') {
            std::size_t j = int_end + 1;
            while (j < lit.size() && lit[j] == '0') ++j;
            // Zeros right after the point lower the magnitude: 0.001e-400 starts from -2.
            mag = -static_cast<long>(j - int_end - 1);
        }
        const std::size_t epos = lit.find_first_of("eE");
        if (epos != std::string_view::npos) {
            std::size_t j = epos + 1;
            const bool neg = lit[j] == '-';
            if (lit[j] == '+' || lit[j] == '-') ++j;
            long exp = 0;
            // The cap keeps exp from overflowing, however many digits the exponent has.
            for (; j < lit.size(); ++j) exp = std::min(exp * 10 + (lit[j] - '0'), 100000L);
            mag += neg ? -exp : exp;
        }
        // 1e400 reaches 1 + 400 = 401 and is refused; 1e-400 reaches 1 - 400 = -399 and is read as
        // a zero with the sign of the literal.
        if (mag > 0) fail("number out of range");
        n.f = positive ? 0.0 : -0.0;
    }
    return n;
}

// ---- strings ----

std::uint16_t JsonReader::decode_hex_escape() {
    if (text_.size() - pos_ < 4) {
        pos_ = text_.size();
        fail("EOF while parsing a string");
    }
    int v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
        const int h = hex_value(byte_at(pos_ + static_cast<std::size_t>(k)));
        ok = ok && h >= 0;
        // A bad digit gives -1 and spoils v, but ok is tested before v is used, once all four
        // bytes are consumed.
        v = (v << 4) | (h & 15);
    }
    pos_ += 4;
    if (!ok) fail("invalid escape");
    return static_cast<std::uint16_t>(v);
}

void JsonReader::parse_escape(std::string& out) {
    const int c = byte_at(pos_);
    if (c < 0) fail("EOF while parsing a string");
    ++pos_;
    switch (c) {
        case '"': out += '"'; return;
        case '\\': out += '\\'; return;
        case '/': out += '/'; return;
        case 'b': out += '\b'; return;
        case 'f': out += '\f'; return;
        case 'n': out += '\n'; return;
        case 'r': out += '\r'; return;
        case 't': out += '\t'; return;
        case 'u': break;
        default: fail("invalid escape");
    }
    const std::uint16_t n1 = decode_hex_escape();
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) fail("lone leading surrogate in hex escape");
    if (n1 < 0xD800 || n1 > 0xDBFF) {
        text::append_utf8(out, n1);
        return;
    }
    for (const char expected : {'\\', 'u'}) {
        const int c2 = byte_at(pos_);
        if (c2 < 0) fail("EOF while parsing a string");
        ++pos_;
        if (c2 != expected) fail("unexpected end of hex escape");
    }
    const std::uint16_t n2 = decode_hex_escape();
    if (n2 < 0xDC00 || n2 > 0xDFFF) fail("lone leading surrogate in hex escape");
    text::append_utf8(out, 0x10000 + ((static_cast<char32_t>(n1) - 0xD800) << 10) + (n2 - 0xDC00));
}

// Expects the opening quote to be consumed, and appends to out without clearing it. Plain text is
// copied a run at a time, up to the next quote, backslash or control byte.
void JsonReader::parse_string(std::string& out) {
    bool raw_ok = true;
    for (;;) {
        const std::size_t run = pos_;
        while (pos_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++pos_;
        }
        const std::string_view chunk = text_.substr(run, pos_ - run);
        // A run ends at an ASCII byte or the end of the text, never inside a valid multibyte
        // sequence, so each can be checked alone. A bad run is only noted: a syntax error later in
        // the string is reported first, otherwise the failure follows the closing quote.
        raw_ok = raw_ok && text::is_valid_utf8(chunk);
        out += chunk;
        const int c = byte_at(pos_);
        if (c < 0) fail("EOF while parsing a string");
        ++pos_;
        if (c == '"') break;
        if (c == '\\') {
            parse_escape(out);
            continue;
        }
        fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (!raw_ok) fail("invalid unicode code point");
}

void JsonReader::ignore_string() {
    for (;;) {
        while (pos_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++pos_;
        }
        const int c = byte_at(pos_);
        if (c < 0) fail("EOF while parsing a string");
        ++pos_;
        if (c == '"') return;
        if (c != '\\') fail("control character (\\u0000-\\u001F) found while parsing a string");
        const int e = byte_at(pos_);
        if (e < 0) fail("EOF while parsing a string");
        ++pos_;
        switch (e) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
            case 'u': decode_hex_escape(); break;
            default: fail("invalid escape");
        }
    }
}

void JsonReader::ignore_number() {
    const int first = byte_at(pos_);
    ++pos_;
    if (first == '0') {
        if (is_digit(byte_at(pos_))) fail_at_next("invalid number");
    } else if (is_digit(first)) {
        while (is_digit(byte_at(pos_))) ++pos_;
    } else {
        // At the end of the text there was no byte to consume, so the step is taken back.
        if (first < 0) --pos_;
        fail("invalid number");
    }
    scan_fraction_and_exponent(false);
}

void JsonReader::scan_fraction_and_exponent(bool eof_message) {
    // A number being read reports a text that ends too early as such; one
    // being skipped calls every malformed tail an invalid number.
    if (byte_at(pos_) == '.') {
        ++pos_;
        bool any = false;
        while (is_digit(byte_at(pos_))) {
            ++pos_;
            any = true;
        }
        if (!any) fail_at_next(eof_message && byte_at(pos_) < 0 ? "EOF while parsing a value" : "invalid number");
    }
    if (byte_at(pos_) == 'e' || byte_at(pos_) == 'E') {
        ++pos_;
        if (byte_at(pos_) == '+' || byte_at(pos_) == '-') ++pos_;
        const int c = byte_at(pos_);
        if (c < 0 && eof_message) fail("EOF while parsing a value");
        if (c >= 0) ++pos_;
        if (!is_digit(c)) fail("invalid number");
        while (is_digit(byte_at(pos_))) ++pos_;
    }
}

// ---- values ----

Found JsonReader::describe_scalar(int c) {
    // A scalar is parsed in full, so a malformed one raises its own syntax error before its type
    // is refused: nulx gives "expected ident".
    switch (c) {
        case 'n': ++pos_; parse_ident("ull"); return Found::of(Found::Kind::null);
        case 't': ++pos_; parse_ident("rue"); return Found::boolean_(true);
        case 'f': ++pos_; parse_ident("alse"); return Found::boolean_(false);
        case '"': {
            ++pos_;
            std::string s;
            parse_string(s);
            return Found::string_(s);
        }
        case '[': return Found::of(Found::Kind::sequence);
        case '{': return Found::of(Found::Kind::map);
        default: break;
    }
    if (c == '-' || is_digit(c)) return parse_number().found();
    fail_at_next("expected value");
}

void JsonReader::fail_invalid_type(std::string_view expected) {
    const int c = peek();
    if (c < 0) fail_at_next("EOF while parsing a value");
    const Found found = describe_scalar(c);
    fail(invalid_type(found, expected));
}

void JsonReader::fail_invalid_type_any(std::string_view expected) {
    const int c = peek();
    if (c == '[' || c == '{') {
        // Entering may itself fail at the recursion limit, ahead of the type error. Past the
        // bracket only the next byte matters: [] is reported at its closing bracket, [1] at its
        // opening one.
        enter();
        ++pos_;
        if (c == '[')
            abandon_array();
        else
            abandon_object();
        fail(invalid_type(Found::of(c == '[' ? Found::Kind::sequence : Found::Kind::map), expected));
    }
    fail_invalid_type(expected);
}

void JsonReader::read_null(std::string_view expected) {
    const int c = peek();
    if (c < 0) fail_at_next("EOF while parsing a value");
    if (c != 'n') fail_invalid_type(expected);
    ++pos_;
    parse_ident("ull");
}

bool JsonReader::read_bool(std::string_view expected) {
    const int c = peek();
    if (c < 0) fail_at_next("EOF while parsing a value");
    if (c == 't') {
        ++pos_;
        parse_ident("rue");
        return true;
    }
    if (c == 'f') {
        ++pos_;
        parse_ident("alse");
        return false;
    }
    fail_invalid_type(expected);
}

JsonNumber JsonReader::read_number(std::string_view expected) {
    const int c = peek();
    if (c < 0) fail_at_next("EOF while parsing a value");
    // A minus sign is enough to count as a number, so -x fails with "invalid number", not as an
    // invalid type.
    if (c != '-' && !is_digit(c)) fail_invalid_type(expected);
    return parse_number();
}

std::string JsonReader::read_string(std::string_view expected) {
    const int c = peek();
    if (c < 0) fail_at_next("EOF while parsing a value");
    if (c != '"') fail_invalid_type(expected);
    ++pos_;
    std::string s;
    parse_string(s);
    return s;
}

// ---- containers ----

void JsonReader::open(char bracket, std::string_view expected) {
    const int c = peek();
    if (c < 0) fail_at_next("EOF while parsing a value");
    if (c != bracket) fail_invalid_type(expected);
    enter();
    ++pos_;
    first_ = true;
}

void JsonReader::close() {
    ++pos_;
    leave();
    // One flag serves all levels. After a close, the enclosing container has had at least this
    // entry, so its next one needs a comma; left set by an empty inner array, the flag would let
    // [[] 1] pass.
    first_ = false;
}

void JsonReader::begin_array(std::string_view expected) { open('[', expected); }

bool JsonReader::next_element() {
    const int c = peek();
    if (c < 0) fail_at_next("EOF while parsing a list");
    if (c == ']') return false;
    // No comma precedes the first entry. A byte that starts no value, as in [,1], is left for the
    // value's reader to refuse.
    if (first_) {
        first_ = false;
        return true;
    }
    if (c != ',') fail_at_next("expected `,` or `]`");
    ++pos_;
    const int d = peek();
    if (d == ']') fail_at_next("trailing comma");
    if (d < 0) fail_at_next("EOF while parsing a value");
    return true;
}

void JsonReader::end_array() {
    const int c = peek();
    if (c == ']') return close();
    // Reached when a caller stops before next_element returns false. The comma is consumed so that
    // the position names what follows it, whereas end_object leaves it unread and names the comma.
    if (c == ',') {
        ++pos_;
        fail_at_next(peek() == ']' ? "trailing comma" : "trailing characters");
    }
    fail_at_next(c < 0 ? "EOF while parsing a list" : "trailing characters");
}

void JsonReader::abandon_array() {
    const int c = peek();
    if (c == ']') {
        ++pos_;
    } else if (c == ',') {
        ++pos_;
        peek();
    }
}

void JsonReader::begin_object(std::string_view expected) { open('{', expected); }

bool JsonReader::next_key(std::string& key) {
    const int c = peek();
    if (c < 0) fail_at_next("EOF while parsing an object");
    if (c == '}') return false;
    if (first_) {
        first_ = false;
        if (c != '"') fail_at_next("key must be a string");
    } else {
        if (c != ',') fail_at_next("expected `,` or `}`");
        ++pos_;
        const int d = peek();
        if (d == '}') fail_at_next("trailing comma");
        if (d < 0) fail_at_next("EOF while parsing a value");
        if (d != '"') fail_at_next("key must be a string");
    }
    ++pos_;
    // parse_string appends, so without this the new key would be joined to the old text. Repeated
    // keys are returned as they come.
    key.clear();
    parse_string(key);
    return true;
}

void JsonReader::colon() {
    const int c = peek();
    if (c == ':') {
        ++pos_;
        return;
    }
    fail_at_next(c < 0 ? "EOF while parsing an object" : "expected `:`");
}

void JsonReader::end_object() {
    const int c = peek();
    if (c == '}') return close();
    if (c == ',') fail_at_next("trailing comma");
    fail_at_next(c < 0 ? "EOF while parsing an object" : "trailing characters");
}

void JsonReader::abandon_object() {
    if (peek() == '}') ++pos_;
}

// Each round of the outer loop reads one value or opening bracket; the inner loop closes the
// containers that end there and finds where the next value starts. For {"a":[1,2]} the stack grows
// to {[ and, after the 2, the inner loop pops both and returns.
void JsonReader::skip_value() {
    // An explicit stack of open containers, so that no nesting depth can
    // exhaust the machine stack.
    std::string stack;
    for (;;) {
        int c = peek();
        if (c < 0) fail_at_next("EOF while parsing a value");
        bool opened = false;
        switch (c) {
            case 'n': ++pos_; parse_ident("ull"); break;
            case 't': ++pos_; parse_ident("rue"); break;
            case 'f': ++pos_; parse_ident("alse"); break;
            case '-': ++pos_; ignore_number(); break;
            case '"': ++pos_; ignore_string(); break;
            case '[':
            case '{':
                ++pos_;
                stack += static_cast<char>(c);
                opened = true;
                break;
            default:
                if (!is_digit(c)) fail_at_next("expected value");
                // The digit is left unread because ignore_number takes its first byte itself; only
                // a minus sign is consumed before that call.
                ignore_number();
        }
        if (stack.empty()) return;
        // After a value (or an opening bracket): close what ends here, then
        // move to the next element or member.
        bool accept_comma = !opened;
        for (;;) {
            const char frame = stack.back();
            c = peek();
            if (c < 0) fail_at_next(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
            if (c == ',' && accept_comma) {
                ++pos_;
                break;
            }
            if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
                ++pos_;
                stack.pop_back();
                if (stack.empty()) return;
                // The closed container is itself an entry of the one around it, so a comma may
                // follow.
                accept_comma = true;
                continue;
            }
            if (accept_comma) fail_at_next(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
            break;
        }
        // In an object the key and colon are passed here, so the outer loop meets only values. A
        // closing brace after a comma fails as a missing key.
        if (stack.back() == '{') {
            c = peek();
            if (c < 0) fail_at_next("EOF while parsing an object");
            if (c != '"') fail_at_next("key must be a string");
            ++pos_;
            ignore_string();
            colon();
        }
    }
}

}  // namespace tamsel::codec
