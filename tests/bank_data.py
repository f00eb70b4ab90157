"""Synthetic price frames and the specs the bank tests run over them."""
import json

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
