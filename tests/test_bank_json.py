"""The bank's JSON export: a bank of every kind, fed
ordinary rows (a group that never sees one of its columns, groups closed and
waiting), exports in both layouts; the text is the state file's document,
checked value by value against Python's msgpack, and its bytes against an
independent writer of the export's text rules over Python's json; a state the
text cannot carry is refused with its text; and the method's arguments."""
import decimal
import json
import math
import struct

import msgpack
import numpy as np
import polars as pl
import pytest

import vantrel
from bank_data import prices, spec, specs_text, unpack

ModelBank = vantrel.ModelBank
F = ["x1", "x2"]

# One spec or more per kind, over every form of state each keeps: windows,
# grids, trackers and delayed labels, a second target that one group never
# sees, groups closed by monotone keys and by session, components kept
# across sessions, warm-ups still under way.
SPECS = [
    spec("ridge", {"type": "ew_ridge", "ridge": [0.1, 1.0], "window": 200, "window_every": 5},
         targets=["y", "y2"], features=F, clock="t", max_dclock=10, halflife=[30, 60], group="sym", weight="w",
         emit_sigma=True, emit_resid_z=True, emit_metrics=True, conformal=0.9, resid_quantiles=[0.1, 0.9],
         emit_autocorr=True, emit_drift=True, label_delay=3, max_error_inflation="inf"),
    spec("closing", {"type": "ew_ridge"}, targets=["y"], features=["x1"], halflife=40, group="sess",
         group_close="monotone"),
    spec("lasso", {"type": "lasso", "lasso_path": [0.2, 0.0], "window": 150, "window_every": 3},
         targets=["y", "y2"], features=F, clock="t", max_dclock=10, halflife=60, group="sym"),
    spec("kalman", {"type": "kalman", "coef_halflife": [40, "inf", 60], "revert_halflife": 80},
         targets=["y"], features=F, halflife=50, group="sym"),
    spec("huber", {"type": "huber", "huber_delta": 1.2, "standardize": True}, targets=["y", "y2"], features=F,
         halflife=40, group="sym"),
    spec("quantile", {"type": "quantile", "quantile": 0.8}, targets=["y"], features=F, halflife=50, group="sym"),
    spec("cov", {"type": "ew_cov", "stats": ["mean", "corr", "mahal", "lagcorr"], "mahal_quantiles": [0.5, 0.9],
                 "pca": 2, "lags": [1], "precision_prior": 0.01},
         features=["x1", "x2", "y"], halflife=25, group="sym"),
    spec("covwin", {"type": "ew_cov", "stats": ["mean", "corr"], "window": 300, "window_every": 4}, features=F,
         halflife=25, group="sym"),
    spec("covsess", {"type": "ew_cov", "pca": 1}, features=F, halflife=25, session="sess", group="sym",
         group_close="session"),
    spec("holt", {"type": "holt"}, targets=["lvl", "y"], features=[], clock="t", max_dclock=1e9, halflife=8,
         group="sym"),
    spec("rls", {"type": "rls", "ridge": 3.0}, targets=["y"], features=F, lam=0.99, group="sym"),
    spec("kmeans", {"type": "kmeans", "k": 3, "warm_rows": 40, "split_merge_every": 20},
         features=["x1", "x2", "y"], halflife=[30, 90], group="sym"),
    spec("kmeans_warm", {"type": "kmeans", "k": 2, "warm_rows": 900}, features=F, halflife=50, group="sym"),
    spec("micro", {"type": "micro", "eps": 0.6, "max_clusters": 20, "prune_every": 30}, features=F, halflife=25,
         group="sym"),
    spec("class", {"type": "ew_class", "classes": ["lo", "mid", "hi"], "precision_prior": 0.05, "window": 120},
         targets=["lab"], features=F, clock="t", max_dclock=10, halflife=40, group="sym"),
    spec("signs", {"type": "seqtest"}, targets=["s"], features=[], group="sym"),
    spec("between", {"type": "seqtest", "a": "rls", "b": "quantile"}, targets=["y"], features=[], group="sym"),
    spec("hmm", {"type": "hmm", "k": 2, "precision_prior": 0.05, "warm_rows": 25}, features=F, halflife=40,
         group="sym"),
    spec("bocpd", {"type": "bocpd", "emission": "robust", "hazard": 50}, features=F, group="sym"),
    spec("sgd", {"type": "sgd", "loss": "huber", "schedule": "adagrad", "scale_features": True, "l2": 0.01,
                 "coef_min": [0, "-inf"], "coef_max": 3, "coef_sum": 1.5, "clip_gradient": "inf"},
         targets=["y"], features=F, halflife=[10, 40], group="sym", weight="w"),
    spec("pa", {"type": "pa", "mode": "pa2", "c": 0.5, "coef_min": -1, "coef_max": 2}, targets=["y"], features=F,
         halflife=20, group="sym"),
    spec("ftrl", {"type": "ftrl", "l1": 0.02, "strict_binary": True}, targets=["up"], features=F, halflife=15,
         group="sym"),
    # Closed groups wait with their pairs, whose tests are withheld below a
    # warm-up the second target never reaches: statistics not available.
    spec("marginal", {"type": "marginal", "bin_edges": [[-0.5, 0.5], [0.0]], "lags": [1, 2],
                      "serial_rule": "geometric"},
         targets=["y", "y2"], features=F, clock="t", max_dclock=1000, halflife=30, weight="w", group="sess",
         group_close="monotone", min_periods=[5, 1e9]),
    spec("marginal_bins", {"type": "marginal", "bins": 5, "bin_warm_rows": 60, "cross_lags": [2], "lags": [2],
                           "shards": 2}, targets=["y"], features=F, halflife=30, group="sym"),
    spec("marginal_window", {"type": "marginal", "window": 40, "window_every": 3}, targets=["y"], features=F,
         clock="t", max_dclock=1000, halflife=30, group="sym"),
    spec("deco", {"type": "deco", "blocks": [["p", ["x1", "x2"]], ["q", ["y", "lvl"]]]},
         features=["x1", "x2", "y", "lvl"], halflife=[20, 40], group="sym"),
    spec("deco_linear", {"type": "deco", "dynamics": "linear", "alpha": 0.1, "beta": 0.8}, features=["x1", "x2", "y"],
         lam=0.95, group="sym"),
    spec("corrchange", {"type": "corrchange", "kind": "window", "span_rows": 12, "n_perm": 30, "permute_every": 5,
                        "perm_block": 3, "seed": 9}, features=["x1", "x2", "y"], group="sym"),
    spec("corrchange_scalar", {"type": "corrchange", "span_rows": 16, "scalar": True}, features=["x1", "x2", "y"],
         halflife=30, group="sym"),
    spec("rcov", {"type": "rcov", "block_rows": 60}, features=F, group="sym", group_close="session", session="sess"),
]
# The saved variant each spec's models are saved as.
VARIANTS = {"ridge": "EwRidge", "closing": "EwRidge", "lasso": "Lasso", "kalman": "Kalman", "huber": "Robust",
            "quantile": "Robust", "cov": "EwCovModel", "covwin": "EwCovModel", "covsess": "EwCovModel", "holt": "Holt", "rls": "Rls",
            "kmeans": "KMeans", "kmeans_warm": "KMeans", "micro": "Micro", "class": "EwClass", "signs": "SeqTest",
            "between": "SeqTest", "hmm": "Hmm", "bocpd": "Bocpd", "sgd": "Sgd", "pa": "Pa", "ftrl": "Ftrl",
            "marginal": "Marginal", "marginal_bins": "Marginal", "marginal_window": "Marginal", "deco": "Deco", "deco_linear": "Deco",
            "corrchange": "CorrChange", "corrchange_scalar": "CorrChange", "rcov": "Rcov"}


