#pragma once
// RefreshTime: the Python face of one refresh-time sampler, with the input
// column names it is fed by. Feeding needs the sampler alone, saving shares
// it; a call that cannot have it at once is refused, never made to wait. No
// method releases the interpreter lock.
#include "class_object.hpp"
#include "grelt/refresh/chunk.hpp"
#include "grelt/refresh/sampler.hpp"

namespace vantrel::py {

struct RefreshRecord {
    tamsel::grelt::refresh::RefreshTime sampler;
    tamsel::grelt::refresh::FeedColumns columns;
};

extern ClassObject refresh_time_class;

}  // namespace vantrel::py
