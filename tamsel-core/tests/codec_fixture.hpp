/*
 * A record here, GroupKey aside, names its members in a fields template, which hands a visitor the
 * wire name, a reference to the member and any options; the variant enums do likewise in variants.
 * The codec library supplies the visitor, and the record may come in const or mutable, so one list
 * serves writing and reading. These functions stand in the namespace of their types so that
 * argument-dependent lookup finds them. The order of the calls is part of the format, because a
 * record can also be read from an array, where position alone picks the field.
 */
#pragma once
// Test records and enums for the codec tests, and the hex notation for
// MessagePack input (testing/msgpack_hex.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/codec/codec.hpp"
#include "testing/msgpack_hex.hpp"

namespace codec_fixture {

using tamsel::codec::Unit;

using tamsel::testing::hex;
using tamsel::testing::hx;

// Three fields: two lists and a plain optional.
struct Constraint {
    static constexpr std::string_view codec_name = "Constraint";
    std::vector<double> lo;
    std::vector<double> hi;
    std::optional<double> sum;
    // Memberwise equality follows double's rules, so a NaN in any of the three fields makes a
    // record unequal even to its own copy.
    bool operator==(const Constraint&) const = default;
};
// Reordering these calls changes what the array form means: [[1],[2],null] gives lo = {1}, hi =
// {2} and an empty sum.
template <class V, tamsel::codec::Self<Constraint> R>
void fields(V& v, R& r) {
    v("lo", r.lo);
    v("hi", r.hi);
    v("sum", r.sum);
}

// Four numbers: a count, two number-or-tag floats and a plain float.
struct HoltCfg {
    static constexpr std::string_view codec_name = "HoltCfg";
    std::uint64_t n_targets = 0;
    double level_halflife = 0;
    double trend_halflife = 0;
    double min_periods = 0;
};
template <class V, tamsel::codec::Self<HoltCfg> R>
void fields(V& v, R& r) {
    v("n_targets", r.n_targets, tamsel::codec::count);
    // The option belongs to the field and not to the C++ type: min_periods is a double too, yet
    // goes without it.
    v("level_halflife", r.level_halflife, tamsel::codec::tagged);
    v("trend_halflife", r.trend_halflife, tamsel::codec::tagged);
    v("min_periods", r.min_periods);
}

// A defaulted field between two required ones.
struct BankHeader {
    static constexpr std::string_view codec_name = "BankHeader";
    std::string magic;
    std::uint32_t format_version = 0;
    std::uint32_t schema_version = 0;
};
template <class V, tamsel::codec::Self<BankHeader> R>
void fields(V& v, R& r) {
    v("magic", r.magic);
    // The default given here is 1 while the member initializer is 0, so the value after a read
    // tells which of the two filled an absent field.
    v("format_version", r.format_version, tamsel::codec::defaulted,
      tamsel::codec::default_to([] { return std::uint32_t{1}; }));
    v("schema_version", r.schema_version);
}

// Left-out fields, an alias and a trailing default.
struct Cross {
    static constexpr std::string_view codec_name = "Cross";
    double w = 0;
    std::vector<double> mj;
    std::vector<double> pending_clock;
    std::optional<std::string> last_session;
    std::vector<double> mj_lo;
};
template <class V, tamsel::codec::Self<Cross> R>
void fields(V& v, R& r) {
    v("w", r.w);
    v("mj", r.mj, tamsel::codec::alias("d"));
    v("pending_clock", r.pending_clock, tamsel::codec::omit_empty, tamsel::codec::map_default);
    // No default option is needed beside the omission, since an absent optional reads back as
    // empty.
    v("last_session", r.last_session, tamsel::codec::omit_none);
    v("mj_lo", r.mj_lo, tamsel::codec::defaulted);
}

// The snapshot of a spread ring.
struct Spread {
    static constexpr std::string_view codec_name = "Spread";
    std::vector<double> w;
    std::vector<double> var;
};
template <class V, tamsel::codec::Self<Spread> R>
void fields(V& v, R& r) {
    v("w", r.w);
    v("var", r.var);
}

struct Huber {
    static constexpr std::string_view codec_name = "Huber";
    double delta = 0;
};
template <class V, tamsel::codec::Self<Huber> R>
void fields(V& v, R& r) {
    v("delta", r.delta);
}
struct Quantile {
    static constexpr std::string_view codec_name = "Quantile";
    double tau = 0;
};
template <class V, tamsel::codec::Self<Quantile> R>
void fields(V& v, R& r) {
    v("tau", r.tau);
}
struct EpsilonInsensitive {
    static constexpr std::string_view codec_name = "EpsilonInsensitive";
    double eps = 0;
};
template <class V, tamsel::codec::Self<EpsilonInsensitive> R>
void fields(V& v, R& r) {
    v("eps", r.eps);
}

struct SgdLoss {
    static constexpr std::string_view codec_name = "SgdLoss";
    // Unit stands at indexes 0, 4 and 5, so std::get<Unit> would not compile and the active case
    // is told by index alone. A default SgdLoss holds index 0, squared.
    std::variant<Unit, Huber, Quantile, EpsilonInsensitive, Unit, Unit> value;
};
template <class V, tamsel::codec::Self<SgdLoss> E>
void variants(V& v, E& e) {
    using tamsel::codec::struct_variant;
    v(std::in_place_index<0>, "squared", e.value);
    // The payload is a record with fields of its own, which struct_variant marks; the Unit cases
    // carry nothing and take no option.
    v(std::in_place_index<1>, "huber", e.value, struct_variant);
    v(std::in_place_index<2>, "quantile", e.value, struct_variant);
    v(std::in_place_index<3>, "epsilon_insensitive", e.value, struct_variant);
    v(std::in_place_index<4>, "poisson", e.value);
    v(std::in_place_index<5>, "logistic", e.value);
}

struct Decay {
    static constexpr std::string_view codec_name = "Decay";
    // Both alternatives are double, so assigning a bare double is ambiguous; choose one by index,
    // as in emplace<1>(0.5) for Lam.
    std::variant<double, double> value;
};
template <class V, tamsel::codec::Self<Decay> E>
void variants(V& v, E& e) {
    v(std::in_place_index<0>, "Halflife", e.value, tamsel::codec::tagged);
    v(std::in_place_index<1>, "Lam", e.value, tamsel::codec::tagged);
}

struct ClockValue {
    static constexpr std::string_view codec_name = "ClockValue";
    std::variant<double, std::int64_t> value;
};
template <class V, tamsel::codec::Self<ClockValue> E>
void variants(V& v, E& e) {
    v(std::in_place_index<0>, "F64", e.value);
    v(std::in_place_index<1>, "Ns", e.value);
}

enum class ChangeNorm { l1, l_inf };
// The argument only selects the overload by its type. Names are listed in enumerator order, so
// l_inf, with value 1, takes the second.
constexpr tamsel::codec::UnitEnum<2> codec_enum(ChangeNorm) { return {"ChangeNorm", {"l1", "l_inf"}}; }

// A record holding an enum, a flag, a text, a tuple and a fixed array.
struct Mixed {
    static constexpr std::string_view codec_name = "Mixed";
    std::uint8_t k = 0;
    ChangeNorm norm = ChangeNorm::l1;
    Decay decay;
    bool seen = false;
    std::string label;
    std::pair<std::uint64_t, std::optional<std::string>> key;
    // The braces zero the five elements, which a default-initialized std::array of double would
    // leave indeterminate.
    std::array<double, 5> five{};
    std::int64_t ns = 0;
    std::vector<std::optional<std::vector<double>>> support;
};
template <class V, tamsel::codec::Self<Mixed> R>
void fields(V& v, R& r) {
    v("k", r.k);
    v("norm", r.norm);
    v("decay", r.decay);
    v("seen", r.seen);
    v("label", r.label);
    v("key", r.key);
    v("five", r.five);
    v("ns", r.ns);
    v("support", r.support, tamsel::codec::tagged);
}

}  // namespace codec_fixture

namespace codec_fixture {

// A group key: nil for the null group, else its text.
struct GroupKey {
    // There is no fields function for this type: its one member stands for the whole. An empty
    // optional and an empty string remain different keys.
    static constexpr std::string_view codec_newtype_name = "GroupKey";
    std::optional<std::string> value;
    bool operator==(const GroupKey&) const = default;
};

// Refuses unknown keys, and checks its fields after reading.
struct Strict {
    static constexpr std::string_view codec_name = "Strict";
    static constexpr bool codec_deny_unknown = true;
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    std::string name;
};
template <class V, tamsel::codec::Self<Strict> R>
void fields(V& v, R& r) {
    v("lo", r.lo);
    v("hi", r.hi);
    v("name", r.name);
}
// The check needs both bounds, so it cannot run while lo is being read. Equal bounds pass: lo = 3,
// hi = 3 is accepted, lo = 4, hi = 3 throws.
inline void after_read(Strict& r) {
    if (r.lo > r.hi) throw tamsel::Refusal("lo must not exceed hi");
}

}  // namespace codec_fixture
