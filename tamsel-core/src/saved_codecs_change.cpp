// The one instance of the saved records' writers and readers for the decomposition and change models;
// the records are split over a few files so that they compile side by side.
#include "core/codec/outlined.hpp"
#include "core/saved_codecs.hpp"
#include "core/bocpd.hpp"
#include "core/corrchange.hpp"
#include "core/deco.hpp"
#include "core/rcov.hpp"

template struct tamsel::codec::Outlined<tamsel::DecoState>;
template struct tamsel::codec::Outlined<tamsel::RcovState>;
template struct tamsel::codec::Outlined<tamsel::CorrChangeState>;
template struct tamsel::codec::Outlined<tamsel::BocpdState>;