@pytest.fixture(scope="module")
def frame():
    rows = 1200
    df = prices(rows=rows, seed=5)
    rng = np.random.default_rng(5)
    y = df["y"].to_numpy()
    # The second target: never seen by the group DDD.
    y2 = np.where(df["sym"].to_numpy() == "DDD", np.nan, 0.5 * y + rng.normal(size=rows))
    lab = np.where(y < -0.5, "lo", np.where(y < 1.0, "mid", "hi")).astype(object)
    lvl = 10 + 0.05 * df["t"].to_numpy() + rng.normal(scale=0.4, size=rows)
    s = np.round(rng.normal(loc=0.6, size=rows), 1)
    return df.with_columns(pl.Series("y2", y2).fill_nan(None), pl.Series("w", rng.uniform(0.5, 2.0, size=rows)),
                           pl.Series("lab", lab, dtype=pl.String), pl.Series("lvl", lvl), pl.Series("s", s),
                           pl.Series("up", (y > np.median(y)).astype(float)),
                           pl.Series("sess", [f"{i // 150:02d}" for i in range(rows)]))


@pytest.fixture(scope="module")
def bank(frame):
    b = ModelBank(specs_text(*SPECS))
    b.fit_predict(frame.slice(0, 700))
    return b


@pytest.fixture(scope="module")
def texts(bank):
    return bank.save_json_string(), bank.save_json_string(False)


