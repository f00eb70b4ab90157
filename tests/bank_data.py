"""Synthetic price frames and the specs the bank tests run over them."""
import json
import math

import msgpack
import numpy as np
import polars as pl

from vantrel import _vantrel

SYMBOLS = ["AAA", "BBB", "CCC", "DDD"]


def prices(rows=3000, seed=7, symbols=SYMBOLS):
    """Interleaved rows of several symbols: a time stamp in seconds, returns
    x1 and x2 and a target y linear in them plus noise, per symbol its own
    coefficients and scale."""
    rng = np.random.default_rng(seed)
    sym = rng.choice(symbols, size=rows)
    t = np.cumsum(rng.integers(1, 4, size=rows)).astype(float)
    x1 = rng.normal(size=rows)
    x2 = 0.5 * x1 + rng.normal(size=rows)
    slope = {s: (i + 1.0, 1.0 - 0.5 * i) for i, s in enumerate(symbols)}
    b1 = np.array([slope[s][0] for s in sym])
    b2 = np.array([slope[s][1] for s in sym])
    y = 0.3 + b1 * x1 + b2 * x2 + rng.normal(scale=0.5, size=rows)
    return pl.DataFrame({"t": t, "sym": sym, "x1": x1, "x2": x2, "y": y})


def spec(name, model, **fields):
    return {"name": name, "model": model, **fields}


def specs_text(*specs):
    return json.dumps(list(specs))


def by_group(df, column="sym"):
    """The row positions of each group, in row order."""
    idx = np.arange(df.height)
    return {s: idx[(df[column] == s).to_numpy()] for s in df[column].unique().to_list()}


def unreadable_setting(spec, group, instance, setting, why):
    """The refusal of a load whose saved setting cannot be read."""
    return (f'not a vantrel bank state file (saved group "{group}" of spec "{spec}": model instance "{instance}" '
            f"holds a setting {setting} that cannot be read: {why})")


def unpack(data):
    """A saved state decoded, its maps keyed by whatever the file holds."""
    return msgpack.unpackb(data, raw=False, strict_map_key=False)


def refusal(call, *args):
    """The text of the ValueError the call raises; None where it raises none."""
    try:
        call(*args)
    except ValueError as e:
        return str(e)
    return None


def same_value(a, b):
    """Equal in value and type, NaN equal to NaN, lists item by item."""
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same_value(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same_value(a[k], b[k]) for k in a)
    if type(a) is not type(b):
        return False
    if isinstance(a, float) and math.isnan(a):
        return math.isnan(b)
    return a == b


def show_path(path):
    return "".join(f"[{p}]" if isinstance(p, int) else f".{p}" for p in path).lstrip(".")


def first_unequal(a, b, path=()):
    """The first place two decoded files differ, shown."""
    if isinstance(a, dict) and isinstance(b, dict):
        for k in list(a) + [k for k in b if k not in a]:
            if k not in a or k not in b:
                return f"{show_path(path + (k,))} held by one save only"
            if not same_value(a[k], b[k]):
                return first_unequal(a[k], b[k], path + (k,))
    if isinstance(a, list) and isinstance(b, list) and len(a) == len(b):
        for i, (x, y) in enumerate(zip(a, b)):
            if not same_value(x, y):
                return first_unequal(x, y, path + (i,))
    return f"{show_path(path) or 'the file'}: {a!r} then {b!r}"


def model_of(doc, spec_index=0, instance=0, group=0, kind=None):
    """One saved model of a decoded state: its map of variant to record, or
    with `kind` the record of that variant."""
    model = doc["states"][spec_index][group][1]["models"][instance]["model"]
    return model if kind is None else model[kind]


def only(mapping):
    """The one (key, value) of a map that must hold exactly one."""
    [(key, value)] = mapping.items()
    return key, value


