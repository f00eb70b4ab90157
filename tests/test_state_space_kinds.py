"""The kalman, holt and seqtest kinds through a bank over a grouped frame:
each group's outputs against references computed in numpy and plain Python
(the ridge posterior a Kalman filter without process noise reduces to, Holt's
recursion in clock time, the betting processes over signs, a test linked to
two specs over their residual gaps), and any chunking giving the same outputs."""
import math

import numpy as np
import polars as pl
import pytest

import vantrel
from bank_data import fields_of, fit_in_chunks, model_of, prices, spec, specs_text, unpack

HOLT_HALFLIFE = 8.0


@pytest.fixture(scope="module")
def frame():
    base = prices(rows=1500, seed=23)
    rng = np.random.default_rng(3)
    t = base["t"].to_numpy()
    lvl = 10 + 0.05 * t + rng.normal(scale=0.4, size=base.height)
    lvl[rng.random(base.height) < 0.1] = np.nan
    s = np.round(rng.normal(loc=0.6, size=base.height), 1)
    s[rng.random(base.height) < 0.05] = np.nan
    return base.with_columns(lvl=pl.Series(lvl).fill_nan(None), s=pl.Series(s).fill_nan(None))


def groups(df):
    idx = np.arange(df.height)
    return {sym: idx[(df["sym"] == sym).to_numpy()] for sym in df["sym"].unique(maintain_order=True).to_list()}


def floats(series):
    return np.array([np.nan if v is None else v for v in series.to_list()], dtype=float)


SPECS = [
    spec("k", {"type": "kalman", "coef_halflife": "inf", "obs_var": 1.0, "p0": 10.0, "standardize": False},
         targets=["y"], features=["x1", "x2"], add_intercept=True, halflife="inf", group="sym", min_periods=0,
         coef_every=1),
    spec("h", {"type": "holt"}, targets=["lvl", "y"], features=[], clock="t", max_dclock=1e9,
         halflife=HOLT_HALFLIFE, group="sym", min_periods=0, coef_every=1),
    spec("signs", {"type": "seqtest"}, targets=["s"], features=[], group="sym"),
    spec("st", {"type": "seqtest", "a": "k", "b": "h"}, targets=["y"], features=[], group="sym"),
]


@pytest.fixture(scope="module")
def outputs(frame):
    bank = vantrel.ModelBank(specs_text(*SPECS))
    return {s.name: fields_of(s) for s in bank.fit_predict(frame)}


def test_kalman_without_process_noise_is_the_ridge_posterior(frame, outputs):
    got = outputs["k"]
    pred, coef = floats(got["pred_y"]), got["coef"].to_list()
    checked = 0
    for rows in groups(frame).values():
        a, b = np.eye(3) / 10.0, np.zeros(3)
        for i, r in enumerate(rows):
            g = np.array([1.0, frame["x1"][int(r)], frame["x2"][int(r)]])
            if i == 0:
                assert math.isnan(pred[r])  # nothing learned yet
            else:
                assert pred[r] == pytest.approx(g @ np.linalg.solve(a, b), rel=1e-9, abs=1e-12)
                checked += 1
            a += np.outer(g, g)
            b += g * frame["y"][int(r)]
            # The coefficients a row carries are those after it is learned.
            assert coef[r] == pytest.approx(list(np.linalg.solve(a, b)), rel=1e-9, abs=1e-12)
    assert checked > 1400


def holt_reference(t, y, halflife):
    """Forecasts of each row from the earlier ones: Holt's level and trend in
    clock time, the trend's half-life four times the level's."""
    out = np.full(len(t), np.nan)
    level = trend = w_level = w_trend = last = None
    for i in range(len(t)):
        if level is not None:
            out[i] = level + trend * (t[i] - last)
        if np.isnan(y[i]):
            continue
        if level is None:
            level, trend, w_level, w_trend, last = y[i], 0.0, 1.0, 0.0, t[i]
            continue
        h = t[i] - last
        old = level
        decayed = 0.5 ** (h / halflife) * w_level
        level = (y[i] + decayed * out[i]) / (1 + decayed)
        w_level = 1 + decayed
        if h > 0:
            decayed_trend = 0.5 ** (h / (4 * halflife)) * w_trend
            trend = ((level - old) / h + decayed_trend * trend) / (1 + decayed_trend)
            w_trend = 1 + decayed_trend
        last = t[i]
    return out


