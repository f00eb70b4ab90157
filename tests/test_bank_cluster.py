"""The clustering kinds through a bank: k-means against a sequential k-means
written out in numpy per group (the seeding rule, the bulk filter and the
running weighted centres), micro-clusters against the decayed weighted mean of
each group's earlier rows, both unchanged by how the frame is chunked, and
both back on three blobs after a stretch of them at another scale."""
import numpy as np
import polars as pl
import pytest

import vantrel
from bank_data import by_group, fields_of, fit_in_chunks, outputs_equal, prices, spec, specs_text

HALFLIFE = 40.0


PRICES = dict(rows=2400, seed=17)


def kmeans_reference(x, k, warm_rows, halflife):
    """Per row: nearest cluster, its distance and the second's, scored on the
    clusters before the row (NaN while warming up). Rows are one clock unit
    apart; weights 1."""
    f = 0.5 ** (1.0 / halflife)
    n, d = x.shape
    out = np.full((n, 3), np.nan)
    held, held_w = [], []
    sums = wts = None
    for r in range(n):
        if r > 0:
            held_w = [w * f for w in held_w]
            if sums is not None:
                sums *= f
                wts *= f
        if sums is not None:
            centres = sums / wts[:, None]
            d2 = ((x[r] - centres) ** 2).sum(axis=1)
            order = np.argsort(d2, kind="stable")
            out[r] = [order[0], np.sqrt(d2[order[0]]), np.sqrt(d2[order[1]])]
            j = order[0]
            sums[j] += x[r]
            wts[j] += 1.0
            continue
        held.append(x[r])
        held_w.append(1.0)
        if len(held) < max(k, warm_rows):
            continue
        rows, w = np.array(held), np.array(held_w)
        mean = (w[:, None] * rows).sum(axis=0) / w.sum()
        e = ((rows - mean) ** 2).sum(axis=1)
        bound = (1 + 4 * np.sqrt(2.0 / d)) * (w * e).sum() / w.sum()
        inliers = e <= bound
        pool = rows[inliers] if k <= inliers.sum() < len(rows) else rows
        seeds = []
        for row in pool:  # the first k distinct rows
            if not any((row == s).all() for s in seeds):
                seeds.append(row)
            if len(seeds) == k:
                break
        seeds = np.array(seeds)
        sums, wts = np.zeros((k, d)), np.zeros(k)
        for row, wi in zip(rows, w):
            j = int(np.argmin(((row - seeds) ** 2).sum(axis=1)))
            sums[j] += wi * row
            wts[j] += wi
    return out


def test_kmeans_follows_sequential_weighted_centres(frame):
    k, warm = 3, 30
    model = {"type": "kmeans", "k": k, "warm_rows": warm, "seed_rule": "first", "split_merge": 0,
             "standardize": False}
    bank = vantrel.ModelBank(specs_text(spec("km", model, features=["x1", "x2"], halflife=HALFLIFE,
                                             group="sym", min_periods=0)))
    got = fields_of(bank.fit_predict(frame)[0])
    assert got.columns[:3] == ["cluster", "dist", "dist2"]
    checked = 0
    for sym, rows in by_group(frame).items():
        x = frame[rows].select("x1", "x2").to_numpy()
        want = kmeans_reference(x, k, warm, HALFLIFE)
        mine = got[rows]
        cluster = mine["cluster"].to_numpy().astype(float)
        assert np.isnan(want[:warm, 0]).all() and mine["cluster"][:warm].is_null().all(), sym
        np.testing.assert_array_equal(cluster[warm:], want[warm:, 0], err_msg=sym)
        np.testing.assert_allclose(mine["dist"].to_numpy()[warm:], want[warm:, 1], rtol=1e-9, err_msg=sym)
        np.testing.assert_allclose(mine["dist2"].to_numpy()[warm:], want[warm:, 2], rtol=1e-9, err_msg=sym)
        checked += len(rows) - warm
    assert checked > 2000
    # Three centres of two features per group in the coefficient list.
    coef = got["coef"].drop_nulls()
    assert coef.len() > 0 and all(len(c) == 6 for c in coef.to_list())


def test_micro_distance_is_to_the_weighted_mean_of_earlier_rows(frame):
    # One wide micro-cluster per group takes every row; it is potential once
    # its weight reaches beta_mu.
    model = {"type": "micro", "eps": 1e6, "standardize": False}
    bank = vantrel.ModelBank(specs_text(spec("m", model, features=["x1", "x2"], halflife=HALFLIFE,
                                             group="sym", min_periods=0)))
    got = fields_of(bank.fit_predict(frame)[0])
    assert got.columns[:6] == ["cluster", "dist", "micro", "outlier", "n_clusters", "n_micro"]
    f = 0.5 ** (1.0 / HALFLIFE)
    for sym, rows in by_group(frame).items():
        x = frame[rows].select("x1", "x2").to_numpy()
        mine = got[rows]
        n = len(rows)
        # The decayed weight and weighted mean of the rows before each row.
        w_before = np.array([(f ** np.arange(i - 1, -1, -1)).sum() for i in range(n)])
        # Potential from the row that lifted its weight to beta_mu (3) on.
        potential = w_before >= 3.0
        mean_before = np.array([((f ** np.arange(i - 1, -1, -1))[:, None] * x[:i]).sum(axis=0) / w_before[i]
                                if i else np.full(2, np.nan) for i in range(n)])
        dist = np.sqrt(((x - mean_before) ** 2).sum(axis=1))
        np.testing.assert_array_equal(mine["micro"].to_numpy(), np.zeros(n))
        np.testing.assert_array_equal(mine["n_micro"].to_numpy(), np.r_[0, np.ones(n - 1)])
        np.testing.assert_array_equal(mine["outlier"].to_numpy(), ~potential)
        np.testing.assert_array_equal(mine["n_clusters"].to_numpy(), potential.astype(int))
        assert mine["cluster"].filter(pl.Series(~potential)).is_null().all()
        np.testing.assert_array_equal(mine["cluster"].to_numpy()[potential], 0)
        np.testing.assert_allclose(mine["dist"].to_numpy()[potential], dist[potential], rtol=1e-9, err_msg=sym)
        assert potential.sum() > n - 6


