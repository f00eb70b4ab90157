"""A model comes back from any stretch of valid data: the sample of the
search of tests/recovery_search.py. Every kind in each of its forms meets
each stretch once (seeds 0 to the number of its forms and stretches), fed
ordinary rows before and after; once its allowance has passed, the bank
gives what its twin, fed an ordinary stretch instead, gives. Beside them, a
few seeds of the whole search that show a fault the grid's seeds miss, and
null cases, whose stretch is ordinary rows of other draws: the check must
find nothing there.

A case that shows a fault of the code as it stands is marked as failing, by
the fault it shows; once the fault is mended the case passes, and its mark
must go (the marks are strict)."""
import pytest

import vantrel
from recovery_search import Case, cases_of, describe, run_bank

# The faults the sample finds, each a reason of its own.
HMM = ("hmm: a state whose variances decayed below what later rows need has no density for them, and never "
       "learns again (p NaN for good, or one state takes every row)")
BOCPD = "bocpd robust: a lasting change is never seen, and pred_x keeps the old level"
KALMAN = "kalman: the scaler explodes after a constant feature, and sigma stays at the largest double's share"
CONFORMAL = ("a conformal interval pumped by a spike or a shift while sigma is off comes down at 0.0025 a row "
             "(coverage 1 for good)")
QUANTILE = "quantile: the fit blows up once ordinary rows follow a stretch that shrank its residual scale"
KMEANS = "kmeans: a centre stays where the stretch left it, or its distances keep the burst's scale"
MICRO = "micro: fewer macro-clusters than the blobs for good after a shift"
WINDOW = "a windowed total keeps a spike row after it leaves the window (variance 0, coefficients off)"
RLS = ("rls: the inverse information winds up along a feature that does not move, and the first row that moves "
       "it predicts 1e15; the metrics keep that")

# The sample's cases that fail on this code, by kind and seed (the seed's
# form and stretch beside it).
FAILING = {
    "ew_ridge": {13: CONFORMAL,  # standardize, burst
                 22: WINDOW,  # window_inf, burst
                 31: CONFORMAL},  # window, burst
    "lasso": {3: CONFORMAL,  # plain, tiny
              22: WINDOW + "; " + CONFORMAL,  # window, burst
              886: WINDOW},  # window, burst: the fit explodes
    "kalman": {1: KALMAN},  # standardize, constant_feature
    "huber": {13: CONFORMAL},  # standardize, burst
    "quantile": {9: CONFORMAL,  # standardize, constant_row
                 39: QUANTILE},  # plain, tiny
    "ew_cov": {13: WINDOW,  # window_inf, burst
               22: WINDOW},  # window, burst
    "sgd": {5: CONFORMAL,  # plain, level_shift
            13: CONFORMAL},  # scale_features, burst
    "rls": {1: RLS},  # plain, constant_feature
    "kmeans": {41: KMEANS,  # standardize, level_shift
               58: KMEANS},  # standardize, burst
    "micro": {41: MICRO},  # standardize, level_shift
    "ew_class": {13: WINDOW,  # window_inf, burst
                 22: WINDOW},  # window, burst
    "marginal": {13: WINDOW},  # window_inf, burst
    "hmm": {seed: HMM for seed in (0, 1, 2, 3, 4, 5, 7, 9, 10, 12, 13, 14, 15, 16, 17, 19)},
    "bocpd": {9: BOCPD,  # robust, constant_row
              10: BOCPD,  # robust, constant_feature
              12: BOCPD,  # robust, tiny
              68: BOCPD},  # robust, level_shift from the first row
}
# Seeds of the whole search beyond the grid, for the faults its seeds miss.
BEYOND = {"lasso": [886], "quantile": [39], "kmeans": [41, 58], "micro": [41], "bocpd": [68]}


def sample():
    for kind in vantrel.model_kinds():
        for seed in list(range(len(cases_of(kind)))) + BEYOND.get(kind, []):
            case = Case(kind, seed)
            reason = FAILING.get(kind, {}).get(seed)
            marks = [pytest.mark.xfail(strict=True, reason=reason)] if reason else []
            yield pytest.param(kind, seed, marks=marks, id=f"{kind}-{seed}-{case.form}-{case.stretch}")


def findings(kind, seed, null=False):
    found = run_bank(kind, seed, null)
    return "\n".join(f"seed {seed} (tests/recovery_search.py --kind {kind} --seed {seed} --show): {f}"
                     for f in found) + (f"\n  specs: {describe(kind, seed)}" if found else "")


@pytest.mark.parametrize("kind, seed", list(sample()))
def test_every_kind_comes_back_from_every_stretch(kind, seed):
    assert not (found := findings(kind, seed)), found


# One case of every form of every kind, its stretch replaced by ordinary rows.
NULL = [(kind, seed) for kind in vantrel.model_kinds()
        for seed in sorted({cases_of(kind).index(c) for c in cases_of(kind) if c[1] == "burst"})]


@pytest.mark.parametrize("kind, seed", NULL)
def test_the_check_finds_nothing_where_the_stretch_is_ordinary(kind, seed):
    assert not (found := findings(kind, seed, null=True)), found
