#include "grelt/spec/forms.hpp"

namespace tamsel::grelt::spec {

SessionGapSetting read_session_gap(ValueIn in) {
    const codec::Value& n = in.node;
    const bool text = n.kind == codec::Value::Kind::text;
    if (text && n.s == kResetWord) return SessionGapSetting::reset();
    if (!text && !n.is_number()) codec::refuse_type(in, kSessionGapExpecting);
    // Otherwise a span, whose only refusal (a bad duration) learns of "reset".
    try {
        return {read_span(in)};
    } catch (const Refusal& e) {
        throw Refusal(e.message() + ", or the word \"reset\"");
    }
}

}  // namespace tamsel::grelt::spec
