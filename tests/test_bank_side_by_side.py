"""Many streams learned side by side, each spreading its instances over the
pool: the threads that wait on their instances run other streams' batches
meanwhile, and every batch must keep its own working rows. Eight threads give
the bytes of one, with and without delayed labels."""
import json
import pathlib

import pytest

from child_python import run_python

TESTS = str(pathlib.Path(__file__).resolve().parent)

CHILD = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
import vantrel
from bank_data import prices, spec, specs_text

SYMBOLS = [f"s{i:02d}" for i in range(24)]
SPECS = specs_text(
    spec("plain", {"type": "ew_ridge"}, targets=["y"], features=["x1", "x2"], clock="t", max_dclock=10,
         halflife=[5, 20, 80, 320], group="sym", emit_sigma=True, emit_drift=True),
    spec("delayed", {"type": "ew_ridge", "ridge": [0.1, 1.0]}, targets=["y"], features=["x1", "x2"], clock="t",
         max_dclock=10, halflife=[10, 60], group="sym", label_delay=7, conformal=0.8, emit_metrics=True),
)
frame = prices(rows=48000, seed=11, symbols=SYMBOLS)
bank = vantrel.ModelBank(SPECS)
outs = bank.fit_predict(frame)
print(json.dumps({"threads": vantrel.thread_pool_size(),
                  "outs": [s.to_list() for s in outs], "seen": bank.rows_seen()}))
"""


# The children take tens of seconds: the tests that read them run on one
# worker, which makes them once.
pytestmark = pytest.mark.xdist_group("side_by_side_runs")


@pytest.fixture(scope="module")
def runs():
    return {n: json.loads(run_python("-c", CHILD, TESTS, env={"VANTREL_MAX_THREADS": str(n)}, timeout=300))
            for n in (1, 8)}


def test_eight_threads_give_the_bytes_of_one(runs):
    one, eight = runs[1], runs[8]
    assert (one["threads"], eight["threads"]) == (1, 8)
    assert one["seen"] == eight["seen"] == 48000
    assert json.dumps(one["outs"]) == json.dumps(eight["outs"])


@pytest.mark.parametrize("spec, field", [(0, "pred_y@h320"), (1, "pred_y__r1@h60")])
def test_the_outputs_hold_numbers(runs, spec, field):
    rows = runs[1]["outs"][spec]
    assert sum(row[field] is not None and row[field] == row[field] for row in rows) > 40000
