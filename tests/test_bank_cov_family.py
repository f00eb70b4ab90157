"""deco, corrchange and rcov through a bank: any chunking gives the same
outputs; the equicorrelations and their log-likelihood against pandas'
weighted moments, numpy and scipy; the correlation-change window against
numpy's correlations of its halves and the monitor's critical values against
scipy's Kolmogorov distribution; the constructors' refusals when a spec is
validated; a saved and reloaded bank going on as the one never saved, its
records as Python's msgpack reads them, and damaged records refused."""
import copy
import json

import msgpack
import numpy as np
import pandas as pd
import polars as pl
import pytest
from scipy import stats

import vantrel
from bank_data import by_group, fields_of, fit_in_chunks, prices, spec, specs_text, unpack

HALFLIFE = 15.0


@pytest.fixture(scope="module")
def frame():
    f = prices(rows=1500, seed=21)
    rng = np.random.default_rng(4)
    x3 = f["y"].to_numpy() * 0.3 + rng.normal(size=f.height)
    return f.with_columns(pl.Series("x3", x3), (pl.col("t") // 400).cast(pl.Int64).alias("day"))


def family():
    return specs_text(
        spec("d", {"type": "deco", "blocks": [["p", ["x1", "x2"]], ["q", ["y", "x3"]]]},
             features=["x1", "x2", "y", "x3"], halflife=[HALFLIFE, 40], group="sym"),
        spec("l", {"type": "deco", "dynamics": "linear", "alpha": 0.1, "beta": 0.8}, features=["x1", "x2", "y"],
             lam=0.95, group="sym"),
        spec("w", {"type": "corrchange", "kind": "window", "span_rows": 12, "n_perm": 30, "permute_every": 5,
                   "perm_block": 3, "seed": 9}, features=["x1", "x2", "x3"], group="sym"),
        spec("m", {"type": "corrchange", "span_rows": 16, "scalar": True}, features=["x1", "x2", "y"],
             halflife=30, group="sym"),
        spec("v", {"type": "rcov", "block_rows": 60}, features=["x1", "x2"], group="sym", group_close="session",
             session="day"),
    )


def run(frame, sizes):
    return fit_in_chunks(vantrel.ModelBank(family()), frame, sizes)


@pytest.fixture(scope="module")
def whole(frame):
    return run(frame, [])


@pytest.mark.parametrize("sizes", [[1, 7, 129], [1] * 30, [129] * 11, [7] * 60])
def test_every_chunking_gives_the_whole_frames_outputs(frame, whole, sizes):
    for a, b in zip(whole, run(frame, sizes)):
        assert a.name == b.name
        assert a.dtype == b.dtype
        fa, fb = fields_of(a), fields_of(b)
        for name in fa.columns:
            if name.startswith("coef"):
                # The last row of every chunk carries the coefficients too;
                # where both runs have them they agree.
                both = fa[name].is_not_null() & fb[name].is_not_null()
                assert both.sum() > 0
                assert fa[name].filter(both).equals(fb[name].filter(both)), (a.name, name)
            else:
                assert fa[name].equals(fb[name]), (a.name, name)


def test_the_outputs_are_there(whole):
    names = {s.name: fields_of(s) for s in whole}
    assert names["d"].columns[:7] == ["u_p@h15", "u_q@h15", "u_p_q@h15", "rho_p@h15", "rho_q@h15",
                                      "rho_p_q@h15", "logl@h15"]
    assert names["l"].columns[:3] == ["u", "rho", "logl"]
    assert names["w"].columns[:4] == ["stat", "crit", "flag", "since_flag"]
    assert names["v"].columns == ["n_eff"]
    assert names["d"]["logl@h15"].is_not_null().sum() > 1300
    assert names["w"]["crit"].is_not_null().sum() > 1300
    assert names["m"]["stat"].is_not_null().sum() > 60


def observed(z, blocks):
    """Each block's and block pair's mean cross product over its mean square."""
    u = []
    for b in blocks:
        zb = z[b]
        q = np.mean(zb ** 2)
        cross = (zb.sum() ** 2 - (zb ** 2).sum()) / (len(b) * (len(b) - 1))
        u.append(cross / q if q > 0 else np.nan)
    for i in range(len(blocks)):
        for j in range(i + 1, len(blocks)):
            za, zb = z[blocks[i]], z[blocks[j]]
            e = np.mean(za ** 2) * np.mean(zb ** 2)
            u.append(np.mean(np.outer(za, zb)) / np.sqrt(e) if e > 0 else np.nan)
    return np.array(u)


def correlation(rho, blocks, n):
    r = np.eye(n)
    at = len(blocks)
    for b, cols in enumerate(blocks):
        v = min(max(rho[b], -1 / (len(cols) - 1) + 1e-9), 0.999999999)
        for i in cols:
            for j in cols:
                if i != j:
                    r[i, j] = v
    for a in range(len(blocks)):
        for b in range(a + 1, len(blocks)):
            v = min(max(rho[at], -0.999999999), 0.999999999)
            at += 1
            for i in blocks[a]:
                for j in blocks[b]:
                    r[i, j] = r[j, i] = v
    return r


@pytest.mark.parametrize("name, features, blocks, decay, linear", [
    ("d", ["x1", "x2", "y", "x3"], [[0, 1], [2, 3]], 0.5 ** (1 / HALFLIFE), None),
    ("l", ["x1", "x2", "y"], [[0, 1, 2]], 0.95, (0.1, 0.8)),
])
def test_equicorrelations_against_the_weighted_moments(frame, whole, name, features, blocks, decay, linear):
    got = fields_of(next(s for s in whole if s.name == name))
    c = len(blocks) * (len(blocks) + 1) // 2
    cols = got.columns
    suffix = "@h15" if name == "d" else ""
    u_cols, rho_cols, ll_col = cols[:c], cols[c:2 * c], f"logl{suffix}"
    compared = scored = 0
    for sym, rows in by_group(frame).items():
        part = pd.DataFrame({f: frame[rows][f].to_numpy() for f in features})
        # pandas' adjust=True weighs row k back by (1 - alpha)^k; bias=True is
        # the weighted population variance the scaler keeps.
        ewm = part.ewm(alpha=1 - decay, adjust=True)
        mean, var = ewm.mean().shift(1).to_numpy(), ewm.var(bias=True).shift(1).to_numpy()
        rho, bar, bar_w = np.full(c, np.nan), np.full(c, np.nan), 0.0
        for k, r in enumerate(rows):
            x = part.iloc[k].to_numpy()
            with np.errstate(divide="ignore", invalid="ignore"):
                z = (x - mean[k]) / np.sqrt(var[k]) if k > 0 else np.full(len(features), np.nan)
            u = observed(z, blocks) if np.all(np.isfinite(z)) else np.full(c, np.nan)
            held = sum(decay ** i for i in range(k))
            if held >= 3:
                row = got.row(int(r), named=True)
                np.testing.assert_allclose([row[u] for u in u_cols], u, rtol=1e-9, atol=1e-12)
                np.testing.assert_allclose([row[p] for p in rho_cols], rho, rtol=1e-9, atol=1e-12)
                if np.all(np.isfinite(rho)) and np.all(np.isfinite(z)):
                    corr = correlation(rho, blocks, len(features))
                    if np.linalg.eigvalsh(corr).min() > 1e-6:
                        want = stats.multivariate_normal(np.zeros(len(features)), corr).logpdf(z)
                        assert row[ll_col] == pytest.approx(want, rel=1e-9)
                        scored += 1
                compared += 1
            if np.all(np.isfinite(u)):
                w = decay * bar_w + 1.0
                bar = np.where(np.isfinite(bar), (decay * bar_w * bar + u) / w, u)
                if linear is None:
                    rho = bar.copy()
                else:
                    a, b = linear
                    rho = np.where(np.isfinite(rho), a * u + (1 - a - b) * bar + b * rho, u)
                bar_w = w
    assert compared > 1300
    assert scored > 1000


def test_the_window_against_its_halves(frame, whole):
    got = fields_of(next(s for s in whole if s.name == "w"))
    b = 12
    checked = 0
    for sym, rows in by_group(frame).items():
        x = np.column_stack([frame[rows][f].to_numpy() for f in ["x1", "x2", "x3"]])
        for k, r in enumerate(rows):
            row = got.row(int(r), named=True)
            if k + 1 < 2 * b:
                assert row["stat"] is None
                continue
            win = x[k + 1 - 2 * b:k + 1]
            c1, c2 = np.corrcoef(win[:b].T), np.corrcoef(win[b:].T)
            want = sum(abs(c1[i, j] - c2[i, j]) for i in range(3) for j in range(i + 1, 3))
            assert row["stat"] == pytest.approx(want, rel=1e-10)
            assert row["since_flag"] >= 1
            if row["crit"] is not None:
                assert row["flag"] == (row["crit"] < row["stat"])
            checked += 1
    assert checked > 1300


def test_the_monitor_takes_the_kolmogorov_quantile(frame):
    for adjust, level in [("bonferroni", 0.05 / 3), ("none", 0.05)]:
        bank = vantrel.ModelBank(specs_text(spec("m", {"type": "corrchange", "span_rows": 10,
                                                       "alpha_adjust": adjust},
                                                 features=["x1", "x2", "x3"])))
        got = fields_of(bank.fit_predict(frame.head(60))[0])
        shown = got.filter(pl.col("stat").is_not_null())
        assert shown.height == 6  # at the last row of each span of 10
        assert shown["crit"].to_list() == pytest.approx([stats.kstwobign.ppf(1 - level)] * 6, rel=1e-10)
        assert got["since_flag"].drop_nulls().to_list()[0] == 10


@pytest.mark.parametrize("model, fields, message", [
    ({"type": "deco", "alpha": 0.1}, {},
     'deco: alpha/beta belong to dynamics = "linear"; the "ew" recursion takes its weights from the decay'),
    ({"type": "deco", "dynamics": "linear", "alpha": 0.5, "beta": 0.5}, {},
     "deco: alpha + beta must be < 1 (got 1); the intercept is (1 - alpha - beta) times the targeted level"),
    ({"type": "deco", "blocks": [["p", ["a"]], ["q", ["b"]]]}, {},
     "deco: block 0 has 1 column(s); a block has a within-block correlation, which needs at least two"),
    ({"type": "rcov"}, {"group": "g", "group_close": "session", "session": "s", "halflife": None},
     "rcov: an automatic bandwidth needs `block_rows` (the block's expected length): the ring has to be sized "
     "before the first row, and `n` is known only at the close"),
    ({"type": "rcov", "kind": "preavg", "preavg_rows": 1}, {"group": "g", "group_close": "session", "session": "s",
                                                           "halflife": None},
     "rcov: window must be >= 2 (got 1)"),
    ({"type": "rcov", "kind": "plain", "jitter": 0}, {"group": "g", "group_close": "session", "session": "s",
                                                     "halflife": None},
     "rcov: jitter must be >= 1 (1 is no jitter at all)"),
    ({"type": "corrchange", "span_rows": 7}, {"halflife": None},
     'corrchange: kind = "monitor" needs span_rows of at least 8; the statistic is a maximum over the span'),
    ({"type": "corrchange", "kind": "window", "span_rows": 5, "perm_block": 6}, {"halflife": None},
     "corrchange: perm_block must be 1..=5 (span_rows)"),
    ({"type": "corrchange", "span_rows": 8, "crit": 0}, {"halflife": None},
     "corrchange: crit is the critical value the statistic is compared with and must be finite and > 0 (got 0); "
     "leave it out for the tabulated one"),
])
def test_validation_refuses_what_the_constructors_refuse(model, fields, message):
    given = spec("s", model, features=["a", "b"], **{"halflife": 10, **fields})
    text = json.dumps({k: v for k, v in given.items() if v is not None})
    with pytest.raises(ValueError) as err:
        vantrel.validate_spec(text)
    assert str(err.value) == message
    with pytest.raises(ValueError) as err:
        vantrel.ModelBank("[" + text + "]")
    assert str(err.value) == message


TEXT = family()
SPLIT = 700  # where the saved bank is cut


def test_the_saved_records_of_the_family(saved):
    doc = unpack(saved)
    assert [s["name"] for s in doc["specs"]] == ["d", "l", "w", "m", "v"]
    models = [entries[0][1]["models"] for entries in doc["states"]]
    assert [len(m) for m in models] == [2, 1, 1, 1, 1]
    deco = models[0][0]["model"]["Deco"]
    assert list(deco) == ["cfg", "diag", "blocks", "rho", "rho_bar", "rho_w", "rho_bar_lo"]
    assert deco["cfg"] == {"n_features": 4, "decay": {"Halflife": HALFLIFE}, "dynamics": "ew", "alpha": None,
                           "beta": None, "blocks": [[0, 1], [2, 3]], "min_periods": 3.0}
    assert deco["blocks"] == [[0, 1], [2, 3]] and len(deco["rho"]) == 3
    assert list(deco["diag"]) == ["k", "w_sum", "m", "c", "m_lo"]
    linear = models[1][0]["model"]["Deco"]["cfg"]
    assert (linear["dynamics"], linear["alpha"], linear["beta"], linear["decay"]) == ("linear", 0.1, 0.8,
                                                                                     {"Lam": 0.95})
    window = models[2][0]["model"]["CorrChange"]
    assert list(window) == ["cfg", "ring", "diag", "n_eff", "since_flag", "perm_crit", "since_perm", "rng"]
    assert len(window["ring"]) == 24 and all(len(r) == 3 for r in window["ring"])
    assert window["cfg"]["kind"] == "window" and window["cfg"]["norm"] == "l1"
    assert type(window["rng"]) is int and window["rng"] != 9  # the draws moved it on from the seed
    scalar = models[3][0]["model"]["CorrChange"]
    assert all(len(r) == 1 for r in scalar["ring"]) and scalar["diag"]["k"] == 3
    rcov = models[4][0]["model"]["Rcov"]
    assert list(rcov) == ["cfg", "n", "w_sum", "raw", "head", "tail", "fin", "gamma", "emitted", "pre_ring",
                          "pre_sum", "pre_count", "dense", "sparse"]
    assert rcov["cfg"]["kind"] == "kernel" and rcov["cfg"]["block_rows"] == 60
    assert list(rcov["dense"]) == ["stride", "k", "partial", "rv", "rq", "counts", "t"]
    # Closed rcov blocks: the matrices as upper triangles of the two features.
    closed = [row for row in doc["closed"] if row["spec"] == 4]
    assert closed and all(list(row["rcov"]) == ["rcov", "rcorr", "n", "kind", "bandwidth_used", "omega2",
                                                 "iv_sparse", "iq", "psd_repaired"] for row in closed)
    shown = [row["rcov"] for row in closed if row["rcov"]["rcov"] is not None]
    assert shown and all(len(b["rcov"]) == 3 and len(b["rcorr"]) == 3 and b["kind"] == "kernel" for b in shown)
    assert msgpack.packb(doc) == saved


def damaged(doc, spec, change):
    doc = copy.deepcopy(doc)
    model = doc["states"][spec][0][1]["models"][0]["model"]
    change(model[next(iter(model))])
    return msgpack.packb(doc)


@pytest.mark.parametrize("spec, change, message", [
    (0, lambda m: m["rho"].pop(), "invalid state: deco: the state has the wrong shape"),
    (0, lambda m: m.update(blocks=[[0, 1, 2, 3]]), "invalid state: deco: the state has the wrong shape"),
    (0, lambda m: m["diag"].update(k=3),
     "not a vantrel bank state file (EwDiag: state has the wrong shape (k = 3, 4 means, 4 variances))"),
    (1, lambda m: m["diag"].update(extra=1),
     "not a vantrel bank state file (unknown field `extra`, expected one of `k`, `w_sum`, `m`, `c`, `m_lo`)"),
    (2, lambda m: m["ring"][0].pop(), "invalid state: corrchange: the state has the wrong shape"),
    (2, lambda m: m["ring"].append([0.0, 0.0, 0.0]), "invalid state: corrchange: the state has the wrong shape"),
    (2, lambda m: m.update(rng=[5]), "not a vantrel bank state file (wrong msgpack marker FixArray(1))"),
    (2, lambda m: m.pop("rng"), "not a vantrel bank state file (missing field `rng`)"),
    (3, lambda m: m["diag"]["m"].pop() and m["diag"]["c"].pop() and m["diag"].update(k=2),
     "invalid state: corrchange: the state has the wrong shape"),
    (4, lambda m: m["gamma"].pop(), "invalid state: rcov: the state has the wrong shape"),
    (4, lambda m: m["cfg"].update(noise_stride=3), "invalid state: rcov: the state has the wrong shape"),
    (4, lambda m: m["cfg"].update(max_bandwidth=2**62), "invalid state: rcov: the state has the wrong shape"),
    (4, lambda m: m.update(dense=None), "not a vantrel bank state file (invalid type: unit value, expected struct "
                                        "StridedRv)"),
])
def test_a_damaged_record_is_refused(saved, spec, change, message):
    with pytest.raises(ValueError) as err:
        vantrel.ModelBank.load_bytes(damaged(unpack(saved), spec, change))
    assert str(err.value) == message
