"""The lasso, rls, huber, quantile and ew_class kinds through a bank, per
group, each row scored on the rows before it, against references computed
here: weighted least squares and ridge solves in numpy, the elastic net
minimised by scipy, the normal quantile, and Gaussian class posteriors; any
chunking of the rows gives the same outputs bit for bit."""
import numpy as np
import polars as pl
import pytest
from scipy import optimize, stats

import vantrel
from bank_data import by_group, fields_of, fit_in_chunks, outputs_equal, prices, spec, specs_text

HALFLIFE = 12.5
FEATURES = ["x1", "x2"]


def decay_weights(n, halflife):
    """Weights of rows 0..n-1 seen from row n-1: the newest weighs 1."""
    return 0.5 ** (np.arange(n - 1, -1, -1) / halflife)


def weighted_moments(x, y, weights):
    w = weights / weights.sum()
    xm, ym = w @ x, w @ y
    xc, yc = x - xm, y - ym
    return xm, ym, (xc * w[:, None]).T @ xc, (xc * w[:, None]).T @ yc


def ridge_reference(x, y, weights, ridge):
    """The centred weighted ridge fit, the penalty per unit of held weight."""
    xm, ym, cov, cross = weighted_moments(x, y, weights)
    beta = np.linalg.solve(cov + ridge * np.eye(x.shape[1]), cross)
    return np.concatenate([[ym - xm @ beta], beta])


PRICES = dict(rows=2400, seed=11)


def fit(frame, model, halflife=HALFLIFE):
    bank = vantrel.ModelBank(specs_text(spec("m", model, targets=["y"], features=FEATURES, halflife=halflife,
                                             group="sym", coef_every=1)))
    return fields_of(bank.fit_predict(frame)[0])


def test_rls_is_the_decayed_ridge_solution_of_earlier_rows(frame):
    ridge = 2.0
    got = fit(frame, {"type": "rls", "ridge": ridge})
    checked = 0
    for sym, rows in by_group(frame).items():
        z = np.column_stack([np.ones(len(rows)), frame[rows].select(FEATURES).to_numpy()])
        y = frame[rows]["y"].to_numpy()
        pred = got[rows]["pred_y"].to_numpy()
        for i in range(len(rows)):
            w = decay_weights(i, HALFLIFE)
            if i == 0 or w.sum() < 3:
                assert np.isnan(pred[i]), (sym, i)
                continue
            # The ridge start decays with the rows, from the group's first.
            info = ridge * 0.5 ** ((i - 1) / HALFLIFE) * np.eye(3) + (z[:i] * w[:, None]).T @ z[:i]
            beta = np.linalg.solve(info, (z[:i] * w[:, None]).T @ y[:i])
            assert pred[i] == pytest.approx(z[i] @ beta, rel=1e-9, abs=1e-9), (sym, i)
            checked += 1
    assert checked > frame.height - 4 * 5


def test_huber_with_an_infinite_threshold_is_weighted_least_squares(frame):
    got = fit(frame, {"type": "huber", "huber_delta": "inf"})
    checked = 0
    for sym, rows in by_group(frame).items():
        x = frame[rows].select(FEATURES).to_numpy()
        y = frame[rows]["y"].to_numpy()
        pred = got[rows]["pred_y"].to_numpy()
        for i in range(4, len(rows)):
            w = decay_weights(i, HALFLIFE)
            if w.sum() < 3:
                continue
            b = ridge_reference(x[:i], y[:i], w, 1e-6)
            assert pred[i] == pytest.approx(b[0] + x[i] @ b[1:], rel=1e-8, abs=1e-8), (sym, i)
            checked += 1
    assert checked > frame.height - 4 * 10


