"""Counts that size a model's memory or its work per row are bounded: a spec
that asks past the bound is refused by its check, and a saved state that asks
past it is refused on load, quickly and before anything is held.

The refusals run in a fresh interpreter whose address space is capped and
which must finish within a time limit, so that a count that slipped through
fails the test instead of taking the machine."""
import json

import msgpack
import numpy as np
import polars as pl
import pytest

import vantrel
from bank_data import model_of, unpack
from child_python import address_cap, calls_in_capped_child, run_python

EVERY = 2**64 - 1
BIG = 2**31


def spec(model, **fields):
    base = {"name": "s", "model": model, "targets": ["y"], "features": ["x1", "x2"], "halflife": 10}
    base.update(fields)
    return {k: v for k, v in base.items() if v is not None}


def kmeans(**options):
    return spec({"type": "kmeans", "k": 2, **options})


def micro(**options):
    return spec({"type": "micro", "eps": 0.5, **options})


def hmm(**options):
    return spec({"type": "hmm", "k": 2, "precision_prior": 1, **options}, targets=[])


def bocpd(**options):
    return spec({"type": "bocpd", **options}, targets=[], halflife=None)


def autocorr(lag):
    return spec({"type": "ew_ridge"}, emit_autocorr=True, resid_autocorr_lag=lag)


def bound(option, got, most, features, why):
    """The refusal of a count past its bound; the features are told only
    when it is their values, not the count's own cap, that bind."""
    per = f" for {features} features" if features else ""
    return f"{option} must be <= {most}{per} (got {got}); {why}"


def km_k(got, most=4096, features=None):
    return bound("kmeans: k", got, most, features, "the centres cannot be held in memory")


def km_warm(got, most=2**20, features=None):
    return bound("kmeans: warm_rows", got, most, features, "the warm-up rows cannot be held in memory")


def micro_cap(got, most=4096, features=None):
    return bound("micro: max_clusters", got, most, features,
                 "the micro-clusters and their distances cannot be held in memory")


def hmm_k(got, most=4096, features=None):
    return bound("hmm: k", got, most, features, "the states and their transitions cannot be held in memory")


def hmm_warm(got, most=2**20, features=None):
    return bound("hmm: warm_rows", got, most, features, "the warm-up rows cannot be held in memory")


def bocpd_runs(got):
    return f"bocpd: max_run must be <= 1048576 (got {got}); the run-length hypotheses cannot be held in memory"


def lag_refusal(got):
    return (f'spec "s": resid_autocorr_lag must be <= 1048576 (got {got}); each residual\'s history of that '
            "many rows cannot be held in memory")


def grid_refusal(instances, slots):
    return (f'spec "s": halflife values × grid slots must be <= 16384 (got {instances} × {slots}); the '
            "instances and their outputs cannot be held in memory")


def sweeps_refusal(iters, penalties):
    return (f"lasso: max_cd_iters × penalties must be <= 1048576 (got {iters} × {penalties}); a solve that "
            "never converges would sweep that often for every target")


def lasso(**options):
    return spec({"type": "lasso", "lasso_path": [1.0, 0.0], **options})


def floats(n, start=1.0):
    return [start + i for i in range(n)]


def wide(s, n):
    """s over n features f0, f1, ..."""
    return {**s, "features": [f"f{i}" for i in range(n)]}


