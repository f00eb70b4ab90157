#include "grelt/arrow/list_columns.hpp"

#include <cmath>

namespace tamsel::grelt::arrow {

bool keeps(NullRule rule, double v) noexcept {
    switch (rule) {
        case NullRule::none: return true;
        case NullRule::nan: return !std::isnan(v);
        case NullRule::nonfinite: return std::isfinite(v);
    }
    return true;
}

void FloatItems::push(double v) {
    const bool ok = keeps(rule_, v);
    values_.push_back(ok ? v : 0.0);
    validity_.push(ok);
}

void FloatItems::push(std::span<const double> values) {
    for (double v : values) push(v);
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
    a.buffers.emplace_back();
    a.buffers.emplace_back(std::move(values_));
    return a;
}

}  // namespace tamsel::grelt::arrow
