// The one instance of the saved stream's writers and readers.
#include "grelt/stream/state_codec.hpp"

#include "core/codec/outlined.hpp"

// The saved model's codec is compiled in model_state_codec.cpp.

template struct tamsel::codec::Outlined<tamsel::grelt::StreamState>;
