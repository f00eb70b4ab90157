"""Sampling irregular series on a refresh-time grid.

Three instruments trade at their own random times. Comparing them needs a
common clock: a refresh-time grid point is complete when every series has
traded since the previous point, and carries each series' latest price
(`<name>_value`), its number of trades since the last point (`n_obs_<name>`),
and `retained_fraction`, the share of those trades the point keeps (one per
series). `RefreshTime` reads long-format rows (series, clock, value) chunk by
chunk and returns the points each chunk completed.
"""
import numpy as np
import polars as pl

import vantrel

rng = np.random.default_rng(17)
names = ["ES", "NQ", "CL"]
rates = {"ES": 5.0, "NQ": 2.0, "CL": 0.7}  # trades per second
parts = []
for name in names:
    times = np.cumsum(rng.exponential(1 / rates[name], size=int(600 * rates[name])))
    prices = 100 * np.exp(np.cumsum(rng.normal(scale=1e-4, size=len(times))))
    parts.append(pl.DataFrame({"series": name, "t": times, "price": prices}))
ticks = pl.concat(parts).filter(pl.col("t") < 600).sort("t")  # ten minutes, in clock order

sampler = vantrel.RefreshTime(names, series="series", clock="t", value="price")
grid = pl.concat([sampler.feed(ticks.slice(first, 1000)) for first in range(0, ticks.height, 1000)])
print(f"{ticks.height} ticks -> {grid.height} grid points")
with pl.Config(tbl_rows=6, float_precision=3, tbl_hide_dataframe_shape=True):
    print(grid.head(6))


def refresh_reference(ticks, names):
    """The same grid by a plain loop: remember each series' latest tick and
    count; when all have traded, emit a point at the completing tick."""
    latest, counts, points = {}, dict.fromkeys(names, 0), []
    for series, t, price in ticks.iter_rows():
        latest[series] = price
        counts[series] += 1
        if all(counts.values()):
            points.append([t, *(latest[n] for n in names), *(counts[n] for n in names),
                           len(names) / sum(counts.values())])
            counts = dict.fromkeys(names, 0)
    return pl.DataFrame(points, schema=grid.schema, orient="row")


# The chunked sampler gives exactly the grid of one pass over all ticks.
assert grid.equals(refresh_reference(ticks, names))
print("grid equals a plain-Python refresh-time loop")
# The grid runs at about the pace of the slowest series.
assert abs(grid.height / (600 * rates["CL"]) - 1) < 0.25