# (case, spec, the refusal of the spec check, or None where it passes)
SPECS = [
    *[(f"kmeans k {v}", kmeans(k=v), km_k(v)) for v in (EVERY, BIG, 4097)],
    ("kmeans k at the bound", kmeans(k=4096), None),
    ("kmeans k past the centres of many features", wide(kmeans(k=2049), 8192),
     km_k(2049, most=2048, features=8192)),
    ("kmeans k at the bound for many features", wide(kmeans(k=2048), 8192), None),
    *[(f"kmeans warm_rows {v}", kmeans(warm_rows=v), km_warm(v)) for v in (EVERY, BIG, 2**20 + 1)],
    ("kmeans warm_rows at the bound", kmeans(warm_rows=2**20), None),
    ("kmeans warm_rows past the rows of many features", wide(kmeans(warm_rows=986896), 17),
     km_warm(986896, most=986895, features=17)),
    ("kmeans warm_rows at the bound for many features", wide(kmeans(warm_rows=986895), 17), None),
    *[(f"micro max_clusters {v}", micro(max_clusters=v), micro_cap(v)) for v in (EVERY, BIG, 4097)],
    ("micro max_clusters at the bound", micro(max_clusters=4096), None),
    ("micro max_clusters past the centres of many features", wide(micro(max_clusters=1678), 10000),
     micro_cap(1678, most=1677, features=10000)),
    ("micro max_clusters at the bound for many features", wide(micro(max_clusters=1677), 10000), None),
    # Past the bound k is refused before the rule that wants as many warm-up
    # rows as states.
    *[(f"hmm k {v}", hmm(k=v), hmm_k(v)) for v in (EVERY, BIG, 4097)],
    ("hmm k past the moments of many features", wide(hmm(k=17, warm_rows=17), 1000),
     hmm_k(17, most=16, features=1000)),
    # Within its own bound, k states each factored on every row bound the
    # features by a row's work.
    ("hmm k at the bound for many features", wide(hmm(k=16, warm_rows=16), 1000),
     'spec "s": hmm features must be <= 292 for 16 steps per feature, 32 per feature pair and 16 per feature '
     "triple (got 1000); a row's work cannot be made in a row's time past that"),
    ("hmm k at the bound for the features a row's work allows", wide(hmm(k=16, warm_rows=16), 292), None),
    *[(f"hmm warm_rows {v}", hmm(warm_rows=v), hmm_warm(v)) for v in (EVERY, BIG, 2**20 + 1)],
    ("hmm warm_rows at the bound", hmm(warm_rows=2**20), None),
    ("hmm warm_rows past the rows of many features", wide(hmm(warm_rows=986896), 17),
     hmm_warm(986896, most=986895, features=17)),
    ("hmm warm_rows at the bound for many features", wide(hmm(warm_rows=986895), 17), None),
    *[(f"bocpd max_run {v}", bocpd(max_run=v, prune_below=0), bocpd_runs(v)) for v in (EVERY, BIG, 2**20 + 1)],
    # Every hypothesis a row may hold takes its steps per feature: the most
    # runs leave room for one feature.
    ("bocpd max_run at the bound", bocpd(max_run=2**20),
     'spec "s": bocpd features must be <= 1 for 40000040 steps per feature (got 2); a row\'s work cannot be made '
     "in a row's time past that"),
    ("bocpd max_run at the bound over one feature", {**bocpd(max_run=2**20, prune_below=0), "features": ["x1"]},
     None),
    *[(f"lasso max_cd_iters {v}", lasso(max_cd_iters=v, cd_tol=1e-300, solve_every=0), sweeps_refusal(v, 2))
      for v in (2**32 - 1, 2**19 + 1)],
    ("lasso max_cd_iters at the bound", lasso(max_cd_iters=2**19), None),
    ("lasso path × default sweeps", spec({"type": "lasso", "lasso_path": floats(10486)[::-1]}),
     sweeps_refusal(100, 10486)),
    *[(f"resid_autocorr_lag {v}", autocorr(v), lag_refusal(v)) for v in (EVERY, BIG, 2**20 + 1)],
    ("resid_autocorr_lag at the bound", autocorr(2**20), None),
    ("halflife × ridge grid", spec({"type": "ew_ridge", "ridge": floats(100)}, halflife=floats(200)),
     grid_refusal(200, 100)),
    ("ridge × feature_sets grid",
     spec({"type": "ew_ridge", "ridge": floats(200),
           "feature_sets": [[f"set{i}", ["x1"]] for i in range(100)]}),
     grid_refusal(1, 20000)),
    ("halflife × lasso path", spec({"type": "lasso", "lasso_path": floats(200, 0.5)[::-1]}, halflife=floats(100)),
     grid_refusal(100, 200)),
    ("a long halflife list", spec({"type": "ew_ridge"}, halflife=floats(16385)), grid_refusal(16385, 1)),
    ("grid at the bound", spec({"type": "ew_ridge", "ridge": floats(128)}, halflife=floats(128)), None),
]

def run_capped(folder, specs=(), states=()):
    """Each spec through validate_spec and ModelBank (a pair of results), each
    state through load_bytes, in one capped child: [text or None, seconds]."""
    calls = [c for s in specs for c in (("validate", json.dumps(s)), ("bank", json.dumps([s])))]
    results = calls_in_capped_child(folder, calls + [("load", data) for data in states])
    n = len(calls)
    return {"specs": [results[i:i + 2] for i in range(0, n, 2)], "states": results[n:]}


@pytest.fixture(scope="module")
def spec_results(tmp_path_factory):
    return run_capped(tmp_path_factory.mktemp("specs"), specs=[s for _, s, _ in SPECS])["specs"]


# The capped child takes seconds: the cases that read it run on one worker,
# which runs it once.
@pytest.mark.xdist_group("models_spec_results")
@pytest.mark.parametrize("index, case, message", [(i, c, m) for i, (c, _, m) in enumerate(SPECS)],
                         ids=[c for c, _, _ in SPECS])
def test_the_spec_check_bounds_every_count(spec_results, index, case, message):
    (checked, check_seconds), (built, build_seconds) = spec_results[index]
    assert checked == message
    assert built == message
    # Refused before anything is sized by the count; passed without work
    # proportional to the bound.
    assert check_seconds < 5 and build_seconds < 5


# ---- Saved states --------------------------------------------------------

FRAME_ROWS = 12


