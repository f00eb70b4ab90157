"""Adaptive conformal intervals through a bank: the half-width is a multiple of
the residual spread, so an interval that a stretch of wild rows widened comes
back with the spread once ordinary rows follow, against a twin bank fed the
ordinary rows alone; and on stationary data the share of targets inside
their interval is the coverage asked for, counted with numpy."""
import json

import numpy as np
import polars as pl
import pytest

import vantrel

# The kinds that predict, each with options an ordinary user would give.
KINDS = {
    "ew_ridge": {"type": "ew_ridge"},
    "lasso": {"type": "lasso", "lasso_path": [0.0]},
    "kalman": {"type": "kalman", "coef_halflife": 200},
    "huber": {"type": "huber"},
    "quantile": {"type": "quantile", "quantile": 0.5},
    "ftrl": {"type": "ftrl", "loss": "squared"},
    "sgd": {"type": "sgd"},
    "pa": {"type": "pa"},
    "holt": {"type": "holt"},
    "rls": {"type": "rls"},
}


def data(rows, seed, kind="ew_ridge"):
    """Two normal features and a target on them with noise of sd 0.5 (a
    level with noise for holt, which reads no feature)."""
    r = np.random.default_rng(seed)
    x1, x2 = r.normal(size=rows), r.normal(size=rows)
    level = 5.0 if kind == "holt" else 1 + x1 - 0.5 * x2
    return x1, x2, level + 0.5 * r.normal(size=rows)


def intervals(kind, x1, x2, y, halflife=5, coverage=0.9, label_delay=None, window=None):
    """The lower and upper bounds each row was shown (on arrival, under a
    label delay, on a clock that counts the rows), by a model that keeps a
    window of rows where one is given."""
    model = {**KINDS[kind], **({"window": window} if window else {})}
    spec = {"name": "m", "model": model, "targets": ["y"], "conformal": coverage,
            "features": [] if kind == "holt" else ["x1", "x2"]}
    if kind == "rls":
        spec["lam"] = 0.5 ** (1 / halflife)
    else:
        spec["halflife"] = halflife
    if label_delay:
        spec.update(clock="t", max_dclock=5, label_delay=label_delay)
    bank = vantrel.ModelBank(json.dumps([spec]))
    rows = pl.DataFrame({"t": np.arange(len(y), dtype=float), "x1": x1, "x2": x2, "y": y})
    out = bank.fit_predict(rows)[0].struct.unnest()
    lo = next(c for c in out.columns if c.startswith("lo_"))
    return out[lo].to_numpy(), out["hi_" + lo[3:]].to_numpy()


def half_width(kind, x1, x2, y, **kw):
    lo, hi = intervals(kind, x1, x2, y, **kw)
    return (hi - lo) / 2


def assert_within_one_and_a_half(got, twin):
    ratio = got / twin
    assert ratio.max() < 1.5 and ratio.min() > 1 / 1.5, (ratio.min(), ratio.max())


def inside(lo, hi, y):
    shown = np.isfinite(lo) & np.isfinite(hi)
    return ((y[shown] >= lo[shown]) & (y[shown] <= hi[shown])).mean()


# One target spike after 2,000 ordinary rows: from the given number of rows
# on, the half-width stays within 1.5 times the spike-free twin's either way.
@pytest.mark.parametrize("spike, back_within", [(10, 200), (100, 200), (1e3, 200), (1e6, 1000)])
def test_an_interval_forgets_a_target_spike(spike, back_within):
    x1, x2, y = data(2000 + back_within + 1000, seed=0)
    twin = half_width("ew_ridge", x1, x2, y)
    y[2000] += spike
    got = half_width("ew_ridge", x1, x2, y)
    after = slice(2000 + back_within, None)
    assert_within_one_and_a_half(got[after], twin[after])


