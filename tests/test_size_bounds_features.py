"""A spec's features are bounded by what its kind's instances hold, give and
do for every feature, feature pair and feature triple: the values a group
holds, the outputs of a row and the column names the output index lists for
them, and the steps of a row's work at its costliest. Past the bound the spec
check refuses with the bound's text, in validate_spec, ModelBank and
load_bytes alike and before anything is built; at the bound the spec builds,
and its bank in well under a second.

The issue's specs: ew_cov with 2,000 features passed the check and took 9 s
and 2.3 GiB to build a bank, 10,000 were killed by the kernel and 100,000
gave a bare MemoryError from validate_spec. So the refusals run in a child
held to 2 GiB of address space and a time limit, where a spec that slipped
through fails the test instead of taking the machine."""
import json
import math

import msgpack
import numpy as np
import polars as pl
import pytest

import vantrel
from bank_data import EVERY_KIND, unpack
from child_python import SANITIZED, calls_in_capped_child, run_python

MOST_VALUES = 2**24
MOST_OUTPUTS = 2**16
MOST_NAMES = 2**20
MOST_STEPS = 2**26

VALUES = "a group's state cannot be held in memory past that"
OUTPUTS = "the outputs of every row, each a field of the spec's output, cannot be built past that"
NAMES = "the output index names the columns of every output, which cannot be built past that"
STEPS = "a row's work cannot be made in a row's time past that"
NOUNS = {VALUES: "value", OUTPUTS: "output", NAMES: "column name", STEPS: "step"}
MOST = {VALUES: MOST_VALUES, OUTPUTS: MOST_OUTPUTS, NAMES: MOST_NAMES, STEPS: MOST_STEPS}


def names(n):
    return [f"f{i}" for i in range(n)]


def total(per, n):
    """per[0] for each feature, per[1] for each pair of them and per[2] for
    each triple, over n features."""
    return sum(a * math.comb(n, k) for k, a in zip((1, 2, 3), per))


def largest(per, most):
    """The most features whose total stays within most."""
    lo, hi = 0, 1 << 40
    while lo < hi:
        mid = (lo + hi + 1) // 2
        lo, hi = (mid, hi) if total(per, mid) <= most else (lo, mid - 1)
    return lo


def refusal(kind, got, per, why):
    """The features rule's text: the limit of `per` under why's bound, the
    amounts that are not 0, the noun told once."""
    units = ["per feature", "per feature pair", "per feature triple"]
    terms = [(a, u) for a, u in zip(per, units) if a]
    noun = NOUNS[why]
    told = [f"{terms[0][0]} {noun}{'' if terms[0][0] == 1 else 's'} {terms[0][1]}"]
    told += [f"{a} {u}" for a, u in terms[1:]]
    text = told[0] if len(told) == 1 else ", ".join(told[:-1]) + " and " + told[-1]
    return (f'spec "s": {kind} features must be <= {largest(per, MOST[why])} for {text} (got {got}); {why}')


def spec(model, n, **fields):
    base = {"name": "s", "model": model, "targets": ["y"], "features": names(n), "halflife": 10}
    base.update(fields)
    return {k: v for k, v in base.items() if v is not None}


def ew_cov(n, halflife=10, min_periods=None, **options):
    return spec({"type": "ew_cov", **options}, n, targets=None, halflife=halflife, min_periods=min_periods)


def bocpd(n, **options):
    return spec({"type": "bocpd", **options}, n, targets=None, halflife=None)


def hmm(n, k):
    return spec({"type": "hmm", "k": k, "warm_rows": k, "precision_prior": 1}, n, targets=None)


# The texts, written out: ew_cov's default statistics give 2 outputs
# per feature (mean, std) and 1 per pair (corr); it holds the co-moments
# (1 per feature and 2 per pair) and 3 values per feature more.
OUTPUTS_2000 = ('spec "s": ew_cov features must be <= 360 for 2 outputs per feature and 1 per feature pair '
                f"(got 2000); {OUTPUTS}")
VALUES_100000 = ('spec "s": ew_cov features must be <= 4094 for 4 values per feature and 2 per feature pair '
                 f"(got 100000); {VALUES}")

