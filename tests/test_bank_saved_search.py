"""A bank always loads what it saved, whatever settings and data made the
file. The sample of the search of tests/save_search.py: banks of every kind
drawn from fixed seeds, each option at one of its extremes, fed extreme data
and saved after every chunk; each save loads, saves back to the same bytes,
exports to JSON and goes on as the bank never saved does. Beside it, the
files the search found a bank could save and not load, each in a small
fixture."""
import json

import msgpack
import numpy as np
import polars as pl
import pytest

import vantrel
from bank_data import model_of, unpack
from save_search import describe, run_bank

ModelBank = vantrel.ModelBank

# Banks a kind in `make test`, and the rows each is fed: about a minute over
# every kind, one after another, on a quiet machine.
BANKS = 16
ROWS = 2000


@pytest.mark.parametrize("kind", vantrel.model_kinds())
def test_every_save_of_extreme_settings_and_data_loads_back_and_exports(kind):
    found = []
    for seed in range(BANKS):
        found += [f"seed {seed} (tests/save_search.py --kind {kind} --seed {seed} --rows {ROWS}): {f}\n"
                  f"  specs: {describe(kind, seed)}" for f in run_bank(kind, seed, ROWS)]
    assert not found, "\n".join(found)


def saves_back(bank):
    """The bank's save, which must load and save back to the same bytes, and
    its JSON export, which must be made."""
    data = bank.save_bytes()
    again = ModelBank.load_bytes(data)
    assert again.save_bytes() == data
    bank.save_json_string()
    return again


def frame(**columns):
    return pl.DataFrame({k: np.asarray(v, dtype=float) for k, v in columns.items()})


@pytest.mark.parametrize("covariance, value, halflife", [("full", 5.0, 1.0), ("shared", 1e100, 0.5)])
def test_an_hmm_on_a_long_run_of_one_row_keeps_a_density_and_loads_what_it_saved(covariance, value, halflife):
    # A run of one row decays a state's co-moments and its ridge into the
    # subnormal range, where the matrix no longer factors unless the ridge
    # is held up. A shared covariance checks its states only there.
    spec = {"name": "h", "model": {"type": "hmm", "k": 2, "precision_prior": 1.0, "warm_rows": 6,
                                   "covariance": covariance},
            "features": ["x1", "x2"], "halflife": halflife}
    bank = ModelBank(json.dumps([spec]))
    x = np.random.default_rng(0).normal(size=(60, 2))
    bank.fit_predict(frame(x1=x[:, 0], x2=x[:, 1]))
    for _ in range(8):
        bank.fit_predict(frame(x1=[value] * 500, x2=[value] * 500))
        bank = saves_back(bank)


# No ridge of a prior of one unit of 2^-1074 covers co-moments that a run of
# one row decays into whole units a few short of positive semi-definite:
# their co-moments between columns, rounding alone at that scale, are let go.
@pytest.mark.parametrize("covariance, seed, scale, first, run, halflife", [
    ("full", 1, 1.0, 20, 1080, 1),
    ("shared", 2, 1e-150, 50, 40, 0.5),
])
def test_an_hmm_with_a_subnormal_prior_keeps_a_density_through_a_run_of_one_row(covariance, seed, scale, first, run,
                                                                                  halflife):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(first, 3)) * scale
    x[:, 1] = 3 * x[:, 0] + 1e-3 * x[:, 1]
    rows = np.vstack([x, np.tile(x[-1], (run, 1))])
    spec = {"name": "s", "targets": [], "features": ["x1", "x2", "x3"], "halflife": halflife,
            "model": {"type": "hmm", "k": 2, "precision_prior": 5e-324, "warm_rows": 6, "covariance": covariance}}
    bank = ModelBank(json.dumps([spec]))
    bank.fit_predict(frame(x1=rows[:, 0], x2=rows[:, 1], x3=rows[:, 2]))
    saves_back(bank)
    states = model_of(unpack(bank.save_bytes()), kind="Hmm")["states"]
    assert any(s["precision_scale"] == 1.0 and s["c"][1] == s["c"][2] == s["c"][5] == 0.0 for s in states)


