"""What a process keeps between chunk runs, measured in a fresh interpreter
on a bank of an ew_ridge spec (three half-lives) and an ew_cov spec (mean,
var and corr) over eight features and 100 groups: a chunk far larger than
what is kept gives its memory back once its outputs are dropped, and a
stream of equal chunks writes into pages already in memory."""
import json

import pytest

from child_python import SANITIZED, run_python

pytestmark = pytest.mark.skipif(SANITIZED, reason="AddressSanitizer's allocator keeps what it frees")

SETUP = r"""
import gc, json, resource, sys
import numpy as np
import polars as pl
import vantrel

FEATURES = [f"x{i}" for i in range(8)]
SPECS = json.dumps([
    {"name": "ridge", "model": {"type": "ew_ridge"}, "targets": ["y"], "features": FEATURES,
     "halflife": [50, 200, 1000], "group": "g"},
    {"name": "cov", "model": {"type": "ew_cov", "stats": ["mean", "var", "corr"]}, "features": FEATURES,
     "halflife": 200, "group": "g"},
])

def frame(n, start=0):
    rng = np.random.default_rng(7 + start)
    cols = {f: rng.standard_normal(n) for f in FEATURES}
    y = sum(cols.values()) + rng.standard_normal(n)
    return pl.DataFrame({"g": (np.arange(start, start + n) % 100).astype(np.int64), **cols, "y": y})

def rss_mib(field="VmRSS:"):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) / 1024

bank = vantrel.ModelBank(SPECS)
bank.fit_predict(frame(100))  # every group's streams: the bank's live state
"""

# The baseline holds the bank and the input; the chunk's outputs, its row
# storage and its features come and go. The peak shows they were there.
LARGE = SETUP + r"""
df = frame(1_000_000, 100)
gc.collect()
base = rss_mib()
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
bank.fit_predict(df)  # outputs dropped at once
gc.collect()
print(json.dumps({"kept": rss_mib() - base, "peak": rss_mib("VmHWM:") - base}))
"""

# Three chunks to settle, then minor page faults per chunk over four more.
EQUAL = SETUP + r"""
chunks = [frame(50_000, 100 + 50_000 * i) for i in range(7)]
for c in chunks[:3]:
    bank.fit_predict(c)
before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
for c in chunks[3:]:
    bank.fit_predict(c)
print(json.dumps({"faults": (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before) / 4}))
"""


def test_a_large_chunk_gives_its_memory_back_once_its_outputs_are_dropped():
    got = json.loads(run_python("-c", LARGE))
    assert got["peak"] > 500, got  # the chunk's memory was resident
    assert got["kept"] <= 64, got


def test_equal_chunks_write_into_pages_already_in_memory():
    # Each chunk's storage, features and outputs take about 56 MiB, 14,000
    # pages, were they faulted in afresh.
    got = json.loads(run_python("-c", EQUAL))
    assert got["faults"] < 2500, got