def test_holt_is_its_recursion_in_clock_time(frame, outputs):
    got = outputs["h"]
    for target in ("lvl", "y"):
        pred = floats(got[f"pred_{target}"])
        for rows in groups(frame).values():
            want = holt_reference(frame["t"].to_numpy()[rows], floats(frame[target])[rows], HOLT_HALFLIFE)
            np.testing.assert_allclose(pred[rows], want, rtol=1e-9, atol=1e-12, equal_nan=True)
            assert np.isfinite(want[1:]).all()
    # Level and trend per target, after each row.
    assert got["coef"].list.len().unique().to_list() == [4]


def betting(signs):
    """log_e_pos, log_e_neg, n_pos, n_neg before each row, over the signs of
    the values (None and 0 are no trial)."""
    out, lp, ln, pos, neg = [], 0.0, 0.0, 0, 0
    for v in signs:
        out.append((lp, ln, pos, neg))
        if v is None or v == 0 or math.isnan(v):
            continue
        lead = (pos - neg) / (pos + neg + 1)
        up = v > 0
        lp += math.log1p(max(lead, 0.0) * (1 if up else -1))
        ln += math.log1p(-max(-lead, 0.0) * (1 if up else -1))
        pos, neg = pos + up, neg + (not up)
    return out


def test_seqtest_bets_on_the_signs_of_its_target(frame, outputs):
    got = outputs["signs"]
    assert got.columns == ["log_e_pos_s", "log_e_neg_s", "n_pos_s", "n_neg_s"]
    values = frame["s"].to_list()
    for rows in groups(frame).values():
        want = np.array(betting([values[r] for r in rows]))
        np.testing.assert_allclose(got[rows].to_numpy(), want, rtol=0, atol=1e-12)
        # The target leans positive, and the positive side's wealth shows it.
        assert want[-1, 0] > 3 > want[-1, 1]


def test_a_linked_seqtest_tests_which_spec_errs_less(frame, outputs):
    got = outputs["st"]
    assert got.columns == ["log_e_a_y", "log_e_b_y", "wins_a_y", "wins_b_y"]
    gap = np.abs(floats(outputs["h"]["resid_y"])) - np.abs(floats(outputs["k"]["resid_y"]))
    for rows in groups(frame).values():
        want = np.array(betting([None if math.isnan(g) else g for g in gap[rows]]))
        np.testing.assert_allclose(got[rows].to_numpy(), want, rtol=0, atol=1e-12)
        # The regression on the features beats the smoother of y alone.
        assert want[-1, 2] > 3 * want[-1, 3]


@pytest.mark.parametrize("sizes", [[1, 7, 129], [129] * 12])
def test_any_chunking_gives_the_same_outputs(frame, outputs, sizes):
    parts = fit_in_chunks(vantrel.ModelBank(specs_text(*SPECS)), frame, sizes)
    for i, name in enumerate(outputs):
        whole = outputs[name]
        chunked = fields_of(parts[i])
        assert chunked.columns == whole.columns
        for column in whole.columns:
            assert chunked[column].equals(whole[column]), (name, column)


# ---- a feature held at one value ----

def held_then_moving(level, run):
    """500 ordinary rows, `run` rows with x2 held at `level`, then 50 ordinary
    rows; y of scale 1."""
    rng = np.random.default_rng(0)
    x1, x2 = rng.normal(size=550 + run), rng.normal(size=550 + run)
    x2[500:500 + run] = level
    return pl.DataFrame({"x1": x1, "x2": x2, "y": x1 + 0.5 * x2 + 0.1 * rng.normal(size=550 + run)})


