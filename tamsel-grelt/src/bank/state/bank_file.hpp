#pragma once
// The saved bank: one MessagePack document whose first three fields (the tag
// and the two versions) are read alone before the rest. Lists after
// `rows_fed` are left out when empty; a spec index is a spec's position.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/poll.hpp"
#include "core/codec/field_options.hpp"
#include "core/pca.hpp"
#include "grelt/bank/closed/closed_row.hpp"
#include "grelt/common/atomic_write/mark.hpp"
#include "grelt/common/group_key.hpp"
#include "grelt/spec/spec.hpp"
#include "grelt/stream/state.hpp"

namespace tamsel::grelt::bank {

inline constexpr std::string_view kBankMagic = "vantrel-bank";
// What every bank file holds from its second byte (the first counts the
// document's keys, which vary): the tag's key and value.
inline constexpr common::FileMark kBankFileMark{1, "\xa5magic\xacvantrel-bank"};
// The newest format this build writes and loads: 3 once a spec gives a clock
// setting as duration text, else 2.
inline constexpr std::uint32_t kFormatVersion = 3;
inline constexpr std::uint32_t kFormatVersionNumeric = 2;

// One saved stream of a spec: its group's key and its state.
using StreamEntry = std::pair<common::GroupKey, StreamState>;
using HighWater = std::pair<std::uint64_t, common::GroupKey>;
using PcaMemory = std::tuple<std::uint64_t, std::string, Pca>;
using PcaMemoryByGroup = std::tuple<std::uint64_t, common::GroupKey, std::string, Pca>;
using KeyInteger = std::pair<std::uint64_t, bool>;

// The steps of the way to a value read inside the file's saved streams,
// outermost first: `states`, the spec's list, the stream's entry
// [key, state], the entry's state ([1]), a field of the state, and an
// instance's entry of a per-instance field.
namespace stream_step {
inline constexpr std::size_t states = 0;
inline constexpr std::size_t spec = 1;
inline constexpr std::size_t stream = 2;
inline constexpr std::size_t state = 3;
inline constexpr std::size_t field = 4;
inline constexpr std::size_t instance = 5;
}  // namespace stream_step

struct BankHeader {
    static constexpr std::string_view codec_name = "BankHeader";
    std::string magic;
    std::uint32_t format_version = 1;
    std::uint32_t schema_version = 0;
};

template <class V, codec::Self<BankHeader> R>
void fields(V& v, R& r) {
    v("magic", r.magic);
    v("format_version", r.format_version, codec::defaulted);
    v("schema_version", r.schema_version);
}

struct BankFile {
    static constexpr std::string_view codec_name = "BankFile";
    std::string magic;
    std::uint32_t format_version = 1;
    std::uint32_t schema_version = 0;
    std::string package_version;
    std::vector<Spec> specs;
    std::vector<std::vector<StreamEntry>> states;  // one list per spec, sorted by group key
    std::uint64_t rows_fed = 0;
    std::vector<ClosedRow> closed;                 // oldest first
    std::vector<HighWater> high_water;
    std::vector<PcaMemory> pca_prev;               // kept without a group
    std::vector<PcaMemoryByGroup> pca_prev_by_group;
    std::vector<KeyInteger> key_integer;           // true: an integer group column
};

// Names the way to a value of a saved stream that could not be read
// (`place`, innermost first, ending at `states`) by the specs read before
// it: the spec by its name, and an entry of a per-instance list by its
// instance's label. A spec the file has not given by then leaves its steps
// unnamed.
void name_stream_place(const std::vector<Spec>& specs, std::vector<ReadPlace>& place);

template <class V, codec::Self<BankFile> R>
void fields(V& v, R& r) {
    using namespace codec;
    v("magic", r.magic);
    v("format_version", r.format_version, defaulted);
    v("schema_version", r.schema_version);
    v("package_version", r.package_version);
    v("specs", r.specs);
    v("states", r.states, names_places([&r](std::vector<ReadPlace>& place) { name_stream_place(r.specs, place); }));
    v("rows_fed", r.rows_fed, defaulted);
    v("closed", r.closed, defaulted, omit_empty);
    v("high_water", r.high_water, count, defaulted, omit_empty);
    v("pca_prev", r.pca_prev, count, defaulted, omit_empty);
    v("pca_prev_by_group", r.pca_prev_by_group, count, defaulted, omit_empty);
    v("key_integer", r.key_integer, count, defaulted, omit_empty);
}
// Compiled once, in bank_file.cpp.
void codec_outlined(std::type_identity<BankFile>);

// The groups a save or a load walks between looks at its poll.
inline constexpr std::size_t kPollGroups = 64;

// The state file's bytes: records as maps keyed by field name, floats as
// float 64, every header in its smallest form. Each of these looks at `poll`
// every kPollBytes bytes, and ends with what it throws.
std::vector<std::uint8_t> encode(const BankFile& file, const Poll& poll = {});

// The header alone, read from the front of a bank document (the values of
// the other keys are passed over); throws Refusal with the decoder's message.
BankHeader read_header(std::span<const std::uint8_t> bytes, const Poll& poll = {});

// The whole document, which must be all of the bytes; throws Refusal with
// the decoder's message.
BankFile read_bank_file(std::span<const std::uint8_t> bytes, const Poll& poll = {});

}  // namespace tamsel::grelt::bank
