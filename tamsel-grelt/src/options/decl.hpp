#pragma once
// The vocabulary of option tables. Each kind declares its options once, in
// order, as (name, field, form[, sort]); the readers and writers of every
// encoding walk that declaration, so no kind has reading or writing code.
#include <cstdint>

namespace tamsel::grelt::form {

// Value forms. A form fixes what a reader accepts, the "expected" text of its
// refusals, and how a writer renders the value.
struct Number {};       // plain 64-bit float, "f64"; never a float word
struct InfNumber {};    // a number or a float word ("inf", ...)
struct Count {};        // unsigned 64-bit, "usize"
struct Count32 {};      // unsigned 32-bit, "u32"
struct Seed {};         // unsigned 64-bit, "u64"
struct Flag {};         // boolean
struct Text {};         // UTF-8 text, kept as written
struct SpanForm {};     // Span: clock units or duration text
struct ClockSpanForm {};
struct FloatListForm {};
struct WindowBudgetForm {};
struct ShardsForm {};
struct TargetGapsForm {};
struct ColumnGroupForm {};
template <class Element>
struct List {};

inline constexpr Number number{};
inline constexpr InfNumber inf_number{};
inline constexpr Count count{};
inline constexpr Count32 count32{};
inline constexpr Seed seed{};
inline constexpr Flag flag{};
inline constexpr Text text{};
inline constexpr SpanForm span{};
inline constexpr ClockSpanForm clock_span{};
inline constexpr FloatListForm float_list{};
inline constexpr WindowBudgetForm window_budget{};
inline constexpr ShardsForm shards{};
inline constexpr TargetGapsForm target_gaps{};
inline constexpr ColumnGroupForm column_group{};
template <class Element>
inline constexpr List<Element> list_of{};

// How an option behaves when absent. The field's C++ type says the rest: a
// std::optional field is optional (absent or null: none); any other field is
// defaulted to its initial value and refuses null, unless declared required.
enum Sort : std::uint8_t {
    plain = 0,
    required = 1,          // absence fails with "missing field `{}`"
    omit_when_absent = 2,  // written only when present (key left out)
};

}  // namespace tamsel::grelt::form
