#pragma once
// Every live model in its saved order, as the type list of a typed test over
// all kinds: read off the kind registry, so a kind added there joins each such
// test, which does not compile until the kind has its sample.
#include <gtest/gtest.h>

#include <cstddef>
#include <utility>

#include "core/kinds.hpp"
#include "core/live_models.hpp"

namespace tamsel::testing {

template <class Seq>
struct LiveModelTypesOf;
template <std::size_t... I>
struct LiveModelTypesOf<std::index_sequence<I...>> {
    using type = ::testing::Types<kinds::ModelAt<I + 1>...>;
};
using EveryLiveModel = LiveModelTypesOf<std::make_index_sequence<kinds::kLiveCount>>::type;

}  // namespace tamsel::testing
