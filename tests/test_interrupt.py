"""Ctrl-C while a bank runs a chunk: the interrupt is answered at once, and
what it leaves of the bank is told. Before any row is learned the bank is as
it was; while rows are learned the bank stops, and its last save goes on;
once every row is learned the bank goes on. Ctrl-C while a bank is saved,
exported or loaded is answered at once too, and leaves the file as it was,
no temporary file and the bank going on. Each case in a child process that
the test interrupts from outside, as a user's Ctrl-C does."""
import json
import signal
import time

import pytest

from child_python import SANITIZED, start_python

# The child prints "go" right before the call the test interrupts, then one
# line of JSON with what it saw.
CHILD = r"""
import json, sys, time
import numpy as np
import polars as pl
import vantrel

FEATS = [f"f{i}" for i in range(16)]
SPEC = json.dumps([{"name": "k", "model": {"type": "kmeans", "k": 512}, "features": FEATS, "halflife": 500,
                    "group": "g"}])
rng = np.random.default_rng(7)

def frame(n, start=0, groups=4):
    keys = np.array([f"g{i}" for i in range(groups)])[np.arange(start, start + n) % groups]
    return pl.DataFrame({"g": keys, **{c: rng.normal(size=n) for c in FEATS}})

def call(f):
    try:
        f()
        return "returned"
    except BaseException as e:
        return [type(e).__name__, str(e), getattr(e, "__notes__", [])]

case = sys.argv[1]
bank = vantrel.ModelBank(SPEC)
reference = vantrel.ModelBank(SPEC)
first = frame(4000)  # past the warm-up of every group
bank.fit_predict(first)
reference.fit_predict(first)
saved = bank.save_bytes()
rows_before = bank.rows_seen()
out = {}
if case == "learning":
    big = frame(200_000, 2000)
    print("go", flush=True)
    out["call"] = call(lambda: bank.fit_predict(big))
elif case == "scoring":
    big = frame(800_000, 2000)
    print("go", flush=True)
    out["call"] = call(lambda: bank.predict(big))
elif case == "new_groups":
    big = frame(1_000_000, 2000, groups=1_000_000)
    print("go", flush=True)
    out["call"] = call(lambda: bank.fit_predict_arrow(big))
out["caught"] = time.monotonic()
out["rows_added"] = bank.rows_seen() - rows_before
out["groups"] = len(bank.groups()[0])
nxt = frame(3000, 5000)
expected = reference.fit_predict(nxt)[0]
got = []
out["next"] = call(lambda: got.append(bank.fit_predict(nxt)[0]))
out["next_same"] = bool(got) and got[0].equals(expected)
out["save"] = call(bank.save_bytes)
# The last save goes on as the bank would have.
out["resumed_same"] = vantrel.ModelBank.load_bytes(saved).fit_predict(nxt)[0].equals(expected)
print(json.dumps(out), flush=True)
"""


def run_interrupted(script, args, goes, delay):
    """Runs `script` in a child with `args`, sends it SIGINT `delay` seconds
    after each line of `goes` it says, and returns its report (its last
    line, JSON) with the times the signals were sent."""
    child = start_python("-c", script, *args)
    sent = []
    try:
        for go in goes:
            assert child.stdout.readline() == go, child.stderr.read().decode(errors="replace")
            time.sleep(delay)
            sent.append(time.monotonic())
            child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=600)
    finally:
        child.kill()
    assert child.returncode == 0, err.decode(errors="replace")
    return json.loads(out), sent


def interrupted(case, delay):
    """The report of the child running `case`, interrupted `delay` seconds
    after it says "go", with the time it took to answer."""
    report, [sent] = run_interrupted(CHILD, [case], [b"go\n"], delay)
    report["answered_in"] = report["caught"] - sent
    return report


STOPPED = ("this bank cannot go on: a chunk was refused after some of its rows had been learned, so its state holds "
           "rows whose output was never returned; rebuild it from its last save. The refusal was: interrupted while "
           "the chunk's rows were being learned (KeyboardInterrupt)")


def answered_at_once(report):
    # The goal is half a second; a sanitized build runs many times slower.
    if not SANITIZED:
        assert report["answered_in"] < 0.5, report


