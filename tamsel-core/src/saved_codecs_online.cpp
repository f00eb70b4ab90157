// The one instance of the saved records' writers and readers for the co-moment and online models; the
// records are split over a few files so that they compile side by side.
#include "core/codec/outlined.hpp"
#include "core/saved_codecs.hpp"
#include "core/ewcov.hpp"
#include "core/ewcov_model.hpp"
#include "core/holt.hpp"
#include "core/marginal.hpp"
#include "core/pa.hpp"
#include "core/seqtest.hpp"
#include "core/sgd.hpp"

template struct tamsel::codec::Outlined<tamsel::EwCov>;
template struct tamsel::codec::Outlined<tamsel::EwCovModelState>;
template struct tamsel::codec::Outlined<tamsel::SgdV3>;
template struct tamsel::codec::Outlined<tamsel::PaState>;
template struct tamsel::codec::Outlined<tamsel::HoltState>;
template struct tamsel::codec::Outlined<tamsel::SeqTestState>;
template struct tamsel::codec::Outlined<tamsel::MarginalState>;
