#pragma once
// The configuration records of the kinds whose options need more than one
// word read: corrchange, hmm, deco, rcov and bocpd. Spec validation calls
// them so that a bad option refuses the spec before any bank exists, and
// model construction builds every instance from them. Each reads only the
// spec, fills the defaults of absent options and refuses (Refusal) with the
// first failing option's message. A record with a decay carries Lam(1.0);
// the instance's decay replaces it.
#include <cstdint>
#include <vector>

#include "core/bocpd.hpp"
#include "core/corrchange.hpp"
#include "core/deco.hpp"
#include "core/hmm.hpp"
#include "core/rcov.hpp"
#include "grelt/spec.hpp"

namespace tamsel::grelt::stream {

// kind, then span_rows (required whatever the kind), then norm.
CorrChangeCfg corrchange_kind(const Spec& s);
// tvtp pair, then covariance, then seed_rule.
HmmCfg hmm_options(const Spec& s);
// dynamics, then the blocks resolved to feature positions, then distinct
// block names.
DecoCfg deco_options(const Spec& s);
// The positions in `features` of one block's columns, in the block's order.
std::vector<std::uint64_t> deco_block_features(const Spec& s, const ColumnGroup& block);
RcovCfg rcov_kind(const Spec& s);
BocpdCfg bocpd_emission(const Spec& s);

}  // namespace tamsel::grelt::stream
