"""Synthetic price frames and the specs the bank tests run over them."""
import json

import numpy as np
import polars as pl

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
