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

# The sample's cases that fail on this code, by kind and seed (the seed's
# form and stretch beside it), each with the fault it shows as its reason.
FAILING = {}
# Seeds of the whole search beyond the grid, for the faults its seeds miss.
BEYOND = {"ew_ridge": [1074, 1110, 3030, 3070, 20114], "lasso": [1070, 2425, 3050], "marginal": [1035], "bocpd": [46],
          "quantile": [1005, 1015, 1055], "kmeans": [1085], "micro": [1090, 1093, 1106, 1112, 1113],
          "kalman": [1023, 1040], "sgd": [20097, 40016], "hmm": [5965]}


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


# One case of every form of every kind, its stretch replaced by ordinary
# rows: a constant row's, which gives the least rows to forget it.
NULL = [(kind, seed) for kind in vantrel.model_kinds()
        for seed, (form, stretch) in enumerate(cases_of(kind)) if stretch == "constant_row"]


@pytest.mark.parametrize("kind, seed", NULL)
def test_the_check_finds_nothing_where_the_stretch_is_ordinary(kind, seed):
    assert not (found := findings(kind, seed, null=True)), found
