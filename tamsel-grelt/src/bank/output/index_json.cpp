/*
 * Writes a span of records as one JSON array through a shared template that both public functions
 * call, so an empty span gives an empty array and not an empty string.
 */
#include "grelt/bank/output/index_json.hpp"

#include "core/codec/codec.hpp"

namespace tamsel::grelt::bank {

namespace {

template <class R>
std::string json_list(std::span<const R> records) {
    std::string out;
    codec::JsonWriter w(out);
    w.begin_array();
    for (const R& r : records) codec::write_record(w, r);
    w.end_array();
    return out;
}

}  // namespace

std::string output_index_json(std::span<const kinds::OutputEntry> entries) { return json_list(entries); }

std::string coef_fields_json(std::span<const kinds::CoefField> fields) { return json_list(fields); }

}  // namespace tamsel::grelt::bank