def interrupted_while_learning():
    """The report of a child interrupted while the chunk's rows are learned.
    Learning begins once the chunk is read and its groups found, which a
    sanitized build on a busy machine can stretch past any fixed delay: a
    Ctrl-C that came before it is sent again later, in a new child."""
    for delay in (0.3, 1.0, 3.0, 9.0):
        report = interrupted("learning", delay)
        call = report["call"]
        if not (isinstance(call, list) and call[2] and "before any row" in call[2][0]):
            break
    return report


# How soon a child answers is timed on the wall clock, which tests running
# beside it would stretch: the tests that time it run alone, after the others.
@pytest.mark.serial
def test_ctrl_c_while_rows_are_learned_stops_the_bank_and_the_last_save_goes_on():
    report = interrupted_while_learning()
    answered_at_once(report)
    assert report["call"] == ["KeyboardInterrupt", "", [
        "vantrel: ModelBank.fit_predict was interrupted while the chunk's rows were being learned, so the bank has "
        "stopped: it refuses every further chunk and save. Load its last save (ModelBank.load_bytes) to go on"]]
    assert report["next"] == ["ValueError", STOPPED, []]
    assert report["save"] == ["ValueError", STOPPED, []]
    assert report["resumed_same"] is True


@pytest.mark.serial
def test_ctrl_c_while_scoring_changes_nothing():
    report = interrupted("scoring", 0.3)
    answered_at_once(report)
    assert report["call"] == ["KeyboardInterrupt", "", []]
    assert report["rows_added"] == 0
    assert report["next"] == "returned" and report["save"] == "returned"
    assert report["next_same"] is True and report["resumed_same"] is True


@pytest.mark.serial
def test_ctrl_c_before_learning_begins_leaves_the_bank_as_it_was():
    # A million groups the bank has not seen: making their streams comes
    # before any row is learned, and takes seconds.
    report = interrupted("new_groups", 0.3)
    answered_at_once(report)
    assert report["call"] == ["KeyboardInterrupt", "", [
        "vantrel: ModelBank.fit_predict_arrow was interrupted before any row of the chunk was learned; the bank is "
        "as it was"]]
    assert (report["rows_added"], report["groups"]) == (0, 4)
    assert report["next"] == "returned" and report["save"] == "returned"
    assert report["next_same"] is True


# Polars is interrupted while it takes the outputs of a chunk learned in
# full: its Series constructor raises KeyboardInterrupt once, as Ctrl-C
# arriving then would make it.
WHILE_HANDED_OVER = r"""
import json
import polars as pl
import vantrel

spec = json.dumps([{"name": "r", "model": {"type": "ew_ridge"}, "targets": ["y"], "features": ["x"],
                    "halflife": 10}])
frame = pl.DataFrame({"x": [float(i % 7) for i in range(300)], "y": [float(i % 5) + i % 7 for i in range(300)]})
bank, reference = vantrel.ModelBank(spec), vantrel.ModelBank(spec)
real = pl.Series
class Interrupting:
    def __new__(cls, *a, **k):
        pl.Series = real
        raise KeyboardInterrupt
pl.Series = Interrupting
try:
    bank.fit_predict(frame.slice(0, 200))
    caught = None
except KeyboardInterrupt as e:
    caught = e.__notes__
reference.fit_predict(frame.slice(0, 200))
print(json.dumps({
    "caught": caught,
    "rows": bank.rows_seen(),
    "same": bank.fit_predict(frame.slice(200))[0].equals(reference.fit_predict(frame.slice(200))[0]),
}))
"""


def test_an_interrupt_while_outputs_are_handed_over_leaves_the_bank_going_on():
    from child_python import run_python
    got = json.loads(run_python("-c", WHILE_HANDED_OVER))
    assert got == {
        "caught": ["vantrel: ModelBank.fit_predict was interrupted after the chunk had been learned in full; the bank "
                   "goes on, but the chunk's outputs were not returned"],
        "rows": 200,
        "same": True,
    }


# A handler that does not raise is the program's own business: the chunk runs
# to its end and its outputs come back.
QUIET_HANDLER = r"""
import json, os, signal, threading, time
import numpy as np
import polars as pl
import vantrel

seen = []
signal.signal(signal.SIGINT, lambda *a: seen.append(1))
FEATS = [f"f{i}" for i in range(16)]
bank = vantrel.ModelBank(json.dumps([{"name": "k", "model": {"type": "kmeans", "k": 512}, "features": FEATS,
                                      "halflife": 500}]))
rng = np.random.default_rng(3)
frame = pl.DataFrame({c: rng.normal(size=40_000) for c in FEATS})
threading.Timer(0.1, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
out = bank.fit_predict(frame)
print(json.dumps([len(seen), out[0].len(), bank.rows_seen()]))
"""


