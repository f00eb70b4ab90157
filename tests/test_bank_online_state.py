"""Saving and loading banks of the online learners (sgd, pa, ftrl): a bank
saved after chunk A and loaded goes on through chunk B exactly as the bank
that never stopped, its bytes stable across the round trip; the saved
records read with Python's msgpack; other forms of the records load to the
same state; and every damaged record is refused with its exact text."""
import copy

import msgpack
import numpy as np
import polars as pl
import pytest

import vantrel
from bank_data import model_of, prices, same_outputs, spec, specs_text, unpack, unreadable_setting

ModelBank = vantrel.ModelBank
NOT_BANK = "not a vantrel bank state file"

SPECS = [
    spec("sgd", {"type": "sgd", "loss": "huber", "schedule": "adagrad", "scale_features": True, "l2": 0.01,
                 "coef_min": [0, "-inf"], "coef_max": 3, "coef_sum": 1.5, "clip_gradient": "inf"},
         targets=["y", "up"], features=["x1", "x2"], halflife=[10, 40], group="sym", weight="w"),
    spec("inv", {"type": "sgd", "loss": "quantile", "quantile": 0.8, "schedule": "inv_scaling", "power": 0.25},
         targets=["y"], features=["x1"], add_intercept=False, lam=0.99, group="sym"),
    spec("pa", {"type": "pa", "mode": "pa2", "c": 0.5, "coef_min": -1, "coef_max": 2}, targets=["y"],
         features=["x1", "x2"], halflife=20, group="sym"),
    spec("ftrl", {"type": "ftrl", "l1": 0.02, "strict_binary": True}, targets=["up"], features=["x1", "x2"],
         halflife=15, group="sym"),
]
TEXT = specs_text(*SPECS)
SPLIT = 700


@pytest.fixture(scope="module")
def frame():
    df = prices(rows=1400, seed=23)
    rng = np.random.default_rng(23)
    up = (df["y"] > 0.3).cast(pl.Float64).to_numpy().copy()
    up[rng.random(df.height) < 0.1] = np.nan
    return df.with_columns(pl.Series("up", up), pl.Series("w", rng.uniform(0.5, 2.0, size=df.height)))


def test_the_saved_records(saved):
    doc = unpack(saved)
    sgd = model_of(doc, 0)
    assert list(sgd) == ["Sgd"]
    sgd = sgd["Sgd"]
    assert list(sgd) == ["cfg", "scaler", "beta", "g2", "w_sum"]
    cfg = sgd["cfg"]
    assert list(cfg) == ["n_features", "n_targets", "add_intercept", "decay", "loss", "learning_rate", "schedule",
                         "l2", "min_periods", "scale_features", "clip_gradient", "constraint"]
    assert (cfg["loss"], cfg["schedule"], cfg["decay"]) == ({"huber": {"delta": 1.0}}, "ada_grad", {"Halflife": 10.0})
    assert cfg["clip_gradient"] == float("inf")
    assert cfg["constraint"] == {"lo": [0.0, float("-inf")], "hi": [3.0, 3.0], "sum": 1.5}
    assert list(sgd["scaler"]) == ["k", "w_sum", "m", "c", "m_lo"] and sgd["scaler"]["k"] == 3
    assert [len(r) for r in sgd["beta"]] == [3, 3] and [len(r) for r in sgd["g2"]] == [3, 3]
    assert model_of(doc, 0, instance=1)["Sgd"]["cfg"]["decay"] == {"Halflife": 40.0}
    inv = model_of(doc, 1)["Sgd"]
    assert inv["scaler"] is None and inv["g2"] == [] and inv["cfg"]["constraint"] is None
    assert (inv["cfg"]["loss"], inv["cfg"]["schedule"]) == ({"quantile": {"tau": 0.8}}, {"inv_scaling": {"power": 0.25}})
    pa = model_of(doc, 2)["Pa"]
    assert list(pa) == ["cfg", "beta", "w_sum"]
    assert list(pa["cfg"]) == ["n_features", "n_targets", "add_intercept", "decay", "mode", "c", "eps", "min_periods",
                               "constraint"]
    assert pa["cfg"]["mode"] == "pa2"
    assert pa["cfg"]["constraint"] == {"lo": [-1.0, -1.0], "hi": [2.0, 2.0], "sum": None}
    ftrl = model_of(doc, 3)["Ftrl"]
    assert list(ftrl) == ["cfg", "n", "zz", "prox", "w_sum"]
    assert list(ftrl["cfg"]) == ["n_features", "n_targets", "add_intercept", "decay", "alpha", "beta", "l1", "l2",
                                 "min_periods", "strict_binary", "loss"]
    assert ftrl["cfg"]["loss"] == "logistic" and ftrl["cfg"]["strict_binary"] is True
    # The held weight is the decayed sum of the group's row weights.
    assert ftrl["w_sum"] > 0 and all(len(r) == 3 for r in ftrl["prox"])


def as_positions(record):
    return list(record.values())