# A feature held at one value makes the scaler's variance decay toward 0:
# when it moves again, the filter must not scale the move into an explosion
# (1e7 after 500 rows, 1e150 after 10,000 with halflife 10).
@pytest.mark.parametrize("coef_halflife", [100, 1000])
@pytest.mark.parametrize("level", [1.0, 0.0])
@pytest.mark.parametrize("run", [500, 2000, 10000])
def test_a_feature_held_at_one_value_moves_again_without_exploding_the_filter(coef_halflife, level, run):
    frame = held_then_moving(level, run)
    kf = spec("k", {"type": "kalman", "coef_halflife": coef_halflife}, targets=["y"], features=["x1", "x2"],
              halflife=10)
    pred = floats(vantrel.ModelBank(specs_text(kf)).fit_predict(frame)[0].struct.field("pred_y"))[500 + run:]
    y = frame["y"].to_numpy()[500 + run:]
    assert np.isfinite(pred).all()
    assert np.abs(pred).max() < 10 * np.abs(y).max()


# ---- saving and loading ----

STATE_SPECS = [
    spec("ks", {"type": "kalman", "coef_halflife": [40, "inf", 60], "revert_halflife": 80, "share_p": True},
         targets=["y", "lvl"], features=["x1", "x2"], add_intercept=True, clock="t", max_dclock=1e9,
         halflife=[25, 100], group="sym"),
    spec("kr", {"type": "kalman", "coef_halflife": 50, "q": [0.0, 0.01, 0.02], "standardize": False, "obs_var": 0.5},
         targets=["y"], features=["x1", "x2"], lam=0.99, group="sym"),
    SPECS[1],
    SPECS[2],
    spec("st", {"type": "seqtest", "a": "ks", "b": "kr", "a_suffix": "@h100"}, targets=["y"], features=[],
         group="sym"),
]


@pytest.fixture(scope="module")
def saved_doc(frame):
    bank = vantrel.ModelBank(specs_text(*STATE_SPECS))
    bank.fit_predict(frame.slice(0, 400))
    return unpack(bank.save_bytes())


def test_the_saved_records_and_their_fields(saved_doc):
    kalman = model_of(saved_doc, 0, instance=1)["Kalman"]
    assert list(kalman) == ["cfg", "stats", "beta", "p", "sig2", "wsig", "wj"]
    assert list(kalman["cfg"]) == ["n_features", "n_targets", "add_intercept", "decay", "halflife", "q", "obs_var",
                                   "p0", "share_p", "min_periods", "revert_halflife", "standardize"]
    assert kalman["cfg"]["decay"] == {"Halflife": 100.0}
    assert kalman["cfg"]["halflife"] == [40.0, math.inf, 60.0]
    assert kalman["cfg"]["revert_halflife"] == [80.0]
    assert kalman["cfg"]["q"] is None and kalman["cfg"]["obs_var"] is None
    assert type(kalman["cfg"]["min_periods"]) is float
    assert list(kalman["stats"]) == ["k", "w_sum", "m", "c", "m_lo"] and kalman["stats"]["k"] == 3
    assert len(kalman["p"]) == 1 and len(kalman["p"][0]) == 9 and len(kalman["beta"]) == 2
    assert model_of(saved_doc, 1)["Kalman"]["cfg"]["decay"] == {"Lam": 0.99}
    holt = model_of(saved_doc, 2)["Holt"]
    assert list(holt) == ["cfg", "level", "trend", "seen", "w_sum", "since", "w_level", "w_trend"]
    assert holt["cfg"] == {"n_targets": 2, "level_halflife": HOLT_HALFLIFE, "trend_halflife": 4 * HOLT_HALFLIFE,
                           "min_periods": 0.0}
    assert holt["seen"] == [True, True]
    signs = model_of(saved_doc, 3)["SeqTest"]
    assert list(signs) == ["cfg", "n_pos", "n_neg", "log_e_pos", "log_e_neg", "w_sum"]
    assert signs["cfg"] == {"n_targets": 1, "min_periods": 0.0}
    assert list(model_of(saved_doc, 4)) == ["SeqTest"]


