"""An exponentially weighted volatility and correlation matrix.

An `ew_cov` spec with stats ["std", "corr"] gives, on every row, each
column's EW standard deviation and each pair's correlation as flat fields
(`std_<col>`, `corr_<a>_<b>` for a before b in the features' order). Here the
flat fields are reshaped into a (rows, n, n) correlation array and an
(rows, n) volatility array, and the last row is checked against numpy.

Each row is scored with what the model knew before it: the output of row t
holds the moments of rows 0..t-1. Variances are population (biased) moments
of the decayed weights, as pandas' ewm(..., bias=True) shifted by one row.
"""
import json

import numpy as np
import polars as pl

import vantrel

HALFLIFE = 250
rng = np.random.default_rng(11)
assets = ["spx", "ndx", "gold"]
vols = np.array([1.0, 1.3, 0.8])
corr = np.array([[1.0, 0.9, -0.2], [0.9, 1.0, -0.1], [-0.2, -0.1, 1.0]])
cov = corr * np.outer(vols, vols)
rows = 5000
returns = rng.multivariate_normal(np.zeros(3), cov, size=rows)
frame = pl.DataFrame(returns, schema=assets)

spec = {"name": "risk", "model": {"type": "ew_cov", "stats": ["std", "corr"]}, "features": assets,
        "halflife": HALFLIFE}
bank = vantrel.ModelBank(json.dumps([spec]))
print("fields:", ", ".join(bank.output_fields()[0]))
(risk,) = bank.fit_predict(frame)
out = risk.struct.unnest()

# Reshape: the std fields into a (rows, n) array, the corr fields into the
# upper and lower triangles of a (rows, n, n) array with ones on the diagonal.
n = len(assets)
vol = out.select([f"std_{a}" for a in assets]).to_numpy()
corr_path = np.repeat(np.eye(n)[None], rows, axis=0)
for i in range(n):
    for j in range(i + 1, n):
        corr_path[:, i, j] = corr_path[:, j, i] = out[f"corr_{assets[i]}_{assets[j]}"].to_numpy()

np.set_printoptions(precision=3, suppress=True)
print("volatility on the last row:", vol[-1])
print("correlation matrix on the last row:\n", corr_path[-1])

# An independent reference: numpy's weighted moments of every row before the
# last, the newest weighing 1 and each older row half as much per halflife.
before = returns[:-1]
weights = 0.5 ** (np.arange(len(before) - 1, -1, -1) / HALFLIFE)
w = weights / weights.sum()
centred = before - w @ before
ref_cov = (centred * w[:, None]).T @ centred
ref_vol = np.sqrt(np.diag(ref_cov))
np.testing.assert_allclose(vol[-1], ref_vol, rtol=1e-9)
np.testing.assert_allclose(corr_path[-1], ref_cov / np.outer(ref_vol, ref_vol), rtol=1e-9, atol=1e-12)
# And the estimate is near the truth that made the data.
assert np.abs(corr_path[-1] - corr).max() < 0.1 and np.abs(vol[-1] / vols - 1).max() < 0.15
print("last row equals numpy's EW moments; within 0.1 of the true correlation")