def outputs_equal(a, b, sparse=()):
    """Whether two output series are equal: the same name and type, every
    field equal with nulls and NaN in place. A field whose name starts with
    one of `sparse` is carried only by some rows (the last of every chunk
    too), so it is compared where both have it, and both must have it
    somewhere."""
    if a.name != b.name or a.dtype != b.dtype:
        return False
    a, b = a.struct.unnest(), b.struct.unnest()
    if a.columns != b.columns:
        return False
    for name in a.columns:
        if sparse and name.startswith(sparse):
            both = a[name].is_not_null() & b[name].is_not_null()
            if both.sum() == 0 or not a[name].filter(both).equals(b[name].filter(both)):
                return False
        elif not a[name].equals(b[name]):
            return False
    return True


def same_outputs(a, b, sparse=()):
    """Asserts two banks' outputs equal, spec by spec, as outputs_equal."""
    assert [s.name for s in a] == [s.name for s in b]
    for x, y in zip(a, b, strict=True):
        assert outputs_equal(x, y, sparse), x.name


def fields_of(series):
    """A struct series as a frame of its fields."""
    return series.struct.unnest()


def decay_weights(n, halflife):
    """Weights of rows 0..n-1 seen from row n-1: the newest weighs 1, each
    older row half as much per halflife rows."""
    return 0.5 ** (np.arange(n - 1, -1, -1) / halflife)


def ridge_reference(x, y, weights, ridge):
    """The centred weighted ridge fit: the penalty is per unit of held weight,
    the intercept unpenalised."""
    w = weights / weights.sum()
    xm, ym = w @ x, w @ y
    xc, yc = x - xm, y - ym
    cov = (xc * w[:, None]).T @ xc
    cross = (xc * w[:, None]).T @ yc
    beta = np.linalg.solve(cov + ridge * np.eye(x.shape[1]), cross)
    return ym - xm @ beta, beta


def despite_failing_allocations(call, tries):
    """Calls `call` with every allocation after the first `start` ones
    failing, for start = 0, 1, ... until a call succeeds; gives its result
    and how many calls raised MemoryError first."""
    import _testcapi

    failed = 0
    for start in range(tries):
        _testcapi.set_nomemory(start, 0)
        try:
            result = call()
        except MemoryError:
            failed += 1
            continue
        finally:
            _testcapi.remove_mem_hooks()
        return result, failed
    raise AssertionError(f"every one of {tries} calls ran out of memory")


def fit_in_chunks(bank, frame, sizes):
    """The bank's outputs over the frame fed in chunks of the given sizes and
    then the rest in one; one series per spec, the chunks concatenated."""
    outs, start = None, 0
    for size in list(sizes) + [frame.height]:
        chunk = frame.slice(start, size)
        got = bank.fit_predict(chunk, row_base=start)
        outs = [[s] for s in got] if outs is None else [o + [s] for o, s in zip(outs, got)]
        start += chunk.height
        if start >= frame.height:
            break
    return [pl.concat(o) for o in outs]


# Every kind as a refusal lists the expected words, in the registry's order
# (which test_functions holds to its literal list).
KIND_LIST = "one of " + ", ".join(f"`{kind}`" for kind in _vantrel.model_kinds())


# One valid spec of every kind: the least each kind needs besides the common
# fields (a name, targets ["y"], features, a half-life of 10).
EVERY_KIND = {
    "ew_ridge": {},
    "lasso": dict(model={"type": "lasso", "lasso_path": [1.0, 0.1]}),
    "kalman": dict(model={"type": "kalman", "coef_halflife": 100}),
    "huber": {},
    "quantile": dict(model={"type": "quantile", "quantile": 0.9}),
    "ftrl": {},
    "ew_cov": dict(targets=[]),
    "sgd": {},
    "pa": {},
    "holt": dict(features=[]),
    "rls": {},
    "kmeans": dict(model={"type": "kmeans", "k": 3}),
    "micro": dict(model={"type": "micro", "eps": 0.5}),
    "ew_class": dict(model={"type": "ew_class", "classes": ["a", "b"], "precision_prior": 1.0}),
    "seqtest": dict(features=[], halflife=None),
    "marginal": {},
    "deco": {},
    "rcov": dict(model={"type": "rcov", "block_rows": 100}, group="g", group_close="session", session="d",
                 halflife=None),
    "hmm": dict(model={"type": "hmm", "k": 2, "precision_prior": 1.0}),
    "corrchange": dict(model={"type": "corrchange", "span_rows": 50}, halflife=None),
    "bocpd": dict(halflife=None),
}