def test_huber_resists_outliers_that_move_least_squares(frame):
    spoiled = frame.with_columns(
        pl.when(pl.int_range(pl.len()) % 10 == 3).then(pl.col("y") + 40).otherwise(pl.col("y")).alias("y"))
    huber = fit(spoiled, {"type": "huber", "huber_delta": 1.0}, halflife=200)
    plain = fit(spoiled, {"type": "huber", "huber_delta": "inf"}, halflife=200)
    # The clean intercept is 0.3; the outliers shift a least-squares fit by
    # about 4, the Huber fit (whose error scale they widen) by less than half.
    for sym, rows in by_group(frame).items():
        huber_shift = abs(huber["coef"][int(rows[-1])][0] - 0.3)
        plain_shift = abs(plain["coef"][int(rows[-1])][0] - 0.3)
        assert plain_shift > 2.5, sym
        assert huber_shift < 0.5 * plain_shift, sym


def elastic_net(x, y, weights, lam, l1):
    """The coefficients minimising the weighted elastic net on features
    scaled to unit weighted spread (scipy, over positive and negative parts)."""
    xm, ym, cov, cross = weighted_moments(x, y, weights)
    s = np.sqrt(np.diag(cov))
    r = cov / np.outer(s, s)
    q = cross / s
    n = len(q)

    def objective(v):
        g = v[:n] - v[n:]
        value = 0.5 * g @ r @ g - q @ g + l1 * lam * v.sum() + 0.5 * lam * (1 - l1) * g @ g
        grad_g = r @ g - q + lam * (1 - l1) * g
        return value, np.concatenate([grad_g + l1 * lam, -grad_g + l1 * lam])

    res = optimize.minimize(objective, np.zeros(2 * n), jac=True, method="L-BFGS-B",
                            bounds=[(0, None)] * (2 * n), options={"ftol": 1e-15, "gtol": 1e-12, "maxiter": 10000})
    beta = (res.x[:n] - res.x[n:]) / s
    return np.concatenate([[ym - xm @ beta], beta])


@pytest.mark.parametrize("l1", [1.0, 0.5])
def test_lasso_follows_the_elastic_net_of_earlier_rows(frame, l1):
    path = [1.5, 0.2, 0.0]
    got = fit(frame, {"type": "lasso", "lasso_path": path, "l1_ratio": l1, "solve_every": 0})
    for sym, rows in by_group(frame).items():
        x = frame[rows].select(FEATURES).to_numpy()
        y = frame[rows]["y"].to_numpy()
        w = decay_weights(len(rows), HALFLIFE)
        coef = np.array(got["coef"][int(rows[-1])]).reshape(len(path), 3)
        for p, lam in enumerate(path):
            np.testing.assert_allclose(coef[p], elastic_net(x, y, w, lam, l1), rtol=1e-5, atol=1e-6,
                                       err_msg=f"{sym} {lam}")
        # Unpenalised, every prediction is the least-squares fit of the rows before.
        pred = got[rows]["pred_y__l0"].to_numpy()
        for i in range(20, len(rows)):
            b = ridge_reference(x[:i], y[:i], decay_weights(i, HALFLIFE), 0.0)
            assert pred[i] == pytest.approx(b[0] + x[i] @ b[1:], rel=1e-7, abs=1e-7), (sym, i)
        assert set(got[rows]["lam_selected_y"].to_list()) <= set(path)


def test_quantile_tracks_the_conditional_quantile():
    rng = np.random.default_rng(3)
    n = 20000
    x1 = rng.normal(size=n)
    x2 = rng.normal(size=n)
    frame = pl.DataFrame({"x1": x1, "x2": x2, "y": 0.3 + 2 * x1 - x2 + rng.normal(scale=0.5, size=n)})
    bank = vantrel.ModelBank(specs_text(spec("q", {"type": "quantile", "quantile": 0.9}, targets=["y"],
                                             features=FEATURES, halflife="inf", coef_every=1)))
    coef = fields_of(bank.fit_predict(frame)[0])["coef"][-1]
    want = [0.3 + 0.5 * stats.norm.ppf(0.9), 2.0, -1.0]
    np.testing.assert_allclose(coef, want, atol=0.06)


