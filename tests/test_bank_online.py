"""The online learners (sgd, pa, ftrl) in a bank, per group: each row scored
with the state before it, against plain numpy learners over the group's rows,
the feature scaler's statistics from pandas' exponentially weighted moments;
and any chunking of the rows gives the same outputs."""
import numpy as np
import pandas as pd
import polars as pl
import pytest

import vantrel
from bank_data import by_group, fields_of, fit_in_chunks, prices, spec, specs_text

HALFLIFE = 8.0
FEATURES = ["x1", "x2"]


@pytest.fixture(scope="module")
def frame():
    f = prices(rows=1600, seed=17)
    return f.with_columns(up=(pl.col("y") > 0.3).cast(pl.Float64))


def held_before(n, halflife):
    """The weight held before each of n unit-weight rows, one clock unit apart."""
    factor = 0.5 ** (1 / halflife) if np.isfinite(halflife) else 1.0
    out, w = np.zeros(n), 0.0
    for i in range(n):
        out[i] = w
        w = 1 + factor * w
    return out


def expect_scores(got, want, ready, what):
    assert np.isnan(got[~ready]).all(), what
    np.testing.assert_allclose(got[ready], want[ready], rtol=1e-9, atol=1e-12, err_msg=what)
    assert ready.sum() > 0


def sgd_reference(x, y, rate, l2, clip, delta):
    """Huber-loss steps on features standardised by their exponentially
    weighted mean and population variance including the row itself (what
    pandas' ewm gives at that row), an unpenalised intercept first."""
    part = pd.DataFrame(x)
    ewm = part.ewm(halflife=HALFLIFE, adjust=True)
    mean = ewm.mean().to_numpy()
    var = np.nan_to_num(ewm.var(bias=True).to_numpy())
    sd = np.where(var > 0, np.sqrt(np.maximum(var, 0)), 1.0)
    z = (x - mean) / sd
    beta = np.zeros(x.shape[1] + 1)
    preds = np.empty(len(y))
    for t in range(len(y)):
        eta = beta[0] + z[t] @ beta[1:]
        preds[t] = eta
        r = np.clip(eta - y[t], -delta, delta)
        gi = np.clip(r, -clip, clip)
        g = np.clip(l2 * beta[1:] + z[t] * r, -clip, clip)
        beta[0] -= rate * gi
        beta[1:] -= rate * g
    # The last coefficients in raw units, from the scaler as it stands after
    # the last row.
    raw = beta[1:] / sd[-1]
    return preds, np.concatenate([[beta[0] - mean[-1] @ raw], raw])


def pa_reference(x, y, c, eps):
    """pa1 steps, the row with its intercept."""
    rows = np.column_stack([np.ones(len(y)), x])
    beta = np.zeros(rows.shape[1])
    preds = np.empty(len(y))
    for t in range(len(y)):
        o = rows[t] @ beta
        preds[t] = o
        loss = max(abs(y[t] - o) - eps, 0.0)
        if loss > 0:
            tau = min(loss / (rows[t] @ rows[t]), c)
            beta += np.sign(y[t] - o) * tau * rows[t]
    return preds, beta


def ftrl_reference(x, y, alpha, beta, l1, l2):
    """The textbook per-coordinate FTRL-Proximal learner, logistic loss, the
    intercept a coordinate like the others."""
    rows = np.column_stack([np.ones(len(y)), x])
    z = np.zeros(rows.shape[1])
    n = np.zeros(rows.shape[1])
    preds = np.empty(len(y))

    def weights():
        w = -(z - np.sign(z) * l1) / ((beta + np.sqrt(n)) / alpha + l2)
        return np.where(np.abs(z) <= l1, 0.0, w)

    for t in range(len(y)):
        w = weights()
        p = 1 / (1 + np.exp(-(rows[t] @ w)))
        preds[t] = p
        g = (p - y[t]) * rows[t]
        sigma = (np.sqrt(n + g * g) - np.sqrt(n)) / alpha
        z += g - sigma * w
        n += g * g
    return preds, weights()


CASES = {
    "sgd": (spec("sgd", {"type": "sgd", "loss": "huber", "huber_delta": 0.8, "learning_rate": 0.05, "l2": 0.01,
                         "clip_gradient": 3, "scale_features": True},
                 targets=["y"], features=FEATURES, halflife=HALFLIFE, group="sym"),
            "y", lambda x, y: sgd_reference(x, y, 0.05, 0.01, 3.0, 0.8), HALFLIFE),
    "pa": (spec("pa", {"type": "pa", "c": 0.1, "eps": 0.2}, targets=["y"], features=FEATURES,
                halflife=HALFLIFE, group="sym"),
           "y", lambda x, y: pa_reference(x, y, 0.1, 0.2), HALFLIFE),
    "ftrl": (spec("ftrl", {"type": "ftrl", "alpha": 0.2, "beta": 0.5, "l1": 0.05, "l2": 0.3},
                  targets=["up"], features=FEATURES, lam=1, group="sym"),
             "up", lambda x, y: ftrl_reference(x, y, 0.2, 0.5, 0.05, 0.3), np.inf),
}


