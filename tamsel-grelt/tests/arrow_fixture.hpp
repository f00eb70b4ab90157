#pragma once
// Foreign Arrow data made by hand for the reader's tests: arrays laid out
// byte by byte as a producer would, including malformed ones, and a stream
// over them. The fixture owns every byte; the release callbacks only count,
// so a test can tell that each structure handed out was released once.
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "grelt/arrow/c_data.hpp"
#include "grelt/arrow/table.hpp"

namespace fixture {

using tamsel::grelt::arrow::ArrowArray;
using tamsel::grelt::arrow::ArrowArrayStream;
using tamsel::grelt::arrow::ArrowSchema;

struct Counts {
    int schemas = 0;
    int arrays = 0;
    int streams = 0;
};
inline Counts& released() {
    static Counts c;
    return c;
}

using Bytes = std::optional<std::vector<std::uint8_t>>;  // nullopt: a null buffer

template <class T>
Bytes le(std::initializer_list<T> values) {
    std::vector<std::uint8_t> out(values.size() * sizeof(T));
    std::size_t i = 0;
    for (T v : values) std::memcpy(out.data() + sizeof(T) * i++, &v, sizeof(T));
    return out;
}

// A validity or Boolean bitmap from "1"/"0" characters, row 0 first.
inline Bytes bits(const std::string& rows) {
    std::vector<std::uint8_t> out((rows.size() + 7) / 8 + 1, 0);
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i] == '1') out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | (1u << (i % 8)));
    return out;
}

// One array with its schema.
struct Arr {
    std::string format;
    std::string name;
    std::string metadata;  // encoded; empty for none
    std::int64_t length = 0;
    std::int64_t null_count = 0;
    std::int64_t offset = 0;
    std::vector<Bytes> buffers;
    std::vector<Arr> children;
    std::shared_ptr<Arr> dictionary;

    ArrowSchema schema{};
    ArrowArray array{};
    std::vector<const void*> ptrs;
    std::vector<ArrowSchema*> schema_kids;
    std::vector<ArrowArray*> array_kids;

    // Fills the C structures from the fields above (call after every change).
    void link() {
        ptrs.clear();
        for (const Bytes& b : buffers) ptrs.push_back(b ? static_cast<const void*>(b->data()) : nullptr);
        schema_kids.clear();
        array_kids.clear();
        for (Arr& c : children) {
            c.link();
            schema_kids.push_back(&c.schema);
            array_kids.push_back(&c.array);
        }
        if (dictionary) dictionary->link();
        schema = ArrowSchema{format.c_str(), name.c_str(), metadata.empty() ? nullptr : metadata.data(), 2,
                             static_cast<std::int64_t>(children.size()), schema_kids.data(),
                             dictionary ? &dictionary->schema : nullptr, release_schema, nullptr};
        array = ArrowArray{length, null_count, offset, static_cast<std::int64_t>(buffers.size()),
                           static_cast<std::int64_t>(children.size()), ptrs.data(), array_kids.data(),
                           dictionary ? &dictionary->array : nullptr, release_array, nullptr};
    }
    static void release_schema(ArrowSchema* s) {
        ++released().schemas;
        s->release = nullptr;
    }
    static void release_array(ArrowArray* a) {
        ++released().arrays;
        a->release = nullptr;
    }
};

inline Arr primitive(std::string format, std::string name, std::int64_t length, Bytes values,
                     Bytes validity = std::nullopt, std::int64_t nulls = 0) {
    Arr a;
    a.format = std::move(format);
    a.name = std::move(name);
    a.length = length;
    a.null_count = nulls;
    a.buffers = {std::move(validity), std::move(values)};
    return a;
}

// A "u" string array; a null entry is a null row.
inline Arr utf8(std::string name, const std::vector<std::optional<std::string>>& rows) {
    std::vector<std::int32_t> offsets{0};
    std::string data;
    std::string valid;
    std::int64_t nulls = 0;
    for (const auto& r : rows) {
        if (r) data += *r;
        nulls += r ? 0 : 1;
        valid += r ? '1' : '0';
        offsets.push_back(static_cast<std::int32_t>(data.size()));
    }
    Arr a;
    a.format = "u";
    a.name = std::move(name);
    a.length = static_cast<std::int64_t>(rows.size());
    a.null_count = nulls;
    std::vector<std::uint8_t> off(offsets.size() * 4);
    std::memcpy(off.data(), offsets.data(), off.size());
    a.buffers = {nulls ? bits(valid) : std::nullopt, off, std::vector<std::uint8_t>(data.begin(), data.end())};
    return a;
}