def test_every_kind_is_exported():
    assert {s["model"]["type"] for s in SPECS} == set(vantrel.model_kinds())


def test_the_text_is_the_state_files_document(bank, texts):
    doc = unpack(bank.save_bytes())
    pretty, compact = json.loads(texts[0]), json.loads(texts[1])
    assert pretty == compact
    same_document(pretty, doc, "$")
    assert list(pretty)[:7] == ["magic", "format_version", "schema_version", "package_version", "specs", "states",
                                "rows_fed"]
    # Groups closed and waiting, session-closed components, high-water and
    # key kinds are all held, so every list of the document is written.
    assert list(pretty)[7:] == ["closed", "high_water", "pca_prev_by_group", "key_integer"]
    for s, entries in zip(SPECS, pretty["states"]):
        assert entries, s["name"]
        for key, state in entries:
            assert key is None or isinstance(key, str)
            assert [list(m["model"]) for m in state["models"]] == [[VARIANTS[s["name"]]]] * len(state["models"])
    # Closed marginal groups wait with statistics not available, "nan" in the
    # text, as the state's NaN.
    marginal = [s["name"] for s in SPECS].index("marginal")
    pairs = [p for row in pretty["closed"] if row["spec"] == marginal for p in row["pairs"]]
    assert pairs and all(p["corr"] == "nan" and p["split_gain"] == "nan" for p in pairs if p["target"] == "y2")
    # The group that never saw its second target keeps that column's
    # starting bounds, the infinities.
    ridge = dict((k, v) for k, v in pretty["states"][0])
    assert ridge["DDD"]["summary"]["columns"][3] == {"count": 0, "nulls": ridge["DDD"]["summary"]["rows_fed"],
                                                     "mean": 0.0, "m2": 0.0, "min": "inf", "max": "-inf"}


def same_document(text, state, where):
    """The JSON value against the state file's: the same keys in the same
    order, lists and numbers; a float JSON cannot hold is one of the three
    words, whatever the field."""
    if isinstance(state, float) and not math.isfinite(state):
        assert text == ("nan" if math.isnan(state) else "inf" if state > 0 else "-inf"), where
    elif isinstance(state, dict):
        assert isinstance(text, dict) and list(text) == list(state), where
        for k in state:
            same_document(text[k], state[k], f"{where}.{k}")
    elif isinstance(state, list):
        assert isinstance(text, list) and len(text) == len(state), where
        for i, (a, b) in enumerate(zip(text, state)):
            same_document(a, b, f"{where}[{i}]")
    else:
        assert type(text) is type(state) and text == state, where
        if isinstance(state, float):
            assert math.copysign(1, text) == math.copysign(1, state), where


def number_text(x):
    """A finite float by the export's rule: Python's shortest digits, laid out
    positionally for decimal exponents -5 to 15, else with a signed exponent."""
    sign = "-" if math.copysign(1, x) < 0 else ""
    if x == 0:
        return sign + "0.0"
    d = decimal.Decimal(repr(abs(x))).normalize()
    digits = "".join(map(str, d.as_tuple().digits))
    e = d.as_tuple().exponent + len(digits) - 1
    if -5 <= e <= 15:
        if e >= len(digits) - 1:
            body = digits + "0" * (e - len(digits) + 1) + ".0"
        elif e >= 0:
            body = digits[:e + 1] + "." + digits[e + 1:]
        else:
            body = "0." + "0" * (-e - 1) + digits
    else:
        body = digits[0] + ("." + digits[1:] if len(digits) > 1 else "") + "e" + ("+" if e > 0 else "-") + str(abs(e))
    return sign + body