@pytest.mark.parametrize("form", ["records as arrays", "keys reversed", "ftrl loss left out"])
def test_other_forms_of_the_records_load_to_the_same_state(saved, form):
    doc = unpack(saved)
    for i in range(len(SPECS)):
        for group in doc["states"][i]:
            for instance in group[1]["models"]:
                (variant, record), = instance["model"].items()
                if form == "records as arrays":
                    record = as_positions({**record, "cfg": as_positions(record["cfg"])})
                elif form == "keys reversed":
                    record = {k: record[k] for k in reversed(list(record))}
                elif variant == "Ftrl":
                    record["cfg"].pop("loss")  # logistic when absent
                instance["model"] = {variant: record}
    data = msgpack.packb(doc)
    assert data != saved
    assert ModelBank.load_bytes(data).save_bytes() == saved


def test_damaged_records_are_refused_with_their_texts(saved):
    def damaged(spec_index, change, instance=0):
        doc = unpack(saved)
        (record,) = model_of(doc, spec_index, instance).values()
        change(record)
        with pytest.raises(ValueError) as e:
            ModelBank.load_bytes(msgpack.packb(doc))
        return str(e.value)

    def set_to(key, value):
        return lambda r: r.__setitem__(key, value)

    def in_cfg(key, value):
        return lambda r: r["cfg"].__setitem__(key, value)

    def wider(r):
        # A model that fits itself but not the spec's two features.
        r["cfg"]["n_features"] = 3
        r["cfg"]["constraint"]["lo"].append(-1.0)
        r["cfg"]["constraint"]["hi"].append(2.0)
        for row in r["beta"]:
            row.append(0.0)

    def narrower_scaler(r):
        scaler = r["scaler"]
        scaler["k"] = 2
        for key in ("m", "c", "m_lo"):
            scaler[key].pop()

    cases = [
        (0, set_to("scaler", None), NOT_BANK + " (sgd: the state's scaler does not match its cfg's scale_features)"),
        (0, set_to("g2", []), NOT_BANK + " (sgd: the state's AdaGrad sums do not match its cfg's schedule)"),
        (1, set_to("g2", [[0.0]]), NOT_BANK + " (sgd: the state's AdaGrad sums do not match its cfg's schedule)"),
        (0, lambda r: r["beta"][1].pop(), NOT_BANK + " (sgd: state has the wrong shape)"),
        (0, narrower_scaler, NOT_BANK + " (sgd: state has the wrong shape)"),
        (0, lambda r: r["scaler"]["m"].pop(),
         NOT_BANK + " (EwDiag: state has the wrong shape (k = 3, 2 means, 3 variances))"),
        (0, lambda r: r["scaler"].__setitem__("mean", []),
         NOT_BANK + " (unknown field `mean`, expected one of `k`, `w_sum`, `m`, `c`, `m_lo`)"),
        (0, lambda r: r["cfg"]["constraint"]["lo"].pop(), "invalid state: sgd: state has the wrong shape"),
        (0, in_cfg("schedule", "adagrad"),
         unreadable_setting("sgd", "AAA", "@h10", "schedule",
                            "unknown variant `adagrad`, expected one of `constant`, `inv_scaling`, `ada_grad`")),
        (0, in_cfg("loss", "huber"),
         unreadable_setting("sgd", "AAA", "@h10", "loss", "invalid type: unit variant, expected struct variant")),
        (0, in_cfg("clip_gradient", "INF"),
         unreadable_setting("sgd", "AAA", "@h10", "clip_gradient", 'expected a number or "inf"/"-inf"/"nan", got "INF"')),
        (0, lambda r: r.pop("w_sum"), NOT_BANK + " (missing field `w_sum`)"),
        (2, lambda r: r["beta"].pop(), "invalid state: pa: the coefficients have the wrong shape"),
        (2, lambda r: r["cfg"]["constraint"]["hi"].append(1.0), "invalid state: pa: the coefficients have the wrong shape"),
        (2, in_cfg("mode", "pa3"),
         unreadable_setting("pa", "AAA", "", "mode", "unknown variant `pa3`, expected one of `pa`, `pa1`, `pa2`")),
        (2, wider, "saved state's model  is not this spec's shape"),
        (3, lambda r: r.pop("prox"), "invalid state: ftrl: the accumulators have the wrong shape"),
        (3, set_to("prox", None), NOT_BANK + " (invalid type: unit value, expected a sequence)"),
        (3, lambda r: r["zz"][0].pop(), "invalid state: ftrl: the accumulators have the wrong shape"),
        (3, in_cfg("strict_binary", 1),
         unreadable_setting("ftrl", "AAA", "", "strict_binary", "invalid type: integer `1`, expected a boolean")),
    ]
    for spec_index, change, message in cases:
        assert damaged(spec_index, change) == message
    # The second instance of a grid is read and restored like the first.
    assert damaged(0, set_to("g2", []), instance=1) == cases[1][2]


def test_a_fresh_bank_saves_and_loads(frame):
    bank = ModelBank(TEXT)
    fresh = bank.save_bytes()
    loaded = ModelBank.load_bytes(fresh)
    assert loaded.save_bytes() == fresh
    same_outputs(loaded.fit_predict(frame.slice(0, 50)), bank.fit_predict(frame.slice(0, 50)))
    assert copy.deepcopy(bank).save_bytes() == bank.save_bytes() == loaded.save_bytes()
