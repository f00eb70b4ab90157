// Every number a saved file holds that its spec does not decide declares the
// domain the code keeps it in (made_in), so that a load holds it there: read
// off the declarations of every kind's saved record, the stream's and the
// bank file's, so that a field is held the day it is added.
#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "core/codec/made_range.hpp"
#include "core/codec/setting_difference.hpp"
#include "core/kinds.hpp"
#include "core/live_models.hpp"
#include "grelt/bank/state/bank_file.hpp"
#include "grelt/stream/state.hpp"
#include "grelt/stream/state_codec.hpp"

namespace tamsel::grelt {
namespace {

using namespace codec::detail;

// Whether a value of type X holds a number of its own: a float, or one held
// by lists, optionals, pairs and variants (not a record's, which declares
// its own).
template <class X>
bool holds_own_number() {
    if constexpr (std::is_floating_point_v<X>) {
        return true;
    } else if constexpr (codec::Record<X>) {
        return false;
    } else {
        bool any = false;
        each_held_type<X>([&]<class H>() { any = any || holds_own_number<H>(); });
        return any;
    }
}

struct Found {
    std::set<std::string> undeclared;  // "Record.field"
    std::set<std::string> declared;
    std::set<std::string> walked;      // the record types already walked
};

template <class X>
void walk_domains(Found& out);

template <class T>
void record_domains(Found& out) {
    if (!out.walked.insert(typeid(T).name()).second) return;
    const T rec{};
    each_field(rec, [&]<class X, class... O>(std::size_t, std::string_view name, const X&, const O&...) {
        // A setting is held to what the spec builds; one that is a setting
        // only where a condition holds is learned elsewhere.
        constexpr bool setting =
            (all_settings<T>() || marks_setting<O...>) && !(is_setting_when<O> || ...);
        const std::string field = std::string(T::codec_name) + "." + std::string(name);
        if (!setting && holds_own_number<X>()) {
            if (marks_made<O...>)
                out.declared.insert(field);
            else
                out.undeclared.insert(field);
        }
        if constexpr (!all_settings<T>()) walk_domains<X>(out);
    });
}

template <class X>
void walk_domains(Found& out) {
    if constexpr (codec::Record<X>)
        record_domains<X>(out);
    else
        each_held_type<X>([&]<class H>() { walk_domains<H>(out); });
}

template <std::size_t... I>
void walk_kinds(Found& out, std::index_sequence<I...>) {
    (walk_domains<typename kinds::ModelAt<I + 1>::SavedRecord>(out), ...);
}

Found every_saved_record() {
    Found out;
    walk_kinds(out, std::make_index_sequence<kinds::kLiveCount>{});
    walk_domains<StreamState>(out);
    walk_domains<bank::ClosedRow>(out);
    walk_domains<bank::PcaMemory>(out);
    walk_domains<bank::PcaMemoryByGroup>(out);
    return out;
}

TEST(SavedDomains, EverySavedNumberDeclaresItsDomain) {
    const Found found = every_saved_record();
    // The walk reaches the records it must: a model's, a shared part's, the
    // stream's own.
    for (const char* field : {"Hmm.n_eff", "EwCov.w_sum", "Holt.since", "StreamState.resid_w", "P2Quantile.q"})
        EXPECT_TRUE(found.declared.count(field) || found.undeclared.count(field)) << field;
    std::string missing;
    for (const std::string& f : found.undeclared) missing += "\n  " + f;
    EXPECT_TRUE(found.undeclared.empty()) << found.undeclared.size() << " saved numbers declare no domain:" << missing;
}

}  // namespace
}  // namespace tamsel::grelt
