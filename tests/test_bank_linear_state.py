"""Saving and loading banks of the lasso, rls, huber, quantile and ew_class
kinds: a bank saved after one chunk and loaded goes on exactly as the bank
that never stopped, and saves the same bytes; each kind's record holds its
fields in their order, read with Python's msgpack; a damaged record of each
kind is refused with its text, never a crash."""

import msgpack
import numpy as np
import polars as pl
import pytest

import vantrel
from bank_data import model_of, only, prices, spec, specs_text, unpack, unreadable_setting

ModelBank = vantrel.ModelBank
FEATURES = ["x1", "x2"]

# Windows, grids, target gaps and both losses: every form these kinds save.
SPECS = [
    spec("lasso", {"type": "lasso", "lasso_path": [0.5, 0.05, 0.0], "l1_ratio": 0.7, "select_halflife": 20},
         targets=["y", "y2"], features=FEATURES, halflife=[30, 90], group="sym"),
    spec("lassowin", {"type": "lasso", "lasso_path": [0.2, 0.0], "window": 150, "window_every": 3,
                      "target_gaps": "pairwise"},
         targets=["y", "y2"], features=FEATURES, clock="t", max_dclock=10, halflife=60, group="sym"),
    spec("rls", {"type": "rls", "ridge": 3.0}, targets=["y"], features=FEATURES, lam=0.99, group="sym"),
    spec("huber", {"type": "huber", "huber_delta": 1.2, "standardize": True}, targets=["y", "y2"],
         features=FEATURES, halflife=40, group="sym", weight="w"),
    spec("quantile", {"type": "quantile", "quantile": 0.8, "solve_every": 5}, targets=["y"], features=FEATURES,
         clock="t", max_dclock=10, halflife=50, group="sym"),
    spec("class", {"type": "ew_class", "classes": ["lo", "mid", "hi"], "precision_prior": 0.05}, targets=["lab"],
         features=FEATURES, halflife=40, group="sym"),
    spec("classwin", {"type": "ew_class", "classes": ["lo", "mid", "hi"], "precision_prior": 0.05,
                      "covariance": "diagonal", "window": 120}, targets=["lab"], features=FEATURES, clock="t",
         max_dclock=10, halflife=40, group="sym"),
]
TEXT = specs_text(*SPECS)
SPLIT = 900  # where the saved bank is cut


@pytest.fixture(scope="module")
def frame():
    rows = 1600
    df = prices(rows=rows, seed=8)
    rng = np.random.default_rng(8)
    y = df["y"].to_numpy()
    y2 = 0.5 * y + rng.normal(size=rows)
    y2[rng.random(rows) < 0.2] = np.nan
    lab = np.where(y < -0.5, "lo", np.where(y < 1.0, "mid", "hi")).astype(object)
    lab[rng.random(rows) < 0.1] = None
    return df.with_columns(pl.Series("y2", y2), pl.Series("w", rng.uniform(0.5, 2.0, size=rows)),
                           pl.Series("lab", lab, dtype=pl.String))


RECORD_FIELDS = {
    "Lasso": ["cfg", "acc", "beta", "sel_err", "sel_w", "sel_idx", "clock_since_solve", "rows_since_solve",
              "solve_failures"],
    "Rls": ["cfg", "r", "u", "beta", "w_sum", "seen"],
    "Robust": ["cfg", "cov", "wj", "wobs", "cross", "ybar", "sig2", "wsig", "w_raw", "beta", "clock_since_solve",
               "rows_since_solve", "solve_failures", "ybar_lo"],
    "EwClass": ["cfg", "classes", "n_eff", "solve_failures"],
}