// A "vu" string-view array: texts of 12 bytes or fewer inline, longer ones in
// one data buffer.
inline Arr utf8_view(std::string name, const std::vector<std::optional<std::string>>& rows) {
    std::vector<std::uint8_t> views(rows.size() * 16, 0);
    std::string data;
    std::string valid;
    std::int64_t nulls = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        valid += rows[i] ? '1' : '0';
        if (!rows[i]) {
            ++nulls;
            continue;
        }
        const std::string& s = *rows[i];
        const auto len = static_cast<std::int32_t>(s.size());
        std::uint8_t* v = views.data() + i * 16;
        std::memcpy(v, &len, 4);
        if (s.size() <= 12) {
            std::memcpy(v + 4, s.data(), s.size());
        } else {
            const std::int32_t buffer = 0;
            const auto off = static_cast<std::int32_t>(data.size());
            std::memcpy(v + 4, s.data(), 4);
            std::memcpy(v + 8, &buffer, 4);
            std::memcpy(v + 12, &off, 4);
            data += s;
        }
    }
    Arr a;
    a.format = "vu";
    a.name = std::move(name);
    a.length = static_cast<std::int64_t>(rows.size());
    a.null_count = nulls;
    a.buffers = {nulls ? bits(valid) : std::nullopt, views, std::vector<std::uint8_t>(data.begin(), data.end()),
                 le<std::int64_t>({static_cast<std::int64_t>(data.size())})};
    return a;
}

// A stream of struct batches over `fields`; each batch lists one array per
// field (their names come from `fields`).
struct Stream {
    Arr top;                   // the schema: "+s" over the fields
    std::vector<Arr> batches;  // "+s" arrays
    std::size_t next = 0;
    int schema_error = 0;  // returned by get_schema when not 0
    int next_error = 0;    // returned by get_next at batch `fail_at`
    std::size_t fail_at = static_cast<std::size_t>(-1);
    std::string error;
    ArrowArrayStream stream{};

    Stream(std::vector<Arr> fields, std::vector<std::vector<Arr>> columns_per_batch) {
        top.format = "+s";
        top.children = std::move(fields);
        top.link();
        for (auto& cols : columns_per_batch) {
            Arr b;
            b.format = "+s";
            b.length = cols.empty() ? 0 : cols[0].length;
            b.buffers = {std::nullopt};
            b.children = std::move(cols);
            batches.push_back(std::move(b));
        }
        for (Arr& b : batches) b.link();
        stream = ArrowArrayStream{get_schema, get_next, last_error, release, this};
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    void relink() {
        top.link();
        for (Arr& b : batches) b.link();
    }
    ArrowArrayStream* get() { return &stream; }

    static Stream& of(ArrowArrayStream* s) { return *static_cast<Stream*>(s->private_data); }
    static int get_schema(ArrowArrayStream* s, ArrowSchema* out) {
        Stream& st = of(s);
        if (st.schema_error != 0) return st.schema_error;
        *out = st.top.schema;
        return 0;
    }
    static int get_next(ArrowArrayStream* s, ArrowArray* out) {
        Stream& st = of(s);
        if (st.next == st.fail_at) return st.next_error;
        if (st.next == st.batches.size()) {
            *out = ArrowArray{};
            return 0;
        }
        *out = st.batches[st.next++].array;
        return 0;
    }
    static const char* last_error(ArrowArrayStream* s) { return of(s).error.c_str(); }
    static void release(ArrowArrayStream* s) {
        ++released().streams;
        s->release = nullptr;
    }
};

// A one-batch chunk over hand-made columns; the stream stays alive with it.
struct Chunk {
    std::unique_ptr<Stream> stream;
    std::optional<tamsel::grelt::arrow::Table> table;
};

inline Chunk chunk_of(std::vector<Arr> columns) {
    Chunk c;
    std::vector<std::vector<Arr>> batches{columns};
    c.stream = std::make_unique<Stream>(std::move(columns), std::move(batches));
    c.table.emplace(tamsel::grelt::arrow::Table::from_stream(c.stream->get()));
    return c;
}

}  // namespace fixture
