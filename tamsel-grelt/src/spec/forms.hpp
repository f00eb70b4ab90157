#pragma once
// The value forms of a spec's own settings beyond those model options share:
// the clock-reset policy and the session gap.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/wire_names.hpp"
#include "grelt/spec/options/form_codecs.hpp"

namespace tamsel::grelt {

enum class OnClockReset : std::uint8_t { error, reset_state };
constexpr codec::UnitEnum<2> codec_enum(OnClockReset) { return {"OnClockReset", wire::names::on_clock_reset}; }

// The value of a spec's session_gap: a span that a change of session counts
// as, or the word "reset" (start over at a change).
struct SessionGapSetting {
    std::optional<Span> gap;  // none: the word "reset"
    static SessionGapSetting reset() { return {}; }
    bool is_reset() const { return !gap.has_value(); }
    bool operator==(const SessionGapSetting&) const = default;
};

namespace spec {

inline constexpr std::string_view kResetWord = "reset";
inline constexpr std::string_view kSessionGapExpecting =
    "a gap in clock units (\"inf\" for never), a duration such as \"10m\", or the word \"reset\"";

// The word "reset", or a span; a duration that does not read is refused
// with its message followed by ", or the word "reset"".
SessionGapSetting read_session_gap(ValueIn in);

}  // namespace spec

inline std::string_view codec_form_expecting(std::type_identity<SessionGapSetting>) {
    return spec::kSessionGapExpecting;
}
inline void codec_read_form(codec::ValueIn in, SessionGapSetting& g) { g = spec::read_session_gap(in); }
template <class W>
void codec_write_form(W& w, const SessionGapSetting& g) {
    if (g.gap) return codec::Codec<Span>::write(w, *g.gap);
    codec::Codec<std::string>::write(w, std::string(spec::kResetWord));
}

}  // namespace tamsel::grelt
