"""What a bank says about itself without running: spec names, the specs as
JSON, output fields, notices and the count of rows learned."""
import json
import warnings

import numpy as np
import polars as pl
import pytest

import vantrel
from vantrel import _vantrel
from bank_data import prices, spec, specs_text

# Every key of a spec, in its fixed order.
SPEC_KEYS = [
    "name", "model", "targets", "features", "add_intercept", "clock", "halflife", "lam", "max_dclock",
    "on_clock_reset", "min_backwards_jump", "session", "session_gap", "weight", "min_periods", "min_settled_frac",
    "max_error_inflation", "emit_error_inflation", "coef_every", "emit_sigma", "emit_resid_z", "emit_metrics",
    "conformal", "conformal_rate", "resid_quantiles", "emit_autocorr", "resid_autocorr_lag", "emit_drift",
    "drift_delta", "drift_threshold", "drift_action", "emit_averaged", "average_eta", "emit_selected", "label_delay",
    "group", "group_close",
]

TARGETS = spec("targets", {"type": "ew_ridge"}, features=["x"], halflife=5, max_error_inflation="inf", targets=[
    "y",
    {"column": "u", "relative_to": "x", "relative": "ratio"},
    {"column": "v", "name": "z"},
    {"column": "w", "relative_to": "x", "name": "w_x"},
    {"column": "q", "name": "q"},
])
TEMPORAL = spec("temporal", {"type": "ew_cov", "stats": ["mean"]}, features=["x"], clock="ts", halflife="10m",
                max_dclock="1h")


def test_spec_names_and_output_fields_follow_the_spec_order():
    bank = vantrel.ModelBank(specs_text(TARGETS, TEMPORAL))
    assert bank.spec_names() == ["targets", "temporal"]
    assert bank.output_fields() == [vantrel.spec_output_fields(json.dumps(s)) for s in (TARGETS, TEMPORAL)]
    one = vantrel.ModelBank(specs_text(spec("a", {"type": "ew_ridge"}, targets=["y"], features=["x"], halflife=3)))
    assert one.spec_names() == ["a"]
    assert one.output_fields() == [["pred_y", "resid_y", "n_eff", "settled_frac", "withheld_reason", "coef",
                                    "support_coef"]]


def test_specs_json_is_compact_with_every_key_in_order():
    bank = vantrel.ModelBank(specs_text(TARGETS, TEMPORAL))
    text = bank.specs_json()
    assert not any(c in text for c in " \n\t\r")
    specs = json.loads(text)
    assert [list(s) for s in specs] == [SPEC_KEYS, SPEC_KEYS]
    targets, temporal = specs
    # A target is its bare column when it is nothing more; otherwise only the
    # keys that apply, in a fixed order.
    assert targets["targets"] == [
        "y",
        {"column": "u", "relative_to": "x", "relative": "ratio"},
        {"column": "v", "name": "z"},
        {"column": "w", "relative_to": "x", "relative": "difference", "name": "w_x"},
        "q",
    ]
    assert '"targets":["y",{"column":"u","relative_to":"x","relative":"ratio"},{"column":"v","name":"z"},' in text
    assert targets["halflife"] == 5 and targets["resid_quantiles"] is None and targets["clock"] is None
    # Durations come back as written; an infinite setting as "inf".
    assert temporal["halflife"] == "10m" and temporal["max_dclock"] == "1h"
    assert targets["max_error_inflation"] == "inf" and temporal["max_error_inflation"] is None
    assert temporal["model"]["type"] == "ew_cov" and temporal["model"]["stats"] == ["mean"]
    # It reads back as the same specs.
    assert vantrel.ModelBank(text).specs_json() == text


def test_specs_json_keeps_every_character_of_a_name():
    name = 'quote " back \\ tab \t é 😀'
    bank = vantrel.ModelBank(specs_text(spec(name, {"type": "ew_ridge"}, targets=["y"], features=["x"], halflife=1)))
    text = bank.specs_json()
    assert '"quote \\" back \\\\ tab \\t é 😀"' in text
    assert json.loads(text)[0]["name"] == name
    assert bank.spec_names() == [name]


CONSTANT = spec("flat", {"type": "ew_ridge"}, targets=["y"], features=["x1", "c"], halflife=20, group="sym",
                coef_every=1)


def support_notice(group):
    return (f'spec "flat" group {group}: the coefficient of c is 0.00 data and 1.00 ridge (support_coef < 0.5): the '
            "design does not determine it -- a duplicated or constant column, or a ridge as large as the feature's "
            "variance. Predictions are unaffected in sample; the split among such columns is arbitrary and moves the "
            "moment the collinearity breaks (docs/WARMUP-AND-CONVERGENCE.md §2.2).")


@pytest.fixture
def flat_frame():
    return prices(rows=400, seed=3).with_columns(pl.lit(1.0).alias("c"))


def test_notices_are_taken_once(flat_frame):
    bank = vantrel.ModelBank(specs_text(CONSTANT))
    bank.predict(flat_frame)
    assert bank.take_notices() == []  # scoring delivers none
    bank.fit_predict(flat_frame.slice(0, 200))
    notices = bank.take_notices()
    assert sorted(notices) == [support_notice(g) for g in ["AAA", "BBB", "CCC", "DDD"]]
    assert bank.take_notices() == []
    # Each is sent once per stream.
    bank.fit_predict(flat_frame.slice(200))
    assert bank.take_notices() == []


def test_the_package_turns_notices_into_warnings(flat_frame):
    bank = vantrel.ModelBank(specs_text(CONSTANT))
    bank.fit_predict(flat_frame)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        returned = vantrel.warn_notices(bank)
    assert sorted(returned) == [support_notice(g) for g in ["AAA", "BBB", "CCC", "DDD"]]
    assert [str(w.message) for w in caught] == returned
    assert all(w.category is UserWarning and w.filename == __file__ for w in caught)
    assert vantrel.warn_notices(bank) == []


def test_rows_seen_counts_learned_rows_only(flat_frame):
    bank = vantrel.ModelBank(specs_text(CONSTANT))
    assert bank.rows_seen() == 0
    bank.fit_predict(flat_frame.slice(0, 150))
    assert bank.rows_seen() == 150
    bank.predict(flat_frame)
    bank.predict_arrow(flat_frame)
    assert bank.rows_seen() == 150
    bank.fit_predict_arrow(flat_frame.slice(150, 50))
    assert bank.rows_seen() == 200
    with pytest.raises(ValueError):
        bank.fit_predict(flat_frame.drop("c"))
    assert bank.rows_seen() == 200


ACCESSORS = {"spec_names": "($self)", "specs_json": "($self)", "output_fields": "($self)",
             "take_notices": "($self)", "rows_seen": "($self)"}


@pytest.mark.parametrize("name, sig", ACCESSORS.items())
def test_accessors_take_no_arguments(name, sig):
    method = getattr(_vantrel.ModelBank, name)
    assert method.__text_signature__ == sig
    bank = vantrel.ModelBank(specs_text(CONSTANT))
    with pytest.raises(TypeError) as e:
        getattr(bank, name)(1)
    assert str(e.value) == f"ModelBank.{name}() takes no arguments (1 given)"
