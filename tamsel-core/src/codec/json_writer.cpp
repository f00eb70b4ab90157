/*
 * Builds JSON text by appending to a string the caller owns. Values and keys first go through
 * before_value, which decides from the state left by earlier calls whether a comma, a line break
 * or nothing goes in front. That state is one entry count per open container and a flag set by
 * key, so the caller must follow each key with one value and match each close to an open; neither
 * is checked.
 */
#include "core/codec/json_writer.hpp"

#include <cmath>

#include "core/text/found_float.hpp"

namespace tamsel::codec {

void append_json_number(std::string& out, double v) { text::append_float_text(out, v, true); }

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (const char ch : s) {
        // Made unsigned so that UTF-8 bytes from 0x80 up do not test as below 0x20 where char is
        // signed.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0a: out += "\\n"; break;
            case 0x0c: out += "\\f"; break;
            case 0x0d: out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

JsonWriter::JsonWriter(std::string& out, Style style, std::string_view indent)
    : out_(out), pretty_(style == Style::pretty), indent_(indent) {}

void JsonWriter::newline_indent(std::size_t level) {
    out_ += '\n';
    for (std::size_t i = 0; i < level; ++i) out_ += indent_;
}

void JsonWriter::before_value() {
    // The key was already counted and placed, so its value adds neither a comma nor to the count.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (counts_.empty()) return;
    // For [1,2] the count goes 0, 1, 2: only the second value finds it above 0 and writes a comma.
    if (counts_.back()++ > 0) out_ += ',';
    if (pretty_) newline_indent(counts_.size());
}

void JsonWriter::open(char c) {
    looks_.at(out_.size());
    before_value();
    out_ += c;
    counts_.push_back(0);
}

void JsonWriter::close(char c) {
    const std::size_t n = counts_.back();
    counts_.pop_back();
    // The count is popped first, so the closing bracket is indented one level less than the
    // entries.
    if (pretty_ && n > 0) newline_indent(counts_.size());
    out_ += c;
}

void JsonWriter::key(std::string_view name) {
    before_value();
    append_json_string(out_, name);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
}

void JsonWriter::null() {
    before_value();
    out_ += "null";
}

void JsonWriter::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
}

void JsonWriter::uint(std::uint64_t v) {
    before_value();
    out_ += std::to_string(v);
}

void JsonWriter::sint(std::int64_t v) {
    before_value();
    out_ += std::to_string(v);
}

void JsonWriter::number(double v) {
    if (std::isfinite(v) || export_floats_) return tagged(v);
    before_value();
    out_ += "null";
}

void JsonWriter::tagged(double v) {
    before_value();
    if (std::isfinite(v))
        append_json_number(out_, v);
    else if (std::isnan(v))
        out_ += "\"nan\"";
    else
        out_ += v > 0 ? "\"inf\"" : "\"-inf\"";
}

void JsonWriter::string(std::string_view s) {
    before_value();
    append_json_string(out_, s);
}

void JsonWriter::begin_object() { open('{'); }
void JsonWriter::end_object() { close('}'); }
void JsonWriter::begin_array() { open('['); }
void JsonWriter::end_array() { close(']'); }

}  // namespace tamsel::codec
