"""Any chunking of the same ordered rows gives the same outputs, bit for bit,
whatever the number of threads; each thread count in its own interpreter,
since the pool is sized once per process."""
import json
import math
import pathlib

import numpy as np
import polars as pl
import pytest

import vantrel

from bank_data import EVERY_KIND, outputs_equal
from child_python import run_python

TESTS = str(pathlib.Path(__file__).resolve().parent)

CHILD = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
import polars as pl
import vantrel
from bank_data import fit_in_chunks, outputs_equal, prices, spec, specs_text

SPECS = specs_text(
    spec("ridge", {"type": "ew_ridge", "ridge": [0.1, 1.0]}, targets=["y"], features=["x1", "x2"],
         clock="t", max_dclock=10, halflife=[20, 60], group="sym", coef_every=5, emit_sigma=True, emit_metrics=True),
    spec("cov", {"type": "ew_cov", "stats": ["mean", "var", "cov", "corr"]}, features=["x1", "x2", "y"],
         clock="t", max_dclock=10, halflife=40, group="sym"),
    spec("pooled", {"type": "ew_ridge"}, targets=["y"], features=["x1"], lam=0.98),
)
frame = prices(rows=3000, seed=5)

def run(sizes):
    bank = vantrel.ModelBank(SPECS)
    return fit_in_chunks(bank, frame, sizes), bank.rows_seen()

whole, seen = run([])
report = {"seen": seen, "same": {}, "whole": [s.to_list() for s in whole],
          "names": [s.name for s in whole], "threads": vantrel.thread_pool_size()}
# The last row of every chunk also carries the coefficients, so a coefficient
# list present in one run may be absent in another; where both have one they
# must agree.
for sizes in ([1, 7, 129], [1] * 40, [129] * 23):
    chunked, seen_chunked = run(sizes)
    report["same"][str(sizes[:3])] = [outputs_equal(a, b, ("coef", "support_coef")) for a, b in zip(whole, chunked)]
    assert seen_chunked == seen
