// The one instance of the saved stream's writers and readers.
#include "grelt/stream/state_codec.hpp"

#include "core/codec/outlined.hpp"

// The saved model enum is compiled in model_state_codec.cpp.
extern template struct tamsel::codec::Outlined<tamsel::grelt::ModelState>;

template struct tamsel::codec::Outlined<tamsel::grelt::StreamState>;
