#pragma once
// Generic walks over a kind's option table (its `declare`): the option names
// and required flags, reading one option by position, and the whole read of
// a kind's options from a decoded map or list. No kind has reading code of
// its own.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/codec/value.hpp"
#include "core/error.hpp"
#include "grelt/options/decl.hpp"
#include "grelt/options/read_forms.hpp"
#include "core/text/utf8.hpp"
#include "core/wire_names.hpp"

namespace tamsel::grelt::options {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

struct OptionInfo {
    std::string_view name;
    bool required = false;
};

// The kind's options in declaration order.
template <class K>
struct Table {
    std::vector<OptionInfo> options;
    std::vector<std::string_view> names;

    static const Table& get() {
        static const Table table = [] {
            Table t;
            K probe{};
            auto collect = [&t](const char* name, auto&, auto, form::Sort sort = form::plain) {
                t.options.push_back({name, (sort & form::required) != 0});
                t.names.push_back(name);
            };
            K::declare(collect, probe);
            return t;
        }();
        return table;
    }
    std::size_t size() const { return options.size(); }
    std::size_t find(std::string_view name) const {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return i;
        return names.size();
    }
};

// One option value read into its field: null leaves an optional field unset;
// every other field reads the node in its form, which refuses null.
template <class T, class F>
void read_into(T& field, F f, Value& node, Dialect s) {
    if constexpr (is_optional<T>::value) {
        if (node.is_null()) {
            field.reset();
            return;
        }
        field.emplace(read(f, node, s));
    } else {
        field = read(f, node, s);
    }
}

// Reads the value of the option at `position` into `kind`.
template <class K>
void read_option(K& kind, std::size_t position, Value& node, Dialect s) {
    std::size_t at = 0;
    auto visit = [&](const char*, auto& field, auto f, form::Sort = form::plain) {
        if (at++ == position) read_into(field, f, node, s);
    };
    K::declare(visit, kind);
}

// The option position named by a map key: a text or bytes key by name, an
// unsigned integer key of 8 or 64 bits as the position itself.
template <class K>
std::size_t option_position(const Value& key, Dialect s) {
    const Table<K>& table = Table<K>::get();
    auto unknown = [&](const std::string& shown) -> std::size_t {
        throw Refusal(codec::unknown_field(shown, table.names));
    };
    switch (key.kind) {
        case Value::Kind::text: {
            const std::size_t i = table.find(key.s);
            return i < table.size() ? i : unknown(key.s);
        }
        case Value::Kind::bytes: {
            const std::size_t i = table.find(key.s);
            return i < table.size() ? i : unknown(text::decode_lossy(key.s));
        }
        default: break;
    }
    if (is_index_key(key)) {
        if (key.u >= table.size()) refuse_value(key, s, "field index 0 <= i < " + std::to_string(table.size()));
        return static_cast<std::size_t>(key.u);
    }
    refuse_type(key, s, "field identifier");
}

// A kind's options from its content: a map of options (the "type" entry
// taken out) or a list of them in declaration order.
template <class K>
K read_kind(Value& content, Dialect s) {
    const Table<K>& table = Table<K>::get();
    const std::size_t n = table.size();
    K kind{};
    if (content.kind == Value::Kind::map) {
        std::vector<bool> given(n, false);
        for (auto& [key, value] : content.entries) {
            const std::size_t at = option_position<K>(key, s);
            if (given[at]) throw Refusal(codec::duplicate_field(table.names[at]));
            given[at] = true;
            read_option(kind, at, value, s);
        }
        for (std::size_t i = 0; i < n; ++i)
            if (table.options[i].required && !given[i])
                throw Refusal(codec::missing_field(table.names[i]));
        return kind;
    }
    if (content.kind == Value::Kind::list) {
        const std::size_t len = content.items.size();
        for (std::size_t i = 0; i < len && i < n; ++i) read_option(kind, i, content.items[i], s);
        for (std::size_t i = len; i < n; ++i)
            if (table.options[i].required)
                throw Refusal(codec::invalid_length(
                    i, codec::with_elements("struct variant ModelKind::" + std::string(kinds::info(K::spec_kind).variant), n)));
        if (len > n)
            throw Refusal(codec::invalid_length(len, wire::elements_in_sequence(n)));
        return kind;
    }
    refuse_type(content, s, "struct variant ModelKind::" + std::string(kinds::info(K::spec_kind).variant));
}

}  // namespace tamsel::grelt::options
