"""Memory that runs out in the middle of a chunk, in a fresh interpreter whose
address space is capped for that one call: the MemoryError says what was
being done; before learning began the bank is as it was, after it the bank is
stopped and the chunk's new groups are gone."""
import json

import pytest

from child_python import run_python_output, skip_if_sanitized

STOPPED = ("this bank cannot go on: a chunk was refused after some of its rows had been learned, so its state holds "
           "rows whose output was never returned; rebuild it from its last save. The refusal was: ")

# The child: a bank that has learned a first chunk from four groups; a chunk
# of new groups, wide enough that its outputs (a mean and a correlation per
# pair of 24 features, on every row) need far more memory than its columns,
# fed once with the address space capped `headroom` bytes above what the
# process maps; then, with the cap lifted, what the bank says and holds.
CHILD = r"""
import json, resource, sys
import numpy as np, polars as pl, vantrel

headroom = int(sys.argv[1])
P = 24
SPECS = json.dumps([{"name": "wide", "model": {"type": "ew_cov", "stats": ["mean", "corr"]},
                     "features": [f"x{i}" for i in range(P)], "halflife": 20, "group": "g"}])


def frame(groups, rows, first_group, t0, seed):
    rng = np.random.default_rng(seed)
    n = groups * rows
    cols = {"t": np.arange(t0, t0 + n, dtype=np.float64),
            "g": [f"g{first_group + i % groups}" for i in range(n)]}
    for i in range(P):
        cols[f"x{i}"] = rng.standard_normal(n)
    return pl.DataFrame(cols)


def mapped():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024


def outcome(call):
    try:
        call()
        return ["accepted", ""]
    except Exception as e:
        return [type(e).__name__, str(e)]


first = frame(4, 50, 0, 0, 1)
chunk = frame(200, 500, 100, 1000, 2)
after = frame(6, 20, 2, 200000, 3)

# The pool's one thread raises and catches once, so its exception storage
# exists before memory is short.
clash = first.with_columns(pl.lit(1.0).alias("wide"))
assert outcome(lambda: vantrel.ModelBank(SPECS).fit_predict_arrow(clash))[0] == "ValueError"

bank = vantrel.ModelBank(SPECS)
bank.fit_predict(first)
groups = bank.groups()

soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (mapped() + headroom, hard))
try:
    failed = outcome(lambda: bank.fit_predict(chunk))
finally:
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

kept = bank.groups() == groups
seen = bank.rows_seen()
never = vantrel.ModelBank(SPECS)
never.fit_predict(first)
expected = never.fit_predict(after)
try:
    outputs = bank.fit_predict(after)
    nxt = ["accepted", ""]
    equal = len(outputs) == len(expected) and all(a.equals(b) for a, b in zip(outputs, expected))
except Exception as e:
    nxt, equal = [type(e).__name__, str(e)], False
print(json.dumps({
    "failed": failed,
    "groups_kept": kept,
    "rows_seen": seen,
    "next": nxt,
    "outputs_equal": equal,
    "predict": outcome(lambda: bank.predict(after)),
    "save_bytes": outcome(lambda: bank.save_bytes()),
    "spec_names": bank.spec_names(),
}))
"""


# What a process prints when memory runs out where no code can catch it: a
# thread's first use of its thread-local data in the C library, or an
# allocation of the data-frame library's own. Such a child is run again.
UNCATCHABLE = ("cannot allocate memory for thread-local data", "memory allocation of ")


def run_capped(headroom, tries=4):
    for _ in range(tries):
        try:
            out, _ = run_python_output("-c", CHILD, str(headroom), env={"VANTREL_MAX_THREADS": "1"}, timeout=300)
            return json.loads(out)
        except AssertionError as e:
            if not any(text in str(e) for text in UNCATCHABLE):
                raise
    pytest.fail(f"the child ran out of memory where it cannot be caught {tries} times over")


MiB = 1 << 20


# (cap above what the child maps, where it runs out). Reading the chunk's
# columns takes a few MiB beyond what the process keeps free; its outputs
# take some 250 MiB, all of it made before the first row is learned, so
# whatever the cap the chunk fails with the bank as it was.
CAPS = [(-8 * MiB, "before"), (2 * MiB, "before"), (16 * MiB, "before"), (120 * MiB, "before")]


@skip_if_sanitized
@pytest.mark.parametrize("headroom, side", CAPS)
def test_running_out_of_memory_mid_chunk(headroom, side):
    got = run_capped(headroom)
    kind, message = got["failed"]
    assert kind == "MemoryError"
    assert message.startswith("out of memory while "), message
    # The groups the chunk made are gone either way.
    assert got["groups_kept"]
    assert got["rows_seen"] == 200
    assert got["spec_names"] == ["wide"]
    stopped = got["next"] != ["accepted", ""]
    if side is not None:
        assert stopped == (side == "after"), message
    if stopped:
        # Rows were learned whose outputs never left: the bank refuses to go on.
        assert message.startswith('out of memory while learning the rows of spec "wide" group g') or message in (
            "out of memory while assembling the chunk's outputs", "out of memory while learning a chunk"), message
        refused = ["ValueError", STOPPED + message]
        assert got["next"] == refused
        assert got["predict"] == refused
        assert got["save_bytes"] == refused
    else:
        # Nothing was learned: the next chunk is learned as if the failed one
        # had never come.
        assert "learning the rows" not in message
        assert got["outputs_equal"]
        assert got["predict"] == ["accepted", ""]
        assert got["save_bytes"] == ["accepted", ""]