@pytest.mark.parametrize("kind", sorted(CASES))
def test_scores_are_the_reference_learners(frame, kind):
    the_spec, target, reference, halflife = CASES[kind]
    bank = vantrel.ModelBank(specs_text(the_spec))
    got = fields_of(bank.fit_predict(frame)[0])
    min_periods = len(FEATURES) + 1  # the features and the intercept
    for sym, rows in by_group(frame).items():
        part = frame[rows]
        x = part.select(FEATURES).to_numpy()
        preds, _ = reference(x, part[target].to_numpy())
        held = held_before(len(rows), halflife)
        mine = got[rows]
        np.testing.assert_allclose(mine["n_eff"].to_numpy(), held, rtol=1e-12, err_msg=sym)
        ready = held >= min_periods
        expect_scores(mine[f"pred_{target}"].to_numpy(), preds, ready, f"{kind} {sym}")
        resid = part[target].to_numpy() - preds
        expect_scores(mine[f"resid_{target}"].to_numpy(), resid, ready, f"{kind} {sym} residual")


@pytest.mark.parametrize("kind", sorted(CASES))
def test_the_last_rows_coefficients(frame, kind):
    the_spec, target, reference, _ = CASES[kind]
    one = {k: v for k, v in the_spec.items() if k != "group"}
    bank = vantrel.ModelBank(specs_text(one))
    coef = fields_of(bank.fit_predict(frame)[0])["coef"]
    _, want = reference(frame.select(FEATURES).to_numpy(), frame[target].to_numpy())
    np.testing.assert_allclose(np.array(coef[-1]), want, rtol=1e-9, atol=1e-12)
    assert coef[:-1].is_null().all()


def test_any_chunking_gives_the_same_outputs(frame):
    specs = specs_text(*(c[0] for c in CASES.values()),
                       spec("bounded", {"type": "pa", "coef_min": -1, "coef_max": [2, 0.5], "coef_sum": 0.75},
                            targets=["y"], features=FEATURES, halflife=HALFLIFE, group="sym"),
                       spec("ada", {"type": "sgd", "schedule": "adagrad", "scale_features": True, "coef_min": 0},
                            targets=["y", "up"], features=FEATURES, halflife=[5, 50], group="sym"))

    def run(sizes):
        return [fields_of(s) for s in fit_in_chunks(vantrel.ModelBank(specs), frame, sizes)]

    whole = run([])
    for sizes in ([1, 7, 129], [1] * 30, [129] * 13):
        for a, b in zip(whole, run(sizes)):
            for name in a.columns:
                if name.startswith("coef"):
                    # The last row of every chunk carries the coefficients.
                    both = a[name].is_not_null() & b[name].is_not_null()
                    assert both.sum() > 0
                    assert a[name].filter(both).equals(b[name].filter(both)), name
                else:
                    assert a[name].equals(b[name]), (sizes, name)


def test_a_bound_that_does_not_fit_refuses_the_spec():
    bad = specs_text(spec("b", {"type": "sgd", "coef_min": [0, 0, 0]}, targets=["y"], features=FEATURES,
                          halflife=HALFLIFE))
    with pytest.raises(ValueError, match=r"^sgd: coef_min lists 3 bounds for 2 features$"):
        vantrel.validate_spec(bad[1:-1])
    with pytest.raises(ValueError, match=r"^sgd: coef_min lists 3 bounds for 2 features$"):
        vantrel.ModelBank(bad)


# A long stretch of rows whose features are unusable decays the scaler's
# weight to almost nothing; the first usable row after it then read its move
# in a spread made of rounding and predicted 1e73, which the residual spread
# and the conformal interval kept for thousands of rows.
def test_a_scaled_sgd_comes_back_after_a_long_stretch_of_unusable_features():
    text = specs_text(spec("s", {"type": "sgd", "scale_features": True, "learning_rate": 0.02},
                           targets=["y"], features=["x1", "x2", "x3"], halflife=10, conformal=0.9))
    rng = np.random.default_rng(1)

    def rows(n, unusable=False):
        x = rng.normal(size=(n, 3))
        y = 1 + x @ [2.0, -1.0, 0.5] + rng.normal(size=n)
        if unusable:
            x[:] = np.nan
        return pl.DataFrame({"x1": x[:, 0], "x2": x[:, 1], "x3": x[:, 2], "y": y})

    bank = vantrel.ModelBank(text)
    for part in (rows(500), rows(6000, unusable=True)):
        bank.fit_predict(part)
    after = rows(3000)
    out = fields_of(bank.fit_predict(after)[0])
    pred = out["pred_y"].to_numpy()
    assert np.nanmax(np.abs(pred)) < 100
    # Once the row's move is learned the interval is the targets' size again.
    width = (out["hi_y"] - out["lo_y"]).to_numpy()[-1000:]
    assert np.nanmax(width) < 20