# Coverage asked for, counted over 5,000 stationary rows after the first 200;
# under a label delay, rows are judged against the interval shown on arrival.
@pytest.mark.parametrize("kind, coverage, halflife, delay",
                         [*((k, 0.9, 5, None) for k in ("ew_ridge", "kalman", "sgd", "holt", "rls", "quantile")),
                          ("ew_ridge", 0.5, 5, None), ("ew_ridge", 0.99, 5, None), ("kalman", 0.9, 50, None),
                          ("ew_ridge", 0.9, 5, 10), ("ew_ridge", 0.9, 50, 3)])
def test_stationary_coverage_is_the_coverage_asked_for(kind, coverage, halflife, delay):
    x1, x2, y = data(5200, seed=1, kind=kind)
    lo, hi = intervals(kind, x1, x2, y, halflife=halflife, coverage=coverage, label_delay=delay)
    assert abs(inside(lo[200:], hi[200:], y[200:]) - coverage) <= 0.01


# 50 rows at 1e100 inflate every kind's spread; the interval comes back with
# it, instead of staying near ±5e99 and covering every row for good.
@pytest.mark.parametrize("kind", sorted(KINDS))
def test_an_interval_comes_back_after_a_burst_at_1e100(kind):
    x1, x2, y = data(2050 + 6000, seed=3, kind=kind)
    twin = half_width(kind, x1, x2, y)
    y[2000:2050] = 1e100
    lo, hi = intervals(kind, x1, x2, y)
    tail = slice(-1000, None)
    assert_within_one_and_a_half(((hi - lo) / 2)[tail], twin[tail])
    assert abs(inside(lo[tail], hi[tail], y[tail]) - 0.9) < 0.04


# sgd takes a while to follow a level shift of the target; the interval
# widens with the misses, then narrows again as the learner catches up.
def test_sgd_coverage_returns_after_a_level_shift():
    x1, x2, y = data(3000 + 6000, seed=4)
    y[3000:] += 100
    lo, hi = intervals("sgd", x1, x2, y)
    later = slice(5000, None)
    assert abs(inside(lo[later], hi[later], y[later]) - 0.9) <= 0.02


# Row by row, the half-width over the spread shown with it (`sigma`) moves by
# rate × (miss − 1 + coverage): up after a target outside its interval, down
# after one inside; with the spread of a residual window as well.
@pytest.mark.parametrize("window", [None, 30])
def test_the_half_width_is_a_multiple_of_the_spread_moved_by_the_misses(window):
    x1, x2, y = data(600, seed=5)
    y[300] += 50
    model = {"type": "ew_ridge", **({"window": window} if window else {})}
    spec = {"name": "m", "model": model, "targets": ["y"], "features": ["x1", "x2"], "halflife": 5,
            "conformal": 0.8, "conformal_rate": 0.1, "emit_sigma": True}
    out = vantrel.ModelBank(json.dumps([spec])).fit_predict(
        pl.DataFrame({"x1": x1, "x2": x2, "y": y}))[0].struct.unnest()
    lo, hi, sigma, pred = (out[c].to_numpy() for c in ("lo_y", "hi_y", "sigma_y", "pred_y"))
    units = (hi - lo) / 2 / sigma
    miss = np.abs(y - pred) > (hi - lo) / 2
    rows = np.isfinite(units[:-1]) & np.isfinite(units[1:])
    assert rows.sum() > 500
    step = units[1:] - units[:-1]
    np.testing.assert_allclose(step[rows], (0.1 * (miss[:-1] - 0.2))[rows], atol=1e-9)


# A windowed spread reads 0 over a stretch of constant rows (its residuals
# are all alike), and a small positive number once ordinary rows begin a
# younger total: the interval starts afresh with that spread, instead of
# taking the width it kept through the stretch for millions of spreads.
@pytest.mark.parametrize("kind", ["ew_ridge", "lasso"])
def test_a_windowed_interval_comes_back_after_constant_rows(kind):
    x1, x2, y = data(1000 + 1000 + 1000, seed=6)
    twin = half_width(kind, x1, x2, y, halflife="inf", window=30)
    x1[1000:2000] = x2[1000:2000] = y[1000:2000] = 1.0
    got = half_width(kind, x1, x2, y, halflife="inf", window=30)
    # From two windows after the stretch on.
    assert_within_one_and_a_half(got[2060:], twin[2060:])
