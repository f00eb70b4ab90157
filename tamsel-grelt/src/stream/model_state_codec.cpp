// The one instance of the saved model enum's writers and readers.
#include "grelt/stream/model_state_codec.hpp"

#include "core/codec/outlined.hpp"
#include "core/saved_codecs.hpp"

template struct tamsel::codec::Outlined<tamsel::grelt::ModelState>;