# The small frame of two groups and the specs of every kind the tests of
# saved files run on it.
def make_frame(rows=96):
    """Two groups, a clock `t` that rises and a clock `tj` that steps back
    once at row 72, sessions `d` and their pairs `dd`, weights `w`, labels
    `lab`, hazards `hz`, a target `y` whose level jumps at row 28 (so drift
    shows), a second target `y2` with gaps and a target `yb` of 0 and 1 but
    once."""
    rng = np.random.default_rng(11)
    x1 = rng.normal(size=rows)
    x2 = 0.5 * x1 + rng.normal(size=rows)
    t = np.cumsum(rng.integers(1, 4, size=rows)).astype(float)
    i = np.arange(rows)
    y = 0.3 + x1 - 0.5 * x2 + rng.normal(scale=0.5, size=rows) + np.where(i >= 28, 4.0, 0.0)
    return pl.DataFrame({
        "t": t, "tj": np.where(i >= 72, t - 60.0, t),
        "g": ["a", "b"] * (rows // 2),
        "x1": x1, "x2": x2, "y": y,
        "y2": np.where(i % 5 == 2, None, x1 + rng.normal(size=rows)).tolist(),
        "yb": np.where(i == 60, 0.5, (x1 > 0).astype(float)),
        "hz": rng.uniform(2.0, 50.0, size=rows),
        "lab": rng.choice(["a", "b"], size=rows).tolist(),
        "d": [str(i // 16) for i in range(rows)],
        "dd": [str(i // 32) for i in range(rows)],
        "w": rng.uniform(0.5, 2.0, size=rows),
    })


COMMON = {"name": "s", "targets": ["y"], "features": ["x1", "x2"], "halflife": 10, "group": "g"}
# Predicting specs a seqtest spec can compare, one of them a grid.
RIVALS = [{"name": name, "model": {"type": kind}, "targets": ["y"], "features": ["x1", "x2"], "halflife": halflife,
           "group": "g"}
          for name, kind, halflife in [("p", "ew_ridge", 10), ("q", "ew_ridge", [5, 20]), ("r", "pa", 10)]]
# What each kind needs beyond COMMON to run on FRAME (a None removes a common
# field), its warm-ups short enough to end within its first 48 rows; `bases`
# are the settings some of its options need before they take two values;
# `rivals` the specs its bank holds beside it.
KINDS = {
    "ew_ridge": {"bases": [{"session": "d", "session_gap": 5, "session_shrink": 0.3, "long_halflife": 40}]},
    "lasso": {"model": {"lasso_path": [1.0, 0.1]}},
    "ftrl": {"bases": [{"targets": ["yb"]}]},
    "kalman": {"model": {"coef_halflife": 100}},
    "quantile": {"model": {"quantile": 0.9}},
    "ew_cov": {"top": {"targets": []},
               "bases": [{"stats": ["mean", "cov", "mahal", "lagcorr"], "precision_prior": 0.01,
                          "mahal_quantiles": [0.1, 0.9], "pca": 1, "lags": [1]}]},
    "holt": {"top": {"features": []}},
    "kmeans": {"model": {"k": 2, "warm_rows": 6}, "bases": [{"split_merge_every": 2, "halflife": 2}]},
    "micro": {"model": {"eps": 0.5}},
    "ew_class": {"top": {"targets": ["lab"]}, "model": {"classes": ["a", "b"], "precision_prior": 1.0}},
    "seqtest": {"top": {"features": [], "halflife": None}, "rivals": RIVALS,
                "bases": [{"a": "p", "b": "q", "b_suffix": "@h5"}, {"a": "q", "a_suffix": "@h5", "b": "p"}]},
    "marginal": {"bases": [{"lags": [1, 2]}, {"bins": 4, "bin_warm_rows": 8}]},
    "deco": {"bases": [{"dynamics": "linear", "alpha": 0.05, "beta": 0.9}]},
    "rcov": {"top": {"targets": [], "group_close": "session", "session": "d", "halflife": None},
             "model": {"block_rows": 6},
             "bases": [{"kind": "preavg"}, {"group": "dd", "group_close": "monotone", "session_gap": 5}]},
    "hmm": {"model": {"k": 2, "precision_prior": 1.0, "warm_rows": 6},
            "bases": [{"means": [-1.0, -1.0, 1.0, 1.0], "covs": [1.0, 0.0, 0.0, 1.0, 1.0, 0.0, 0.0, 1.0]},
                      {"exog_tvtp": "w", "targets": ["w"],
                       "tvtp_coef": [[2.0, -2.0, -2.0, 2.0], [0.0, 0.5, 0.5, 0.0]]}]},
    "corrchange": {"top": {"targets": [], "features": ["x1", "x2", "y"], "halflife": None},
                   "model": {"span_rows": 8},
                   "bases": [{"scalar": True, "halflife": 10}, {"kind": "window", "span_rows": 4, "n_perm": 20}]},
    "bocpd": {"top": {"targets": [], "halflife": None},
              "bases": [{"emission": "robust"}, {"hazard_col": "hz", "targets": ["hz"]}]},
    "sgd": {"bases": [{"loss": "huber"}, {"loss": "quantile", "quantile": 0.9}, {"loss": "epsilon_insensitive"},
                      {"schedule": "inv_scaling"}]},
}
# Settings every kind's bases may take, each group added as a whole where the
# kind accepts it: a grid and the residual trackers; a clock that steps back
# once, sessions, weights, a window (a model option of the windowed kinds:
# `model` holds options set in the spec's model), a solve cadence and a second
# target with gaps; and groups closed as their key moves on.
TRACED = [{"halflife": [5, 20]}, {"emit_sigma": True}, {"emit_resid_z": True}, {"emit_metrics": True},
          {"emit_error_inflation": True}, {"emit_autocorr": True}, {"emit_drift": True, "drift_threshold": 1},
          {"emit_averaged": True}, {"emit_selected": True}, {"conformal": 0.9}, {"resid_quantiles": [0.1, 0.9]}]
CLOCKED = [{"clock": "tj", "max_dclock": 4, "on_clock_reset": "reset_state", "min_backwards_jump": 10},
           {"session": "d", "session_gap": 5}, {"weight": "w"}, {"model": {"window": 30}}, {"solve_every": 6},
           {"targets": ["y", "y2"]}]
CLOSING = [{"group": "d", "group_close": "monotone"}]


def plain_spec(kind):
    needs = KINDS.get(kind, {})
    s = {**COMMON, **needs.get("top", {}), "model": {"type": kind, **needs.get("model", {})}}
    return {k: v for k, v in s.items() if v is not None}


def bank_specs(kind, spec):
    return json.dumps(KINDS.get(kind, {}).get("rivals", []) + [spec])


def with_options(spec, options, top_level):
    """The spec with the options set, each at the top where `top_level` names
    it, else in its model, and those `model` holds in its model; a None value
    removes it."""
    s = {**spec, "model": dict(spec["model"])}
    for option, value in options.items():
        if option == "model":
            s = with_options(s, value, ())
            continue
        place = s if option in top_level else s["model"]
        if value is None:
            place.pop(option, None)
        else:
            place[option] = value
    return s
