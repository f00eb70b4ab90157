"""What a bank keeps as its groups come and go, read through the C heap's own
counters (glibc's mallinfo2: bytes in use plus bytes mapped) in a fresh
interpreter: two holt specs over 50,000 groups, whose streams are most of
what the bank holds. Groups dropped, closed by a monotone key, or whose
session closed give back their memory; only what the groups held need stays."""
import json

import pytest

from child_python import SANITIZED, run_python

pytestmark = pytest.mark.skipif(SANITIZED, reason="AddressSanitizer's allocator keeps what it frees")

SETUP = r"""
import ctypes, gc, json
import numpy as np
import polars as pl
import vantrel

class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                     "fsmblks", "uordblks", "fordblks", "keepcost")]

libc = ctypes.CDLL("libc.so.6")
libc.mallinfo2.restype = MallInfo2

def heap_mib():
    gc.collect()
    m = libc.mallinfo2()
    return (m.uordblks + m.hblkhd) / 2**20

GROUPS = 50_000
KEYS = [str(i) for i in range(GROUPS)]

def specs(**extra):
    return json.dumps([{"name": name, "model": {"type": "holt"}, "targets": ["y"], "features": [], "halflife": 10,
                        "group": "g", **extra} for name in ("a", "b")])

def frame(keys, seed, **extra):
    return pl.DataFrame({"g": keys, "y": np.random.default_rng(seed).standard_normal(len(keys)), **extra})

# What the groups take while held: two chunks of one row each.
base = heap_mib()
bank = vantrel.ModelBank(specs())
bank.fit_predict(frame(KEYS, 0))
bank.fit_predict(frame(KEYS, 1))
took = heap_mib() - base
"""

# Every group dropped, and the one of a later chunk too.
DROPPED = SETUP + r"""
bank.drop_groups(KEYS)
bank.fit_predict(frame(["x"], 2))
bank.drop_groups(["x"])
print(json.dumps({"took": took, "kept": heap_mib() - base}))
"""

# The chunk's largest key closes every other group as the chunk ends.
MONOTONE = SETUP + r"""
del bank
base = heap_mib()
bank = vantrel.ModelBank(specs(group_close="monotone"))
bank.fit_predict(pl.DataFrame({"g": list(range(GROUPS)), "y": np.zeros(GROUPS)}))
queued = heap_mib() - base
bank.closed_groups()
print(json.dumps({"took": took, "queued": queued, "kept": heap_mib() - base}))
"""

# Every group's session closes in the third chunk; the groups stay, each
# with a fresh stream, and the closed rows are taken.
SESSION = SETUP + r"""
del bank
base = heap_mib()
bank = vantrel.ModelBank(specs(group_close="session", session="d"))
bank.fit_predict(frame(KEYS, 0, d=["a"] * GROUPS))
bank.fit_predict(frame(KEYS, 1, d=["a"] * GROUPS))
held = heap_mib() - base
bank.fit_predict(frame(KEYS, 2, d=["b"] * GROUPS))
queued = heap_mib() - base
bank.closed_groups()
print(json.dumps({"held": held, "queued": queued, "kept": heap_mib() - base}))
"""

# Rounds of 50,000 new groups, after each of which all but a tenth of the
# groups held go.
ROUNDS = SETUP + r"""
keys = KEYS
after = []
for r in range(1, 6):
    new = [f"r{r}-{i}" for i in range(GROUPS)]
    bank.fit_predict(frame(new, r))
    keys = keys + new
    bank.drop_groups(keys[len(keys) // 10:])
    keys = keys[:len(keys) // 10]
    after.append(heap_mib() - base)
print(json.dumps({"took": took, "after": after, "held": len(keys)}))
"""


def test_a_bank_whose_groups_were_all_dropped_keeps_little_of_what_they_took():
    got = json.loads(run_python("-c", DROPPED))
    assert got["took"] > 50, got  # the streams were there
    assert got["kept"] <= 0.10 * got["took"], got


def test_groups_a_monotone_key_closed_give_back_their_memory_once_their_rows_are_taken():
    got = json.loads(run_python("-c", MONOTONE))
    assert got["queued"] > 0.5 * got["took"], got  # the closed rows were queued
    assert got["kept"] <= 0.10 * got["took"], got


def test_closed_sessions_give_back_their_rows_memory_once_taken():
    got = json.loads(run_python("-c", SESSION))
    assert got["queued"] > 1.5 * got["held"], got
    assert got["kept"] <= 1.05 * got["held"], got


def test_memory_follows_the_groups_held_as_groups_come_and_go():
    got = json.loads(run_python("-c", ROUNDS))
    # A tenth and a bit of 50,000 groups held, beside the storage the last
    # chunk of 50,000 rows left for the next.
    assert 5_000 < got["held"] < 6_000, got
    assert max(got["after"][1:]) <= 0.25 * got["took"], got
    assert got["after"][-1] <= 1.05 * got["after"][1], got  # no growth round after round
