// The one instance of the saved stream's writers and readers.
#include "grelt/stream/state_codec.hpp"

#include "core/codec/outlined.hpp"

template struct tamsel::codec::Outlined<tamsel::grelt::StreamState>;
