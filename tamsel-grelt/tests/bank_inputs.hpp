/*
 * Packs optional rows into the contiguous form a chunk carries, so that a test can state its
 * columns as plain lists. Each column method turns its rows into values with a validity bitmap,
 * wraps them in one InputValues form and passes them to add, which registers the name and appends
 * the column. They all return the builder, so calls chain, and the finished chunk is read from in.
 * The free functions give the specs for such a chunk and catch the message of a refusal.
 */
#pragma once
// A chunk's inputs made by hand for the bank's tests: each column added in
// one of the forms the bank reads, with nulls, as extract_inputs would leave
// it; and specs read from JSON and checked.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "checked_spec.hpp"
#include "core/base/error.hpp"
#include "grelt/arrow/bitmap.hpp"
#include "grelt/input/chunk_inputs.hpp"
#include "grelt/kinds/spec_check.hpp"
#include "grelt/spec/spec.hpp"

namespace bank_inputs {

namespace arrow = tamsel::grelt::arrow;
namespace input = tamsel::grelt::input;
using tamsel::grelt::Spec;

template <class T>
using Col = std::vector<std::optional<T>>;

struct Inputs {
    input::ChunkInputs in;

    // The height is taken as given and not compared with the rows added later, so the caller keeps
    // them equal.
    explicit Inputs(std::uint64_t height, std::uint64_t row_base = 0) {
        in.height = height;
        in.row_base = row_base;
    }

    // A column the chunk has but no spec reads in any form.
    Inputs& declared(const std::string& name) {
        // The set guards the ordered list: a name added in two forms is still listed once.
        if (in.name_set.insert(name).second) in.names.push_back(name);
        return *this;
    }
    Inputs& number(const std::string& name, const Col<double>& rows) {
        return add(name, input::InputValues::Number{contiguous(rows)});
    }
    Inputs& ints(const std::string& name, const Col<std::int64_t>& rows) {
        return add(name, input::InputValues::Int{contiguous(rows)});
    }
    Inputs& uints(const std::string& name, const Col<std::uint64_t>& rows) {
        return add(name, input::InputValues::UInt{contiguous(rows)});
    }
    Inputs& nanos(const std::string& name, const Col<std::int64_t>& rows) {
        return add(name, input::InputValues::Nanos{contiguous(rows)});
    }
    // A null row adds no bytes but still gets an end offset: "ab", null, "c" append 2, 2, 3.
    Inputs& text(const std::string& name, const Col<std::string>& rows) {
        arrow::TextValues v;
        std::vector<std::uint8_t> bits(arrow::bitmap_bytes(static_cast<std::int64_t>(rows.size())), 0);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i]) {
                v.bytes += *rows[i];
                arrow::set_bit(bits.data(), static_cast<std::int64_t>(i));
            } else {
                ++v.nulls;
            }
            v.offsets.push_back(static_cast<std::int64_t>(v.bytes.size()));
        }
        if (v.nulls > 0) v.validity = arrow::Validity::owned(std::move(bits));
        return add(name, input::InputValues::Text{std::move(v)});
    }

private:
    template <class T>
    static arrow::Contiguous<T> contiguous(const Col<T>& rows) {
        // A null row keeps the value-initialised T in its slot, so later rows stay at their own
        // index; its clear bit marks it null.
        std::vector<T> values(rows.size());
        std::vector<std::uint8_t> bits(arrow::bitmap_bytes(static_cast<std::int64_t>(rows.size())), 0);
        std::int64_t nulls = 0;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i]) {
                values[i] = *rows[i];
                arrow::set_bit(bits.data(), static_cast<std::int64_t>(i));
            } else {
                ++nulls;
            }
        }
        arrow::Validity validity = nulls > 0 ? arrow::Validity::owned(std::move(bits)) : arrow::Validity();
        return arrow::Contiguous<T>::owned(std::move(values), std::move(validity), nulls);
    }
    template <class Form>
    Inputs& add(const std::string& name, Form form) {
        declared(name);
        // Read before the push below, the size is the position the new column will take.
        in.index[name].push_back(in.columns.size());
        input::InputValues v;
        v.form = std::move(form);
        in.columns.push_back(input::InputColumn{name, std::move(v)});
        return *this;
    }
};

inline std::vector<Spec> specs_of(const std::string& json) {
    std::vector<Spec> out = Spec::list_from_json(json);
    for (Spec& s : out) tamsel::grelt::kinds::check_spec(s);
    return out;
}

// The message of the refusal `f` throws, or "(accepted)".
template <class F>
std::string refusal_of(F&& f) {
    // Any exception other than a Refusal passes through to the test.
    try {
        f();
    } catch (const tamsel::Refusal& e) {
        return e.message();
    }
    return "(accepted)";
}

}  // namespace bank_inputs
