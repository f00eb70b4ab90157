"""The bank's outputs against independent references: pandas' exponentially
weighted statistics for ew_cov and a weighted ridge solve in numpy for
ew_ridge, per group, each row scored on the rows before it; and the residual
spread after a prediction past 1e154 against a twin bank that never made
one."""
import json

import numpy as np
import pandas as pd
import polars as pl
import pytest

import vantrel
from bank_data import by_group, decay_weights, fields_of, ridge_reference, spec, specs_text

HALFLIFE = 12.5


def earlier(frame):
    """Statistics of the rows before each row: pandas' rows shifted down one."""
    return frame.shift(1)


PRICES = dict(rows=2400, seed=11)


def test_ew_cov_equals_pandas_ewm_of_earlier_rows(frame):
    features = ["x1", "x2", "y"]
    stats = ["mean", "var", "std", "cov", "corr"]
    bank = vantrel.ModelBank(specs_text(spec("c", {"type": "ew_cov", "stats": stats}, features=features,
                                              halflife=HALFLIFE, group="sym")))
    got = fields_of(bank.fit_predict(frame)[0])
    min_periods = len(features) + 1  # the kind's default: one more than the columns
    pairs = [(a, b) for i, a in enumerate(features) for b in features[i + 1:]]
    checked = 0
    for sym, rows in by_group(frame).items():
        part = pd.DataFrame({c: frame[rows][c].to_numpy() for c in features})
        # adjust=True weighs row k back by (1 - alpha)^k with alpha from the
        # halflife, normalised by the weights' sum; bias=True is the weighted
        # population (co)variance the bank keeps.
        ewm = part.ewm(halflife=HALFLIFE, adjust=True)
        expect = {f"mean_{c}": earlier(ewm.mean()[c]) for c in features}
        var = ewm.var(bias=True)
        expect.update({f"var_{c}": earlier(var[c]) for c in features})
        expect.update({f"std_{c}": earlier(np.sqrt(var[c])) for c in features})
        for a, b in pairs:
            expect[f"cov_{a}_{b}"] = earlier(part[a].ewm(halflife=HALFLIFE, adjust=True).cov(part[b], bias=True))
            expect[f"corr_{a}_{b}"] = earlier(part[a].ewm(halflife=HALFLIFE, adjust=True).corr(part[b]))
        # The weight held before each row; statistics are withheld below min_periods.
        held = np.array([decay_weights(i, HALFLIFE).sum() for i in range(len(rows))])
        ready = held >= min_periods
        mine = got[rows]
        for name, values in expect.items():
            column = mine[name].to_numpy()
            assert np.isnan(column[~ready]).all(), (sym, name)
            np.testing.assert_allclose(column[ready], values.to_numpy()[ready], rtol=1e-9, atol=1e-12,
                                       err_msg=f"{sym} {name}")
            checked += int(ready.sum())
        np.testing.assert_allclose(mine["n_eff"].to_numpy()[1:], held[1:], rtol=1e-12)
    assert checked > 10 * frame.height


@pytest.mark.parametrize("ridge", [1e-6, 0.75])
def test_ew_ridge_predictions_equal_a_weighted_ridge_solve_over_earlier_rows(frame, ridge):
    features = ["x1", "x2"]
    bank = vantrel.ModelBank(specs_text(spec("r", {"type": "ew_ridge", "ridge": ridge}, targets=["y"],
                                              features=features, halflife=HALFLIFE, group="sym", coef_every=1)))
    got = fields_of(bank.fit_predict(frame)[0])
    p = len(features) + 1  # the default min_periods: the coefficients, intercept included
    checked = 0
    for sym, rows in by_group(frame).items():
        x = frame[rows].select(features).to_numpy()
        y = frame[rows]["y"].to_numpy()
        pred = got[rows]["pred_y"].to_numpy()
        coef = got[rows]["coef"].to_list()
        for i in range(len(rows)):
            weights = decay_weights(i, HALFLIFE)
            if weights.sum() < p:
                assert np.isnan(pred[i]), (sym, i)
                continue
            intercept, beta = ridge_reference(x[:i], y[:i], weights, ridge)
            assert pred[i] == pytest.approx(intercept + x[i] @ beta, rel=1e-9, abs=1e-9), (sym, i)
            checked += 1
        # The coefficients after the group's last row, solved from all of it.
        intercept, beta = ridge_reference(x, y, decay_weights(len(rows), HALFLIFE), ridge)
        np.testing.assert_allclose(coef[-1], [intercept, *beta], rtol=1e-9, atol=1e-12)
        resid = got[rows]["resid_y"].to_numpy()
        finite = ~np.isnan(pred)
        np.testing.assert_allclose(resid[finite], y[finite] - pred[finite], rtol=1e-12, atol=1e-12)
    assert checked > frame.height - 4 * 10


