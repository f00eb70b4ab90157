"""Reading a bank between chunks: its groups and clocks, each group's last
output row, summaries, coefficients and accumulators, the closed groups,
and dropping groups; each checked against the bank's own outputs or an
independent computation in numpy."""
import copy
import pickle
import json
import pathlib

import numpy as np
import polars as pl
import pytest
from polars.testing import assert_frame_equal

import vantrel
from bank_data import (decay_weights, despite_failing_allocations, fields_of, prices, ridge_reference, spec,
                       specs_text)
from child_python import run_python

HALFLIFE = 15.0
RIDGE = 0.5
FEATURES = ["x1", "x2"]
RIDGE_SPEC = spec("r", {"type": "ew_ridge", "ridge": RIDGE}, targets=["y"], features=FEATURES, halflife=HALFLIFE,
                  group="sym")
COV_SPEC = spec("c", {"type": "ew_cov", "stats": ["std", "corr"]}, features=[*FEATURES, "y"], halflife=HALFLIFE,
                group="sym")

SUMMARY_COLUMNS = {
    "group": pl.String, "rows_fed": pl.UInt64, "rows_processed": pl.UInt64, "rows_skipped": pl.UInt64,
    "rows_learned": pl.UInt64, "rows_zero_weight": pl.UInt64, "weight_sum": pl.Float64, "clock_min": pl.Float64,
    "clock_max": pl.Float64, "last_clock": pl.Float64, "session_changes": pl.UInt64, "clock_backwards": pl.UInt64,
    "resets": pl.UInt64, "settled_frac": pl.Float64, "error_inflation": pl.Float64, "min_support_coef": pl.Float64,
    "min_support_coef_feature": pl.String, "n_coef": pl.UInt64,
}
DESCRIBE_COLUMNS = {
    "group": pl.String, "column": pl.String, "role": pl.String, "count": pl.UInt64, "null_count": pl.UInt64,
    "mean": pl.Float64, "std": pl.Float64, "min": pl.Float64, "max": pl.Float64,
}
LIST_F64 = pl.List(pl.Float64)
CLOSED_BASE = {
    "spec": pl.String, "group": pl.String, "instance": pl.String, "session": pl.String, "n_eff": pl.Float64,
    "n_kish": pl.Float64, "rows_fed": pl.Int64, "rows_learned": pl.Int64, "clock_min": pl.Float64,
    "clock_max": pl.Float64,
}
CLOSED_GRAM = {
    "columns": pl.List(pl.String), "means": LIST_F64, "comoments": LIST_F64, "targets": pl.List(pl.String),
    "target_means": LIST_F64, "target_vars": LIST_F64, "target_weights": LIST_F64, "target_n_kish": LIST_F64,
    "cross_moments": LIST_F64, "means_by_target": LIST_F64, "cross_centred": LIST_F64,
}


PRICES = dict(rows=1200, seed=5)


@pytest.fixture(scope="module")
def fitted(frame):
    """A bank of a ridge and a covariance spec fed the frame in three chunks,
    with its outputs."""
    bank = vantrel.ModelBank(specs_text(RIDGE_SPEC, COV_SPEC))
    outs = [bank.fit_predict(frame.slice(first, 400), row_base=first) for first in range(0, frame.height, 400)]
    ridge = pl.concat([fields_of(o[0]) for o in outs])
    cov = pl.concat([fields_of(o[1]) for o in outs])
    return bank, ridge, cov


def rows_of(frame, sym):
    return np.flatnonzero((frame["sym"] == sym).to_numpy())


def weighted_moments(x, weights):
    """Weighted means and co-moments (per unit of weight) of the columns of x."""
    w = weights / weights.sum()
    mean = w @ x
    centred = x - mean
    return mean, (centred * w[:, None]).T @ centred


# ---- Listings ------------------------------------------------------------


def test_groups_list_every_group_in_key_order_with_its_rows(fitted, frame):
    bank, _, _ = fitted
    counts = {s: len(rows_of(frame, s)) for s in sorted(set(frame["sym"]))}
    listed = [(s, n, None) for s, n in counts.items()]
    assert bank.groups() == [listed, listed]
    assert bank.last_clocks() == [[(s, None, None) for s in counts]] * 2
    assert bank.solve_failures() == [[(s, 0) for s in counts]] * 2


def test_a_bank_that_has_seen_nothing_lists_no_groups():
    bank = vantrel.ModelBank(specs_text(RIDGE_SPEC, COV_SPEC, spec("u", {"type": "ew_ridge"}, targets=["y"],
                                                                    features=["x1"], halflife=3)))
    assert bank.groups() == bank.last_clocks() == bank.solve_failures() == [[], [], []]
    assert bank.coef(0) == [] and bank.gram(1) == []
    keys, series = bank.last_row(2)
    assert keys == [] and series.name == "u" and series.len() == 0


def test_keys_list_null_first_then_bytewise_also_for_an_integer_column():
    df = pl.DataFrame({"k": [9, 10, None, 9, 100], "x": [1.0, 2.0, 3.0, 4.0, 5.0], "y": [1.0, 0.0, 1.0, 2.0, 3.0]})
    bank = vantrel.ModelBank(specs_text(spec("r", {"type": "ew_ridge"}, targets=["y"], features=["x"], halflife=3,
                                             group="k")))
    bank.fit_predict(df)
    assert bank.groups() == [[(None, 1, None), ("10", 1, None), ("100", 1, None), ("9", 2, None)]]
    assert [row[0] for row in bank.coef(0)] == [None, "10", "100", "9"]
    assert bank.last_row(0)[0] == [None, "10", "100", "9"]
    assert bank.summary(0)["group"].to_list() == [None, "10", "100", "9"]
    # One group by its text; the null group is reached only by asking for all.
    assert [row[0] for row in bank.coef(0, "9")] == ["9"]
    assert bank.coef(0, "<null group>") == [] and bank.coef(0, "1") == []


def test_clocks_numeric_and_temporal():
    numeric = pl.DataFrame({"g": ["a", "b", "a"], "t": [1.5, 2.0, 7.25], "x": [1.0, 2.0, 3.0], "y": [0.0, 1.0, 2.0]})
    bank = vantrel.ModelBank(specs_text(spec("n", {"type": "ew_ridge"}, targets=["y"], features=["x"],
                                             halflife=2, clock="t", max_dclock=100, group="g")))
    bank.fit_predict(numeric)
    assert bank.groups() == [[("a", 2, 7.25), ("b", 1, 2.0)]]
    assert bank.last_clocks() == [[("a", 7.25, None), ("b", 2.0, None)]]
    summary = bank.summary(0)
    assert summary["clock_min"].to_list() == [1.5, 2.0] and summary["clock_max"].to_list() == [7.25, 2.0]
    assert summary["last_clock"].to_list() == [7.25, 2.0]

    def temporal(ns):
        df = pl.DataFrame({"t": pl.Series(ns, dtype=pl.Datetime("ns")), "x": [1.0, 2.0], "y": [1.0, 2.0]})
        b = vantrel.ModelBank(specs_text(spec("d", {"type": "ew_ridge"}, targets=["y"], features=["x"],
                                              halflife="1s", clock="t", max_dclock="1h")))
        b.fit_predict(df)
        return b

    # Seconds since the epoch: whole seconds floored, plus the remainder.
    before = temporal([-5, -1])
    assert before.groups() == [[("", 2, -1.0 + 999_999_999 / 1e9)]]
    assert before.last_clocks() == [[("", None, -1)]]
    at = temporal([1_000_000_000, 2_000_000_000]).summary(0)
    assert at.select("clock_min", "clock_max", "last_clock").row(0) == (1.0, 2.0, 2.0)