def test_each_kind_saves_its_fields_in_order(saved):
    doc = unpack(saved)
    variants = [only(model_of(doc, i)) for i in range(len(SPECS))]
    assert [v for v, _ in variants] == ["Lasso", "Lasso", "Rls", "Robust", "Robust", "EwClass", "EwClass"]
    windowed = {1, 6}
    for i, (variant, record) in enumerate(variants):
        assert list(record) == RECORD_FIELDS[variant] + (["win"] if i in windowed else []), SPECS[i]["name"]
    lasso = variants[0][1]
    assert list(lasso["cfg"]) == ["n_features", "n_targets", "add_intercept", "decay", "lasso_path", "l1_ratio",
                                  "select_halflife", "min_periods", "solve_every", "max_rows_between_solves",
                                  "max_cd_iters", "cd_tol", "target_gaps"]
    assert lasso["cfg"]["decay"] == {"Halflife": 30.0} and lasso["cfg"]["select_halflife"] == 20.0
    assert only(model_of(doc, 0, 1))[1]["cfg"]["decay"] == {"Halflife": 90.0}
    assert [len(b) for b in lasso["beta"]] == [3, 3] and len(lasso["beta"][0][0]) == 3
    assert variants[1][1]["cfg"]["window"] == 150.0 and variants[1][1]["cfg"]["window_every"] == 3
    assert variants[1][1]["cfg"]["target_gaps"] == "pairwise"
    assert variants[2][1]["cfg"] == {"n_features": 2, "n_targets": 1, "add_intercept": True, "decay": {"Lam": 0.99},
                                     "ridge": 3.0, "coef_prior": None, "min_periods": 3.0}
    assert variants[3][1]["cfg"]["loss"] == {"huber": {"delta": 1.2}}
    assert variants[3][1]["cfg"]["quantile_eps"] == 0.001
    assert variants[4][1]["cfg"]["loss"] == {"quantile": {"tau": 0.8}}
    assert variants[4][1]["cfg"]["solve_every"] == 5.0
    assert list(variants[5][1]["cfg"]) == ["n_features", "n_classes", "decay", "min_periods", "covariance",
                                           "precision_prior"]
    assert variants[6][1]["cfg"]["covariance"] == "diagonal"
    assert list(variants[6][1]["win"]["snaps"]["ring"][0][1]) == ["n_eff", "classes"]
    assert msgpack.packb(unpack(saved)) == saved


def damaged(saved, spec_index, edit):
    doc = unpack(saved)
    _, record = only(model_of(doc, spec_index))
    edit(record)
    return msgpack.packb(doc)


def pop(key):
    return lambda r: r[key].pop()


DAMAGE = [
    (0, pop("sel_idx"), "invalid state: lasso: the accumulators have the wrong shape"),
    (0, lambda r: r.update(sel_idx=[3, 0]), "invalid state: lasso: the accumulators have the wrong shape"),
    (0, lambda r: r["beta"][1].pop(), "invalid state: lasso: the accumulators have the wrong shape"),
    (1, lambda r: r.pop("win"), "invalid state: lasso: the accumulators have the wrong shape"),
    (1, lambda r: [g["runs"].update(x=[], start=[], off=True) for g in r["acc"]["grams"]["grams"]],
     "invalid state: lasso: a windowed state whose runs are off"),
    (1, lambda r: r["win"]["snaps"]["ring"][0][1]["sel_err"].pop(),
     "invalid state: lasso: the accumulators have the wrong shape"),
    (2, pop("r"), "invalid state: rls: the accumulators have the wrong shape"),
    (2, lambda r: r["beta"][0].append(1.0), "invalid state: rls: the accumulators have the wrong shape"),
    (3, lambda r: r["cross"][1].pop(), "invalid state: robust: the accumulators have the wrong shape"),
    (4, lambda r: r["cov"][0].update(k=7), "invalid state: robust: the accumulators have the wrong shape"),
    (5, pop("classes"), "invalid state: ew_class: the state has the wrong shape"),
    (6, lambda r: r["classes"][2]["runs"].update(x=[], start=[], off=True),
     "invalid state: ew_class: a windowed state whose runs are off"),
    (6, lambda r: r["win"]["snaps"]["ring"][-1][1]["classes"][0]["c"].pop(),
     "invalid state: ew_class: the state has the wrong shape"),
    (0, lambda r: r.pop("sel_w"), "not a vantrel bank state file (missing field `sel_w`)"),
    (3, lambda r: r["cfg"].update(loss={"Huber": {"delta": 1}}),
     unreadable_setting("huber", "AAA", "", "loss", "unknown variant `Huber`, expected `huber` or `quantile`")),
    (5, lambda r: r["cfg"].update(covariance="Full"),
     unreadable_setting("class", "AAA", "", "covariance",
                        "unknown variant `Full`, expected one of `full`, `shared`, `diagonal`")),
]


@pytest.mark.parametrize("spec_index, edit, message", DAMAGE)
def test_a_damaged_record_is_refused_with_its_text(saved, spec_index, edit, message):
    with pytest.raises(ValueError) as e:
        ModelBank.load_bytes(damaged(saved, spec_index, edit))
    assert str(e.value) == message


def test_a_robust_state_without_low_parts_loads(saved, frame):
    data = damaged(saved, 3, lambda r: r.pop("ybar_lo"))
    bank = ModelBank.load_bytes(data)
    assert len(bank.fit_predict(frame.slice(SPLIT, 10))) == len(SPECS)
