#pragma once
// One construction per kind: the kind's configuration filled from a
// spec's options (absent options at their defaults) and the instance's
// decay, then the kind's constructor, whose refusal passes through. A kind
// joins the bank by adding its overload here and its file beside this one.
#include "core/decay.hpp"
#include "grelt/spec.hpp"
#include "grelt/stream/model.hpp"

namespace tamsel::grelt::spec {

Model build_kind(const Spec& s, const ModelKind::EwCov& o, const Decay& decay);
Model build_kind(const Spec& s, const ModelKind::Hmm& o, const Decay& decay);
Model build_kind(const Spec& s, const ModelKind::Bocpd& o, const Decay& decay);
Model build_kind(const Spec& s, const ModelKind::Kalman& o, const Decay& decay);
Model build_kind(const Spec& s, const ModelKind::Holt& o, const Decay& decay);
Model build_kind(const Spec& s, const ModelKind::SeqTest& o, const Decay& decay);
Model build_kind(const Spec& s, const ModelKind::KMeans& o, const Decay& decay);
Model build_kind(const Spec& s, const ModelKind::Micro& o, const Decay& decay);
Model build_kind(const Spec& s, const ModelKind::Marginal& o, const Decay& decay);
Model build_kind(const Spec& s, const ModelKind::Deco& o, const Decay& decay);
Model build_kind(const Spec& s, const ModelKind::Rcov& o, const Decay& decay);
Model build_kind(const Spec& s, const ModelKind::CorrChange& o, const Decay& decay);

}  // namespace tamsel::grelt::spec
