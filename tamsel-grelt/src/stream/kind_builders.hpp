#pragma once
// One construction per kind: the kind's configuration filled from a
// spec's options (absent options at their defaults) and the instance's
// decay, then the kind's constructor, whose refusal passes through. A kind
// joins the bank by adding its overload here and its file beside this one.
#include "core/decay.hpp"
#include "grelt/spec.hpp"
#include "grelt/stream/model.hpp"

namespace tamsel::grelt::spec {

Model build_kind(const Spec& s, const ModelKind::EwRidge& o, const Decay& decay);
Model build_kind(const Spec& s, const ModelKind::EwCov& o, const Decay& decay);
Model build_kind(const Spec& s, const ModelKind::Lasso& o, const Decay& decay);
Model build_kind(const Spec& s, const ModelKind::Rls& o, const Decay& decay);
Model build_kind(const Spec& s, const ModelKind::Huber& o, const Decay& decay);
Model build_kind(const Spec& s, const ModelKind::Quantile& o, const Decay& decay);
Model build_kind(const Spec& s, const ModelKind::EwClass& o, const Decay& decay);
Model build_kind(const Spec& s, const ModelKind::Kalman& o, const Decay& decay);
Model build_kind(const Spec& s, const ModelKind::Holt& o, const Decay& decay);
Model build_kind(const Spec& s, const ModelKind::SeqTest& o, const Decay& decay);
Model build_kind(const Spec& s, const ModelKind::KMeans& o, const Decay& decay);
Model build_kind(const Spec& s, const ModelKind::Micro& o, const Decay& decay);
Model build_kind(const Spec& s, const ModelKind::Sgd& o, const Decay& decay);
Model build_kind(const Spec& s, const ModelKind::Pa& o, const Decay& decay);
Model build_kind(const Spec& s, const ModelKind::Ftrl& o, const Decay& decay);
Model build_kind(const Spec& s, const ModelKind::Marginal& o, const Decay& decay);

}  // namespace tamsel::grelt::spec