def deco(n, per_block):
    """deco over n features in blocks of per_block."""
    columns = names(n)
    blocks = [[f"b{i}", columns[i * per_block:(i + 1) * per_block]] for i in range(n // per_block)]
    return spec({"type": "deco", "blocks": blocks}, n, targets=None)


def deco_blocks(got, per, why):
    return refusal("deco", got, per, why).replace("deco features", "deco blocks").replace("per feature",
                                                                                        "per block")


# (case, spec, the check's refusal or None where it passes)
CASES = [
    ("ew_cov 2000", ew_cov(2000), OUTPUTS_2000),
    ("ew_cov 10000", ew_cov(10000), VALUES_100000.replace("100000", "10000")),
    ("ew_cov 100000", ew_cov(100000), VALUES_100000),
    ("ew_cov at the outputs' bound", ew_cov(360), None),
    ("ew_cov past the outputs' bound", ew_cov(361), OUTPUTS_2000.replace("2000", "361")),
    # Every instance gives its own outputs.
    ("ew_cov, two halflives", ew_cov(300, stats=["mean", "std", "corr"], halflife=[10, 100]),
     refusal("ew_cov", 300, (4, 2), OUTPUTS)),
    ("ew_cov, two halflives at the bound", ew_cov(254, halflife=[10, 100]), None),
    # A lagged correlation for every ordered pair and lag: 2 lags' n².
    ("ew_cov lagcorr", ew_cov(200, stats=["lagcorr"], lags=[1, 2]), refusal("ew_cov", 200, (2, 4), OUTPUTS)),
    # The components' eigendecomposition, on the rows that recompute them.
    ("ew_cov pca", ew_cov(400, stats=["mean"], pca=1), refusal("ew_cov", 400, (1, 2, 12), STEPS)),
    ("ew_cov pca at the bound", ew_cov(largest((1, 2, 12), MOST_STEPS), stats=["mean"], pca=1), None),
    # A factorisation and the inverse's diagonal for each solved system.
    ("ew_ridge", spec({"type": "ew_ridge"}, 1000), refusal("ew_ridge", 1000, (2, 5, 2), STEPS)),
    ("ew_ridge at the bound", spec({"type": "ew_ridge"}, largest((2, 5, 2), MOST_STEPS)), None),
    ("ew_ridge, three ridge values", spec({"type": "ew_ridge", "ridge": [0.1, 1, 10]}, 500),
     refusal("ew_ridge", 500, (4, 11, 6), STEPS)),
    # A descent that never converges sweeps its system 100 times per penalty.
    ("lasso", spec({"type": "lasso", "lasso_path": [1.0, 0.1]}, 1000), refusal("lasso", 1000, (2, 404), STEPS)),
    # Values are looked at before steps.
    ("kalman past both", spec({"type": "kalman", "coef_halflife": 100}, 5000),
     refusal("kalman", 5000, (1, 2), VALUES)),
    ("kalman past the steps", spec({"type": "kalman", "coef_halflife": 100}, 4000),
     refusal("kalman", 4000, (7, 14), STEPS)),
    ("kalman at the bound", spec({"type": "kalman", "coef_halflife": 100}, 3096), None),
    ("hmm", hmm(1000, 2), refusal("hmm", 1000, (2, 4, 2), STEPS)),
    ("hmm at the bound", hmm(largest((2, 4, 2), MOST_STEPS), 2), None),
    # A value per feature, each output naming every feature.
    ("bocpd's index", bocpd(1023, max_run=2), refusal("bocpd", 1023, (5, 2), NAMES)),
    ("bocpd's index at the bound", bocpd(1022, max_run=2), None),
    # Every hypothesis up to max_run holds a covariance and factors it.
    ("bocpd gaussian", bocpd(100, emission="gaussian", max_run=1000, prune_below=0),
     refusal("bocpd", 100, (1001, 2002, 1001), STEPS)),
    # Pruning keeps no more hypotheses than 1 / prune_below.
    ("bocpd gaussian, pruned", bocpd(100, emission="gaussian", max_run=1000, prune_below=0.01), None),
    # deco's blocks grow its outputs and its matrix per block and pair of
    # blocks; a block's columns are looked up at once, however many.
    ("deco blocks", deco(512, 2), deco_blocks(256, (2, 2), OUTPUTS)),
    ("deco blocks at the bound", deco(510, 2), None),
    ("deco blocks of 100000 features", deco(100_000, 2), deco_blocks(50_000, (10, 8), VALUES)),
    ("ew_ridge, a feature set of 100000 features", spec({"type": "ew_ridge", "feature_sets": [["all", names(100_000)]]},
                                                        100_000),
     refusal("ew_ridge", 100_000, (4, 2), VALUES)),
]


def run_capped(folder, specs):
    calls = [c for s in specs for c in (("validate", json.dumps(s)), ("bank", json.dumps([s])))]
    results = calls_in_capped_child(folder, calls, timeout=300)
    return [results[i:i + 2] for i in range(0, len(calls), 2)]


@pytest.fixture(scope="module")
def results(tmp_path_factory):
    return run_capped(tmp_path_factory.mktemp("features"), [s for _, s, _ in CASES])


# The capped child takes seconds: the cases that read it run on one worker,
# which runs it once.
@pytest.mark.xdist_group("features_results")
@pytest.mark.parametrize("index, message", [(i, m) for i, (_, _, m) in enumerate(CASES)], ids=[c for c, _, _ in CASES])
def test_the_spec_check_bounds_the_features(results, index, message):
    (checked, check_seconds), (built, build_seconds) = results[index]
    assert checked == message
    assert built == message
    # Refused before anything is sized by the features; at the bound the
    # bank builds in well under a second (a generous bound here).
    assert check_seconds < 5 and build_seconds < 5


def test_the_outputs_at_the_bound_are_the_fields_the_bank_builds():
    # ew_cov's 360 features give 2 × 360 + 360 × 359 / 2 model outputs,
    # within 2^16, beside n_eff, settled_frac and withheld_reason.
    fields = vantrel.spec_output_fields(json.dumps(ew_cov(360)))
    assert len(fields) - 3 == 2 * 360 + math.comb(360, 2) <= MOST_OUTPUTS
    assert len(vantrel.spec_output_fields(json.dumps(ew_cov(254, halflife=[10, 100])))) - 6 \
        == 2 * (2 * 254 + math.comb(254, 2)) <= MOST_OUTPUTS


def every_kind(n):
    """One spec of every kind that takes features, over n of them."""
    out = []
    for kind, extra in EVERY_KIND.items():
        fields = {"name": "s", "model": {"type": kind}, "targets": ["label" if kind == "ew_class" else "y"],
                  "features": names(n), "halflife": 10, **extra}
        if fields["features"]:
            out.append({k: v for k, v in fields.items() if v is not None})
    return out


def test_a_hundred_thousand_features_of_any_kind_are_refused_or_built_in_bounds(tmp_path):
    # The fault: a bare MemoryError. Every kind now either refuses with a
    # bound's text or builds, within the cap and quickly.
    specs = every_kind(100_000)
    assert len(specs) == 19
    for s, ((checked, check_seconds), (built, build_seconds)) in zip(specs, run_capped(tmp_path, specs)):
        assert checked == built, s["model"]["type"]
        assert checked is None or " must be <= " in checked, checked
        assert check_seconds < 5 and build_seconds < 5, s["model"]["type"]


def test_a_saved_bank_past_the_bound_is_refused_on_load(tmp_path):
    # A small bank saved, its spec's features then widened in the file: the
    # spec is checked as it is read back, before the models are.
    small = ew_cov(2)
    bank = vantrel.ModelBank(json.dumps([small]))
    bank.fit_predict(pl.DataFrame({"f0": [1.0, 2.0, 4.0], "f1": [0.5, 0.0, 1.0]}))
    saved = bank.save_bytes()
    doc = unpack(saved)
    doc["specs"][0]["features"] = names(2000)
    wide = msgpack.packb(doc, use_bin_type=True)
    doc["specs"][0]["features"] = names(100_000)
    wider = msgpack.packb(doc, use_bin_type=True)
    got = calls_in_capped_child(tmp_path, [("load", wide), ("load", wider), ("load", saved)])
    assert [text for text, _ in got] == [OUTPUTS_2000, VALUES_100000, None]
    assert all(seconds < 5 for _, seconds in got)


# ---- a row's work at the bound ----

# The child: each spec's bank fed its warm-up rows, then its timed rows in
# one chunk (reading a few thousand columns costs a chunk tens of
# milliseconds, which are not a row's); the seconds of processor time per
# timed row: its work, which other programs on a busy machine stretch on the
# wall clock, not here.
_ROWS = r"""
import json, sys, time
import numpy as np, polars as pl, vantrel
out = []
for spec, warm, timed in json.load(open(sys.argv[1])):
    rng = np.random.default_rng(0)
    rows = warm + timed
    frame = pl.DataFrame({**{f: rng.normal(size=rows) for f in spec["features"]}, "y": rng.normal(size=rows)})
    bank = vantrel.ModelBank(json.dumps([spec]))
    bank.fit_predict(frame.slice(0, warm))
    start = time.process_time()
    bank.fit_predict(frame.slice(warm, timed))
    out.append((time.process_time() - start) / timed)
print(json.dumps(out))
"""


@pytest.mark.skipif(SANITIZED, reason="times a row, which a sanitized debug build makes many times slower")
def test_a_row_at_the_bound_of_its_work_takes_well_under_half_a_second(tmp_path):
    # The kinds whose row work grows fastest with the features, each at its
    # largest accepted feature count and with every row solving or
    # recomputing; 0.5 s is a generous bound (they measure 30 to 90 ms).
    cases = [
        (spec({"type": "ew_ridge", "solve_every": 0}, largest((2, 5, 2), MOST_STEPS), min_periods=0), 3, 5),
        (ew_cov(largest((1, 2, 12), MOST_STEPS), stats=["mean"], pca=1, pca_every=1, min_periods=0), 3, 5),
        (hmm(largest((2, 4, 2), MOST_STEPS), 2) | {"min_periods": 0}, largest((2, 4, 2), MOST_STEPS) + 60, 5),
        (spec({"type": "kalman", "coef_halflife": 100}, 3096), 2, 5),
    ]
    path = tmp_path / "rows.json"
    path.write_text(json.dumps(cases))
    slowest = json.loads(run_python("-c", _ROWS, str(path), env={"VANTREL_MAX_THREADS": "1"}, timeout=600))
    assert all(seconds < 0.5 for seconds in slowest), slowest
