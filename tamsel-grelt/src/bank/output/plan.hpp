#pragma once
// What a bank derives once from each spec: its output index, the labels and
// counts of its instances, and for a seqtest spec that compares two others
// the link to them, which puts it in a chunk run's second phase.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "grelt/common/strided.hpp"
#include "grelt/kinds/output_entry.hpp"
#include "grelt/spec/spec.hpp"

namespace tamsel::grelt::bank {

struct SeqLink {
    std::size_t a = 0;  // the positions in the bank's spec list of the specs `a` and `b` name
    std::size_t b = 0;
};

struct SpecPlan {
    std::optional<SeqLink> link;
    std::vector<kinds::OutputEntry> output_index;
    std::vector<std::string> instance_labels;  // decay slot outer, grid slot inner
    std::uint64_t n_decays = 0;
    std::uint64_t n_slots = 0;
    std::uint64_t n_targets = 0;
    std::uint64_t columns_per_decay = 0;

    bool second_phase() const { return link.has_value(); }
};

// The plan of one checked spec of the bank; throws Refusal with the link's
// message when `a` or `b` names no spec that predicts, or a compared residual
// that spec does not output.
SpecPlan spec_plan(const Spec& spec, common::Strided<const Spec> specs);

}  // namespace tamsel::grelt::bank
