// The one instance of the saved records' writers and readers for the clustering and state models; the
// records are split over a few files so that they compile side by side.
#include "core/codec/outlined.hpp"
#include "core/saved_codecs.hpp"
#include "core/kmeans.hpp"
#include "core/micro.hpp"
#include "core/ewclass.hpp"
#include "core/hmm.hpp"

template struct tamsel::codec::Outlined<tamsel::KMeansState>;
template struct tamsel::codec::Outlined<tamsel::MicroState>;
template struct tamsel::codec::Outlined<tamsel::EwClassState>;
template struct tamsel::codec::Outlined<tamsel::HmmState>;
