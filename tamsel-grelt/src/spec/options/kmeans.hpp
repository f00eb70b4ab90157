/*
 * Holds the `kmeans` settings and names each one for the codec. k is the one required key; the
 * other options may be absent and then stay empty, with no default filled in here.
 */
#pragma once
// The options of the `kmeans` kind.
#include <cstdint>
#include <optional>
#include <string>

#include "core/codec/field_options.hpp"
#include "grelt/spec/options/forms.hpp"

namespace tamsel::grelt::options {

struct KMeans {
    TAMSEL_OPTION_RECORD(KMeans);
    std::uint64_t k = 0;
    std::optional<std::uint64_t> warm_rows;
    std::optional<Choice<SeedRule>> seed_rule;
    std::optional<std::uint64_t> seed;
    std::optional<std::uint32_t> update_every;
    std::optional<double> split_merge;
    std::optional<std::uint32_t> split_merge_every;
    std::optional<double> dead_frac;
    // Three states, unset, true and false, so a false that was written is not mistaken for an
    // absent option.
    std::optional<bool> standardize;
    std::optional<double> scale_floor;
    bool operator==(const KMeans&) const = default;
};
template <class V, codec::Self<KMeans> R>
void fields(V& v, R& o) {
    v("k", o.k, codec::count, codec::required);
    v("warm_rows", o.warm_rows, codec::count);
    v("seed_rule", o.seed_rule);
    v("seed", o.seed);
    v("update_every", o.update_every);
    v("split_merge", o.split_merge);
    v("split_merge_every", o.split_merge_every);
    v("dead_frac", o.dead_frac);
    v("standardize", o.standardize);
    v("scale_floor", o.scale_floor);
}

template <>
struct OptionsOf<kinds::Kind::KMeans> {
    using type = KMeans;
};

}  // namespace tamsel::grelt::options
