#include "grelt/arrow/column_export.hpp"

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "grelt/arrow/malformed.hpp"

namespace tamsel::grelt::arrow {

namespace {

using Owner = std::shared_ptr<const Table>;

// Each node made here borrows the producer's texts and buffers and holds the
// table that owns them; S is ArrowSchema or ArrowArray.
template <class S>
struct Node {
    Owner owner;
    std::vector<S> children;
    std::vector<S*> child_ptrs;
    std::unique_ptr<S> dictionary;
    ~Node() { release_live(children, dictionary); }
};

template <class S>
void release_node(S* s) noexcept {
    delete static_cast<Node<S>*>(s->private_data);
    s->release = nullptr;
}

// Copies `from` into `out` node by node; a failure part way leaves `out`
// untouched and frees what was made.
template <class S>
void wrap(const S& from, const Owner& owner, S* out) {
    auto node = std::make_unique<Node<S>>();
    node->owner = owner;
    const auto n = static_cast<std::size_t>(from.n_children);
    node->children.resize(n);  // zeroed: nothing to release yet
    node->child_ptrs.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        wrap<S>(*from.children[i], owner, &node->children[i]);
        node->child_ptrs.push_back(&node->children[i]);
    }
    if (from.dictionary != nullptr) {
        node->dictionary = std::make_unique<S>();
        wrap<S>(*from.dictionary, owner, node->dictionary.get());
    }
    *out = from;
    out->children = node->child_ptrs.empty() ? nullptr : node->child_ptrs.data();
    out->dictionary = node->dictionary.get();
    out->release = &release_node<S>;
    out->private_data = node.release();
}

// Every pointer the copy follows, checked before any is followed: the array
// must have the children and dictionary its type has.
void check_nodes(const ArrowSchema& s, const ArrowArray& a, std::string_view field) {
    check_counts(a, field);
    check_buffers(a, field);
    if (s.format == nullptr) malformed(field, "the schema has no format");
    if (s.n_children < 0) malformed(field, "the schema has a negative child count");
    if (s.n_children > 0 && s.children == nullptr) malformed(field, "the schema's children are missing");
    if (a.n_children != s.n_children)
        malformed(field, "an array has " + std::to_string(a.n_children) + " children, its type " +
                             std::to_string(s.n_children));
    if (a.n_children > 0 && a.children == nullptr) malformed(field, "an array's children are missing");
    for (std::int64_t i = 0; i < s.n_children; ++i) {
        if (s.children[i] == nullptr) malformed(field, "the schema has a null child");
        if (a.children[i] == nullptr) malformed(field, "an array has a null child");
        check_nodes(*s.children[i], *a.children[i], field);
    }
    if (s.dictionary != nullptr && a.dictionary == nullptr) malformed(field, "the dictionary array is missing");
    if (s.dictionary == nullptr && a.dictionary != nullptr)
        malformed(field, "an array has a dictionary its type does not have");
    if (s.dictionary != nullptr) check_nodes(*s.dictionary, *a.dictionary, field);
}

struct StreamState {
    Owner owner;
    const Column* column;
    std::size_t next = 0;
};

StreamState& state_of(ArrowArrayStream* s) { return *static_cast<StreamState*>(s->private_data); }

int get_schema(ArrowArrayStream* s, ArrowSchema* out) noexcept {
    const StreamState& st = state_of(s);
    try {
        wrap<ArrowSchema>(*st.column->schema, st.owner, out);
    } catch (...) {
        return ENOMEM;
    }
    return 0;
}

int get_next(ArrowArrayStream* s, ArrowArray* out) noexcept {
    StreamState& st = state_of(s);
    if (st.next == st.column->chunks.size()) {
        *out = ArrowArray{};  // no release callback: the end of the stream
        return 0;
    }
    const Column::Chunk& c = st.column->chunks[st.next];
    try {
        wrap<ArrowArray>(*c.array, st.owner, out);
    } catch (...) {
        return ENOMEM;
    }
    // The batch's window of the array; the count of its nulls is known only
    // when the window is the whole array or the array has none.
    out->offset = c.array->offset + c.parent_offset;
    out->length = c.length;
    if (c.array->null_count != 0 && (c.parent_offset != 0 || c.length != c.array->length)) out->null_count = -1;
    ++st.next;
    return 0;
}

const char* get_last_error(ArrowArrayStream*) noexcept { return nullptr; }

void release_stream(ArrowArrayStream* s) noexcept {
    delete static_cast<StreamState*>(s->private_data);
    s->release = nullptr;
}

}  // namespace

OwnedStream export_column(std::shared_ptr<const Table> owner, const Column& column) {
    column.views();
    for (const Column::Chunk& c : column.chunks) check_nodes(*column.schema, *c.array, column.name);
    auto state = std::make_unique<StreamState>(StreamState{std::move(owner), &column});
    ArrowArrayStream s{};
    s.get_schema = &get_schema;
    s.get_next = &get_next;
    s.get_last_error = &get_last_error;
    s.release = &release_stream;
    s.private_data = state.release();
    return OwnedStream(&s);
}

}  // namespace tamsel::grelt::arrow