CHUNK_SPECS = specs_text(
    spec("km", {"type": "kmeans", "k": 3, "warm_rows": 40, "split_merge_every": 25}, features=["x1", "x2", "y"],
         clock="t", max_dclock=10, halflife=[30, 90], group="sym", coef_every=7),
    spec("mc", {"type": "micro", "eps": 0.6, "max_clusters": 20, "prune_every": 30}, features=["x1", "x2"],
         clock="t", max_dclock=10, halflife=25, group="sym", coef_every=3),
    spec("mc_link", {"type": "micro", "eps": 0.4, "macro_link": 3, "beta_mu": 2}, features=["x1", "y"],
         lam=0.97),
)


def run_chunked(frame, sizes):
    return fit_in_chunks(vantrel.ModelBank(CHUNK_SPECS), frame, sizes)


def test_any_chunking_gives_the_whole_frames_outputs():
    frame = prices(rows=1500, seed=3).with_columns(
        pl.when(pl.int_range(pl.len()) % 97 == 5).then(None).otherwise(pl.col("x1")).alias("x1"))
    whole = run_chunked(frame, [])
    km = fields_of(whole[0])
    assert km["cluster@h30"].drop_nulls().len() > 1000
    assert fields_of(whole[1])["n_clusters"].max() >= 1
    for sizes in ([1, 7, 129], [7] * 30, [129] * 12):
        for a, b in zip(whole, run_chunked(frame, sizes)):
            assert outputs_equal(a, b, ("coef",)), a.name


# Three blobs of unit spread; a stretch of them at another scale, long
# enough for the clusters to follow it, then ordinary rows again.
BLOBS = np.array([[0.0, 0.0, 0.0], [6.0, 0.0, 3.0], [0.0, 6.0, -3.0]])


def blob_rows(rng, n):
    label = rng.integers(0, len(BLOBS), n)
    x = BLOBS[label] + rng.normal(size=(n, BLOBS.shape[1]))
    return pl.DataFrame({f"x{i}": x[:, i] for i in range(x.shape[1])}), label


@pytest.mark.parametrize("model, scale, after", [
    ({"type": "kmeans", "k": 3, "standardize": False}, 1e3, 4000),
    ({"type": "kmeans", "k": 3}, 1e3, 3000),
    ({"type": "kmeans", "k": 3}, 1e30, 8000),
    ({"type": "micro", "eps": 0.3}, 1e3, 6000),
    ({"type": "micro", "eps": 0.3}, 1e30, 16000),
])
def test_clusters_come_back_to_the_blobs_after_a_stretch_at_another_scale(model, scale, after):
    rng = np.random.default_rng(1)
    bank = vantrel.ModelBank(specs_text(spec("c", model, features=["x0", "x1", "x2"], halflife=50)))
    bank.fit_predict(blob_rows(rng, 2000)[0])
    stretch, _ = blob_rows(rng, 1000)
    bank.fit_predict(stretch.select(pl.all() * scale))
    rows, label = blob_rows(rng, after)
    got = fields_of(bank.fit_predict(rows)[0])[-1000:]
    # The last rows scored as the clusters stand at the end (macro-cluster
    # labels change as micro-clusters come and go).
    cluster = fields_of(bank.predict(rows[-1000:])[0])["cluster"].to_numpy()
    rows, label = rows[-1000:].to_numpy(), label[-1000:]
    # Each blob's rows go to a cluster of their own.
    own = []
    for k in range(len(BLOBS)):
        ids, counts = np.unique(cluster[label == k], return_counts=True)
        own.append(ids[counts.argmax()])
        assert counts.max() >= 0.95 * (label == k).sum(), (k, ids, counts)
    assert len(set(own)) == len(BLOBS)
    blob_means = np.array([rows[label == k].mean(axis=0) for k in range(len(BLOBS))])
    coef = np.array(got["coef"][-1])
    if model["type"] == "kmeans":
        # Each blob's centre near the mean of its rows.
        centres = coef.reshape(len(BLOBS), -1)[np.array(own, dtype=int)]
    else:
        assert (got["n_clusters"] == len(BLOBS)).mean() >= 0.95
        # Each macro-cluster's potential micro-clusters, weighted, centred on
        # its blob's rows.
        micro = coef.reshape(-1, 4 + len(BLOBS))
        centres = np.array([np.average(micro[micro[:, 1] == k, 4:], axis=0, weights=micro[micro[:, 1] == k, 2])
                            for k in own])
    np.testing.assert_allclose(centres, blob_means, atol=0.5)
