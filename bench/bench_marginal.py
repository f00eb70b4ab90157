"""The marginal kind at a realistic width: 200 feature columns and 2 targets
(400 pairs per group) with lags 1 and 5 and 16 learned bins, over 50 groups
and over a single group, fed in chunks of 10,000 rows; without shards, with
8 shards and with "auto", on a pool of 1 and of 8 threads. Each line gives
the time per row and per pair-row, the peak memory of the process against
what the model's memory budget allows, and the size of the saved state.

Every measurement runs in a child process of its own, so that its thread
count and its peak memory are its own. Run from the repository root:

    PYTHONPATH=build/python .venv/bin/python bench/bench_marginal.py [--rows N]
"""
import argparse
import json
import os
import subprocess
import sys
import textwrap

FEATURES = 200
TARGETS = 2
BINS = 16
WARM = 200
CHUNK = 10_000

CHILD = textwrap.dedent(
    """
    import json, resource, sys, time
    import numpy as np
    import polars as pl
    import vantrel

    rows, groups, spec = int(sys.argv[1]), int(sys.argv[2]), json.loads(sys.argv[3])

    def frame(n, start):
        rng = np.random.default_rng(start + 11)
        cols = {f"x{i}": rng.standard_normal(n) for i in range(%(features)d)}
        y0 = cols["x0"] - 0.5 * cols["x1"] + rng.standard_normal(n)
        y1 = np.where(rng.random(n) < 0.1, np.nan, cols["x2"] + rng.standard_normal(n))
        g = (np.arange(start, start + n) %% groups).astype(np.int64)
        return pl.DataFrame({"g": g, **cols, "y0": y0, "y1": y1})

    def peak_mib():
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0

    frame(%(chunk)d, 0)  # the input's own footprint, before any model
    base = peak_mib()
    bank = vantrel.ModelBank(json.dumps([spec]))
    took = 0.0
    for start in range(0, rows, %(chunk)d):
        chunk = frame(min(%(chunk)d, rows - start), start)
        t0 = time.perf_counter()
        bank.fit_predict(chunk)
        took += time.perf_counter() - t0
    state = len(bank.save_bytes())
    print(json.dumps({"seconds": took, "peak": peak_mib(), "base": base, "state": state}))
    """
) % {"features": FEATURES, "chunk": CHUNK}


def spec(shards):
    model = {"type": "marginal", "lags": [1, 5], "bins": BINS, "bin_warm_rows": WARM}
    if shards is not None:
        model["shards"] = shards
    return {"name": "m", "model": model, "targets": ["y0", "y1"], "features": [f"x{i}" for i in range(FEATURES)],
            "halflife": 2000, "group": "g"}


def measure(rows, groups, shards, threads):
    env = dict(os.environ, VANTREL_MAX_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", CHILD, str(rows), str(groups), json.dumps(spec(shards))], env=env,
                         capture_output=True, text=True, timeout=3600)
    if out.returncode != 0:
        raise SystemExit(out.stderr)
    return json.loads(out.stdout)


def budget_mib(groups):
    """What the bins' memory check allows for, per group and for all: the
    histogram and the warm-up hold by its formulas, against 256 MiB each."""
    nf, nt, c = FEATURES, TARGETS, FEATURES * BINS
    histogram = 32 * c * nt + 8 * (c - nf) + 24 * nf + 8 * (nf + 1) + 8 * max(nf, 4)
    hold = WARM * (8 * nf + 64 + 16 * nt)
    return histogram / 2**20, hold / 2**20


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=100_000)
    args = parser.parse_args()
    histogram, hold = budget_mib(50)
    print(f"{FEATURES} features x {TARGETS} targets, lags [1, 5], {BINS} learned bins; per group the bins' check "
          f"counts {histogram:.2f} MiB of histogram and {hold:.2f} MiB of warm-up hold against its 256 MiB budget; "
          f"rows held for a flush stay under {256 * FEATURES * 8 / 2**20:.2f} MiB of features per group")
    print(f"{'groups':>6} {'rows':>8} {'shards':>6} {'threads':>7} {'s':>8} {'ns/row':>9} {'ns/pair-row':>11} "
          f"{'peak MiB':>9} {'over input':>10} {'state MiB':>9}")
    for groups, rows in ((50, args.rows), (1, args.rows // 5)):
        for threads in (1, 8):
            for shards in (None, 8, "auto"):
                r = measure(rows, groups, shards, threads)
                ns = r["seconds"] * 1e9 / rows
                print(f"{groups:>6} {rows:>8} {str(shards or 1):>6} {threads:>7} {r['seconds']:>8.2f} {ns:>9.0f} "
                      f"{ns / (FEATURES * TARGETS):>11.2f} {r['peak']:>9.0f} {r['peak'] - r['base']:>10.0f} "
                      f"{r['state'] / 2**20:>9.1f}", flush=True)


if __name__ == "__main__":
    main()