def frame():
    rng = np.random.default_rng(3)
    return pl.DataFrame({"x1": rng.normal(size=FRAME_ROWS), "x2": rng.normal(size=FRAME_ROWS),
                         "y": rng.normal(size=FRAME_ROWS)})


def saved_doc(s):
    bank = vantrel.ModelBank(json.dumps([s]))
    bank.fit_predict(frame())
    return unpack(bank.save_bytes())


def packed(doc):
    return msgpack.packb(doc, use_bin_type=True)


# (case, spec saved, edit of its unpacked state, refusal of the load)
STATES = [
    ("kmeans k", kmeans(warm_rows=50), lambda d: model_of(d, kind="KMeans")["cfg"].update(k=EVERY),
     "invalid state: " + km_k(EVERY)),
    ("kmeans warm_rows", kmeans(warm_rows=50), lambda d: model_of(d, kind="KMeans")["cfg"].update(warm_rows=BIG),
     "invalid state: " + km_warm(BIG)),
    ("micro max_clusters", micro(), lambda d: model_of(d, kind="Micro")["cfg"].update(max_clusters=EVERY),
     "invalid state: " + micro_cap(EVERY)),
    ("micro clusters past any cap", micro(),
     lambda d: model_of(d, kind="Micro").update(mc=model_of(d, kind="Micro")["mc"][:1] * 4097),
     "invalid state: micro: the state has the wrong shape"),
    ("hmm warm_rows", hmm(warm_rows=50), lambda d: model_of(d, kind="Hmm")["cfg"].update(warm_rows=EVERY),
     "invalid state: " + hmm_warm(EVERY)),
    ("lasso max_cd_iters", lasso(), lambda d: model_of(d, kind="Lasso")["cfg"].update(max_cd_iters=2**32 - 1),
     "invalid state: " + sweeps_refusal(2**32 - 1, 2)),
    ("bocpd max_run", bocpd(), lambda d: model_of(d, kind="Bocpd")["cfg"].update(max_run=BIG),
     "invalid state: " + bocpd_runs(BIG)),
]


def state_of(s, edit):
    doc = saved_doc(s)
    edit(doc)
    return packed(doc)


def spec_edit(s, field, value):
    doc = saved_doc(s)
    if field in doc["specs"][0]:
        doc["specs"][0][field] = value
    else:
        doc["specs"][0]["model"][field] = value
    return packed(doc)


def test_a_saved_count_past_the_bound_is_refused_on_load(tmp_path):
    states = [state_of(s, edit) for _, s, edit, _ in STATES]
    # A few kilobytes that ask for what no input of their size could; the
    # micro-clusters past any cap cost a few hundred.
    assert [len(data) < 10_000 for data in states] == ["past any cap" not in case for case, *_ in STATES]
    # The spec saved beside the models is checked again: a count past the
    # bound there is refused whatever the models hold.
    specs = [spec_edit(kmeans(warm_rows=50), "k", EVERY),
             spec_edit(autocorr(1), "resid_autocorr_lag", BIG)]
    results = run_capped(tmp_path, states=states + specs)["states"]
    wanted = [m for *_, m in STATES] + [km_k(EVERY), lag_refusal(BIG)]
    assert [text for text, _ in results] == wanted
    assert all(seconds < 5 for _, seconds in results)


def test_the_states_within_the_bounds_load_as_saved():
    for _, s, _, _ in STATES:
        bank = vantrel.ModelBank(json.dumps([s]))
        bank.fit_predict(frame())
        saved = bank.save_bytes()
        assert vantrel.ModelBank.load_bytes(saved).save_bytes() == saved


# ---- Warm-up rows held per group -------------------------------------------

# The child: 100,000 groups of one row each, held to 2 GiB. Every group took
# room for its whole warm-up at its first row, 121 KiB at warm_rows 2000;
# 100k such groups aborted under a 16 GB cap. Room now grows with the rows a
# group holds.
_WARM_GROUPS = r"""
import json, numpy as np, polars as pl, vantrel
n = 100_000
rng = np.random.default_rng(0)
frame = pl.DataFrame({"g": [f"g{i}" for i in range(n)], "x1": rng.normal(size=n), "x2": rng.normal(size=n)})
specs = [{"name": f"k{w}", "model": {"type": "kmeans", "k": 3, "warm_rows": w}, "features": ["x1", "x2"],
          "halflife": 100, "group": "g"} for w in (500, 2000)]
bank = vantrel.ModelBank(json.dumps(specs))
out = bank.fit_predict(frame)
print([o.len() for o in out], [len(g) for g in bank.groups()])
"""


def test_groups_hold_warm_up_room_for_the_rows_they_have_seen():
    out = run_python("-c", address_cap(2 << 30) + _WARM_GROUPS,
                     env={"VANTREL_MAX_THREADS": "1", "POLARS_MAX_THREADS": "1"}, timeout=300)
    assert out.strip() == "[100000, 100000] [100000, 100000]"
