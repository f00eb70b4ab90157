"""Any chunking of the same ordered rows gives the same outputs, bit for bit,
whatever the number of threads; each thread count in its own interpreter,
since the pool is sized once per process."""
import json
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


@pytest.mark.parametrize("threads", [1, 8])
def test_every_chunking_gives_the_whole_frames_outputs(runs, threads):
    got = runs[threads]
    assert got["threads"] == threads
    assert got["seen"] == 3000
    assert got["names"] == ["ridge", "cov", "pooled"]
    assert got["same"] == {key: [True, True, True] for key in ("[1, 7, 129]", "[1, 1, 1]", "[129, 129, 129]")}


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
