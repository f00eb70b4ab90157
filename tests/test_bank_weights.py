"""Weights beyond the ordinary positive ones. A NaN or infinite weight makes
its row unusable: the chunk is accepted, no model learns from the row and its
outputs stay empty, exactly as for a row with a missing feature, and the bank
saves and loads as usual. -0 is a zero weight. A finite negative weight
refuses the chunk."""
import math

import numpy as np
import polars as pl
import pytest

import vantrel
from bank_data import prices, same_outputs, spec, specs_text

ModelBank = vantrel.ModelBank

# Every row that tracks residuals or a clock, grouped, in both built kinds.
SPECS = specs_text(
    spec("ridge", {"type": "ew_ridge", "ridge": [0.1, 1.0]}, targets=["y"], features=["x1", "x2"], clock="t",
         max_dclock=1e6, halflife=30, group="sym", weight="w", emit_sigma=True, emit_metrics=True, conformal=0.9,
         resid_quantiles=[0.5]),
    spec("cov", {"type": "ew_cov", "stats": ["mean", "cov", "corr"]}, features=["x1", "x2", "y"], clock="t",
         max_dclock=1e6, halflife=20, group="sym", weight="w"),
)
# Chunk rows given an odd weight: the first row (its group's first) and the
# chunk's last among them. MID holds those that are neither, whose skipping
# leaves every other row as if they had never come.
ODD = [0, 40, 41, 42, 177, 250, 299]
MID = [40, 41, 42, 177, 250]
SUMMARY = ["group", "rows_fed", "rows_processed", "rows_skipped", "rows_learned", "rows_zero_weight", "weight_sum"]


@pytest.fixture(scope="module")
def frame():
    df = prices(rows=300, seed=11)
    rng = np.random.default_rng(11)
    return df.with_columns(pl.Series("w", rng.uniform(0.5, 2.0, size=df.height)))


def at_rows(frame, picked, column, value):
    hit = pl.int_range(pl.len()).is_in(picked)
    return frame.with_columns(pl.when(hit).then(pl.lit(value, pl.Float64)).otherwise(pl.col(column)).alias(column))


def rows(series, picked):
    return series.struct.unnest().with_row_index().filter(pl.col("index").is_in(picked)).drop("index")


@pytest.mark.parametrize("weight", [math.nan, math.inf, -math.inf], ids=["nan", "inf", "-inf"])
def test_a_non_finite_weight_makes_its_row_unusable(frame, weight):
    bank = ModelBank(SPECS)
    got = bank.fit_predict(at_rows(frame, ODD, "w", weight))
    # Answered throughout as rows with a missing feature: empty outputs there.
    same_outputs(got, ModelBank(SPECS).fit_predict(at_rows(frame, ODD, "x1", None)))
    for g in got:
        assert set(rows(g, ODD).null_count().row(0)) == {len(ODD)}, g.name
    assert bank.rows_seen() == frame.height

    # The state saves and loads, and the loaded bank goes on as this one.
    saved = bank.save_bytes()
    loaded = ModelBank.load_bytes(saved)
    assert loaded.save_bytes() == saved
    more = at_rows(prices(rows=300, seed=12).with_columns(pl.col("t") + 10_000.0, pl.lit(1.0).alias("w")), ODD,
                   "w", weight)
    same_outputs(loaded.fit_predict(more), bank.fit_predict(more))


@pytest.mark.parametrize("weight", [math.nan, math.inf, -math.inf], ids=["nan", "inf", "-inf"])
def test_no_model_learns_from_a_row_of_non_finite_weight(frame, weight):
    bank = ModelBank(SPECS)
    got = bank.fit_predict(at_rows(frame, MID, "w", weight))
    # Every other row is answered as if those rows had never come.
    cut = ModelBank(SPECS)
    expect = cut.fit_predict(frame.filter(~pl.int_range(pl.len()).is_in(MID)))
    kept = [i for i in range(frame.height) if i not in MID]
    for g, e in zip(got, expect, strict=True):
        assert rows(g, kept).equals(e.struct.unnest()), g.name

    # They are fed and skipped, never learned; their weights add nothing.
    n_mid = frame.filter(pl.int_range(pl.len()).is_in(MID)).group_by("sym").len()
    for index in (0, 1):
        summary = bank.summary(index).select(SUMMARY)
        skipped = summary.join(n_mid, left_on="group", right_on="sym", how="left").fill_null(0)["len"]
        reference = cut.summary(index).select(SUMMARY)
        assert skipped.sum() == len(MID)
        assert summary["rows_fed"].to_list() == (reference["rows_fed"] + skipped).to_list()
        assert summary["rows_skipped"].to_list() == (reference["rows_skipped"] + skipped).to_list()
        for column in ("group", "rows_processed", "rows_learned", "rows_zero_weight", "weight_sum"):
            assert summary[column].to_list() == reference[column].to_list(), column


def test_a_negative_zero_weight_is_a_zero_weight(frame):
    signed = ModelBank(SPECS)
    plain = ModelBank(SPECS)
    same_outputs(signed.fit_predict(at_rows(frame, ODD, "w", -0.0)), plain.fit_predict(at_rows(frame, ODD, "w", 0.0)))
    for index in (0, 1):
        assert signed.summary(index).select(SUMMARY).equals(plain.summary(index).select(SUMMARY))
    assert sum(signed.summary(0)["rows_zero_weight"]) == len(ODD)
    assert ModelBank.load_bytes(signed.save_bytes()).save_bytes() == signed.save_bytes()


@pytest.mark.parametrize("weights, refused", [
    ([1.0, 2.0, -0.5], "(-0.5) at row 102"),
    ([math.inf, -math.inf, math.nan, -0.0, -3.0], "(-3) at row 104"),
    ([-1e-7, math.inf], "(-0.0000001) at row 100"),
])
def test_a_finite_negative_weight_refuses_the_chunk(weights, refused):
    n = len(weights)
    chunk = pl.DataFrame({"t": np.arange(n, dtype=float), "sym": ["a"] * n, "x1": np.ones(n), "x2": np.ones(n),
                          "y": np.ones(n), "w": weights})
    bank = ModelBank(SPECS)
    with pytest.raises(ValueError) as e:
        bank.fit_predict(chunk, row_base=100)
    assert str(e.value) == (f'spec "ridge": weight column "w" has a negative value {refused}; weights must be >= 0 '
                            "(use null to skip a row)")
    assert bank.rows_seen() == 0
    # Scoring reads no weights.
    assert bank.predict(chunk)[0].len() == n