def written(value, pretty, level=0):
    """The export's text of a decoded JSON value."""
    if value is None or isinstance(value, bool):
        return {None: "null", True: "true", False: "false"}[value]
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return number_text(value)
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, dict):
        items = [json.dumps(k, ensure_ascii=False) + (": " if pretty else ":") + written(v, pretty, level + 1)
                 for k, v in value.items()]
        brackets = "{}"
    else:
        items = [written(v, pretty, level + 1) for v in value]
        brackets = "[]"
    if not items:
        return brackets
    if not pretty:
        return brackets[0] + ",".join(items) + brackets[1]
    inner = "\n" + "  " * (level + 1)
    return brackets[0] + inner + ("," + inner).join(items) + "\n" + "  " * level + brackets[1]


@pytest.mark.parametrize("x, text", [(100.0, "100.0"), (0.25, "0.25"), (1e21, "1e+21"), (1e-7, "1e-7"),
                                     (12.5, "12.5"), (1e16, "1e+16"), (1e15, "1000000000000000.0"),
                                     (1e-5, "0.00001"), (1e-6, "1e-6"), (5e-324, "5e-324"), (-0.0, "-0.0"),
                                     (1.7976931348623157e308, "1.7976931348623157e+308"), (1.5e-7, "1.5e-7")])
def test_the_reference_number_text(x, text):
    assert number_text(x) == text


def test_the_text_follows_the_exports_text_rules(texts):
    pretty, compact = texts
    assert written(json.loads(pretty), True) == pretty
    assert written(json.loads(compact), False) == compact
    assert "\n" not in compact and not pretty.endswith("\n")


def test_a_fresh_bank_is_seven_keys_and_an_empty_list_per_spec():
    doc = json.loads(ModelBank(specs_text(*SPECS[:3])).save_json_string())
    assert list(doc) == ["magic", "format_version", "schema_version", "package_version", "specs", "states",
                         "rows_fed"]
    assert doc["states"] == [[], [], []] and doc["rows_fed"] == 0
    assert doc["magic"] == "vantrel-bank" and doc["schema_version"] == 19 and doc["package_version"] == "0.12.0"
    assert doc["specs"][0]["max_error_inflation"] == "inf" and doc["specs"][0]["halflife"] == [30.0, 60.0]


def reloaded(bank, edit):
    """A bank loaded from the bank's state with one stream's state changed."""
    doc = unpack(bank.save_bytes())
    edit(doc["states"][0][0][1])
    return ModelBank.load_bytes(msgpack.packb(doc, use_bin_type=True))


NEGATIVE_NAN_BITS = b"\xcb" + bytes.fromhex("fff8000000000000")
NEGATIVE_NAN = struct.unpack(">d", NEGATIVE_NAN_BITS[1:])[0]


# The plain floats edited are outputs as the rows were shown them, which a
# file may hold as anything: the last row's coefficients and the predictions
# queued rows were shown. Each carries through the text as its word; a NaN is
# a NaN whatever its sign, which "nan" does not carry and the state file
# keeps.
@pytest.mark.parametrize("what, edit", [
    ("a plain float holding +inf", lambda s: s["last_row"]["coef"][0].__setitem__(0, math.inf)),
    ("a plain float holding -inf", lambda s: s["score_pred"][0][0].__setitem__(0, -math.inf)),
    ("a plain float holding NaN", lambda s: s["score_pred"][1][1].__setitem__(2, math.nan)),
    ("a plain float holding NaN with its sign set", lambda s: s["last_row"]["coef"][1].__setitem__(0, NEGATIVE_NAN)),
    ("a tagged float holding +inf", lambda s: s["last_row"]["pred"].__setitem__(0, math.inf)),
    ("a tagged float holding NaN with its sign set", lambda s: s["last_row"]["pred"].__setitem__(0, NEGATIVE_NAN)),
])
def test_every_float_a_state_holds_carries_through_the_text(bank, what, edit):
    b = reloaded(bank, edit)
    data = b.save_bytes()
    assert NEGATIVE_NAN_BITS in data or "sign" not in what, what
    for pretty in (True, False):
        same_document(json.loads(b.save_json_string(pretty)), unpack(data), "$")


def huge_returns(df):
    return df.with_columns(pl.col("x1") * 1e90, pl.col("x2") * 1e90)


def first_group_zero_weight(df):
    return df.with_columns(pl.when(pl.col("sess") == "00").then(0.0).otherwise(pl.col("w")).alias("w"))


