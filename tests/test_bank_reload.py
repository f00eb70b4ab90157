"""A bank fed some rows, saved and loaded goes on as the bank that never
stopped: the same outputs for the rows after, the same state after them. One
table over every kind, a row for each form of its state worth keeping."""
import copy
import pickle

import numpy as np
import polars as pl
import pytest

import vantrel
from vantrel import _vantrel
from bank_data import prices, same_outputs, spec, specs_text

ModelBank = vantrel.ModelBank

ROWS = 1600
SPLIT = 700  # where the saved bank is cut


@pytest.fixture(scope="module")
def frame():
    """Four symbols whose returns jump in level every 60 rows, with every
    column some spec of the table reads: a second target with gaps, weights,
    class labels with gaps, a binary target with gaps, two session columns, a
    hazard column null on every tenth row, a level and a sign series with
    gaps, and a feature missing on a few rows."""
    df = prices(rows=ROWS, seed=8)
    rng = np.random.default_rng(8)
    n = df.height
    shift = np.where((np.arange(n) // 60) % 2 == 1, 2.5, 0.0)
    y = df["y"].to_numpy()
    y2 = 0.5 * y + rng.normal(size=n)
    y2[rng.random(n) < 0.2] = np.nan
    lab = np.where(y < -0.5, "lo", np.where(y < 1.0, "mid", "hi")).astype(object)
    lab[rng.random(n) < 0.1] = None
    up = (y > 0.3).astype(float)
    up[rng.random(n) < 0.1] = np.nan
    lvl = 10 + 0.05 * df["t"].to_numpy() + rng.normal(scale=0.4, size=n)
    lvl[rng.random(n) < 0.1] = np.nan
    s = np.round(rng.normal(loc=0.6, size=n), 1)
    s[rng.random(n) < 0.05] = np.nan
    x1 = df["x1"].to_numpy() + shift
    x2 = df["x2"].to_numpy() - 0.5 * shift
    x2[np.arange(n) % 89 == 3] = np.nan
    return df.with_columns(
        pl.Series("x1", x1), pl.Series("x2", x2).fill_nan(None),
        pl.Series("x3", y * 0.3 + rng.normal(size=n)),
        pl.Series("y2", y2), pl.Series("w", rng.uniform(0.5, 2.0, size=n)),
        pl.Series("lab", lab, dtype=pl.String), pl.Series("up", up),
        pl.Series("sess", (np.arange(n) // 200).astype(str)), pl.Series("day", (np.arange(n) // 300).astype(str)),
        pl.Series("hz", [None if i % 10 == 0 else 20.0 + i % 30 for i in range(n)], dtype=pl.Float64),
        pl.Series("lvl", lvl).fill_nan(None), pl.Series("s", s).fill_nan(None))


F = ["x1", "x2"]
KALMAN_SHARED = spec("ks", {"type": "kalman", "coef_halflife": [40, "inf", 60], "revert_halflife": 80, "share_p": True},
                     targets=["y", "lvl"], features=F, add_intercept=True, clock="t", max_dclock=1e9,
                     halflife=[25, 100], group="sym")
KALMAN_RANDOM_WALK = spec("kr", {"type": "kalman", "coef_halflife": 50, "q": [0.0, 0.01, 0.02], "standardize": False,
                                 "obs_var": 0.5}, targets=["y"], features=F, lam=0.99, group="sym")
MARGINAL = dict(targets=["y", "y2"], features=["x1", "x2", "x3"], clock="t", max_dclock=1000, halflife=30.0,
                weight="w", group="day", group_close="monotone")

# (kind, what the row keeps, its specs): each bank fed the first SPLIT rows,
# saved, loaded and fed the rest. A seqtest reads the specs it compares, so
# they ride in its bank.
CASES = [
    ("ew_ridge", "ridge grid, feature sets, two targets with gaps, weights, window, every tracker, delayed labels", [
        spec("grid", {"type": "ew_ridge", "ridge": [0.1, 1.0], "feature_sets": [["one", ["x1"]], ["both", F]],
                      "window": 200, "window_every": 5},
             targets=["y", "y2"], features=F, clock="t", max_dclock=10, halflife=[30, 60], group="sym",
             weight="w", emit_sigma=True, emit_resid_z=True, emit_metrics=True, conformal=0.9,
             resid_quantiles=[0.1, 0.9], emit_autocorr=True, emit_drift=True, label_delay=3)]),
    ("ew_ridge", "sessions, a long twin, pending gram blocks", [
        spec("twin", {"type": "ew_ridge", "session_shrink": 0.3, "long_halflife": 400, "gram_block_rows": 8,
                      "standardize": True},
             targets=["y"], features=F, halflife=50, session="sess", session_gap=5, group="sym")]),
    ("ew_ridge", "groups closed monotonically", [
        spec("closing", {"type": "ew_ridge"}, targets=["y"], features=["x1"], halflife=40, group="sess",
             group_close="monotone")]),
    ("ew_cov", "every statistic, Mahalanobis quantiles, components, lags, a precision prior", [
        spec("cov", {"type": "ew_cov", "stats": ["mean", "var", "std", "cov", "corr", "partial_corr", "mahal",
                                                 "lagcorr"],
                     "mahal_quantiles": [0.5, 0.9], "pca": 2, "lags": [1, 2], "precision_prior": 0.01},
             features=["x1", "x2", "y"], halflife=25, group="sym")]),
    ("ew_cov", "a window", [
        spec("covwin", {"type": "ew_cov", "stats": ["mean", "corr"], "window": 300, "window_every": 4},
             features=F, halflife=25, group="sym")]),
    ("ew_cov", "groups closed by session", [
        spec("covsess", {"type": "ew_cov", "pca": 1}, features=F, halflife=25, session="sess", group="sym",
             group_close="session")]),
    ("lasso", "a path over a decay grid, two targets", [
        spec("lasso", {"type": "lasso", "lasso_path": [0.5, 0.05, 0.0], "l1_ratio": 0.7, "select_halflife": 20},
             targets=["y", "y2"], features=F, halflife=[30, 90], group="sym")]),
    ("lasso", "a window, pairwise target gaps", [
        spec("lassowin", {"type": "lasso", "lasso_path": [0.2, 0.0], "window": 150, "window_every": 3,
                          "target_gaps": "pairwise"},
             targets=["y", "y2"], features=F, clock="t", max_dclock=10, halflife=60, group="sym")]),
    ("rls", "a ridge start under lam", [
        spec("rls", {"type": "rls", "ridge": 3.0}, targets=["y"], features=F, lam=0.99, group="sym")]),
    ("huber", "standardized, two targets, weights", [
        spec("huber", {"type": "huber", "huber_delta": 1.2, "standardize": True}, targets=["y", "y2"],
             features=F, halflife=40, group="sym", weight="w")]),
    ("quantile", "solved every fifth row, a clock", [
        spec("quantile", {"type": "quantile", "quantile": 0.8, "solve_every": 5}, targets=["y"], features=F,
             clock="t", max_dclock=10, halflife=50, group="sym")]),
    ("ew_class", "full covariances", [
        spec("class", {"type": "ew_class", "classes": ["lo", "mid", "hi"], "precision_prior": 0.05},
             targets=["lab"], features=F, halflife=40, group="sym")]),
    ("ew_class", "diagonal covariances, a window", [
        spec("classwin", {"type": "ew_class", "classes": ["lo", "mid", "hi"], "precision_prior": 0.05,
                          "covariance": "diagonal", "window": 120},
             targets=["lab"], features=F, clock="t", max_dclock=10, halflife=40, group="sym")]),
    ("sgd", "huber loss, adagrad, scaled features, bounds, a decay grid, weights", [
        spec("sgd", {"type": "sgd", "loss": "huber", "schedule": "adagrad", "scale_features": True, "l2": 0.01,
                     "coef_min": [0, "-inf"], "coef_max": 3, "coef_sum": 1.5, "clip_gradient": "inf"},
             targets=["y", "up"], features=F, halflife=[10, 40], group="sym", weight="w")]),
    ("sgd", "quantile loss, inverse scaling, no intercept", [
        spec("inv", {"type": "sgd", "loss": "quantile", "quantile": 0.8, "schedule": "inv_scaling",
                     "power": 0.25},
             targets=["y"], features=["x1"], add_intercept=False, lam=0.99, group="sym")]),
    ("pa", "pa2 with bounds", [
        spec("pa", {"type": "pa", "mode": "pa2", "c": 0.5, "coef_min": -1, "coef_max": 2}, targets=["y"],
             features=F, halflife=20, group="sym")]),
    ("ftrl", "l1, a strictly binary target with gaps", [
        spec("ftrl", {"type": "ftrl", "l1": 0.02, "strict_binary": True}, targets=["up"], features=F,
             halflife=15, group="sym")]),
    ("kmeans", "split and merge over a decay grid", [
        spec("km", {"type": "kmeans", "k": 3, "warm_rows": 40, "split_merge_every": 20, "update_every": 2},
             features=["x1", "x2", "y"], clock="t", max_dclock=10, halflife=[30, 90], group="sym",
             coef_every=5)]),
    ("kmeans", "still holding its warm-up rows at the save", [
        spec("km_warm", {"type": "kmeans", "k": 2, "warm_rows": 300, "seed_rule": "kmeanspp", "seed": 7},
             features=F, halflife=50, group="sym")]),
    ("micro", "pruned", [
        spec("mc", {"type": "micro", "eps": 0.6, "max_clusters": 20, "prune_every": 30}, features=F,
             clock="t", max_dclock=10, halflife=25, group="sym", coef_every=4)]),
    ("micro", "macro links, ungrouped", [
        spec("mc_link", {"type": "micro", "eps": 0.4, "macro_link": 3, "beta_mu": 2, "standardize": False},
             features=["x1", "y"], lam=0.97)]),
    ("bocpd", "robust emissions per group", [
        spec("cp", {"type": "bocpd", "emission": "robust", "hazard": 50}, features=F, group="sym")]),
    ("bocpd", "a hazard column, truncated runs", [
        spec("cp_hazard", {"type": "bocpd", "emission": "gaussian", "hazard_col": "hz", "max_run": 30},
             features=F)]),
    ("hmm", "three states seeded by k-means++ over a decay grid", [
        spec("h", {"type": "hmm", "k": 3, "precision_prior": 0.05, "warm_rows": 25, "seed_rule": "kmeanspp"},
             features=["x1", "x2", "y"], halflife=[40, 200], group="sym")]),
    ("hmm", "given states, shared covariances, time-varying transitions", [
        spec("h_given", {"type": "hmm", "k": 2, "precision_prior": 0.1, "covariance": "shared",
                         "means": [0, 0, 2.5, -1.25], "covs": [1, 0.5, 0.5, 1.25, 1, 0.5, 0.5, 1.25],
                         "exog_tvtp": "y", "tvtp_coef": [[1, -1, -1, 1], [0.5, -0.5, 0.2, 0]]},
             features=F, lam=0.99)]),
    ("hmm", "a warm-up that outlasts the save", [
        spec("h_warming", {"type": "hmm", "k": 2, "precision_prior": 0.1, "warm_rows": 400,
                           "covariance": "diagonal"},
             features=F, halflife=30, group="sym")]),
    ("deco", "blocks over a decay grid", [
        spec("d", {"type": "deco", "blocks": [["p", F], ["q", ["y", "x3"]]]},
             features=["x1", "x2", "y", "x3"], halflife=[15.0, 40], group="sym")]),
    ("deco", "linear dynamics", [
        spec("l", {"type": "deco", "dynamics": "linear", "alpha": 0.1, "beta": 0.8}, features=["x1", "x2", "y"],
             lam=0.95, group="sym")]),
    ("corrchange", "a window with permutations", [
        spec("cw", {"type": "corrchange", "kind": "window", "span_rows": 12, "n_perm": 30, "permute_every": 5,
                   "perm_block": 3, "seed": 9}, features=["x1", "x2", "x3"], group="sym")]),
    ("corrchange", "scalar", [
        spec("m", {"type": "corrchange", "span_rows": 16, "scalar": True}, features=["x1", "x2", "y"],
             halflife=30, group="sym")]),
    ("rcov", "blocks, groups closed by session", [
        spec("v", {"type": "rcov", "block_rows": 60}, features=F, group="sym", group_close="session",
             session="day")]),
    ("kalman", "shared covariances, reverting and fixed coefficients, two targets, a clock", [KALMAN_SHARED]),
    ("kalman", "process noise per coefficient under lam", [KALMAN_RANDOM_WALK]),
    ("holt", "two targets with gaps, a clock", [
        spec("h", {"type": "holt"}, targets=["lvl", "y"], features=[], clock="t", max_dclock=1e9,
             halflife=8.0, group="sym", min_periods=0, coef_every=1)]),
    ("seqtest", "signs of a series with gaps", [
        spec("signs", {"type": "seqtest"}, targets=["s"], features=[], group="sym")]),
    ("seqtest", "two models compared", [
        KALMAN_SHARED, KALMAN_RANDOM_WALK,
        spec("st", {"type": "seqtest", "a": "ks", "b": "kr", "a_suffix": "@h100"}, targets=["y"], features=[],
             group="sym")]),
] + [
    ("marginal", f"{name}, sharded, groups closed monotonically", [
        spec("m", dict(model, shards=3), **MARGINAL)])
    for name, model in {
        "plain": {"type": "marginal"},
        "lagged": {"type": "marginal", "lags": [1, 2, 4], "cross_lags": [2, 4], "serial_rule": "geometric"},
        "binned": {"type": "marginal", "bins": 5, "bin_warm_rows": 60},
        "windowed": {"type": "marginal", "window": 40, "window_every": 3},
    }.items()
]

# Outputs that must be filled on most rows after the save, lest the
# comparison pass on nulls: the first field, or the one named.
BUSY = {**{name: (None, 500) for name in ("lasso", "lassowin", "rls", "huber", "quantile", "class", "classwin")},
        "km": ("cluster@h30", 700)}

KINDS = set(_vantrel.model_kinds())


def every_spec_in_one_bank():
    """Each case's specs under names of their own, side by side in one bank."""
    out = []
    for i, (_, _, specs) in enumerate(CASES):
        names = {s["name"]: f"{s['name']}_{i}" for s in specs}
        for s in specs:
            s = dict(s, name=names[s["name"]])
            if s["model"].get("type") == "seqtest" and "a" in s["model"]:
                s["model"] = dict(s["model"], a=names[s["model"]["a"]], b=names[s["model"]["b"]])
            out.append(s)
    return out


TABLE = [pytest.param(specs, id=f"{kind}: {what}") for kind, what, specs in CASES]
TABLE.append(pytest.param(every_spec_in_one_bank(), id="every case in one bank"))


def test_the_table_covers_every_kind():
    assert {kind for kind, _, _ in CASES} == KINDS
    assert {s["model"]["type"] for _, _, specs in CASES for s in specs} == KINDS
    assert set(BUSY) <= {s["name"] for _, _, specs in CASES for s in specs}


@pytest.mark.parametrize("specs", TABLE)
def test_a_reloaded_bank_goes_on_as_the_bank_that_never_stopped(frame, specs, tmp_path):
    text = specs_text(*specs)
    first, rest = frame.slice(0, SPLIT), frame.slice(SPLIT)
    whole = ModelBank(text)
    whole.fit_predict(first)
    expected = whole.fit_predict(rest, row_base=SPLIT)
    # Not vacuous: every spec gave values for rows after the save.
    for s in expected:
        fields = s.struct.unnest()
        assert any(fields[c].is_not_null().any() for c in fields.columns), s.name
        if s.name in BUSY:
            field, least = BUSY[s.name]
            assert fields[field or fields.columns[0]].is_not_null().sum() > least, s.name

    original = ModelBank(text)
    original.fit_predict(first)
    saved = original.save_bytes()
    path = tmp_path / "bank.state"
    original.save(str(path))
    assert path.read_bytes() == saved
    restored = {
        "bytes": lambda: ModelBank.load_bytes(saved),
        "bytes with specs": lambda: ModelBank.load_bytes(saved, text),
        "file": lambda: ModelBank.load_bytes(path.read_bytes()),
        "pickle": lambda: pickle.loads(pickle.dumps(original)),
        "pickle of a loaded bank": lambda: pickle.loads(pickle.dumps(ModelBank.load_bytes(saved))),
        "copy": lambda: copy.copy(original),
        "deepcopy": lambda: copy.deepcopy(original),
        "deepcopy of a loaded bank": lambda: copy.deepcopy(ModelBank.load_bytes(saved)),
    }
    for how, load in restored.items():
        bank = load()
        assert bank.save_bytes() == saved, how
        assert bank.rows_seen() == SPLIT, how
        assert bank.spec_names() == original.spec_names(), how
        assert bank.specs_json() == original.specs_json(), how
        # Scoring after the load changes nothing.
        bank.predict(rest)
        assert bank.save_bytes() == saved, how
        same_outputs(bank.fit_predict(rest, row_base=SPLIT), expected)
        assert bank.save_bytes() == whole.save_bytes(), how
