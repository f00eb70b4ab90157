"""Clustering rows online: incremental k-means and micro-clusters.

Rows come from three blobs in the plane, in random order. `kmeans` with k=3
assigns each row to its nearest centre (scored before the row moves the
centre); its centroids are its coefficients, `k` blocks of the features in
order (`coef_cluster0_a`, `coef_cluster0_b`, ...). `micro` keeps many small
micro-clusters of radius about `eps` and joins them into macro-clusters:
`cluster` is the row's macro-cluster, `n_clusters` their number. Both
standardize the features by default, so `eps` is in standard deviations of
the columns seen so far.
"""
import json

import numpy as np
import polars as pl

import vantrel

rng = np.random.default_rng(5)
centres = np.array([[0.0, 0.0], [4.0, 0.0], [0.0, 4.0]])
rows = 3000
blob = rng.integers(0, 3, size=rows)
points = centres[blob] + rng.normal(scale=0.5, size=(rows, 2))
frame = pl.DataFrame({"a": points[:, 0], "b": points[:, 1]})

specs = [
    {"name": "km", "model": {"type": "kmeans", "k": 3}, "features": ["a", "b"], "halflife": 1000},
    # eps well under a blob's spread: each blob holds several micro-clusters,
    # which the macro step links back together.
    {"name": "mc", "model": {"type": "micro", "eps": 0.15}, "features": ["a", "b"], "halflife": 1000},
    # A wide eps makes each blob one micro-cluster; the link radius adapts to
    # the micro-clusters' spacing, so the three blobs are joined into one.
    {"name": "mc_wide", "model": {"type": "micro", "eps": 0.5}, "features": ["a", "b"], "halflife": 1000},
]
bank = vantrel.ModelBank(json.dumps(specs))
km, mc, mc_wide = (s.struct.unnest() for s in bank.fit_predict(frame))


def purity(labels, truth):
    """The share of rows whose label's most common blob is their own blob."""
    table = pl.DataFrame({"label": labels, "blob": truth})
    majority = table.group_by("label", "blob").len().sort("len").group_by("label").agg(pl.col("len").last())
    return majority["len"].sum() / len(truth)


# Centroids: one (group, instance, n_eff, coefficients) per model; the
# coefficients are k blocks of the features.
(_, _, _, coef), = bank.coef(0)
found = np.array(coef).reshape(3, 2)
order = [int(np.argmin(((found - c) ** 2).sum(axis=1))) for c in centres]
print("k-means centroids:\n", np.round(found[order], 2))
later = slice(1000, None)  # after the centres have found their blobs
km_purity = purity(km["cluster"].to_numpy()[later], blob[later])
print(f"k-means: rows in their blob's cluster {km_purity:.1%}")
assert sorted(order) == [0, 1, 2] and np.abs(found[order] - centres).max() < 0.2
assert km_purity > 0.99

mc_purity = purity(mc["cluster"].to_numpy()[later], blob[later])
print(f"micro: {mc['n_micro'][-1]} micro-clusters in {mc['n_clusters'][-1]} macro-clusters; "
      f"rows in their blob's cluster {mc_purity:.1%}")
assert mc["n_clusters"][-1] == 3 and mc_purity > 0.99
print(f"micro, eps 0.5: {mc_wide['n_micro'][-1]} micro-clusters in {mc_wide['n_clusters'][-1]} macro-cluster")
assert mc_wide["n_micro"][-1] == 3 and mc_wide["n_clusters"][-1] == 1
