#pragma once
// What the bank, the stream and the spec layer need to know of each model
// kind lives in that kind's adapter, `Adapter<K>`, one header per kind in
// this folder (its code, when it has more than a line, in the matching .cpp).
// An adapter is a struct of static facts and functions; it derives from
// `BaseAdapter` (or a family base such as `RegressionAdapter`) and states only
// where the kind differs. A kind's knowledge is asked for through
// `with_adapter(kind, f)`, which calls `f.template operator()<Adapter<K>>()`
// for the spec's kind: the one dispatch, a table of one call per registry
// kind in the registry's order, so the code that asks names no kind, and a
// kind the registry lists without an adapter fails to compile here. A fact
// few kinds have is checked with `requires` at the call site instead of
// getting a default (see seqtest's own output index).
#include <cstddef>
#include <type_traits>
#include <utility>

#include "grelt/kinds/all_adapters.hpp"  // generated: every kind's adapter header
#include "grelt/kinds/base.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

namespace detail {

template <kinds::Kind K, class F>
decltype(auto) call_with(F& f) {
    return f.template operator()<Adapter<K>>();
}

template <class F, std::size_t... I>
decltype(auto) dispatch(kinds::Kind k, F& f, std::index_sequence<I...>) {
    using R = decltype(call_with<kinds::Kind{}>(f));
    static_assert((std::is_same_v<R, decltype(call_with<static_cast<kinds::Kind>(I)>(f))> && ...),
                  "with_adapter: every kind must give the same result type");
    static constexpr R (*table[])(F&) = {&call_with<static_cast<kinds::Kind>(I), F>...};
    return table[static_cast<std::size_t>(k)](f);
}

}  // namespace detail

// Calls `f.template operator()<Adapter<k>>()` and returns what it returns.
template <class F>
decltype(auto) with_adapter(kinds::Kind k, F&& f) {
    return detail::dispatch(k, f, std::make_index_sequence<kinds::kKindCount>{});
}

// The facts asked for by more than one file, for a spec's kind.
inline const std::vector<std::string>* label_classes(const Spec& s) {
    return with_adapter(s.model.kind(), [&]<class A>() { return A::label_classes(s); });
}
inline bool takes_labels(const Spec& s) { return label_classes(s) != nullptr; }
inline std::optional<Arms> arms(const Spec& s) {
    return with_adapter(s.model.kind(), [&]<class A>() { return A::arms(s); });
}
inline bool reads_targets(const Spec& s) {
    return with_adapter(s.model.kind(), [&]<class A>() { return A::reads_targets(s); });
}

}  // namespace tamsel::grelt::kinds