# ---- Last row --------------------------------------------------------------


def test_last_row_is_each_groups_last_output_row(fitted, frame):
    bank, ridge, cov = fitted
    syms = sorted(set(frame["sym"]))
    for index, outputs, name in [(0, ridge, "r"), (1, cov, "c")]:
        keys, series = bank.last_row(index)
        assert keys == syms and series.name == name
        expect = pl.concat([outputs[int(rows_of(frame, s)[-1])] for s in syms])
        assert_frame_equal(fields_of(series), expect)
        # One group alone, and again the same: the query changes nothing.
        keys, one = bank.last_row(index, group="BBB")
        assert keys == ["BBB"]
        assert_frame_equal(fields_of(one), expect[1:2])
        assert_frame_equal(fields_of(bank.last_row(index)[1]), expect)


def test_a_group_that_learned_no_row_has_a_null_row_and_an_unknown_group_none():
    df = pl.DataFrame({"g": ["a", "b", "a"], "x": [1.0, None, 2.0], "y": [1.0, 2.0, 4.0]})
    bank = vantrel.ModelBank(specs_text(spec("r", {"type": "ew_ridge"}, targets=["y"], features=["x"], halflife=3,
                                             group="g")))
    out = bank.fit_predict(df)[0]
    keys, series = bank.last_row(0)
    assert keys == ["a", "b"]
    assert series.dtype == out.dtype
    assert fields_of(series).row(1) == (None,) * len(out.dtype.fields)
    assert fields_of(series).row(0) == fields_of(out).row(2)
    keys, none = bank.last_row(0, "zz")
    assert keys == [] and none.len() == 0 and none.name == "r" and none.dtype == out.dtype
    summary = bank.summary(0)
    assert summary.select("rows_fed", "rows_processed", "rows_skipped", "rows_learned").rows() == [(2, 2, 0, 2),
                                                                                                 (1, 0, 1, 0)]


def test_last_rows_of_many_groups_are_assembled_in_parallel_in_key_order():
    n = 6000  # past the rows from which an output's fields are built in parallel
    keys = [str(i) for i in range(n)]
    df = pl.DataFrame({"g": keys * 2, "x": np.arange(2.0 * n), "y": np.sin(np.arange(2.0 * n))})
    bank = vantrel.ModelBank(specs_text(spec("r", {"type": "ew_ridge"}, targets=["y"], features=["x"], halflife=3,
                                             group="g")))
    out = fields_of(bank.fit_predict(df)[0])
    got_keys, last = bank.last_row(0)
    assert got_keys == sorted(keys)
    # Each key's second row is its last.
    want = out[n:].with_columns(key=pl.Series(keys)).sort("key").drop("key")
    assert_frame_equal(fields_of(last), want)


# ---- Coefficients and accumulators -----------------------------------------


def test_coef_equals_a_weighted_ridge_solve_per_group(fitted, frame):
    bank, _, _ = fitted
    rows = bank.coef(0)
    assert [r[0] for r in rows] == sorted(set(frame["sym"]))
    for sym, instance, n_eff, coef in rows:
        at = rows_of(frame, sym)
        weights = decay_weights(len(at), HALFLIFE)
        intercept, beta = ridge_reference(frame[at].select(FEATURES).to_numpy(), frame[at]["y"].to_numpy(), weights,
                                          RIDGE)
        assert instance == ""
        np.testing.assert_allclose(coef, [intercept, *beta], rtol=1e-9, atol=1e-12)
        assert n_eff == pytest.approx(weights.sum(), rel=1e-12)
    # A kind without coefficients still reports its weight.
    for sym, _, n_eff, coef in bank.coef(1):
        assert coef is None
        assert n_eff == pytest.approx(decay_weights(len(rows_of(frame, sym)), HALFLIFE).sum(), rel=1e-12)


def test_coef_lists_every_decay_slot_in_order(frame):
    halflives = [6.0, 30.0]
    bank = vantrel.ModelBank(specs_text({**RIDGE_SPEC, "halflife": halflives}))
    bank.fit_predict(frame)
    at = rows_of(frame, "CCC")
    got = bank.coef(0, "CCC")
    assert [r[1] for r in got] == ["@h6", "@h30"]
    for (_, _, _, coef), h in zip(got, halflives):
        intercept, beta = ridge_reference(frame[at].select(FEATURES).to_numpy(), frame[at]["y"].to_numpy(),
                                          decay_weights(len(at), h), RIDGE)
        np.testing.assert_allclose(coef, [intercept, *beta], rtol=1e-9, atol=1e-12)


def test_gram_of_a_ridge_holds_the_weighted_moments_of_its_rows(fitted, frame):
    bank, _, _ = fitted
    grams = bank.gram(0, "AAA")
    assert len(grams) == 1
    head, lags, by_target = grams[0]
    at = rows_of(frame, "AAA")
    weights = decay_weights(len(at), HALFLIFE)
    x = frame[at].select(FEATURES).to_numpy()
    y = frame[at]["y"].to_numpy()
    mean, comoments = weighted_moments(x, weights)
    (y_mean,), y_var = weighted_moments(y[:, None], weights)
    w = weights / weights.sum()
    cross_centred = ((x - mean) * w[:, None]).T @ (y - y_mean)
    kish = weights.sum() ** 2 / (weights ** 2).sum()
    group, instance, k, n_eff, n_kish, means, comoms, cross, target_weights, t_means, t_vars, t_kish = head
    assert (group, instance, k) == ("AAA", "", 3)
    assert n_eff == pytest.approx(weights.sum(), rel=1e-12) and n_kish == pytest.approx(kish, rel=1e-12)
    # The intercept is the first coordinate: mean 1, no spread.
    np.testing.assert_allclose(means, [1.0, *mean], rtol=1e-12)
    full = np.zeros((3, 3))
    full[1:, 1:] = comoments
    np.testing.assert_allclose(np.array(comoms).reshape(3, 3), full, rtol=1e-10, atol=1e-14)
    assert target_weights == pytest.approx([weights.sum()], rel=1e-12)
    assert t_means == pytest.approx([y_mean], rel=1e-10) and t_vars == pytest.approx([y_var[0, 0]], rel=1e-10)
    assert t_kish == pytest.approx([kish], rel=1e-12)
    # Cross moments with the means put back: the weighted mean of x_j y.
    np.testing.assert_allclose(cross, [[y_mean, *(w @ (x * y[:, None]))]], rtol=1e-9, atol=1e-12)
    assert lags is None
    targets, means_by_target, centred = by_target
    assert targets == [0]
    np.testing.assert_allclose(means_by_target, [[1.0, *mean]], rtol=1e-12)
    np.testing.assert_allclose(centred, [[0.0, *cross_centred]], rtol=1e-9, atol=1e-14)


