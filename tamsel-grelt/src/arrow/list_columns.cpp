/*
 * Turns float and integer elements into finished Arrow arrays, with nulls decided per float as it
 * is appended.
 */
#include "grelt/arrow/list_columns.hpp"

#include <cmath>

namespace tamsel::grelt::arrow {

void FloatItems::push(double v) {
    const bool ok = keeps(rule_, v);
    values_.push_back(ok ? v : 0.0);
    validity_.push(ok);
}

void FloatItems::push(std::span<const double> values) {
    // `values` must not point into this builder's own storage, because the resize may move it
    // before the elements are read.
    const std::size_t at = values_.size();
    values_.resize(at + values.size());
    double* const out = values_.data() + at;
    const NullRule rule = rule_;
    validity_.push_each(values.size(), [&](std::size_t i) {
        const double v = values[i];
        const bool ok = keeps(rule, v);
        out[i] = ok ? v : 0.0;
        return ok;
    });
}

BuiltArray FloatItems::finish() {
    BuiltArray a;
    a.format = "g";
    a.length = validity_.size();
    a.null_count = validity_.nulls();
    a.buffers.push_back(validity_.finish());
    a.buffers.emplace_back(std::move(values_));
    return a;
}

BuiltArray IntItems::finish() {
    BuiltArray a;
    a.format = "l";
    a.length = size();
    // The empty first buffer holds the validity bitmap's place, which Arrow lets a column without
    // nulls omit; the values must come second.
    a.buffers.emplace_back();
    a.buffers.emplace_back(std::move(values_));
    return a;
}

}  // namespace tamsel::grelt::arrow
