#include "grelt/kinds/marginal.hpp"

namespace tamsel::grelt::adapters {

ClosingColumns Adapter<kinds::Kind::Marginal>::closing_columns(const Spec& s) {
    const auto& m = s.model.as<ModelKind::Marginal>();
    bank::PairBlocks b;
    b.lags = m.lags && !m.lags->empty();
    b.cross = b.lags && (!m.cross_lags || !m.cross_lags->empty());
    b.bins = m.bins.has_value() || m.bin_edges.has_value();
    return {.pairs = b};
}

}  // namespace tamsel::grelt::adapters
