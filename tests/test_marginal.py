"""The marginal kind through ModelBank: its saved moments against numpy's
weighted moments of each group's rows, its lag co-moments against the lag
recursion written out over the rows, the pairs of closed groups against numpy
(correlation, slope, bins and the best split); any chunking and any shard
count giving the same outputs and state; save, load and go on; damaged
states refused with their text; and the spec refusals of its constructor."""
import json

import msgpack
import numpy as np
import polars as pl
import pytest

import vantrel
from bank_data import spec, specs_text, unpack

ModelBank = vantrel.ModelBank
native = vantrel._vantrel

HALFLIFE = 30.0
FEATURES = ["x1", "x2", "x3"]
TARGETS = ["y", "y2"]
COMMON = dict(targets=TARGETS, features=FEATURES, clock="t", max_dclock=1000, halflife=HALFLIFE, weight="w")


@pytest.fixture(scope="module")
def frame():
    rng = np.random.default_rng(5)
    n = 1500
    g = rng.choice(["a", "b", "c"], size=n)
    x1 = rng.normal(size=n)
    x2 = 0.6 * x1 + rng.normal(size=n)
    x3 = np.round(rng.normal(size=n), 1)
    y = 0.2 + 1.5 * x1 - 0.7 * x2 + rng.normal(scale=0.5, size=n)
    y2 = np.where(rng.random(n) < 0.2, np.nan, -x3 + rng.normal(scale=0.3, size=n))
    return pl.DataFrame({"t": np.cumsum(rng.integers(1, 4, size=n)).astype(float), "g": g, "x1": x1, "x2": x2,
                         "x3": x3, "y": y, "y2": y2, "w": rng.uniform(0.5, 2.0, size=n),
                         "day": (np.arange(n) // 300).astype(str)})


def bank(model, **fields):
    return ModelBank(specs_text(spec("m", model, **{**COMMON, "group": "g", **fields})))


def states(b):
    """Each group's saved marginal records, by group."""
    doc = unpack(b.save_bytes())
    return {key: [m["model"]["Marginal"] for m in state["models"]] for key, state in doc["states"][0]}


def group_rows(frame, key, column="g"):
    return frame.filter(pl.col(column) == key)


def decayed(t, w, at):
    return w * np.exp2(-(at - t) / HALFLIFE)


def moments(x, y, w):
    wsum = w.sum()
    mx, my = (w * x).sum() / wsum, (w * y).sum() / wsum
    return dict(w=wsum, q=(w * w).sum(), mx=mx, my=my, vx=(w * (x - mx) ** 2).sum() / wsum,
                vy=(w * (y - my) ** 2).sum() / wsum, cov=(w * (x - mx) * (y - my)).sum() / wsum)


def test_saved_moments_are_the_weighted_moments_of_each_groups_rows(frame):
    b = bank({"type": "marginal"})
    out = b.fit_predict(frame)[0].struct.unnest()
    assert out.columns == ["n_eff"]
    saved = states(b)
    assert sorted(saved) == ["a", "b", "c"]
    for key, (m,) in saved.items():
        rows = group_rows(frame, key)
        t, w = rows["t"].to_numpy(), rows["w"].to_numpy()
        wd = decayed(t, w, t[-1])
        assert m["w_sum"] == pytest.approx(wd.sum(), rel=1e-12)
        for j, target in enumerate(TARGETS):
            y = rows[target].to_numpy()
            ok = np.isfinite(y)
            for f, feature in enumerate(FEATURES):
                ref = moments(rows[feature].to_numpy()[ok], y[ok], wd[ok])
                i = j * len(FEATURES) + f
                assert m["wt"][j] == pytest.approx(ref["w"], rel=1e-12)
                assert m["qt"][j] == pytest.approx(ref["q"], rel=1e-12)
                assert m["my"][j] == pytest.approx(ref["my"], rel=1e-12)
                assert m["syy"][j] == pytest.approx(ref["vy"], rel=1e-11)
                assert m["mx"][i] == pytest.approx(ref["mx"], rel=1e-11, abs=1e-14)
                assert m["sxx"][i] == pytest.approx(ref["vx"], rel=1e-11)
                assert m["sxy"][i] == pytest.approx(ref["cov"], rel=1e-10, abs=1e-13)
    # Each row reports the weight held before it, as of the row before.
    g = frame["g"].to_numpy()
    t, w = frame["t"].to_numpy(), frame["w"].to_numpy()
    expected = np.zeros(frame.height)
    for key in ("a", "b", "c"):
        at = np.flatnonzero(g == key)
        for k in range(1, len(at)):
            expected[at[k]] = decayed(t[at[:k]], w[at[:k]], t[at[k - 1]]).sum()
    np.testing.assert_allclose(out["n_eff"].to_numpy(), expected, rtol=1e-12, atol=1e-300)


def lag_reference(x, y, w, t, lags):
    """The lag co-moments of one target, by the recursion over the rows: each
    row folds the products of its deviations and a lagged row's, both from the
    means before the row, with the row's share of the weight."""
    p = x.shape[1]
    wt, my, mx = 0.0, 0.0, np.zeros(p)
    ring = []
    c = {k: dict(cxx=np.zeros(p), cyy=0.0, cxy=np.zeros(p), cyx=np.zeros(p)) for k in lags}
    for r in range(len(y)):
        decay = 1.0 if r == 0 else 2.0 ** (-(t[r] - t[r - 1]) / HALFLIFE)
        if np.isnan(y[r]):
            wt *= decay
        else:
            old = wt * decay
            g = w[r] + old
            o, u = old / g, w[r] / g
            dy, dx = y[r] - my, x[r] - mx
            for k in lags:
                s = c[k]
                if len(ring) < k:
                    for name in s:
                        s[name] = s[name] * o
                    continue
                xl, yl = ring[-k]
                dxl = xl - mx
                s["cxx"] = o * s["cxx"] + o * u * dx * dxl
                s["cyx"] = o * s["cyx"] + o * u * dy * dxl
                s["cxy"] = o * s["cxy"] + (o * u * dx * (yl - my) if np.isfinite(yl) else 0.0)
                s["cyy"] = o * s["cyy"] + (o * u * dy * (yl - my) if np.isfinite(yl) else 0.0)
            mx, my, wt = mx + u * dx, my + u * dy, g
        ring = (ring + [(x[r], y[r])])[-max(lags):]
    return c


def test_lag_comoments_follow_the_recursion_over_the_rows(frame):
    b = bank({"type": "marginal", "lags": [1, 3], "cross_lags": [3], "serial_rule": "truncated", "shards": 2})
    b.fit_predict(frame)
    for key, (m,) in states(b).items():
        rows = group_rows(frame, key)
        x = rows.select(FEATURES).to_numpy()
        lag = m["lag"]
        assert (lag["lags"], lag["cross_lags"], len(lag["cxy"])) == ([1, 3], [3], 1)
        assert len(lag["ring_x"]) == 3 and lag["ring_x"][-1] == list(x[-1])
        for j, target in enumerate(TARGETS):
            ref = lag_reference(x, rows[target].to_numpy(), rows["w"].to_numpy(), rows["t"].to_numpy(), [1, 3])
            block = slice(j * 3, j * 3 + 3)
            for i, k in enumerate([1, 3]):
                np.testing.assert_allclose(lag["cxx"][i][block], ref[k]["cxx"], rtol=1e-9, atol=1e-12)
                assert lag["cyy"][i][j] == pytest.approx(ref[k]["cyy"], rel=1e-9, abs=1e-12)
            np.testing.assert_allclose(lag["cxy"][0][block], ref[3]["cxy"], rtol=1e-9, atol=1e-12)
            np.testing.assert_allclose(lag["cyx"][0][block], ref[3]["cyx"], rtol=1e-9, atol=1e-12)
            # A row whose target is missing leaves it missing in the ring.
            assert [v is None for v in (row[j] for row in lag["ring_y"])] == list(
                np.isnan(rows[target].to_numpy()[-3:]))


CLOSING = dict(group="day", group_close="monotone")


def closed_pairs(b):
    return {(row["group"], row["instance"]): row for row in unpack(b.save_bytes())["closed"]}


def test_closed_groups_carry_each_pairs_statistics(frame):
    edges = [[-0.5, 0.5], [0.0], [-1.0, 0.0, 1.0]]
    b = bank({"type": "marginal", "bin_edges": edges, "lags": [1, 2], "serial_rule": "geometric"}, **CLOSING,
             min_periods=[5, 1e9])
    b.fit_predict(frame)
    closed = closed_pairs(b)
    assert sorted(closed) == [(str(d), "") for d in range(4)]
    for (day, _), row in closed.items():
        rows = group_rows(frame, day, "day")
        t, wd = rows["t"].to_numpy(), decayed(rows["t"].to_numpy(), rows["w"].to_numpy(), rows["t"][-1])
        pairs = row["pairs"]
        assert [(p["target"], p["feature"]) for p in pairs] == [(y, x) for y in TARGETS for x in FEATURES]
        for p in pairs:
            y = rows[p["target"]].to_numpy()
            ok = np.isfinite(y)
            xv = rows[p["feature"]].to_numpy()
            ref = moments(xv[ok], y[ok], wd[ok])
            corr = ref["cov"] / np.sqrt(ref["vx"] * ref["vy"])
            n_kish = ref["w"] ** 2 / ref["q"]
            assert p["n_eff"] == pytest.approx(ref["w"], rel=1e-12)
            assert p["n_kish"] == pytest.approx(n_kish, rel=1e-12)
            assert p["var_x"] == pytest.approx(ref["vx"], rel=1e-10)
            assert p["cov"] == pytest.approx(ref["cov"], rel=1e-9, abs=1e-12)
            assert len(p["lagcorr_xx"]) == len(p["lagcorr_xy"]) == 2
            if p["target"] == "y":
                assert p["corr"] == pytest.approx(corr, rel=1e-9)
                assert p["beta"] == pytest.approx(ref["cov"] / ref["vx"], rel=1e-9)
                assert p["t"] == pytest.approx(corr * np.sqrt((n_kish - 2) / (1 - corr ** 2)), rel=1e-8)
            else:
                # Below its min_periods the tests are withheld, the moments kept.
                assert np.isnan(p["corr"]) and np.isnan(p["t"]) and np.isnan(p["split_gain"])
            # Per bin of the feature, the weighted moments of the target.
            e = edges[FEATURES.index(p["feature"])]
            assert p["bin_edges"] == e
            b_of = np.searchsorted(e, xv[ok], side="right")
            for k in range(len(e) + 1):
                inside = b_of == k
                stats = moments(y[ok][inside], y[ok][inside], wd[ok][inside])
                assert p["bin_n"][k] == pytest.approx(stats["w"], rel=1e-12)
                assert p["bin_mean_y"][k] == pytest.approx(stats["my"], rel=1e-10, abs=1e-12)
                assert p["bin_var_y"][k] == pytest.approx(stats["vy"], rel=1e-8, abs=1e-12)
            if p["target"] == "y":
                # The best single split: the share of the target's spread between its two sides.
                total = moments(y[ok], y[ok], wd[ok])
                gains = []
                for edge in e:
                    left = xv[ok] < edge
                    between = sum(wd[ok][s].sum() * (y[ok][s] @ wd[ok][s] / wd[ok][s].sum() - total["my"]) ** 2
                                  for s in (left, ~left))
                    gains.append(between / (total["vy"] * total["w"]))
                best = int(np.argmax(gains))
                assert p["split_gain"] == pytest.approx(gains[best], rel=1e-8)
                assert p["split_at"] == e[best]
                n = p["n_serial"] if np.isfinite(p["n_serial"]) else p["n_kish"]
                assert p["split_gain_t"] == pytest.approx(np.sqrt((n - 2) * gains[best] / (1 - gains[best])), rel=1e-7)


MODELS = {
    "plain": {"type": "marginal"},
    "lagged": {"type": "marginal", "lags": [1, 2, 4], "cross_lags": [2, 4], "serial_rule": "geometric"},
    "binned": {"type": "marginal", "bins": 5, "bin_warm_rows": 60},
    "windowed": {"type": "marginal", "window": 40, "window_every": 3},
}


# Sessions and gaps past max_dclock break the lag history, delayed labels
# learn rows later, and two decays run side by side.
BREAKS = dict(session="day", session_gap=5, max_dclock=4, label_delay=4, halflife=[HALFLIFE, 9])


@pytest.mark.parametrize("name", list(MODELS))
def test_any_chunking_and_any_shard_count_learn_alike(frame, name):
    whole = bank(MODELS[name], **BREAKS)
    expected = whole.fit_predict(frame)[0]
    reference = unpack(whole.save_bytes())["states"]
    for shards in (None, 2, 7, "auto"):
        model = dict(MODELS[name], **({} if shards is None else {"shards": shards}))
        for size in (1, 7, 129):
            b = bank(model, **BREAKS)
            parts = [b.fit_predict(frame.slice(at, size))[0] for at in range(0, frame.height, size)]
            assert pl.concat(parts).equals(expected), (shards, size)
            assert unpack(b.save_bytes())["states"] == reference, (shards, size)


def test_the_state_file_holds_the_marginal_record(frame):
    b = bank(MODELS["lagged"])
    b.fit_predict(frame.slice(0, 100))
    data = b.save_bytes()
    # The variant's name, then a map of 16 entries: no window.
    assert b"\x81\xa8Marginal\xde\x00\x10\xa3cfg\x88" in data
    (m,) = states(b)["a"]
    assert list(m) == ["cfg", "w_sum", "wt", "qt", "my", "syy", "mx", "sxx", "sxy", "lag", "bins", "mx_lo", "my_lo",
                       "x_runs", "y_runs", "rows_t"]
    assert m["cfg"] == {"n_features": 3, "n_targets": 2, "decay": {"Halflife": HALFLIFE}, "min_periods": [3.0, 3.0],
                        "lags": [1, 2, 4], "serial_rule": "geometric", "bins": None, "cross_lags": [2, 4]}
    assert m["bins"] is None and m["x_runs"] == {"x": [], "start": [], "off": True}
    w = bank(MODELS["windowed"])
    w.fit_predict(frame.slice(0, 100))
    assert b"\x81\xa8Marginal\xde\x00\x11\xa3cfg\x8a" in w.save_bytes()
    (wm,) = states(w)["a"]
    assert list(wm)[-1] == "win" and wm["win"]["snaps"]["every"] == 3


def damage(data, change):
    doc = unpack(data)
    for _, state in doc["states"][0]:
        for m in state["models"]:
            change(m["model"]["Marginal"])
    return msgpack.packb(doc)


WRONG_SHAPE = "invalid state: marginal: the state has the wrong shape"


@pytest.mark.parametrize("name, change, message", [
    ("plain", lambda m: m.update(wt=m["wt"][:1]), WRONG_SHAPE),
    ("plain", lambda m: m.update(sxy=m["sxy"] + [0.0]), WRONG_SHAPE),
    ("plain", lambda m: m["cfg"].update(n_features=2**32, n_targets=2**32), WRONG_SHAPE),
    ("lagged", lambda m: (m["cfg"].update(lags=[0, 2, 4]), m["lag"].update(lags=[0, 2, 4])), WRONG_SHAPE),
    ("lagged", lambda m: m["lag"]["ring_x"][0].pop(), WRONG_SHAPE),
    ("lagged", lambda m: m["lag"].update(ring_x=m["lag"]["ring_x"] * 2, ring_y=m["lag"]["ring_y"] * 2), WRONG_SHAPE),
    ("lagged", lambda m: m["lag"]["cxy"].pop(), WRONG_SHAPE),
    ("binned", lambda m: m["bins"]["hist"]["off"].pop(), WRONG_SHAPE),
    ("binned", lambda m: m["bins"]["hist"]["w"].pop(), WRONG_SHAPE),
    ("binned", lambda m: m.update(bins=None), WRONG_SHAPE),
    ("windowed", lambda m: m["win"]["snaps"]["ring"][0][1]["mx"].pop(), WRONG_SHAPE),
    ("windowed", lambda m: m.pop("win"), WRONG_SHAPE),
    ("plain", lambda m: m.pop("sxx"), "not a vantrel bank state file (missing field `sxx`)"),
    ("lagged", lambda m: m["lag"].update(lags=[-1]),
     "not a vantrel bank state file (invalid value: integer `-1`, expected usize)"),
    ("binned", lambda m: m["bins"]["hist"].update(mean_lo=None),
     "not a vantrel bank state file (invalid type: unit value, expected a sequence)"),
])
def test_a_damaged_state_is_refused_with_its_text(frame, name, change, message):
    b = bank(MODELS[name])
    b.fit_predict(frame.slice(0, 400))
    with pytest.raises(ValueError) as e:
        ModelBank.load_bytes(damage(b.save_bytes(), change))
    assert str(e.value) == message


# Without a window a marginal model never reads its runs, so a file may hold
# them in any form its reader takes: the empty record as a map, an array or
# a bin, or switched on with lists of any length.
RUNS_FORMS = {"empty map": {}, "empty array": [], "empty bin": b"", "switched on": {"x": [], "start": [], "off": False},
              "on, with lists": {"x": [0.5, 1.0], "start": [3, 7, 2**64 - 1], "off": False}}


@pytest.mark.parametrize("name", ["plain", "lagged", "binned"])
@pytest.mark.parametrize("form", list(RUNS_FORMS))
def test_runs_without_a_window_load_in_any_form_and_change_nothing(frame, name, form):
    b = bank(MODELS[name])
    b.fit_predict(frame.slice(0, 400))
    saved = b.save_bytes()
    edited = damage(saved, lambda m: m.update(x_runs=RUNS_FORMS[form], y_runs=RUNS_FORMS[form]))
    assert edited != saved
    # The unedited bank goes on.
    later = frame.slice(400, 300)
    expected = b.fit_predict(later)[0]
    after = b.save_bytes()
    for specs in (None, specs_text(spec("m", MODELS[name], **{**COMMON, "group": "g"}))):
        loaded = ModelBank.load_bytes(edited, specs)
        assert loaded.save_bytes() == saved
        assert loaded.fit_predict(later)[0].equals(expected)
        assert loaded.save_bytes() == after


# A window reads its runs: switched off in the file, they are refused as a
# setting the spec decides.
@pytest.mark.parametrize("runs", ["x_runs", "y_runs"])
def test_a_window_keeps_its_runs_switched_on(frame, runs):
    b = bank(MODELS["windowed"])
    b.fit_predict(frame.slice(0, 400))
    edited = damage(b.save_bytes(), lambda m: m[runs].update(x=[], start=[], off=True))
    for specs in (None, specs_text(spec("m", MODELS["windowed"], **{**COMMON, "group": "g"}))):
        with pytest.raises(ValueError) as e:
            ModelBank.load_bytes(edited, specs)
        assert str(e.value) == ('saved group "a" of spec "m": model instance "" holds off (from window) = true, where '
                                "the spec builds off (from window) = false; a saved file cannot change what its spec "
                                "runs")


@pytest.mark.parametrize("model, message", [
    ({"type": "marginal", "lags": [2, 1]}, "marginal: lags must be strictly increasing"),
    ({"type": "marginal", "lags": [1], "cross_lags": [2]},
     "marginal: cross_lags must each be one of lags, and 2 is not: a cross term reads the ring `lags` keeps"),
    ({"type": "marginal", "serial_rule": "Truncated"},
     'marginal: unknown serial_rule "Truncated"; expected "truncated" or "geometric"'),
    ({"type": "marginal", "bins": 3, "bin_warm_rows": 2},
     "marginal: bin_warm_rows (2) must be at least bins (3); the edges are quantiles of the held rows and cannot be "
     "found from fewer"),
    ({"type": "marginal", "bins": 4096, "bin_warm_rows": 4096, "bin_budget": 0.5},
     "marginal: the bin histogram would need 0.00 GiB (3 features x 2 targets x 4096 bins), over the 0.5 MiB each "
     "group's model is held to; raise bin_budget, or ask for fewer bins, targets or features"),
])
def test_validate_spec_refuses_what_the_model_refuses(model, message):
    text = json.dumps(spec("m", model, **COMMON))
    with pytest.raises(ValueError) as e:
        native.validate_spec(text)
    assert str(e.value) == message
    assert native.validate_spec(json.dumps(spec("m", {"type": "marginal", "shards": "auto"}, **COMMON))) is None