print(json.dumps(report))
"""


@pytest.fixture(scope="module")
def runs():
    return {n: json.loads(run_python("-c", CHILD, TESTS, env={"VANTREL_MAX_THREADS": str(n)}, timeout=300))
            for n in (1, 8)}


# The children take seconds: the tests that read them run on one worker,
# which makes them once.
@pytest.mark.xdist_group("chunk_runs")
@pytest.mark.parametrize("threads", [1, 8])
def test_every_chunking_gives_the_whole_frames_outputs(runs, threads):
    got = runs[threads]
    assert got["threads"] == threads
    assert got["seen"] == 3000
    assert got["names"] == ["ridge", "cov", "pooled"]
    assert got["same"] == {key: [True, True, True] for key in ("[1, 7, 129]", "[1, 1, 1]", "[129, 129, 129]")}


@pytest.mark.xdist_group("chunk_runs")
def test_one_thread_and_eight_give_the_same_outputs(runs):
    one, eight = runs[1]["whole"], runs[8]["whole"]
    assert json.dumps(one) == json.dumps(eight)
    # Not vacuous: the outputs hold numbers.
    ridge = one[0]
    assert sum(row["pred_y__r0.1@h20"] is not None for row in ridge) > 2500


def later_group_frame():
    """Group "a" alone for its first 60 rows, then the rest of "a" and all of
    "b" interleaved; each group's clock counts its own rows."""
    rng = np.random.default_rng(3)
    order = [("a", i) for i in range(60)]
    for i in range(80):
        order += [("a", 60 + i), ("b", i)]
    n = len(order)
    x, z = rng.standard_normal(n), rng.standard_normal(n)
    y = 0.5 * x - 0.2 * z + 0.3 * rng.standard_normal(n)
    return pl.DataFrame({"g": [g for g, _ in order], "t": [float(i) for _, i in order],
                         "d": [i // 25 for _, i in order], "x": x, "z": z, "y": y,
                         "label": np.where(y > 0, "a", "b")})


def kind_spec(kind, **extra):
    """A one-spec bank of `kind` over later_group_frame's columns, grouped by
    "g" on the clock "t"; a field set to None is left out."""
    fields = {"name": "s", "model": {"type": kind}, "targets": ["label" if kind == "ew_class" else "y"],
              "features": ["x", "z"], "halflife": 10, "group": "g", "clock": "t", "max_dclock": 10,
              **EVERY_KIND[kind], **extra}
    return json.dumps([{k: v for k, v in fields.items() if v is not None}])


# A group that first appears in a later chunk, beside a group that has been
# learning, starts as fresh as in a bank of its own: whatever a new group's
# stream is made from, nothing the other group learned reaches it.
@pytest.mark.parametrize("kind", list(EVERY_KIND))
def test_a_group_that_starts_later_learns_as_in_a_bank_of_its_own(kind):
    text = kind_spec(kind)
    frame = later_group_frame()
    bank = vantrel.ModelBank(text)
    bank.fit_predict(frame.head(60))
    rest = frame.slice(60)
    later = bank.fit_predict(rest)[0].filter(rest["g"] == "b")
    own = vantrel.ModelBank(text).fit_predict(frame.filter(pl.col("g") == "b"))[0]
    assert later.len() == 80
    assert outputs_equal(later, own)


# Under group_close = "session", a group's next session starts as a fresh
# stream: its rows give what a bank fed that session alone gives.
@pytest.mark.parametrize("kind", list(EVERY_KIND))
def test_a_closed_sessions_successor_starts_fresh(kind):
    text = kind_spec(kind, session="d", group_close="session")
    frame = later_group_frame().filter(pl.col("g") == "a")
    whole = vantrel.ModelBank(text).fit_predict(frame)[0]
    third = (frame["d"] == 2).to_numpy()
    alone = vantrel.ModelBank(text).fit_predict(frame.filter(pl.col("d") == 2))[0]
    assert alone.len() == 25
    # Coefficients ride on a chunk's last row, which the session's last row
    # is only in the second bank.
    def without_lists(series):
        f = series.struct.unnest()
        return f.select([c for c in f.columns if not c.startswith(("coef", "support_coef"))])
    got, want = without_lists(whole.filter(third)), without_lists(alone)
    assert got.width > 0 and got.equals(want)


# ---- The row that carries a chunk's coefficients -------------------------------

# Every kind that reports coefficients, with options that let it report them
# within a few rows.
COEF_KINDS = {kind: extra for kind, extra in EVERY_KIND.items()
              if kind not in {"ew_cov", "seqtest", "marginal", "rcov", "corrchange", "bocpd"}}
COEF_KINDS["kmeans"] = dict(model={"type": "kmeans", "k": 2, "warm_rows": 4})


def coef_spec(kind, **extra):
    fields = {"name": "s", "model": {"type": kind}, "targets": ["label" if kind == "ew_class" else "y"],
              "features": ["x", "z"], "halflife": 10, "weight": "w", **COEF_KINDS[kind], **extra}
    return json.dumps([fields])


def coef_frame(n, unusable=None):
    """n rows with a weight column w; `unusable` maps a row to the (column,
    value) that makes it unusable."""
    rng = np.random.default_rng(11)
    x, z = rng.standard_normal(n), rng.standard_normal(n)
    y = 0.5 * x - 0.2 * z + 0.3 * rng.standard_normal(n)
    cols = {"x": list(x), "z": list(z), "y": y, "w": list(rng.uniform(0.5, 1.5, n)),
            "label": np.where(y > 0, "a", "b")}
    for row, (column, value) in (unusable or {}).items():
        cols[column][row] = value
    return pl.DataFrame(cols, schema_overrides={"x": pl.Float64, "z": pl.Float64, "w": pl.Float64})


def coef_rows(series, field="coef"):
    return [i for i, v in enumerate(series.struct.field(field).to_list()) if v is not None]


LAST_ROW_UNUSABLE = {"clean": None, "x null": ("x", None), "x NaN": ("x", math.nan), "x inf": ("x", math.inf),
                     "x -inf": ("x", -math.inf), "x 1e101": ("x", 1e101), "w null": ("w", None),
                     "w NaN": ("w", math.nan), "w inf": ("w", math.inf)}


# A chunk's coefficients come on the last row it learns from: a last row with
# an unusable feature or weight leaves them on the row before, which holds
# what bank.coef() holds after the chunk, and so does last_row. Scoring the
# chunk marks the same row when a feature is unusable (it reads no weights).
# The bank learns 8 rows first, then the chunk of 8 whose last row is spoilt.
@pytest.mark.parametrize("kind, case", [(kind, case) for kind in COEF_KINDS for case, bad in LAST_ROW_UNUSABLE.items()
                                         if not (kind == "holt" and bad and bad[0] == "x")])  # holt has no features
def test_the_last_usable_row_carries_the_coefficients(kind, case):
    bad = LAST_ROW_UNUSABLE[case]
    frame = coef_frame(16, bad and {15: bad})
    first, chunk = frame.head(8), frame.slice(8)
    carrier = 7 if bad is None else 6
    bank = vantrel.ModelBank(coef_spec(kind))
    assert coef_rows(bank.fit_predict(first)[0]) == [7]
    scored = bank.predict(chunk)[0]
    assert coef_rows(scored) == [7 if bad is None or bad[0] == "w" else 6]
    out = bank.fit_predict(chunk)[0]
    assert coef_rows(out) == [carrier]
    if kind == "ew_ridge":
        assert coef_rows(out, "support_coef") == [carrier]
    [(_, _, _, held)] = bank.coef(0)
    assert held is not None
    np.testing.assert_array_equal(out.struct.field("coef")[carrier].to_list(), held)
    _, last = bank.last_row(0)
    assert outputs_equal(last, out.slice(carrier, 1))


# Whatever the chunking, a row that carries coefficients carries those it
# carries with coef_every = 1, and coef_every counts usable rows across
# chunks. After 12 rows learned (the models reporting by then), rows 3, 5 and
# 11 of the next 12 are unusable, so rows 0, 1, 2, 4, 6, ..., 10 are usable
# rows 13 to 21.
@pytest.mark.parametrize("kind", list(COEF_KINDS))
def test_coefficient_rows_under_chunking_and_coef_every(kind):
    feature = "w" if kind == "holt" else "x"
    frame = coef_frame(24, {15: (feature, math.nan), 17: ("w", None), 23: (feature, math.inf)})

    def run(every, sizes):
        bank = vantrel.ModelBank(coef_spec(kind, coef_every=every))
        bank.fit_predict(frame.head(12))
        outs, at = [], 12
        for size in sizes:
            outs.append(bank.fit_predict(frame.slice(at, size), row_base=at)[0])
            at += size
        return pl.concat(outs)

    every_row = run(1, [12])
    assert coef_rows(every_row) == [0, 1, 2, 4, 6, 7, 8, 9, 10]
    for every, sizes, want in [(0, [12], [10]), (0, [6, 6], [4, 10]), (0, [4, 2, 6], [2, 4, 10]),
                               (0, [6, 5, 1], [4, 10]), (3, [12], [2, 7, 10]), (3, [6, 6], [2, 4, 7, 10]),
                               (4, [3, 3, 6], [2, 4, 9, 10])]:
        got = run(every, sizes)
        assert coef_rows(got) == want, (every, sizes)
        assert outputs_equal(got, every_row, ("coef", "support_coef")), (every, sizes)
        # Where the rows carry lists, they are the every-row run's lists.
        for field in ["coef", "support_coef"] if kind == "ew_ridge" else ["coef"]:
            a, b = got.struct.field(field).to_list(), every_row.struct.field(field).to_list()
            assert [a[i] for i in want] == [b[i] for i in want]


# Under group_close = "session" the chunk's last usable row carries the
# coefficients, in whichever session it lies: rows 0 to 7 are one session,
# rows 8 to 15 the next, and the unusable rows of the second push the
# coefficients back, into the first session when none of its rows is usable.
@pytest.mark.parametrize("kind", list(COEF_KINDS))
@pytest.mark.parametrize("unusable, carrier", [([], 15), ([14, 15], 13), (list(range(8, 16)), 7)],
                         ids=["clean", "last two", "whole session"])
def test_the_last_usable_row_of_a_chunk_of_sessions(kind, unusable, carrier):
    feature = "w" if kind == "holt" else "x"
    frame = coef_frame(16, {r: (feature, math.nan) for r in unusable}).with_columns(
        d=pl.Series([0] * 8 + [1] * 8), g=pl.lit("a"))
    fields = dict(session="d", group="g", group_close="session")
    out = vantrel.ModelBank(coef_spec(kind, **fields)).fit_predict(frame)[0]
    assert coef_rows(out) == [carrier]
    every_row = vantrel.ModelBank(coef_spec(kind, coef_every=1, **fields)).fit_predict(frame)[0]
    assert out.struct.field("coef")[carrier] is not None
    assert out.struct.field("coef")[carrier].to_list() == every_row.struct.field("coef")[carrier].to_list()