@pytest.mark.parametrize("eps, macro_link, link2", [
    (1e155, 0.0, 0.0),  # 0 × inf: a radius of 0
    (1e-170, 1e170, 2.0 * (1e170 * 1e-170) ** 2),  # inf × 0: macro_link × eps, squared, per feature
    (1e-170, 1e100, 2.0 * (1e100 * 1e-170) ** 2),  # eps² underflows: 2e-140, not 0
    (1e155, 1e-100, 2.0 * (1e-100 * 1e155) ** 2),  # eps² overflows: 2e110, not inf
    (0.5, 2.0, 4.0 * (2.0 * 0.5 ** 2)),  # as ever: macro_link² × n × eps²
])
def test_a_micro_link_radius_whose_squares_overflow_and_underflow_is_the_radius_squared(eps, macro_link, link2):
    spec = {"name": "m", "model": {"type": "micro", "eps": eps, "macro_link": macro_link},
            "features": ["x1", "x2"], "halflife": 10}
    bank = ModelBank(json.dumps([spec]))
    bank.fit_predict(frame(x1=[1.0, 2.0], x2=[0.5, 0.25]))
    assert model_of(unpack(bank.save_bytes()), kind="Micro")["link2"] == link2
    saves_back(bank)


def test_a_slow_twin_folding_a_block_of_rows_of_far_apart_weights_keeps_its_variances():
    # The block's residual correction, subtracted from the sum it rounds
    # off, left a variance of -2.4e-181 here.
    spec = {"name": "s", "model": {"type": "ew_ridge", "session_shrink": 2.2250738585072014e-308,
                                   "long_halflife": 40, "gram_block_rows": 1000},
            "targets": ["y"], "features": ["x1", "x2"], "halflife": 10, "session": "d", "session_gap": 5,
            "weight": "w"}
    rows = pl.DataFrame({
        "x1": [-3.4915165031437736e-73, 1.0038542397339973e-251, -1.4884980624473373e-71, -5.659938373783587e-146,
               -2.5336027274483806e-70, 1.0459765870175376e-77],
        "x2": [2.14295340003946e-67, -1.4111775041190797e-239, -8.467133035383891e-287, -2.3916949105993086e-22,
               2.3032228027725083e-294, 1.0920189426639226e-184],
        "y": [-1.071480191536233e-67, 7.055887520605437e-240, -1.4884980624473373e-71, 1.1958474552996543e-22,
              -2.5336027274483806e-70, 1.0459765870175376e-77],
        "w": [5e-324, 1e50, 1e50, 0.0, 1.0, 0.0],
        "d": [0, 0, 0, 0, 0, 1],
    })
    bank = ModelBank(json.dumps([spec]))
    bank.fit_predict(rows)
    saves_back(bank)


def test_a_session_blend_after_blend_keeps_the_weights_within_what_the_rows_weigh():
    # Rows that are not learned still change the session, and each change
    # blends the model toward its slow twin: keep × w + shrink × w rounded up
    # blend after blend, with no row between them, until the weight passed
    # what the 13 rows weigh.
    spec = {"name": "s", "targets": ["y"], "features": ["x1"], "halflife": "inf", "session": "d", "session_gap": 1,
            "model": {"type": "ew_ridge", "session_shrink": 1e-5, "long_halflife": "inf"}}
    bank = ModelBank(json.dumps([spec]))
    x = np.arange(13, dtype=float)
    bank.fit_predict(pl.DataFrame({"x1": x, "y": 2 * x + 1, "d": ["0"] * 13}))
    bank.fit_predict(pl.DataFrame({"x1": [float("nan")] * 3000, "y": [1.0] * 3000,
                                   "d": [str(i) for i in range(1, 3001)]}))
    again = saves_back(bank)
    model = model_of(unpack(again.save_bytes()), kind="EwRidge")
    assert model["acc"]["wj"] == [13.0] and model["acc"]["cross"]["w"] == 13.0



@pytest.mark.parametrize("eps, macro_link, held, link2", [
    (1e-170, 1e100, 0.0, 2.0 * (1e100 * 1e-170) ** 2),
    (1e155, 1e-100, float("inf"), 2.0 * (1e-100 * 1e155) ** 2),
])
def test_a_micro_link_radius_held_as_the_product_of_its_squares_still_loads(eps, macro_link, held, link2):
    # Earlier builds held macro_link² × n × eps² where a square under- or
    # overflowed; their files load, and run on the radius the spec builds.
    spec = {"name": "m", "model": {"type": "micro", "eps": eps, "macro_link": macro_link},
            "features": ["x1", "x2"], "halflife": 10}
    bank = ModelBank(json.dumps([spec]))
    bank.fit_predict(frame(x1=[1.0, 2.0], x2=[0.5, 0.25]))
    doc = unpack(bank.save_bytes())
    model_of(doc, kind="Micro")["link2"] = held
    again = ModelBank.load_bytes(msgpack.packb(doc, use_bin_type=True))
    assert model_of(unpack(again.save_bytes()), kind="Micro")["link2"] == link2