def test_a_handler_that_does_not_raise_lets_the_chunk_finish():
    from child_python import run_python
    assert json.loads(run_python("-c", QUIET_HANDLER)) == [1, 40_000, 40_000]


# A bank of many groups of a cheap kind, which takes seconds to save, export
# and load. The child says "go {call}" right before each call, which the test
# interrupts, then prints one line of JSON with what it saw of each.
STATE_CHILD = r"""
import json, os, sys, time
import numpy as np
import polars as pl
import vantrel

groups, folder = int(sys.argv[1]), sys.argv[2]
SPEC = json.dumps([{"name": "r", "model": {"type": "ew_ridge"}, "targets": ["y"], "features": ["x"],
                    "halflife": 10, "group": "g"}])
keys = [f"g{i}" for i in range(groups)]

def frame(times, seed):
    rng = np.random.default_rng(seed)
    return pl.DataFrame({"g": keys * times, "x": rng.normal(size=groups * times),
                         "y": rng.normal(size=groups * times)})

bank = vantrel.ModelBank(SPEC)
bank.fit_predict(frame(2, 0))
start = time.monotonic()
saved = bank.save_bytes()
out = {"whole_save_bytes": time.monotonic() - start}
target = os.path.join(folder, "bank.state")
with open(target, "wb") as f:
    f.write(b"the state saved before")

def target_now():
    with open(target, "rb") as f:
        return f.read()

calls = {"save": lambda: bank.save(target), "save_bytes": bank.save_bytes,
         "save_json_string": bank.save_json_string, "load_bytes": lambda: vantrel.ModelBank.load_bytes(saved)}
for name, call in calls.items():
    print("go", name, flush=True)
    start = time.monotonic()
    try:
        call()
        got = "returned"
    except BaseException as e:
        got = [type(e).__name__, str(e), getattr(e, "__notes__", [])]
    caught = time.monotonic()
    out[name] = {"call": got, "caught": caught, "took": caught - start, "files": sorted(os.listdir(folder)),
                 "target": target_now().decode(errors="replace")[:40]}
bank.save(target)
out["later_save"] = target_now() == saved
out["files_after"] = sorted(os.listdir(folder))
rows = bank.rows_seen()
bank.fit_predict(frame(1, 1))
out["rows_added"] = bank.rows_seen() - rows
print(json.dumps(out), flush=True)
"""
STATE_CALLS = ["save", "save_bytes", "save_json_string", "load_bytes"]
# Seconds of work for each call, fewer groups where the sanitizer slows it.
STATE_GROUPS = 50_000 if SANITIZED else 200_000


@pytest.fixture(scope="module")
def state_calls_interrupted(tmp_path_factory):
    """Each call of the child interrupted 0.2 seconds after it began: its
    report, with the time each took to answer."""
    folder = tmp_path_factory.mktemp("interrupted")
    report, sent = run_interrupted(STATE_CHILD, [str(STATE_GROUPS), str(folder)],
                                   [f"go {name}\n".encode() for name in STATE_CALLS], 0.2)
    for name, at in zip(STATE_CALLS, sent):
        report[name]["answered_in"] = report[name]["caught"] - at
    return report


@pytest.mark.serial
@pytest.mark.parametrize("call", STATE_CALLS)
def test_ctrl_c_while_a_bank_is_saved_or_loaded_is_answered_and_leaves_nothing(state_calls_interrupted, call):
    got = state_calls_interrupted[call]
    assert got["call"] == ["KeyboardInterrupt", "", []]
    # Loosely: the goal is a fraction of a second, the machine may be busy.
    # Each call does about the work of a whole save_bytes, or more: it ended
    # long before it would have.
    assert got["answered_in"] < 3, got
    assert got["took"] < state_calls_interrupted["whole_save_bytes"] / 2, (got, state_calls_interrupted)
    # The file saved over is as it was, and no temporary file is left.
    assert got["files"] == ["bank.state"] and got["target"] == "the state saved before"


# Alone too, so that the interrupted child runs once, for all of them.
@pytest.mark.serial
def test_after_the_interrupts_the_bank_saves_as_it_was_and_goes_on(state_calls_interrupted):
    report = state_calls_interrupted
    assert report["later_save"] is True and report["files_after"] == ["bank.state"]
    assert report["rows_added"] == STATE_GROUPS
