#pragma once
// What the model handles of grelt/kinds/model.hpp hold: the live kinds and
// the saved-model variant, read off the registry's saved rows. It includes
// every model header, so only the files that reach into every kind include
// it: the operations (kinds/model.cpp) and the saved
// model's codec. A file that knows one kind asks for its record with
// `kinds::get_if` and includes that kind's header alone.
#include <cstddef>
#include <new>
#include <utility>
#include <variant>

#include "core/kinds.hpp"
#include "core/live_models.hpp"
#include "grelt/kinds/model.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt {

// The live kinds in the saved order (a list of types: a live handle holds
// one record of them), and the saved model: the bare co-moment accumulator,
// then each kind's saved record.
template <class Seq>
struct ModelSet;
template <std::size_t... I>
struct ModelSet<std::index_sequence<I...>> {
    using Live = std::variant<tamsel::kinds::ModelAt<I + 1>...>;
    using SavedVariant =
        std::variant<tamsel::kinds::ModelAt<0>, typename tamsel::kinds::ModelAt<I + 1>::SavedRecord...>;
};
using Models = ModelSet<std::make_index_sequence<tamsel::kinds::kLiveCount>>;
using LiveVariant = Models::Live;
using SavedVariant = Models::SavedVariant;

namespace kinds {

// What a handle holds: a live handle's record, a saved handle's variant in
// its bytes.
struct ModelAccess {
    static void* record(const Model& m) noexcept { return m.rec_; }
    template <class V, class H>
    static V& held(H& h) noexcept {
        return *std::launder(reinterpret_cast<V*>(h.bytes_));
    }
    template <class V, class H>
    static const V& held(const H& h) noexcept {
        return *std::launder(reinterpret_cast<const V*>(h.bytes_));
    }
};

}  // namespace kinds

// The saved variant a saved model holds; the core's restore checks
// (saved_record) find it by argument-dependent lookup.
inline SavedVariant& saved_variant(ModelState& m) noexcept {
    return kinds::ModelAccess::held<SavedVariant>(m);
}
inline const SavedVariant& saved_variant(const ModelState& m) noexcept {
    return kinds::ModelAccess::held<SavedVariant>(m);
}

// A saved model holding `v`.
inline ModelState saved_model(SavedVariant v) {
    ModelState out;
    saved_variant(out) = std::move(v);
    return out;
}

}  // namespace tamsel::grelt