def test_a_ridge_that_matters_moves_the_predictions(frame):
    # Guards the reference itself: the two ridge values must not agree.
    outs = []
    for ridge in (1e-6, 0.75):
        bank = vantrel.ModelBank(specs_text(spec("r", {"type": "ew_ridge", "ridge": ridge}, targets=["y"],
                                                  features=["x1", "x2"], halflife=HALFLIFE, group="sym")))
        outs.append(fields_of(bank.fit_predict(frame)[0])["pred_y"].to_numpy())
    both = ~np.isnan(outs[0])
    assert np.abs(outs[0][both] - outs[1][both]).max() > 0.05


# One row whose feature, 1e60, lifts a prediction past 1e154, so that its
# squared residual, weighted above 1, overflows: the residual spread is held
# at the largest double there, and must come down again with the ordinary
# rows after it (it stayed at 1.34e154 for good), to the twin's that saw an
# ordinary row in its place.
@pytest.mark.parametrize("model", [{"type": "ew_ridge"}, {"type": "kalman", "coef_halflife": 10, "standardize": False},
                                   {"type": "rls"}, {"type": "huber"}], ids=lambda m: m["type"])
def test_the_residual_spread_comes_down_after_a_prediction_past_1e154(model):
    text = specs_text(spec("s", model, targets=["y"], features=["x"], halflife=5, weight="w", emit_sigma=True))
    rng = np.random.default_rng(4)

    def rows(x, y=None):
        y = 1e98 * (x + 0.1 * rng.normal(size=len(x))) if y is None else y
        return pl.DataFrame({"x": x, "y": y, "w": np.full(len(x), 3.0)})

    start, after = rows(rng.normal(size=300)), rows(rng.normal(size=3000))
    sigma = {}
    for burst in (1e60, 1.0):
        bank = vantrel.ModelBank(text)
        bank.fit_predict(start)
        bank.fit_predict(rows(np.array([burst]), np.array([1e98])))
        sigma[burst] = fields_of(bank.fit_predict(after)[0])["sigma_y"].to_numpy()
    assert sigma[1e60][0] == pytest.approx(1.3407807929942596e154)  # held at the largest double
    assert sigma[1e60][1500] < 1e154
    assert sigma[1e60][-1] == pytest.approx(sigma[1.0][-1], rel=1e-9)


# ew_ridge's own running mean square of its one-step errors (saved as sig2)
# takes a squared error whose weighted term overflows by the weights' shares,
# as robust and kalman do: the weight-3 row's error of 1.2e154 enters it (it
# was left out, the mean square staying at the ordinary rows'), and the
# ordinary rows after it bring it down again.
def test_ew_ridge_takes_an_error_whose_weighted_square_overflows_by_shares():
    text = specs_text(spec("s", {"type": "ew_ridge"}, targets=["y"], features=["x"], halflife="inf", weight="w"))
    rng = np.random.default_rng(4)
    x = rng.normal(size=300)
    bank = vantrel.ModelBank(text)
    bank.fit_predict(pl.DataFrame({"x": x, "y": 1e98 * x, "w": np.ones(300)}))

    def sig2():
        return json.loads(bank.save_json_string())["states"][0][0][1]["models"][0]["model"]["EwRidge"]["sig2"][0]

    held = json.loads(bank.save_json_string())["states"][0][0][1]["models"][0]["model"]["EwRidge"]["wsig"][0]
    before = sig2()
    out = fields_of(bank.fit_predict(pl.DataFrame({"x": [1.2e56], "y": [0.0], "w": [3.0]}))[0])
    e = 0.0 - out["pred_y"][0]
    assert 3 * e * e == np.inf > e * e
    # The plain weighted mean, taken in units of 1e300 where it is a number.
    unit = 1e300
    want = (3 * (e / 1e150) ** 2 + held * (before / unit)) / (3 + held) * unit
    assert sig2() == pytest.approx(want, rel=1e-12)