# Stretches of valid rows that leave a quantile fit's moments with nothing to
# say about ordinary rows: one row held, a scale of 1e-30 (the error scale
# falls with it), and features that move together.
def held_rows(rng, n):
    return np.tile([0.5, -1.0, 2.0], (n, 1)), np.full(n, 1.5)


def tiny_rows(rng, n):
    x, y = ordinary_rows(rng, n)
    return x * 1e-30, y * 1e-30


def collinear_rows(rng, n):
    x1 = rng.normal(size=n)
    return np.column_stack([x1, x1, x1]), 1 + 1.5 * x1 + rng.normal(size=n)


def ordinary_rows(rng, n):
    x = rng.normal(size=(n, 3))
    return x, 1 + x @ [2.0, -1.0, 0.5] + rng.normal(size=n)


@pytest.mark.parametrize("tau", [0.7, 0.1])
@pytest.mark.parametrize("stretch", [held_rows, tiny_rows, collinear_rows])
def test_quantile_comes_back_after_a_stretch_its_moments_cannot_describe(stretch, tau):
    halflife = 50
    text = specs_text(spec("q", {"type": "quantile", "quantile": tau}, targets=["y"], features=["x1", "x2", "x3"],
                           halflife=halflife))

    def after(middle):
        bank, rng = vantrel.ModelBank(text), np.random.default_rng(5)
        for x, y in (ordinary_rows(rng, 20 * halflife), middle(np.random.default_rng(6), 20 * halflife),
                     ordinary_rows(rng, 400 * halflife)):
            out = bank.fit_predict(pl.DataFrame({"x1": x[:, 0], "x2": x[:, 1], "x3": x[:, 2], "y": y}))
        return y, fields_of(out[0])["pred_y"].to_numpy()

    y, pred = after(stretch)
    _, twin = after(ordinary_rows)
    # y has a spread of about 2.5; the twin fed ordinary rows stays below 11.
    assert np.abs(pred).max() < 100
    # The stretch is forgotten: the last 100 halflives are the twin's, and
    # a share of about 1 - tau of the targets lies above the prediction.
    np.testing.assert_allclose(pred[-100 * halflife:], twin[-100 * halflife:], rtol=1e-9, atol=1e-9)
    assert np.mean(y[-200 * halflife:] > pred[-200 * halflife:]) == pytest.approx(1 - tau, abs=0.02)


def class_posteriors(x, labels, weights, at, classes, prior):
    """Each class's posterior at x: priors from the decayed class weights,
    Gaussian likelihoods of the weighted class means and covariances plus the
    prior scaled by the class's first row's share of its weight as of its
    last row."""
    logp = np.full(len(classes), -np.inf)
    wc = np.array([weights[labels == c].sum() for c in classes])
    for k, c in enumerate(classes):
        idx = np.flatnonzero(labels == c)
        if len(idx) == 0:
            continue
        w = weights[idx]
        m = w @ at[idx] / w.sum()
        d = at[idx] - m
        cov = (d * w[:, None]).T @ d / w.sum()
        first, last = idx[0], idx[-1]
        share = 0.5 ** ((last - first) / HALFLIFE) / (0.5 ** ((last - idx[idx <= last]) / HALFLIFE)).sum()
        sigma = cov + prior * share * np.eye(len(m))
        logp[k] = np.log(wc[k] / wc.sum()) + stats.multivariate_normal(m, sigma).logpdf(x)
    p = np.exp(logp - logp.max())
    return classes[int(np.argmax(logp))], p / p.sum()


