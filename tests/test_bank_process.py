"""A bank and its process: the timing line on standard error, and processes
forked from one that has already run a bank. Each case in a fresh
interpreter."""
import json
import re

import pytest

from child_python import SANITIZED, run_python, run_python_output

# A child forked while the parent's other threads allocate can wait for ever
# on a lock of AddressSanitizer's own allocator that one of them held.
skip_fork_if_sanitized = pytest.mark.skipif(
    SANITIZED, reason="AddressSanitizer's own allocator can hold a child forked while other threads allocate")

FEED = r"""
import json, sys
import polars as pl
import vantrel

specs = json.dumps([
    {"name": "r", "model": {"type": "ew_ridge"}, "targets": ["y"], "features": ["x"], "halflife": 10},
    {"name": "c", "model": {"type": "ew_cov", "stats": ["mean"]}, "features": ["x", "y"], "halflife": 10},
])
frame = pl.DataFrame({"x": [float(i % 7) for i in range(300)], "y": [float(i % 5) for i in range(300)]})
bank = vantrel.ModelBank(specs)
for start in (0, 100, 250):
    bank.fit_predict(frame.slice(start, 150 if start == 100 else 100))
bank.predict(frame)
bank.predict_arrow(frame)
bank.fit_predict_arrow(frame.slice(0, 0))
try:
    bank.fit_predict(frame.drop("x"))  # refused in the chunk run: no line
except ValueError:
    pass
print("done")
"""

LINE = re.compile(r"TAMSEL_TIMING rows=(\d+) extract=(\d+\.\d)ms group=(\d+\.\d)ms process=(\d+\.\d)ms "
                  r"assemble=(\d+\.\d)ms total=(\d+\.\d)ms \((\d+) rows/s\)")


@pytest.mark.parametrize("value", ["", "1", "0", "off"])
def test_timing_writes_one_line_per_learning_chunk_when_the_variable_is_present(value):
    out, err = run_python_output("-c", FEED, env={"TAMSEL_TIMING": value})
    assert out == "done\n"
    lines = err.splitlines()
    assert len(lines) == 4, err
    matches = [LINE.fullmatch(line) for line in lines]
    assert all(matches), lines
    assert [int(m.group(1)) for m in matches] == [100, 150, 50, 0]
    for m in matches:
        parts = [float(m.group(i)) for i in range(2, 6)]
        total = float(m.group(6))
        assert total + 0.1 >= max(parts)
    assert matches[-1].group(7) == "0"


def test_no_timing_line_without_the_variable():
    assert run_python_output("-c", FEED, env={"TAMSEL_TIMING": None}) == ("done\n", "")


FORK = r"""
import json, multiprocessing as mp, os, sys
import polars as pl
import vantrel

SPECS = json.dumps([{"name": "r", "model": {"type": "ew_ridge"}, "targets": ["y"], "features": ["x"],
                     "halflife": 10}])
DATA = {"x": [float(i % 7) for i in range(200)], "y": [float(i % 5) * 0.5 + i % 7 for i in range(200)]}

def run_bank():
    bank = vantrel.ModelBank(SPECS)
    return bank.fit_predict(pl.DataFrame(DATA))[0].struct.field("pred_y").to_list()

def child(queue):
    try:
        queue.put(["ok", run_bank(), vantrel.thread_pool_size()])
    except RuntimeError as e:
        queue.put(["refused", str(e), vantrel.thread_pool_size()])

def forked():
    ctx = mp.get_context("fork")
    queue = ctx.Queue()
    proc = ctx.Process(target=child, args=(queue,))
    proc.start()
    proc.join(120)
    if proc.is_alive():
        proc.kill()
        return ["hung"]
    return queue.get(timeout=10) + [proc.exitcode]

report = {"pid": os.getpid()}
if sys.argv[1] == "after":
    report["parent"] = run_bank()
report["child"] = forked()
report["parent_after"] = run_bank()
report["threads"] = vantrel.thread_pool_size()
print(json.dumps(report))
"""


def test_a_process_forked_before_any_bank_ran_runs_banks():
    got = json.loads(run_python("-c", FORK, "before", env={"VANTREL_MAX_THREADS": "3"}, timeout=300))
    status, preds, threads, exitcode = got["child"]
    assert (status, threads, exitcode) == ("ok", 3, 0)
    assert preds == got["parent_after"]
    assert sum(p is not None for p in preds) > 150


@skip_fork_if_sanitized
def test_a_process_forked_after_a_bank_ran_is_refused_not_hung():
    got = json.loads(run_python("-c", FORK, "after", env={"VANTREL_MAX_THREADS": "3"}, timeout=300))
    status, message, threads, exitcode = got["child"]
    assert status == "refused" and exitcode == 0
    assert message == (
        f"the bank pool's threads were started in process {got['pid']} before this process was forked from it, and "
        "a forked process has none of them, so no bank can run here. Start worker processes with the \"spawn\" or "
        "\"forkserver\" method (for instance multiprocessing.get_context(\"spawn\")), or fork before the first "
        "chunk is run")
    assert threads == 3  # the size is still known
    # The parent goes on as before.
    assert got["parent_after"] == got["parent"]


FORK_WHILE_SCORING = r"""
import json, os, sys, threading, time
import polars as pl
import vantrel

bank = vantrel.ModelBank(json.dumps([{"name": "c", "model": {"type": "ew_cov", "stats": ["mean", "var"]},
                                      "features": ["x"], "halflife": 10}]))
frame = pl.DataFrame({"x": [float(i % 13) for i in range(40_000)]})
bank.fit_predict(frame)
stop = False

def score():
    while not stop:
        bank.predict_arrow(frame)

threads = [threading.Thread(target=score) for _ in range(3)]
for t in threads:
    t.start()
hung = failed = 0
for _ in range(int(sys.argv[1])):
    inherited = bank.predict_arrow(frame)  # outputs large enough for the cache of freed buffers
    pid = os.fork()
    if pid == 0:
        del inherited
        os._exit(0)
    del inherited
    deadline = time.monotonic() + 10
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            failed += status != 0
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            hung += 1
            break
        time.sleep(0.001)
stop = True
for t in threads:
    t.join()
print(json.dumps([hung, failed]))
"""


@skip_fork_if_sanitized
def test_a_child_forked_while_threads_score_lets_go_of_its_outputs():
    # Each child drops an output it inherited while the parent's pool threads
    # were taking and letting go of output buffers: none may hang.
    assert json.loads(run_python("-W", "ignore::DeprecationWarning", "-c", FORK_WHILE_SCORING, "200",
                                 env={"VANTREL_MAX_THREADS": "3"}, timeout=600)) == [0, 0]
