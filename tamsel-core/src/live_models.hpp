#pragma once
// Every model class of the core, each reached through its saved row as
// `kinds::ModelOf<row>::type`, so the layers above list no kind themselves.
#include <cstddef>
#include <utility>

#include "core/bocpd.hpp"
#include "core/kmeans.hpp"
#include "core/micro.hpp"
#include "core/corrchange.hpp"
#include "core/deco.hpp"
#include "core/ewclass.hpp"
#include "core/ewcov.hpp"
#include "core/ewcov_model.hpp"
#include "core/ewridge.hpp"
#include "core/ftrl.hpp"
#include "core/hmm.hpp"
#include "core/holt.hpp"
#include "core/kalman.hpp"
#include "core/kinds.hpp"
#include "core/lasso.hpp"
#include "core/live_model.hpp"
#include "core/marginal.hpp"
#include "core/pa.hpp"
#include "core/rcov.hpp"
#include "core/rls.hpp"
#include "core/robust.hpp"
#include "core/seqtest.hpp"
#include "core/sgd.hpp"

namespace tamsel::kinds {

// The class of saved row `i`.
template <std::size_t I>
using ModelAt = typename ModelOf<static_cast<SavedKind>(I)>::type;

namespace detail {

// Every live row's class is a live model that says it is saved at that row.
template <std::size_t... I>
constexpr bool live_rows_match(std::index_sequence<I...>) {
    return ((index(ModelAt<I + 1>::kind) == I + 1 && LiveModel<ModelAt<I + 1>>) && ...);
}
static_assert(live_rows_match(std::make_index_sequence<kLiveCount>{}));

}  // namespace detail

}  // namespace tamsel::kinds