def test_ew_class_posteriors_of_earlier_rows(frame):
    classes = np.array(["a", "b", "c"])
    x = frame.select(FEATURES).to_numpy()
    labels = np.where(x[:, 0] + 0.3 * np.random.default_rng(1).normal(size=len(x)) > 0.5, "a",
                      np.where(x[:, 1] > 0, "b", "c"))
    framed = frame.with_columns(pl.Series("lab", labels))
    prior = 0.05
    bank = vantrel.ModelBank(specs_text(spec("k", {"type": "ew_class", "classes": list(classes),
                                                   "precision_prior": prior}, targets=["lab"], features=FEATURES,
                                             halflife=HALFLIFE, group="sym")))
    got = fields_of(bank.fit_predict(framed)[0])
    checked = 0
    for sym, rows in by_group(framed).items():
        at, lab = x[rows], labels[rows]
        for i in range(len(rows)):
            w = decay_weights(i, HALFLIFE)
            out = got[int(rows[i])]
            if i == 0 or w.sum() < 3:
                assert out["class"][0] is None, (sym, i)
                continue
            best, p = class_posteriors(at[i], lab[:i], w, at[:i], classes, prior)
            assert out["class"][0] == best, (sym, i)
            np.testing.assert_allclose([out[f"p_{c}"][0] for c in classes], p, rtol=1e-8, atol=1e-12)
            checked += 1
    assert checked > frame.height - 4 * 5


CHUNK_SPECS = specs_text(
    spec("lasso", {"type": "lasso", "lasso_path": [0.5, 0.05, 0.0], "window": 60}, targets=["y"],
         features=FEATURES, clock="t", max_dclock=10, halflife=[20, 60], group="sym"),
    spec("rls", {"type": "rls"}, targets=["y"], features=FEATURES, halflife=30, group="sym"),
    spec("huber", {"type": "huber"}, targets=["y"], features=FEATURES, lam=0.99, group="sym"),
    spec("quantile", {"type": "quantile", "quantile": 0.25}, targets=["y"], features=FEATURES,
         clock="t", max_dclock=10, halflife=40, group="sym"),
    spec("class", {"type": "ew_class", "classes": ["lo", "hi"], "precision_prior": 0.1, "covariance": "shared",
                   "window": 50}, targets=["lab"], features=FEATURES, clock="t", max_dclock=10, halflife=30,
         group="sym"),
)


def run_in_chunks(frame, sizes):
    return fit_in_chunks(vantrel.ModelBank(CHUNK_SPECS), frame, sizes)


def test_every_chunking_gives_the_same_outputs():
    frame = prices(rows=1500, seed=4)
    frame = frame.with_columns(pl.when(pl.col("y") > 0.3).then(pl.lit("hi")).otherwise(pl.lit("lo")).alias("lab"))
    whole = run_in_chunks(frame, [])
    assert [s.name for s in whole] == ["lasso", "rls", "huber", "quantile", "class"]
    for s in whole:
        assert fields_of(s).drop("coef", strict=False).select(pl.all().is_not_null().sum()).row(0)[0] > 1300
    for sizes in ([1, 7, 129], [129] * 12):
        chunked = run_in_chunks(frame, sizes)
        for a, b in zip(whole, chunked):
            assert outputs_equal(a, b, ("coef",)), a.name


# Options only the models' constructors check: the spec is refused with the
# constructor's own message, by validate_spec and by the bank alike.
CONSTRUCTOR_REFUSALS = [
    ({"type": "lasso", "lasso_path": [1, 0.5], "window_every": 3}, "lasso: window_every needs `window`"),
    ({"type": "lasso", "lasso_path": [1, 0.5], "window": 0}, "window must be > 0 (got 0)"),
    ({"type": "lasso", "lasso_path": [1, 0.5], "window": 4, "window_every": 0}, "window_every must be >= 1"),
    ({"type": "ew_class", "classes": ["a", "b"], "precision_prior": 0.1, "window": 4, "window_every": 0},
     "window_every must be >= 1"),
]


@pytest.mark.parametrize("model, message", CONSTRUCTOR_REFUSALS)
def test_a_spec_the_constructor_refuses_is_refused_with_its_message(model, message):
    target = "lab" if model["type"] == "ew_class" else "y"
    text = specs_text(spec("k", model, targets=[target], features=FEATURES, halflife=10))
    with pytest.raises(ValueError) as one:
        vantrel.validate_spec(text[1:-1])
    assert str(one.value) == message
    with pytest.raises(ValueError) as bank:
        vantrel.ModelBank(text)
    assert str(bank.value) == message