# Banks whose state holds a value JSON has no number for where nothing is
# amiss: an infinity given as "inf" in the spec, one the model reaches, a NaN
# of a closed pair that had no weight. Each with the place of one such value.
NON_FINITE = [
    ("huber_delta", spec("h", {"type": "huber", "huber_delta": "inf"}, targets=["y"], features=F, halflife=30,
                         group="sym"),
     None, ["states", 0, 0, 1, "models", 0, "model", "Robust", "cfg", "loss", "huber", "delta"], math.inf),
    ("pa_c", spec("p", {"type": "pa", "c": "inf"}, targets=["y"], features=F, halflife=30, group="sym"),
     None, ["states", 0, 0, 1, "models", 0, "model", "Pa", "cfg", "c"], math.inf),
    ("sgd_huber_delta", spec("sg", {"type": "sgd", "loss": "huber", "huber_delta": "inf"}, targets=["y"], features=F,
                             halflife=30, group="sym"),
     None, ["states", 0, 0, 1, "models", 0, "model", "Sgd", "cfg", "loss", "huber", "delta"], math.inf),
    ("min_periods", spec("m", {"type": "ew_ridge"}, targets=["y"], features=F, halflife=30, group="sym",
                         min_periods="inf"),
     None, ["states", 0, 0, 1, "models", 0, "model", "EwRidge", "cfg", "min_periods"], math.inf),
    # Returns of 1e90 square to 1e180, but their fourth powers pass the
    # largest double: the quarticity sums are inf.
    ("rcov_quarticity", spec("rc", {"type": "rcov", "block_rows": 6}, features=["x1", "x2"], group="sym",
                             session="sess", group_close="session"),
     huge_returns, ["states", 0, 0, 1, "models", 0, "model", "Rcov", "dense", "rq", 0], math.inf),
    ("marginal_no_weight", spec("g", {"type": "marginal"}, targets=["y"], features=F, halflife=30, group="sym",
                                session="sess", group_close="session", weight="w"),
     first_group_zero_weight, ["closed", 0, "pairs", 0, "n_kish"], math.nan),
]


@pytest.mark.parametrize("the_spec, feed, path, value", [c[1:] for c in NON_FINITE], ids=[c[0] for c in NON_FINITE])
def test_a_value_json_has_no_number_for_is_exported_as_its_word(frame, the_spec, feed, path, value):
    b = ModelBank(specs_text(the_spec))
    b.fit_predict(feed(frame) if feed else frame)
    state = unpack(b.save_bytes())
    held = state
    for k in path:
        held = held[k]
    assert math.isnan(held) if math.isnan(value) else held == value
    word = "nan" if math.isnan(value) else "inf"
    for pretty in (True, False):
        text = b.save_json_string(pretty)
        doc = json.loads(text)
        same_document(doc, state, "$")
        shown = doc
        for k in path:
            shown = shown[k]
        assert shown == word
        if isinstance(path[-1], str):
            assert f'"{path[-1]}":{" " if pretty else ""}"{word}"' in text


def test_a_stopped_bank_still_exports(frame):
    starved = spec("win", {"type": "ew_cov", "window": 50, "window_budget": {"refuse": 0.0001}},
                   features=F, halflife=20, group="sym")
    b = ModelBank(specs_text(SPECS[9], starved))
    with pytest.raises(ValueError):
        b.fit_predict(frame)
    with pytest.raises(ValueError):
        b.save_bytes()
    doc = json.loads(b.save_json_string(False))
    assert doc["rows_fed"] == b.rows_seen()


def test_arguments():
    b = ModelBank(specs_text(SPECS[9]))
    compact = b.save_json_string(False)
    assert "\n" not in compact
    assert b.save_json_string(pretty=False) == compact
    assert b.save_json_string(np.bool_(False)) == compact
    assert b.save_json_string(True) == b.save_json_string() == b.save_json_string(np.bool_(True))
    assert b.save_json_string().startswith('{\n  "magic": "vantrel-bank",\n')
    for bad, name in ((1, "int"), (0, "int"), (None, "NoneType"), ("yes", "str"), (np.int64(1), "numpy.int64")):
        with pytest.raises(TypeError) as e:
            b.save_json_string(bad)
        assert str(e.value) == f"'{name}' object is not an instance of 'bool'"
        assert e.value.__notes__ == ["while processing 'pretty'"]
    with pytest.raises(TypeError):
        b.save_json_string(True, True)
    with pytest.raises(TypeError):
        b.save_json_string(indent=2)
    assert ModelBank.save_json_string.__text_signature__ == "($self, pretty=True)"