def test_gram_of_a_covariance_spec_and_its_lags(fitted, frame):
    bank, _, _ = fitted
    grams = bank.gram(1)
    assert [g[0][0] for g in grams] == sorted(set(frame["sym"]))
    head, lags, by_target = grams[2]
    at = rows_of(frame, "CCC")
    mean, comoments = weighted_moments(frame[at].select([*FEATURES, "y"]).to_numpy(), decay_weights(len(at), HALFLIFE))
    assert head[2] == 3
    np.testing.assert_allclose(head[5], mean, rtol=1e-10)
    np.testing.assert_allclose(np.array(head[6]).reshape(3, 3), comoments, rtol=1e-9)
    # No targets: empty per-target lists, present and empty target statistics.
    assert head[7:] == ([], [], [], [], [])
    assert lags is None and by_target == ([], [], [])
    lagged = vantrel.ModelBank(specs_text({**COV_SPEC, "model": {"type": "ew_cov", "lags": [1, 2]}}))
    lagged.fit_predict(frame)
    lag_list, lag_comoments = lagged.gram(0, "CCC")[0][1]
    assert lag_list == [1, 2] and len(lag_comoments) == 2 * 3 * 3


GRAM_PARTS = [
    ("GramHead", ("group", "instance", "k", "n_eff", "n_kish", "means", "comoments", "cross_moments",
                  "target_weights", "target_means", "target_vars", "target_n_kish")),
    ("GramLags", ("lags", "lag_comoments")),
    ("GramTargets", ("targets", "means_by_target", "cross_centred")),
]


def test_gram_row_parts_are_tuples_whose_items_are_read_by_name_too(frame):
    # A ridge row (no lags) and a lagged covariance row give all three parts.
    lagged = {**COV_SPEC, "model": {"type": "ew_cov", "lags": [1, 2]}}
    bank = vantrel.ModelBank(specs_text(RIDGE_SPEC, lagged))
    bank.fit_predict(frame)
    rows = bank.gram(0, "AAA") + bank.gram(1, "AAA")
    assert [row[1] is None for row in rows] == [True, False]
    for row in rows:
        assert type(row) is tuple and len(row) == 3
        for part, (name, fields) in zip(row, GRAM_PARTS):
            if part is None:
                continue
            # Still a tuple, as before: indexing, unpacking, length, equality.
            assert isinstance(part, tuple) and len(part) == len(fields)
            plain = tuple(part)
            assert part == plain and plain == part and part[-1] == plain[-1] and part[1:] == plain[1:]
            assert type(part).__module__ == "vantrel._vantrel" and type(part).__name__ == name
            assert type(part).__match_args__ == fields
            # Each name reads its item: the same object, so the same value and type.
            for i, field in enumerate(fields):
                assert getattr(part, field) is part[i], (name, field)
            assert repr(part) == f"vantrel._vantrel.{name}(" + ", ".join(
                f"{f}={v!r}" for f, v in zip(fields, plain)) + ")"
            for copied in (copy.copy(part), copy.deepcopy(part)):
                assert type(copied) is type(part) and copied == part
            # A pickle holds the plain tuple, as it did before the names, so
            # rows still cross to other processes (a Dask worker's, say).
            for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
                back = pickle.loads(pickle.dumps(part, protocol))
                assert type(back) is tuple and back == plain, (name, protocol)
        assert pickle.loads(pickle.dumps(row)) == tuple(None if p is None else tuple(p) for p in row)
    row = rows[0]
    assert (row[0].n_eff, row[0].cross_moments, row[2].targets) == (row[0][3], row[0][7], row[2][0])
    head, lags, by_target = row
    assert (head.group, head.instance, head.k, by_target.targets) == ("AAA", "", 3, [0])
    assert lags is None and rows[1][1].lags == [1, 2] and len(rows[1][1].lag_comoments) == 2 * 3 * 3
    # The types are made once, not per call, and are not the module's names.
    assert type(bank.gram(0)[-1][0]) is type(head)
    assert not {name for name, _ in GRAM_PARTS} & set(vars(vantrel._vantrel))


