/*
 * Turns a tree of BuiltArray nodes into the matching trees of ArrowSchema and ArrowArray. Each
 * exported node has a heap-allocated private struct that owns everything its raw pointers refer
 * to, and its release callback deletes that struct. export_field builds both trees in local owners
 * and hands them over only when both are complete.
 */
#include "grelt/arrow/built_array.hpp"

#include "grelt/arrow/owned.hpp"

namespace tamsel::grelt::arrow {

namespace {

struct SchemaPrivate {
    std::string format;
    std::string name;
    std::string metadata;
    std::vector<ArrowSchema> children;
    std::vector<ArrowSchema*> child_ptrs;
    std::unique_ptr<ArrowSchema> dictionary;
    // Also runs when filling a node throws part way; children not yet filled are still zeroed,
    // with a null release callback.
    ~SchemaPrivate() { release_live(children, dictionary); }
};

struct ArrayPrivate {
    std::vector<Buffer> buffers;
    std::vector<const void*> buffer_ptrs;
    std::vector<ArrowArray> children;
    std::vector<ArrowArray*> child_ptrs;
    std::unique_ptr<ArrowArray> dictionary;
    ~ArrayPrivate() { release_live(children, dictionary); }
};

void release_schema(ArrowSchema* s) {
    delete static_cast<SchemaPrivate*>(s->private_data);
    // A null callback is how the interface marks a structure as released.
    s->release = nullptr;
}

void release_array(ArrowArray* a) {
    delete static_cast<ArrayPrivate*>(a->private_data);
    a->release = nullptr;
}

void fill_schema(const std::string& name, const BuiltArray& a, ArrowSchema* out) {
    auto p = std::make_unique<SchemaPrivate>();
    p->format = a.format;
    p->name = name;
    if (!a.metadata.empty()) p->metadata = encode_metadata(a.metadata);
    // Sized in one step because child_ptrs keeps the addresses of the elements; growing the vector
    // later would leave those pointers dangling.
    p->children.resize(a.children.size());
    for (std::size_t i = 0; i < a.children.size(); ++i) {
        fill_schema(a.children[i].name, a.children[i].array, &p->children[i]);
        p->child_ptrs.push_back(&p->children[i]);
    }
    if (a.dictionary) {
        p->dictionary = std::make_unique<ArrowSchema>();
        fill_schema("", *a.dictionary, p->dictionary.get());
    }
    *out = ArrowSchema{};
    out->format = p->format.c_str();
    out->name = p->name.c_str();
    // Uses data() because encoded metadata is binary with its own lengths and may contain zero
    // bytes.
    out->metadata = p->metadata.empty() ? nullptr : p->metadata.data();
    out->flags = kFlagNullable | (a.dictionary_ordered ? kFlagDictionaryOrdered : 0);
    out->n_children = static_cast<std::int64_t>(p->children.size());
    out->children = p->child_ptrs.empty() ? nullptr : p->child_ptrs.data();
    out->dictionary = p->dictionary.get();
    out->release = release_schema;
    // Ownership passes to out last, after everything that can throw; until then the unique_ptr
    // frees the node.
    out->private_data = p.release();
}

void fill_array(BuiltArray&& a, ArrowArray* out) {
    auto p = std::make_unique<ArrayPrivate>();
    p->buffers = std::move(a.buffers);
    // One entry per Buffer, empty ones included as null pointers, so each buffer keeps its
    // position in the layout.
    for (const Buffer& b : p->buffers) p->buffer_ptrs.push_back(b.data());
    p->children.resize(a.children.size());
    for (std::size_t i = 0; i < a.children.size(); ++i) {
        fill_array(std::move(a.children[i].array), &p->children[i]);
        p->child_ptrs.push_back(&p->children[i]);
    }
    if (a.dictionary) {
        p->dictionary = std::make_unique<ArrowArray>();
        fill_array(std::move(*a.dictionary), p->dictionary.get());
    }
    *out = ArrowArray{};
    out->length = a.length;
    out->null_count = a.null_count;
    out->offset = 0;
    out->n_buffers = static_cast<std::int64_t>(p->buffer_ptrs.size());
    out->n_children = static_cast<std::int64_t>(p->children.size());
    out->buffers = p->buffer_ptrs.empty() ? nullptr : p->buffer_ptrs.data();
    out->children = p->child_ptrs.empty() ? nullptr : p->child_ptrs.data();
    out->dictionary = p->dictionary.get();
    out->release = release_array;
    out->private_data = p.release();
}

}  // namespace

void export_field(BuiltField field, ArrowSchema* schema, ArrowArray* array) {
    OwnedSchema s;
    // The schema comes first, while the tree is intact: fill_array moves the buffers and the
    // dictionary out of it.
    fill_schema(field.name, field.array, s.get());
    OwnedArray a;
    fill_array(std::move(field.array), a.get());
    // Nothing reaches the caller's structures before this point, so a failure above leaves them as
    // they were.
    s.move_to(schema);
    a.move_to(array);
}

}  // namespace tamsel::grelt::arrow