def break_kalman_wj(m):
    m["Kalman"]["wj"].pop()


def break_kalman_scaler(m):
    m["Kalman"]["stats"]["m"].pop()


def break_kalman_share(m):
    m["Kalman"]["cfg"]["share_p"] = False


def break_kalman_halflife(m):
    m["Kalman"]["cfg"]["halflife"] = [1.0, 2.0]


def break_holt_level(m):
    m["Holt"]["level"].pop()


def break_holt_seen(m):
    m["Holt"]["seen"] = [1, 0]


def break_seqtest_counts(m):
    m["SeqTest"]["n_neg"].append(0.0)


def drop_seqtest_w_sum(m):
    del m["SeqTest"]["w_sum"]


DAMAGE = [
    (0, break_kalman_wj, "not a vantrel bank state file (kalman: state has the wrong shape)"),
    (0, break_kalman_share, "not a vantrel bank state file (kalman: state has the wrong shape)"),
    (0, break_kalman_scaler,
     "not a vantrel bank state file (EwDiag: state has the wrong shape (k = 3, 2 means, 3 variances))"),
    (0, break_kalman_halflife, "invalid state: kalman: state has the wrong shape"),
    (2, break_holt_level, "invalid state: holt: the state has the wrong shape"),
    (2, break_holt_seen, "not a vantrel bank state file (invalid type: integer `1`, expected a boolean)"),
    (3, break_seqtest_counts, "invalid state: seqtest: the state has the wrong shape"),
    (3, drop_seqtest_w_sum, "not a vantrel bank state file (missing field `w_sum`)"),
]


@pytest.mark.parametrize("spec_index, damage, message", DAMAGE, ids=[d[1].__name__ for d in DAMAGE])
def test_a_damaged_record_is_refused_with_its_text(saved_doc, spec_index, damage, message):
    import copy

    import msgpack

    doc = copy.deepcopy(saved_doc)
    damage(model_of(doc, spec_index))
    with pytest.raises(ValueError) as e:
        vantrel.ModelBank.load_bytes(msgpack.packb(doc))
    assert str(e.value) == message
    # Without the damage the same document loads.
    vantrel.ModelBank.load_bytes(msgpack.packb(saved_doc))


# A covariance edited to one negative past rounding, -1e300 on the diagonal,
# loads (it is symmetric and finite) and would let no row in again: the
# filter starts it over from p0 and learns as its twin, loaded from the
# unedited file, does.
def test_a_covariance_edited_negative_starts_over_and_learns_as_its_twin():
    import msgpack

    rng = np.random.default_rng(1)

    def rows(n):
        x1, x2 = rng.normal(size=n), rng.normal(size=n)
        return pl.DataFrame({"x1": x1, "x2": x2, "y": 0.3 + x1 - 0.5 * x2 + 0.5 * rng.normal(size=n)})

    kf = spec("k", {"type": "kalman", "coef_halflife": 100}, targets=["y"], features=["x1", "x2"], halflife=10)
    bank = vantrel.ModelBank(specs_text(kf))
    bank.fit_predict(rows(200))
    saved = bank.save_bytes()
    doc = unpack(saved)
    kalman = model_of(doc, 0)["Kalman"]
    kalman["p"][0] = [-1e300 if i == j else 0.0 for i in range(3) for j in range(3)]
    edited = vantrel.ModelBank.load_bytes(msgpack.packb(doc))
    twin = vantrel.ModelBank.load_bytes(saved)
    frame = rows(2000)
    got = floats(edited.fit_predict(frame)[0].struct.field("pred_y"))
    want = floats(twin.fit_predict(frame)[0].struct.field("pred_y"))
    np.testing.assert_allclose(got[-100:], want[-100:], rtol=0, atol=1e-4)
    assert vantrel.ModelBank.load_bytes(edited.save_bytes()).save_bytes() == edited.save_bytes()
