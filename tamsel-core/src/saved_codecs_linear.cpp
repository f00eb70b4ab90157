// The one instance of the saved records' writers and readers for the linear models; the records are
// split over a few files so that they compile side by side.
#include "core/codec/outlined.hpp"
#include "core/saved_codecs.hpp"
#include "core/ewridge.hpp"
#include "core/ftrl.hpp"
#include "core/kalman.hpp"
#include "core/lasso.hpp"
#include "core/rls.hpp"
#include "core/robust.hpp"

template struct tamsel::codec::Outlined<tamsel::EwRidgeState>;
template struct tamsel::codec::Outlined<tamsel::RlsState>;
template struct tamsel::codec::Outlined<tamsel::LassoState>;
template struct tamsel::codec::Outlined<tamsel::KalmanState>;
template struct tamsel::codec::Outlined<tamsel::RobustState>;
template struct tamsel::codec::Outlined<tamsel::FtrlState>;
