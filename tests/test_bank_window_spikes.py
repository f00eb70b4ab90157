"""A window forgets what has left it. A windowed statistic is a running total
less an older snapshot, and one row far larger than the rest stays in the
total: once the window has moved past it, the subtraction would cancel to
rounding. Each case feeds a bank ordinary rows with one spike in them, and
the same bank the rows without it: after the window has left the spike their
outputs agree to rounding (and ew_cov's agree with numpy's moments of the
rows in the window). A bank saved while it moves on from a spike loads and
goes on as the bank never saved, and a bank that meets no spike saves as it
always did."""
import json

import msgpack
import numpy as np
import polars as pl
import pytest

import vantrel

ModelBank = vantrel.ModelBank


def frames(rows, at, size, columns, features=2, seed=0):
    """Rows of normal features, a target y = 1 + 2 x1 - x2 + noise (and more
    features summed in), a label by the sign of x1 + x2; with `size` in
    `columns` at row `at`, and without."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(features, rows))
    y = 1 + 2 * x[0] - x[1] + x[2:].sum(axis=0) + rng.normal(scale=0.5, size=rows)
    label = np.where(x[0] + x[1] + rng.normal(scale=0.5, size=rows) > 0, "up", "down")
    data = {f"x{i + 1}": x[i] for i in range(features)} | {"y": y}
    clean = pl.DataFrame(data | {"lab": label})
    spiked = {name: values.copy() for name, values in data.items()}
    for name in columns:
        spiked[name][at] = size
    return pl.DataFrame(spiked | {"lab": label}), clean


def fed(spec, frame, chunk=None):
    bank = ModelBank(json.dumps([spec]))
    if chunk is None:
        return bank.fit_predict(frame)[0].struct.unnest(), bank
    outs = [bank.fit_predict(frame.slice(start, chunk))[0].struct.unnest() for start in range(0, frame.height, chunk)]
    return pl.concat(outs), bank


def spec(kind, model, features=("x1", "x2"), targets=(), halflife="inf", **top):
    return {"name": "s", "model": {"type": kind, **model}, "features": list(features), "targets": list(targets),
            "halflife": halflife, **top}


def close(got, want, rel):
    got, want = np.asarray(got, dtype=float), np.asarray(want, dtype=float)
    return np.allclose(got, want, rtol=rel, atol=rel * np.nanmax(np.abs(want)), equal_nan=False)


COV = spec("ew_cov", {"stats": ["mean", "var", "corr"], "window": 50})


def check_cov(out, clean, frame, start):
    # The window holds the 51 rows before each row: numpy's moments of them.
    x1 = frame["x1"].to_numpy()
    want = [np.var(x1[i - 51:i]) for i in range(start, frame.height)]
    assert close(out["var_x1"][start:], want, 1e-9)
    assert close(out["corr_x1_x2"][start:], clean["corr_x1_x2"][start:], 1e-9)


def check_cov_above_zero(out, clean, frame, start):
    assert (out["var_x1"][start:].to_numpy() > 0).all()
    assert close(out["var_x1"][start:], clean["var_x1"][start:], 1e-6)


def check_coef(out, clean, frame, start):
    # Every row's prediction, and the coefficients the last row writes.
    assert close(out["pred_y"][start:], clean["pred_y"][start:], 1e-9)
    assert close(out["coef"][-1].to_list(), clean["coef"][-1].to_list(), 1e-9)


def check_classes(out, clean, frame, start):
    assert np.abs(out["p_up"][start:].to_numpy() - clean["p_up"][start:].to_numpy()).max() < 1e-6


def check_sigma(out, clean, frame, start):
    for after in (100, 1000):
        assert close(out["sigma_y"][300 + after], clean["sigma_y"][300 + after], 1e-9)


def check_lasso(out, clean, frame, start):
    # No solve on a view that cancelled: the residuals after the spike stay
    # ordinary, and the selection follows the spike-free bank's.
    resid = np.abs(out["resid_y__l0"][2501:].to_numpy())
    assert resid.max() < 100
    picks = out["lam_selected_y"][-10000:].to_numpy() == clean["lam_selected_y"][-10000:].to_numpy()
    assert picks.mean() >= 0.95


# (name, spec, rows, spike row, size, columns spiked, features, check, from row)
CASES = [
    ("ew_cov, 1e8", COV, 3000, 300, 1e8, ("x1", "x2"), 2, check_cov, 352),
    ("ew_cov, 1e12", COV, 3000, 300, 1e12, ("x1", "x2"), 2, check_cov, 352),
    ("ew_cov, halflife 1000, 1e10", spec("ew_cov", {"stats": ["var"], "window": 50}, halflife=1000), 6000, 300,
     1e10, ("x1", "x2"), 2, check_cov_above_zero, 400),
    ("ew_ridge, 1e12", spec("ew_ridge", {"window": 50}, targets=["y"]), 3000, 300, 1e12, ("x1", "x2", "y"), 2,
     check_coef, 352),
    ("ew_class, 1e8", spec("ew_class", {"window": 50, "classes": ["down", "up"], "precision_prior": 1e-3},
                           targets=["lab"]), 3000, 300, 1e8, ("x1", "x2"), 2, check_classes, 352),
    ("ew_ridge's spread, target 1e100, halflife 5",
     spec("ew_ridge", {"window": 30}, targets=["y"], halflife=5, emit_sigma=True), 1400, 300, 1e100, ("y",), 2,
     check_sigma, 0),
    ("lasso, 1e12", spec("lasso", {"window": 300, "lasso_path": [0.1, 0]}, features=("x1", "x2", "x3"),
                         targets=["y"], halflife=50), 16000, 2500, 1e12, ("x1", "x2", "x3"), 3, check_lasso, 0),
]


@pytest.mark.parametrize("name, spec_, rows, at, size, columns, features, check, start", CASES,
                         ids=[c[0] for c in CASES])
def test_a_spike_that_left_the_window_leaves_no_trace(name, spec_, rows, at, size, columns, features, check, start):
    spiked, clean = frames(rows, at, size, columns, features)
    out, _ = fed(spec_, spiked)
    want, _ = fed(spec_, clean)
    check(out, want, clean, start)


# The marginal model reads its window in its pair statistics, learned row by
# row or held for a flush over feature shards, with snapshots on every row
# or every fourth.
@pytest.mark.parametrize("shards, every", [(1, 1), (2, 4)])
def test_a_marginal_window_forgets_a_spike(shards, every):
    model = {"window": 50, "window_every": every, "shards": shards}
    s = spec("marginal", model, features=("x1", "x2", "x3"), targets=["y"])
    spiked, clean = frames(3000, 300, 1e12, ("x1", "x2", "x3", "y"), features=3)
    _, bank = fed(s, spiked, chunk=97)
    _, plain = fed(s, clean, chunk=97)
    got, want = bank.marginal(0), plain.marginal(0)
    for field in ("var_x", "var_y", "cov", "mean_x"):
        assert close(got[field], want[field], 1e-9), field


# Saved at every chunk, the younger total a spike starts among them, each
# bank loads, saves back to the same bytes, and goes on as the bank that was
# never saved; the spike-free bank's file holds no younger total.
@pytest.mark.parametrize("kind, model, targets", [
    ("ew_cov", {"window": 20}, []),
    ("ew_ridge", {"window": 20, "window_every": 3}, ["y"]),
    ("lasso", {"window": 20, "lasso_path": [0.1, 0]}, ["y"]),
    ("ew_class", {"window": 20, "classes": ["down", "up"], "precision_prior": 1e-3}, ["lab"]),
    ("marginal", {"window": 20}, ["y"]),
])
def test_a_bank_saved_while_it_forgets_goes_on_as_one_never_saved(kind, model, targets):
    s = spec(kind, model, targets=["lab"] if kind == "ew_class" else targets, halflife=10, emit_sigma=kind in (
        "ew_ridge", "lasso"))
    spiked, clean = frames(400, 100, 1e9, ("x1", "x2", "y"))
    text = json.dumps([s])
    never, saved = ModelBank(text), ModelBank(text)
    held = False
    start = 0
    for size in [1, 99, 1, 3, 7, 20, 69, 200]:
        chunk = spiked.slice(start, size)
        start += size
        assert never.fit_predict(chunk)[0].equals(saved.fit_predict(chunk)[0])
        data = saved.save_bytes()
        assert data == never.save_bytes()
        held = held or "restart" in saved.save_json_string()
        saved = ModelBank.load_bytes(data)
        assert saved.save_bytes() == data
    assert held
    plain = ModelBank(text)
    plain.fit_predict(clean)
    assert "restart" not in plain.save_json_string() and "window_total" not in plain.save_json_string()


# A younger total read back must stand where one can and be made as the
# total it will replace: at least one snapshot of the model's own total
# before it and no more than the ring holds, its Gram blocks made alike and
# weighing what their rows weigh, and the residual window's as many slots as
# the spread; anything else is refused.
@pytest.mark.parametrize("what, edit, message", [
    ("no snapshot of the model's own", lambda m, st: m["win"]["restart"].update(older=0),
     "invalid state: ew_ridge: the accumulators have the wrong shape"),
    ("more than the ring holds", lambda m, st: m["win"]["restart"].update(older=len(m["win"]["snaps"]["ring"]) + 1),
     "invalid state: ew_ridge: the accumulators have the wrong shape"),
    ("a Gram block weighing other than its rows",
     lambda m, st: m["win"]["restart"]["total"]["grams"]["grams"][0].update(w_sum=0.0),
     "invalid state: ew_ridge: the accumulators have the wrong shape"),
    ("a Gram block made otherwise", lambda m, st: m["win"]["restart"]["total"]["grams"]["grams"][0].update(q_sum=None),
     "invalid state: ew_ridge: the accumulators have the wrong shape"),
    ("a spread of another width", lambda m, st: st["resid_win"][0]["restart"]["total"].update(w=[1.0, 1.0]),
     "saved state's residual window does not fit this spec"),
])
def test_a_younger_total_that_cannot_stand_there_is_refused(what, edit, message):
    s = spec("ew_ridge", {"window": 20}, targets=["y"], halflife=10, emit_sigma=True)
    spiked, _ = frames(400, 100, 1e9, ("x1", "x2", "y"))
    bank = ModelBank(json.dumps([s]))
    bank.fit_predict(spiked.slice(0, 105))
    doc = msgpack.unpackb(bank.save_bytes(), raw=False, strict_map_key=False)
    stream = doc["states"][0][0][1]
    model = stream["models"][0]["model"]["EwRidge"]
    assert model["win"]["restart"] and stream["resid_win"][0]["restart"]
    ModelBank.load_bytes(msgpack.packb(doc))
    edit(model, stream)
    with pytest.raises(ValueError) as e:
        ModelBank.load_bytes(msgpack.packb(doc))
    assert str(e.value) == message
