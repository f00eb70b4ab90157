"""Saving a bank and continuing later.

A bank's whole state (every group's models, clocks and counters) is written
by `save(path)`, whole or not at all, and read back with
`ModelBank.load_bytes(data)`. A bank loaded from the file and fed the rest of
the rows gives the same outputs as a bank that never stopped. Passing the
specs to load_bytes checks that the file holds the specs you expect.
"""
import json

import numpy as np
import polars as pl

import vantrel
from _output import output_dir

rng = np.random.default_rng(23)
rows = 6000
frame = pl.DataFrame({
    "symbol": rng.choice(["AAA", "BBB", "CCC", "DDD"], size=rows),
    "x": rng.normal(size=rows),
})
frame = frame.with_columns(y=0.7 * pl.col("x") + pl.Series(rng.normal(scale=0.5, size=rows)))
specs = json.dumps([
    {"name": "beta", "model": {"type": "ew_ridge"}, "targets": ["y"], "features": ["x"], "halflife": 200,
     "group": "symbol"},
    {"name": "risk", "model": {"type": "ew_cov", "stats": ["std", "corr"]}, "features": ["x", "y"],
     "halflife": 200, "group": "symbol"},
    {"name": "cp", "model": {"type": "bocpd", "hazard": 500}, "features": ["y"], "group": "symbol"},
])
SPLIT = 3500
morning, afternoon = frame.slice(0, SPLIT), frame.slice(SPLIT)

# One bank that runs all day.
never_stopped = vantrel.ModelBank(specs)
never_stopped.fit_predict(morning)
expected = never_stopped.fit_predict(afternoon, row_base=SPLIT)

# Another runs the morning, saves, and is gone.
path = output_dir() / "bank.state"
first = vantrel.ModelBank(specs)
first.fit_predict(morning)
first.save(path)
del first
print(f"saved {path.stat().st_size} bytes of state")

# Later (here, a moment later; in practice, another process or another day).
resumed = vantrel.ModelBank.load_bytes(path.read_bytes(), specs)
print("resumed after", resumed.rows_seen(), "rows; specs", resumed.spec_names())
got = resumed.fit_predict(afternoon, row_base=SPLIT)

# Same chunks after the split, so every field equals, coefficients included.
for want, have in zip(expected, got):
    assert have.equals(want), have.name
print("outputs after resuming equal those of the bank that never stopped")