# A fresh process's first gram(), which makes the row parts' types, with
# every allocation from some point on failing, for each point in turn.
FIRST_GRAM = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
import polars as pl, vantrel
from bank_data import despite_failing_allocations
spec = {"name": "r", "model": {"type": "ew_ridge"}, "targets": ["y"], "features": ["x"], "halflife": 10}
bank = vantrel.ModelBank(json.dumps([spec]))
bank.fit_predict(pl.DataFrame({"x": [1.0, 2.0, 3.0], "y": [1.0, 3.0, 2.0]}))
got, failed = despite_failing_allocations(lambda: bank.gram(0), 2000)
print(json.dumps([failed, got == bank.gram(0), got[0][0].n_eff == got[0][0][3]]))
"""


def test_the_first_gram_of_a_process_runs_out_of_memory_as_memory_error():
    # The interpreter may fail to make a type without setting an error; the
    # call still raises MemoryError, and a later one succeeds.
    pytest.importorskip("_testcapi")
    failed, same, named = json.loads(run_python("-c", FIRST_GRAM, str(pathlib.Path(__file__).parent)))
    assert failed >= 2 and same and named


# ---- Summary and describe ---------------------------------------------------


def test_summary_columns_and_values(fitted, frame):
    bank, ridge, _ = fitted
    for index in (0, 1):
        summary = bank.summary(index)
        assert summary.schema == pl.Schema(SUMMARY_COLUMNS)
        assert bank.summary(index, "zz").schema == pl.Schema(SUMMARY_COLUMNS) and bank.summary(index, "zz").height == 0
    summary = bank.summary(0)
    syms = sorted(set(frame["sym"]))
    counts = [len(rows_of(frame, s)) for s in syms]
    assert summary["group"].to_list() == syms
    for column in ("rows_fed", "rows_processed", "rows_learned"):
        assert summary[column].to_list() == counts
    assert summary["rows_skipped"].to_list() == [0] * 4 and summary["rows_zero_weight"].to_list() == [0] * 4
    assert summary["weight_sum"].to_list() == [float(n) for n in counts]
    assert summary["clock_min"].null_count() == summary["last_clock"].null_count() == 4
    # The first slot has decayed across every step after the first row.
    np.testing.assert_allclose(summary["settled_frac"], [1 - 2 ** (-(n - 1) / HALFLIFE) for n in counts], rtol=1e-12)
    assert summary["n_coef"].to_list() == [3] * 4
    assert summary["error_inflation"].null_count() == 0
    assert set(summary["min_support_coef_feature"]) <= {"x1", "x2", None}
    cov = bank.summary(1)
    assert cov.select("error_inflation", "min_support_coef", "min_support_coef_feature").null_count().row(0) == (4, 4, 4)


def test_describe_equals_numpy_per_group_and_column(fitted, frame):
    bank, _, _ = fitted
    described = bank.describe(0)
    assert described.schema == pl.Schema(DESCRIBE_COLUMNS)
    syms = sorted(set(frame["sym"]))
    assert described.select("group", "column", "role").rows() == [
        (s, c, r) for s in syms for c, r in [("x1", "feature"), ("x2", "feature"), ("y", "target")]]
    for (sym, column, _, count, nulls, mean, std, lo, hi) in described.rows():
        values = frame[rows_of(frame, sym)][column].to_numpy()
        assert (count, nulls) == (len(values), 0)
        assert mean == pytest.approx(values.mean(), rel=1e-12)
        assert std == pytest.approx(values.std(ddof=1), rel=1e-10)
        assert (lo, hi) == (values.min(), values.max())
    # A covariance spec describes its features only, whatever its filled target.
    assert bank.describe(1)["column"].to_list() == [*FEATURES, "y"] * 4
    assert set(bank.describe(1)["role"]) == {"feature"}
    assert bank.describe(1, "zz").shape == (0, 9)


def test_describe_nulls_short_columns_labels_and_weights():
    df = pl.DataFrame({"g": ["a", "a", "b"], "x": [1.0, 3.0, None], "w": [1.0, 2.0, 1.0],
                       "lab": ["u", "v", "u"]})
    bank = vantrel.ModelBank(specs_text(
        spec("k", {"type": "ew_class", "classes": ["u", "v"], "precision_prior": 0.1}, targets=["lab"],
             features=["x"], halflife=4, group="g", weight="w")))
    bank.fit_predict(df)
    described = bank.describe(0)
    assert described.rows() == [
        ("a", "x", "feature", 2, 0, 2.0, pytest.approx(2 ** 0.5), 1.0, 3.0),
        # The class label is counted, never averaged.
        ("a", "lab", "target", 2, 0, None, None, None, None),
        ("a", "w", "weight", 2, 0, 1.5, pytest.approx(0.5 ** 0.5), 1.0, 2.0),
        ("b", "x", "feature", 0, 1, None, None, None, None),
        ("b", "lab", "target", 1, 0, None, None, None, None),
        # One value: a mean, a minimum and a maximum, but no spread.
        ("b", "w", "weight", 1, 0, 1.0, None, 1.0, 1.0),
    ]


# ---- Dropping groups ----------------------------------------------------------


def test_dropped_groups_are_gone_and_a_later_chunk_starts_them_fresh(frame):
    first, second = frame.slice(0, 600), frame.slice(600)
    bank = vantrel.ModelBank(specs_text(RIDGE_SPEC, COV_SPEC))
    bank.fit_predict(first)
    assert bank.drop_groups(["AAA", "CCC", "AAA", "nope"], spec=0) == 2
    assert [g[0] for g in bank.groups()[0]] == ["BBB", "DDD"]
    assert [g[0] for g in bank.groups()[1]] == ["AAA", "BBB", "CCC", "DDD"]
    assert bank.rows_seen() == 600  # the rows learned stay counted
    bank.fit_predict(second, row_base=600)
    # The dropped group learned the second chunk alone; the kept one both.
    for sym, part in [("AAA", second), ("BBB", frame)]:
        at = rows_of(part, sym)
        intercept, beta = ridge_reference(part[at].select(FEATURES).to_numpy(), part[at]["y"].to_numpy(),
                                          decay_weights(len(at), HALFLIFE), RIDGE)
        np.testing.assert_allclose(bank.coef(0, sym)[0][3], [intercept, *beta], rtol=1e-9, atol=1e-12)
        assert bank.summary(0, sym)["rows_fed"].to_list() == [len(at)]
    # Without a spec, a key counts once for each spec that holds it.
    assert bank.drop_groups(("BBB", None)) == 2
    assert bank.drop_groups([]) == 0 and bank.drop_groups([], spec=1) == 0


def test_drop_groups_reaches_the_null_group():
    df = pl.DataFrame({"g": ["a", None, "b"], "x": [1.0, 2.0, 3.0], "y": [1.0, 0.0, 2.0]})
    bank = vantrel.ModelBank(specs_text(spec("r", {"type": "ew_ridge"}, targets=["y"], features=["x"], halflife=3,
                                             group="g")))
    bank.fit_predict(df)
    assert bank.drop_groups(["a", None]) == 2
    assert bank.groups() == [[("b", 1, None)]]


def test_drop_groups_takes_an_integer_groups_key_as_its_text():
    # An integer group column keys its groups by their decimal texts, which
    # groups() lists and drop_groups takes; the int itself is refused with
    # what a key is.
    df = pl.DataFrame({"g": [5, -3, None, 12], "x": [1.0, 2.0, 3.0, 4.0], "y": [1.0, 0.0, 2.0, 1.0]})
    bank = vantrel.ModelBank(specs_text(spec("r", {"type": "ew_ridge"}, targets=["y"], features=["x"], halflife=3,
                                             group="g")))
    bank.fit_predict(df)
    assert {g[0] for g in bank.groups()[0]} == {None, "-3", "5", "12"}
    with pytest.raises(TypeError) as e:
        bank.drop_groups([5])
    assert str(e.value) == f"'int' object is not an instance of 'str': {KEY_HINT}"
    assert bank.drop_groups(["5", "-3", "7"]) == 2
    assert {g[0] for g in bank.groups()[0]} == {None, "12"}


# ---- Closed groups -----------------------------------------------------------


CLOSING = [
    spec("cr", {"type": "ew_ridge", "ridge": RIDGE}, targets=["y"], features=FEATURES, halflife=HALFLIFE,
         group="sym", group_close="monotone"),
    spec("cc", {"type": "ew_cov"}, features=FEATURES, halflife=HALFLIFE, group="sym", group_close="monotone",
         add_intercept=True),
]


@pytest.fixture()
def closing(frame):
    """A bank whose monotone specs closed the groups below the last one."""
    bank = vantrel.ModelBank(specs_text(*CLOSING))
    bank.fit_predict(frame.sort("sym", maintain_order=True))
    return bank


def test_closed_groups_frame_holds_each_closed_instance(closing, frame):
    got = closing.closed_groups(drop=False)
    assert got.schema == pl.Schema({**CLOSED_BASE, **CLOSED_GRAM, "coef": LIST_F64})
    assert got.select("spec", "group").rows() == [(s, g) for g in ["AAA", "BBB", "CCC"] for s in ["cr", "cc"]]
    first = got.row(0, named=True)
    at = rows_of(frame, "AAA")
    weights = decay_weights(len(at), HALFLIFE)
    x = frame[at].select(FEATURES).to_numpy()
    mean, comoments = weighted_moments(x, weights)
    assert first["columns"] == ["intercept", *FEATURES] and first["targets"] == ["y"]
    assert first["rows_fed"] == first["rows_learned"] == len(at) and first["session"] is None
    assert first["n_eff"] == pytest.approx(weights.sum(), rel=1e-12)
    # The co-moments as an upper triangle, row by row.
    np.testing.assert_allclose(first["comoments"], [0, 0, 0, comoments[0, 0], comoments[0, 1], comoments[1, 1]],
                               atol=1e-12, rtol=1e-9)
    intercept, beta = ridge_reference(x, frame[at]["y"].to_numpy(), weights, RIDGE)
    np.testing.assert_allclose(first["coef"], [intercept, *beta], rtol=1e-9, atol=1e-12)
    cov = got.row(1, named=True)
    assert cov["columns"] == FEATURES and cov["targets"] == [] and cov["coef"] is None
    assert cov["target_means"] == [] and cov["cross_moments"] == []
    np.testing.assert_allclose(cov["means"], mean, rtol=1e-10)


def test_closed_groups_drain_once_and_keep_the_rest_in_order(closing):
    everything = closing.closed_groups(drop=False)
    assert_frame_equal(closing.closed_groups(drop=False), everything)
    taken = closing.closed_groups(spec=1)
    assert_frame_equal(taken, everything.filter(pl.col("spec") == "cc"))
    again = closing.closed_groups(spec=1)
    assert again.height == 0 and again.schema == everything.schema
    # The rows of spec 0 stayed queued, in order, and are saved with the bank.
    saved = vantrel.ModelBank.load_bytes(closing.save_bytes())
    assert_frame_equal(saved.closed_groups(), everything.filter(pl.col("spec") == "cr"))
    assert_frame_equal(closing.closed_groups(), everything.filter(pl.col("spec") == "cr"))
    assert closing.closed_groups().height == 0
    assert vantrel.ModelBank.load_bytes(closing.save_bytes()).closed_groups().height == 0


def test_a_failed_frame_leaves_the_closed_groups_queued(closing, monkeypatch):
    before = closing.closed_groups(drop=False)

    def refuse(*args, **kwargs):
        raise RuntimeError("no series today")

    monkeypatch.setattr(pl, "Series", refuse)
    with pytest.raises(RuntimeError, match="no series today"):
        closing.closed_groups()
    monkeypatch.undo()
    assert_frame_equal(closing.closed_groups(), before)


def test_closed_columns_follow_the_banks_group_closing_specs():
    plain = vantrel.ModelBank(specs_text(RIDGE_SPEC))
    assert plain.closed_groups().schema == pl.Schema({**CLOSED_BASE, "coef": LIST_F64})
    cov = {**CLOSING[1], "model": {"type": "ew_cov", "lags": [], "pca": 1}}
    both = vantrel.ModelBank(specs_text(RIDGE_SPEC, cov))
    assert both.closed_groups(spec=0).schema == pl.Schema({
        **CLOSED_BASE, **CLOSED_GRAM, "lags": pl.List(pl.Int64), "lag_comoments": LIST_F64, "coef": LIST_F64,
        "eig_vals": LIST_F64, "eig_vecs": LIST_F64})


# ---- Refusals -----------------------------------------------------------------


def test_marginal_of_another_kind_is_refused(fitted):
    bank, _, _ = fitted
    with pytest.raises(ValueError) as e:
        bank.marginal(1)
    assert str(e.value) == ('spec c has model type ew_cov, not "marginal"; its pairs are not kept (an ew_cov\'s Gram '
                            'is read with gram())')


def calls(bank, spec=2):
    """Every query that takes a spec, called with `spec` (2: past the last
    of a bank of two)."""
    return {
        "coef": lambda: bank.coef(spec), "gram": lambda: bank.gram(spec, "AAA"),
        "last_row": lambda: bank.last_row(spec), "summary": lambda: bank.summary(spec),
        "describe": lambda: bank.describe(spec, "zz"), "marginal": lambda: bank.marginal(spec),
        "closed_groups": lambda: bank.closed_groups(spec, drop=True), "drop_groups": lambda: bank.drop_groups([], spec),
    }


# A position past what 64 bits hold names no spec either, and is refused in
# the same words as one past the last; one below the first, which Python
# users may mean as counted from the end, says which positions are taken.
NOT_NEGATIVE = ": a bank of 2 specs takes 0 to 1; negative positions are not taken"


@pytest.mark.parametrize("count, valid", [(1, "a bank of 1 spec takes 0"), (3, "a bank of 3 specs takes 0 to 2")])
def test_a_negative_spec_index_says_which_positions_the_bank_takes(count, valid):
    bank = vantrel.ModelBank(specs_text(*[{**RIDGE_SPEC, "name": f"r{i}"} for i in range(count)]))
    with pytest.raises(ValueError) as e:
        bank.summary(-1)
    assert str(e.value) == f"spec index -1 out of range: {valid}; negative positions are not taken"
    # The last position it names is taken, the next is refused as past the last.
    assert bank.summary(count - 1).height == 0
    with pytest.raises(ValueError) as e:
        bank.summary(count)
    assert str(e.value) == f"spec index {count} out of range"


@pytest.mark.parametrize("spec, said", [(2, ""), (3, ""), (2**64 - 1, ""), (2**64, ""), (-1, NOT_NEGATIVE),
                                        (np.int64(-2), NOT_NEGATIVE)])
def test_a_spec_index_of_no_spec_is_refused_and_changes_nothing(closing, spec, said):
    queued = closing.closed_groups(drop=False)
    for name, call in calls(closing, spec).items():
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == f"spec index {spec} out of range{said}", name
    assert_frame_equal(closing.closed_groups(drop=False), queued)
    assert [len(g) for g in closing.groups()] == [1, 1]


SPEC_HINT = "the spec is its position in the bank, as spec_names().index(name) gives it"
KEY_HINT = ('a key is a group\'s text, as groups() lists it (an integer group column\'s keys are their decimal texts, '
            'such as "5"), or None for the null group')


def test_a_spec_given_by_name_is_refused_with_where_its_position_is(fitted):
    # A newcomer passes the spec's name, or a float, where every query takes
    # the spec's position.
    bank, _, _ = fitted
    named = {"coef": lambda s: bank.coef(s), "gram": lambda s: bank.gram(s, "AAA"), "last_row": lambda s: bank.last_row(s),
             "summary": lambda s: bank.summary(s), "describe": lambda s: bank.describe(s, "zz"),
             "marginal": lambda s: bank.marginal(spec=s), "closed_groups": lambda s: bank.closed_groups(s, drop=False),
             "drop_groups": lambda s: bank.drop_groups([], s)}
    assert named.keys() == calls(bank).keys()
    for value, type_name in (("r", "str"), (0.0, "float"), (b"0", "bytes")):
        for name, call in named.items():
            with pytest.raises(TypeError) as e:
                call(value)
            assert str(e.value) == f"'{type_name}' object is not an instance of 'int': {SPEC_HINT}", name
            assert e.value.__notes__ == ["while processing 'spec'"], name
    # The way the hint gives works.
    assert bank.summary(bank.spec_names().index("r"))["group"].to_list() == [k for k, _, _ in bank.groups()[0]]


@pytest.mark.parametrize("call, error, text, argument", [
    (lambda b: b.coef(-1), ValueError, f"spec index -1 out of range{NOT_NEGATIVE}", "spec"),
    (lambda b: b.drop_groups([], -2**63), ValueError, f"spec index {-2**63} out of range{NOT_NEGATIVE}", "spec"),
    (lambda b: b.coef(2 ** 64), ValueError, "spec index 18446744073709551616 out of range", "spec"),
    # Too many digits for Python to show: refused all the same, and its sign said.
    (lambda b: b.summary(-10 ** 5000), ValueError, f"spec index out of range{NOT_NEGATIVE}", "spec"),
    (lambda b: b.summary(10 ** 5000), ValueError, "spec index out of range", "spec"),
    (lambda b: b.summary("0"), TypeError, f"'str' object is not an instance of 'int': {SPEC_HINT}", "spec"),
    (lambda b: b.gram(0, 5), TypeError, "'int' object is not an instance of 'str'", "group"),
    (lambda b: b.drop_groups("AAA"), TypeError,
     "'str' object cannot be taken as a list of group keys: a str is not a list", "keys"),
    (lambda b: b.drop_groups(["AAA", 3]), TypeError, f"'int' object is not an instance of 'str': {KEY_HINT}", "keys"),
    (lambda b: b.drop_groups([b"AAA"]), TypeError, f"'bytes' object is not an instance of 'str': {KEY_HINT}", "keys"),
    (lambda b: b.drop_groups([None, 1.5], spec=0), TypeError, f"'float' object is not an instance of 'str': {KEY_HINT}",
     "keys"),
    (lambda b: b.drop_groups({"AAA"}), TypeError, "'set' object is not an instance of 'Sequence'", "keys"),
    (lambda b: b.drop_groups(["AAA"], spec="0"), TypeError, f"'str' object is not an instance of 'int': {SPEC_HINT}",
     "spec"),
    (lambda b: b.closed_groups(drop=1), TypeError, "'int' object is not an instance of 'bool'", "drop"),
])
def test_arguments_are_refused_before_the_bank_is_touched(fitted, call, error, text, argument):
    bank, _, _ = fitted
    held = bank.groups()
    with pytest.raises(error) as e:
        call(bank)
    assert str(e.value) == text
    assert e.value.__notes__ == [f"while processing '{argument}'"]
    assert bank.groups() == held


@pytest.mark.parametrize("call, text", [
    (lambda b: b.coef(), "ModelBank.coef() missing 1 required positional argument: 'spec'"),
    (lambda b: b.last_row(0, None, 1), "ModelBank.last_row() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda b: b.describe(0, grp="a"), "ModelBank.describe() got an unexpected keyword argument 'grp'"),
    (lambda b: b.groups(1), "ModelBank.groups() takes no arguments (1 given)"),
])
def test_argument_counts_are_refused_as_python_does(fitted, call, text):
    with pytest.raises(TypeError) as e:
        call(fitted[0])
    assert str(e.value) == text


def test_query_signatures():
    sigs = {name: getattr(vantrel.ModelBank, name).__text_signature__ for name in [
        "solve_failures", "gram", "coef", "last_row", "summary", "describe", "closed_groups", "marginal", "groups",
        "last_clocks", "drop_groups"]}
    assert sigs == {
        "solve_failures": "($self)", "gram": "($self, spec, group=None)", "coef": "($self, spec, group=None)",
        "last_row": "($self, spec, group=None)", "summary": "($self, spec, group=None)",
        "describe": "($self, spec, group=None)", "closed_groups": "($self, spec=None, drop=True)",
        "marginal": "($self, spec, group=None)", "groups": "($self)", "last_clocks": "($self)",
        "drop_groups": "($self, keys, spec=None)",
    }
    methods = [m for m in vars(vantrel.ModelBank) if not m.startswith("__") or m == "__reduce__"]
    assert methods == [
        "fit_predict", "predict", "fit_predict_arrow", "predict_arrow", "save", "save_bytes", "save_json_string",
        "load_bytes", "__reduce__", "take_notices", "output_fields", "solve_failures", "gram", "coef", "last_row", "summary",
        "describe", "closed_groups", "marginal", "spec_names", "specs_json", "groups", "last_clocks", "drop_groups",
        "rows_seen"]


def test_a_stopped_bank_still_answers_its_queries(frame, monkeypatch):
    bank = vantrel.ModelBank(specs_text(RIDGE_SPEC, COV_SPEC))
    bank.fit_predict(frame.slice(0, 100))

    def refuse(*args, **kwargs):
        raise RuntimeError("no series today")

    # A learned chunk whose outputs cannot reach Python stops the bank.
    monkeypatch.setattr(pl, "Series", refuse)
    with pytest.raises(RuntimeError):
        bank.fit_predict(frame.slice(100, 100))
    monkeypatch.undo()
    with pytest.raises(ValueError, match="^this bank cannot go on: "):
        bank.predict(frame)
    held = [[(s, len(rows_of(frame.slice(0, 200), s)), None) for s in sorted(set(frame["sym"]))]] * 2
    assert bank.groups() == held
    assert [r[0] for r in bank.coef(0)] == [g[0] for g in held[0]]
    assert bank.summary(0).height == bank.describe(1).height // 3 == len(held[0])
    assert bank.last_row(0)[0] == [g[0] for g in held[0]]
    assert bank.closed_groups().height == 0
    assert bank.drop_groups([held[0][0][0]]) == 2


def test_notices_stay_queued_when_their_list_cannot_be_made():
    pytest.importorskip("_testcapi")
    flat = prices(rows=200, seed=3).with_columns(pl.lit(1.0).alias("c"))
    specs = specs_text(spec("flat", {"type": "ew_ridge"}, targets=["y"], features=["x1", "c"], halflife=20,
                            group="sym"))
    bank = vantrel.ModelBank(specs)
    bank.fit_predict(flat)
    want = bank.take_notices()
    assert len(want) == 4
    bank = vantrel.ModelBank(specs)
    bank.fit_predict(flat)
    got, failed = despite_failing_allocations(bank.take_notices, 200)
    assert failed >= 2
    assert got == want


# ---- Every other kind of this build -------------------------------------------

LANDED = [
    spec("rls", {"type": "rls"}, targets=["y"], features=FEATURES, halflife=30, group="sym"),
    spec("lasso", {"type": "lasso", "lasso_path": [0.5, 0.05, 0.0]}, targets=["y"], features=FEATURES, halflife=30,
         group="sym"),
    spec("kalman", {"type": "kalman", "coef_halflife": 50}, targets=["y"], features=FEATURES, halflife=30,
         group="sym"),
    spec("huber", {"type": "huber", "huber_delta": 1.0}, targets=["y"], features=FEATURES, halflife=30, group="sym"),
    spec("quantile", {"type": "quantile", "quantile": 0.25}, targets=["y"], features=FEATURES, halflife=30,
         group="sym"),
    spec("sgd", {"type": "sgd", "learning_rate": 0.05, "l2": 0.01}, targets=["y"], features=FEATURES, halflife=30,
         group="sym"),
    spec("pa", {"type": "pa", "c": 0.1, "eps": 0.2}, targets=["y"], features=FEATURES, halflife=30, group="sym"),
    spec("ftrl", {"type": "ftrl", "alpha": 0.2, "beta": 0.5, "l1": 0.05, "l2": 0.3}, targets=["up"],
         features=FEATURES, lam=1, group="sym"),
    spec("holt", {"type": "holt"}, targets=["y"], features=[], halflife=8, group="sym"),
    spec("kmeans", {"type": "kmeans", "k": 3, "warm_rows": 40}, features=[*FEATURES, "y"], halflife=30, group="sym"),
    spec("micro", {"type": "micro", "eps": 0.6}, features=FEATURES, halflife=25, group="sym"),
    spec("ew_class", {"type": "ew_class", "classes": ["lo", "hi"], "precision_prior": 0.1}, targets=["lab"],
         features=FEATURES, halflife=30, group="sym"),
    spec("seqtest", {"type": "seqtest"}, targets=["y"], features=[], group="sym"),
    spec("hmm", {"type": "hmm", "k": 2, "precision_prior": 0.1}, features=FEATURES, halflife=40, group="sym"),
    spec("bocpd", {"type": "bocpd", "emission": "gaussian", "hazard": 50}, features=FEATURES, group="sym"),
    spec("marginal", {"type": "marginal", "lags": [1]}, targets=["y"], features=FEATURES, halflife=30, group="sym"),
    spec("deco", {"type": "deco"}, features=[*FEATURES, "y"], halflife=30, group="sym"),
    spec("corrchange", {"type": "corrchange", "span_rows": 16, "scalar": True}, features=[*FEATURES, "y"],
         halflife=30, group="sym"),
]
# Kinds whose filled target is a column they never learn from: describe shows
# their features alone.
NO_TARGET = {"kmeans", "micro", "hmm", "bocpd", "deco", "corrchange"}
NO_COEF = {"seqtest", "bocpd", "marginal", "corrchange"}


@pytest.fixture(scope="module")
def landed():
    frame = prices(rows=900, seed=2).with_columns(
        lab=pl.when(pl.col("y") > 0).then(pl.lit("hi")).otherwise(pl.lit("lo")), up=(pl.col("y") > 0).cast(pl.Float64))
    bank = vantrel.ModelBank(specs_text(*LANDED))
    outs = [bank.fit_predict(frame.slice(0, 450)), bank.fit_predict(frame.slice(450), row_base=450)]
    return frame, bank, [pl.concat([fields_of(o[i]) for o in outs]) for i in range(len(LANDED))]


@pytest.mark.parametrize("index", range(len(LANDED)), ids=[s["name"] for s in LANDED])
def test_queries_of_every_kind(landed, index):
    frame, bank, outputs = landed
    s = LANDED[index]
    kind = s["model"]["type"]
    syms = sorted(set(frame["sym"]))
    keys, last = bank.last_row(index)
    assert keys == syms
    assert_frame_equal(fields_of(last), pl.concat([outputs[index][int(rows_of(frame, k)[-1])] for k in syms]))
    # One instance per group, holding the decayed weight of the group's rows.
    coef = bank.coef(index)
    assert [r[0] for r in coef] == syms
    for sym, _, n_eff, values in coef:
        n = len(rows_of(frame, sym))
        held = decay_weights(n, s["halflife"]).sum() if "halflife" in s else n
        assert n_eff == pytest.approx(held, rel=1e-9), sym
        assert (values is None) == (kind in NO_COEF)
    # Only the lasso among these keeps accumulators: the weighted means of its rows.
    grams = bank.gram(index)
    assert len(grams) == (len(syms) if kind == "lasso" else 0)
    for head, _, _ in grams:
        at = rows_of(frame, head[0])
        mean, _ = weighted_moments(frame[at].select(FEATURES).to_numpy(), decay_weights(len(at), s["halflife"]))
        np.testing.assert_allclose(head[5], [1.0, *mean], rtol=1e-9)
    failures = bank.solve_failures()[index]
    assert [f[0] for f in failures] == syms and all(f[1] >= 0 for f in failures)
    if kind not in {"lasso", "huber", "quantile", "ew_class", "hmm", "bocpd"}:
        assert all(f[1] == 0 for f in failures)
    summary = bank.summary(index)
    assert summary.schema == pl.Schema(SUMMARY_COLUMNS)
    assert summary["rows_fed"].to_list() == [len(rows_of(frame, k)) for k in syms]
    assert summary["n_coef"].to_list() == [len(s["features"]) + 1] * len(syms)
    assert summary["error_inflation"].null_count() == len(syms)
    described = bank.describe(index)
    columns = s["features"] + ([] if kind in NO_TARGET else s.get("targets", []))
    assert described["column"].to_list() == columns * len(syms)
    for sym, column, _, count, _, mean, std, _, _ in described.rows():
        values = frame[rows_of(frame, sym)][column]
        assert count == len(values)
        if column == "lab":
            assert mean is None and std is None
        else:
            assert mean == pytest.approx(values.mean(), rel=1e-12)
            assert std == pytest.approx(values.std(), rel=1e-10)
    if kind == "marginal":
        assert bank.marginal(index).height == len(syms) * len(FEATURES)
        return
    with pytest.raises(ValueError) as e:
        bank.marginal(index)
    assert str(e.value).startswith(f'spec {s["name"]} has model type {kind}, not "marginal"')


# ---- Marginal pairs -----------------------------------------------------------

MARGINAL = spec("m", {"type": "marginal"}, targets=["y"], features=FEATURES, halflife=HALFLIFE, group="sym")
PAIR_COLUMNS = {"group": pl.String, "instance": pl.String, "feature": pl.String, "target": pl.String,
                **{c: pl.Float64 for c in ["n_eff", "n_kish", "mean_x", "var_x", "mean_y", "var_y", "cov", "corr",
                                           "beta", "t"]}}
LAG_COLUMNS = {"lagcorr_xx": LIST_F64, "lagcorr_yy": LIST_F64, "lagcorr_xy": LIST_F64, "lagcorr_yx": LIST_F64,
               "n_serial": pl.Float64, "t_serial": pl.Float64, "phi_x": pl.Float64, "phi_y": pl.Float64}
BIN_COLUMNS = {"bin_edges": LIST_F64, "bin_n": LIST_F64, "bin_mean_y": LIST_F64, "bin_var_y": LIST_F64,
               "split_gain": pl.Float64, "split_at": pl.Float64, "split_gain_t": pl.Float64}


def test_marginal_pairs_are_the_weighted_moments_of_each_groups_rows(frame):
    bank = vantrel.ModelBank(specs_text({**MARGINAL, "targets": ["y", "t"]}))
    bank.fit_predict(frame)
    got = bank.marginal(0)
    assert got.schema == pl.Schema(PAIR_COLUMNS)
    syms = sorted(set(frame["sym"]))
    # Targets outside, features inside, per group in key order.
    assert got.select("group", "instance", "target", "feature").rows() == [
        (s, "", t, f) for s in syms for t in ["y", "t"] for f in FEATURES]
    for row in got.iter_rows(named=True):
        at = rows_of(frame, row["group"])
        w = decay_weights(len(at), HALFLIFE)
        (mx, my), cov = weighted_moments(frame[at].select(row["feature"], row["target"]).to_numpy(), w)
        kish = w.sum() ** 2 / (w ** 2).sum()
        corr = cov[0, 1] / np.sqrt(cov[0, 0] * cov[1, 1])
        want = {"n_eff": w.sum(), "n_kish": kish, "mean_x": mx, "var_x": cov[0, 0], "mean_y": my,
                "var_y": cov[1, 1], "cov": cov[0, 1], "corr": corr, "beta": cov[0, 1] / cov[0, 0],
                "t": corr * np.sqrt((kish - 2) / (1 - corr ** 2))}
        for name, value in want.items():
            assert row[name] == pytest.approx(value, rel=1e-8, abs=1e-12), (row["group"], row["feature"], name)
    assert_frame_equal(bank.marginal(0, "BBB"), got.filter(pl.col("group") == "BBB"))
    assert bank.marginal(0, "zz").schema == got.schema and bank.marginal(0, "zz").height == 0


@pytest.mark.parametrize("options, columns", [
    ({"lags": [1, 2]}, {**PAIR_COLUMNS, **LAG_COLUMNS}),
    ({"lags": [1, 2], "cross_lags": []},
     {**PAIR_COLUMNS, **{k: v for k, v in LAG_COLUMNS.items() if k not in ("lagcorr_xy", "lagcorr_yx")}}),
    ({"bins": 4, "bin_warm_rows": 60}, {**PAIR_COLUMNS, **BIN_COLUMNS}),
])
def test_marginal_columns_follow_the_options(frame, options, columns):
    bank = vantrel.ModelBank(specs_text({**MARGINAL, "model": {"type": "marginal", **options}}))
    assert bank.marginal(0).schema == pl.Schema(columns)  # before any row, too
    bank.fit_predict(frame)
    got = bank.marginal(0)
    assert got.schema == pl.Schema(columns) and got.height == 8
    if "lags" in options:
        assert got["lagcorr_xx"].list.len().to_list() == [2] * 8
    else:
        assert (got["bin_edges"].list.len() > 0).all()
        assert (got["bin_n"].list.len() == got["bin_edges"].list.len() + 1).all()


def test_marginal_figures_withheld_below_the_targets_minimum_are_nan_not_null(frame):
    bank = vantrel.ModelBank(specs_text({**MARGINAL, "min_periods": 1e9}))
    bank.fit_predict(frame)
    got = bank.marginal(0)
    assert got.null_count().row(0) == (0,) * got.width
    assert got["corr"].is_nan().all() and got["beta"].is_nan().all() and got["t"].is_nan().all()
    assert not got["cov"].is_nan().any()


def nan_as_null(values):
    if isinstance(values, list):
        return [nan_as_null(v) for v in values]
    return None if isinstance(values, float) and np.isnan(values) else values


def test_closed_marginal_pairs_are_the_pairs_the_group_held(frame):
    closing = dict(group="sym", group_close="monotone")
    bank = vantrel.ModelBank(specs_text(
        {**MARGINAL, "model": {"type": "marginal", "lags": [1], "bins": 3, "bin_warm_rows": 20}, **closing},
        {**RIDGE_SPEC, **closing}))
    ordered = frame.sort("sym", maintain_order=True)
    first = ordered.filter(pl.col("sym") == "AAA")
    bank.fit_predict(first)
    held = bank.marginal(0)
    bank.fit_predict(ordered.filter(pl.col("sym") == "BBB"), row_base=first.height)
    closed = bank.closed_groups()
    assert closed.select("spec", "group").rows() == [("m", "AAA"), ("r", "AAA")]
    pairs, ridge = closed.row(0, named=True), closed.row(1, named=True)
    assert pairs["pair_feature"] == held["feature"].to_list() and pairs["pair_target"] == ["y", "y"]
    for name in ["n_eff", "corr", "t", "n_serial", "split_gain", "lagcorr_xx", "bin_n", "bin_edges"]:
        # The frame of closed groups nulls a NaN; the live pairs keep it.
        assert pairs["pair_" + name] == nan_as_null(held[name].to_list()), name
    # Each row nulls the other kind's columns.
    assert pairs["columns"] is None and pairs["comoments"] is None
    assert ridge["pair_feature"] is None and ridge["pair_lagcorr_xx"] is None and ridge["pair_bin_n"] is None
    assert ridge["columns"] == ["intercept", *FEATURES]


def test_closed_realised_covariance_blocks_are_the_sums_of_their_rows_products(frame):
    by_day = frame.with_columns((pl.col("t") // 400).cast(pl.Int64).alias("day"))
    bank = vantrel.ModelBank(specs_text(spec("v", {"type": "rcov", "kind": "plain"}, features=FEATURES, group="sym",
                                             group_close="session", session="day")))
    bank.fit_predict(by_day)
    closed = bank.closed_groups()
    assert closed.schema == pl.Schema({**CLOSED_BASE, "coef": LIST_F64, "rcov": LIST_F64, "rcorr": LIST_F64,
                                       "rcov_n": pl.Int64, "rcov_kind": pl.String, "bandwidth_used": pl.Int64,
                                       "omega2": LIST_F64, "iv_sparse": LIST_F64, "iq": LIST_F64,
                                       "psd_repaired": pl.Boolean})
    assert closed.height >= 8
    for row in closed.iter_rows(named=True):
        x = by_day.filter((pl.col("sym") == row["group"]) & (pl.col("day") == int(row["session"]))).select(
            FEATURES).to_numpy()
        realised = x.T @ x
        corr = realised / np.sqrt(np.outer(np.diag(realised), np.diag(realised)))
        upper = np.triu_indices(2)
        np.testing.assert_allclose(row["rcov"], realised[upper], rtol=1e-12)
        np.testing.assert_allclose(row["rcorr"], corr[upper], rtol=1e-12)
        assert (row["rcov_n"], row["rcov_kind"], row["bandwidth_used"], row["psd_repaired"]) == (len(x), "plain",
                                                                                             None, False)
        assert row["coef"] is None
