/*
 * Holds the `hmm` settings as a spec gives them and lists their keys for the codec. Only k and
 * precision_prior must be given. The rest are optionals that stay empty when absent, so an unset
 * option can be told from one set to zero or false.
 */
#pragma once
// The options of the `hmm` kind.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/field_options.hpp"
#include "grelt/spec/options/forms.hpp"

namespace tamsel::grelt::options {

struct Hmm {
    TAMSEL_OPTION_RECORD(Hmm);
    // The 0 only fills the field until the required key is read.
    std::uint64_t k = 0;
    std::optional<Choice<Covariance>> covariance;
    double precision_prior = 0.0;
    std::optional<bool> learn;
    std::optional<double> transition_prior;
    std::optional<std::vector<double>> transition;
    std::optional<std::vector<double>> means;
    std::optional<std::vector<double>> covs;
    std::optional<std::uint64_t> warm_rows;
    std::optional<Choice<SeedRule>> seed_rule;
    std::optional<std::uint64_t> seed;
    std::optional<std::string> exog_tvtp;
    std::optional<std::vector<std::vector<double>>> tvtp_coef;
    bool operator==(const Hmm&) const = default;

    // The column read as its target when the spec names none.
    const std::optional<std::string>& named_target() const { return exog_tvtp; }
};
template <class V, codec::Self<Hmm> R>
void fields(V& v, R& o) {
    v("k", o.k, codec::count, codec::required);
    v("covariance", o.covariance);
    v("precision_prior", o.precision_prior, codec::required);
    v("learn", o.learn);
    v("transition_prior", o.transition_prior);
    v("transition", o.transition);
    v("means", o.means);
    v("covs", o.covs);
    v("warm_rows", o.warm_rows, codec::count);
    v("seed_rule", o.seed_rule);
    // seed goes without the count tag that k and warm_rows carry, though all three are 64-bit
    // integers.
    v("seed", o.seed);
    v("exog_tvtp", o.exog_tvtp);
    v("tvtp_coef", o.tvtp_coef);
}

template <>
struct OptionsOf<kinds::Kind::Hmm> {
    using type = Hmm;
};

}  // namespace tamsel::grelt::options
