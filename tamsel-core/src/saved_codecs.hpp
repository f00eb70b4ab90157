/*
 * Tells the including unit that the codec of each listed record is instantiated elsewhere, so a
 * use becomes a call that the linker resolves. Every declaration needs a matching explicit
 * instantiation definition in the program; without it, code that uses the codec compiles but can
 * fail to link. A unit that holds such a definition may include this too, as long as the
 * definition comes after the declaration.
 */
#pragma once
// For a file that instantiates an outlined codec holding the kinds' saved
// records: each record's instance is in a saved_codecs_*.cpp, so the file
// calls it rather than compiling the record again.
#include "core/codec/codec.hpp"
#include "core/bocpd.hpp"
#include "core/kmeans.hpp"
#include "core/micro.hpp"
#include "core/corrchange.hpp"
#include "core/deco.hpp"
#include "core/ewclass.hpp"
#include "core/ewcov.hpp"
#include "core/ewcov_model.hpp"
#include "core/ewridge.hpp"
#include "core/ftrl.hpp"
#include "core/hmm.hpp"
#include "core/holt.hpp"
#include "core/kalman.hpp"
#include "core/lasso.hpp"
#include "core/marginal.hpp"
#include "core/pa.hpp"
#include "core/rcov.hpp"
#include "core/rls.hpp"
#include "core/robust.hpp"
#include "core/seqtest.hpp"
#include "core/sgd.hpp"

// The matching definitions of this and the next three are in saved_codecs_change.cpp.
extern template struct tamsel::codec::Outlined<tamsel::DecoState>;
extern template struct tamsel::codec::Outlined<tamsel::RcovState>;
extern template struct tamsel::codec::Outlined<tamsel::CorrChangeState>;
extern template struct tamsel::codec::Outlined<tamsel::BocpdState>;
// From here to HmmState, the definitions are in saved_codecs_cluster.cpp.
extern template struct tamsel::codec::Outlined<tamsel::KMeansState>;
extern template struct tamsel::codec::Outlined<tamsel::MicroState>;
extern template struct tamsel::codec::Outlined<tamsel::EwClassState>;
extern template struct tamsel::codec::Outlined<tamsel::HmmState>;
// From here to FtrlState, the definitions are in saved_codecs_linear.cpp.
extern template struct tamsel::codec::Outlined<tamsel::EwRidgeState>;
extern template struct tamsel::codec::Outlined<tamsel::RlsState>;
extern template struct tamsel::codec::Outlined<tamsel::LassoState>;
extern template struct tamsel::codec::Outlined<tamsel::KalmanState>;
extern template struct tamsel::codec::Outlined<tamsel::RobustState>;
extern template struct tamsel::codec::Outlined<tamsel::FtrlState>;
// From here to the end, saved_codecs_online.cpp holds a definition.
extern template struct tamsel::codec::Outlined<tamsel::EwCov>;
extern template struct tamsel::codec::Outlined<tamsel::EwCovModelState>;
extern template struct tamsel::codec::Outlined<tamsel::SgdV3>;
extern template struct tamsel::codec::Outlined<tamsel::PaState>;
extern template struct tamsel::codec::Outlined<tamsel::HoltState>;
extern template struct tamsel::codec::Outlined<tamsel::SeqTestState>;
extern template struct tamsel::codec::Outlined<tamsel::MarginalState>;
