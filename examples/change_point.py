"""Detecting a change in a mean with Bayesian online change-point detection.

A `bocpd` spec keeps a posterior over the run length (rows since the last
change). Per row it gives `run_mode`, the most probable run length, and
`run_mean`, its mean; `p_change` is the probability, after the row, that the
run is 0 or 1 rows old; `pred_<col>` the predicted mean. When a change
happens, run_mode falls back to a few rows: the row minus run_mode dates it.
`hazard` is the expected number of rows between changes.
"""
import json

import numpy as np
import polars as pl

import vantrel
from _output import output_dir, pyplot

CHANGE = 700
rng = np.random.default_rng(3)
x = np.r_[rng.normal(0.0, 1.0, CHANGE), rng.normal(1.5, 1.0, 500)]
frame = pl.DataFrame({"x": x})

spec = {"name": "cp", "model": {"type": "bocpd", "hazard": 250}, "features": ["x"]}
bank = vantrel.ModelBank(json.dumps([spec]))
(cp,) = bank.fit_predict(frame)
out = frame.with_row_index("row").with_columns(cp.struct.unnest())

# A detection: the first row where the most probable run length falls by 20
# rows or more from the row before, rather than growing by one.
drops = out.filter(pl.col("run_mode") < pl.col("run_mode").shift(1) - 20)
first = drops.row(0, named=True)
dated = first["row"] - first["run_mode"]
print(f"true change at row {CHANGE}; detected at row {first['row']}, dated to row {dated}")
print(f"predicted mean before: {out['pred_x'][CHANGE - 1]:.2f}, 100 rows after: {out['pred_x'][CHANGE + 100]:.2f}")
# No alarm before the change; found within 15 rows, dated within 5.
assert CHANGE <= first["row"] <= CHANGE + 15 and abs(dated - CHANGE) <= 5, first

plt = pyplot()
if plt is not None:
    fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(9, 5))
    top.plot(out["row"], out["x"], linewidth=0.6, label="x")
    top.plot(out["row"], out["pred_x"], label="predicted mean")
    top.axvline(CHANGE, color="grey", linestyle="--")
    top.legend()
    bottom.plot(out["row"], out["p_change"], color="C3")
    bottom.set_ylabel("p_change", color="C3")
    # The most probable run length: it climbs one per row, and falls at a change.
    run = bottom.twinx()
    run.plot(out["row"], out["run_mode"], color="C2", linewidth=1)
    run.set_ylabel("run_mode", color="C2")
    bottom.set_xlabel("row")
    out_path = output_dir() / "change_point.png"
    fig.savefig(out_path, dpi=100)
    print("plot written to", out_path)
