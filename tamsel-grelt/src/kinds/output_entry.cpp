/*
 * Derives a field's column type from its source and builds the entry that carries both, so callers
 * don't choose a dtype themselves.
 */
#include "grelt/kinds/output_entry.hpp"
#include "grelt/kinds/namespace.hpp"

namespace tamsel::grelt::kinds {

FieldType field_dtype(const OutputSource& source) {
    switch (source.kind) {
        case Source::Drift:
        case Source::BoolValue: return FieldType::Boolean;
        case Source::Coef:
        case Source::SupportCoef: return FieldType::ListFloat64;
        case Source::WithheldReason: return FieldType::Reason;
        case Source::SelectedLabel:
        case Source::ClassLabel: return FieldType::String;
        case Source::Int32Value: return FieldType::Int32;
        case Source::Int64Value: return FieldType::Int64;
        // Pred, Metric, Value and the other numeric sources land here; a new source of another
        // type needs its own case above.
        default: return FieldType::Float64;
    }
}

// The enum's value is the position in the name list, so both must keep one order: Int32 is 2 and
// gives "i32".
std::string_view dtype_name(FieldType t) { return codec_enum(t).variants[static_cast<std::size_t>(t)]; }

OutputEntry entry_with_source(std::string field, std::string kind, OutputSource source) {
    OutputEntry e;
    e.field = std::move(field);
    e.kind = std::move(kind);
    e.dtype = field_dtype(source);
    e.source = source;
    return e;
}

}  // namespace tamsel::grelt::kinds
