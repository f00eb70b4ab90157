"""The headline benchmark: a bank of an ew_ridge spec (three half-lives) and an
ew_cov spec (mean, var, corr) over 1,000,000 rows of 100 groups and 8 features,
fed whole, as 10 chunks and as 100 chunks, with one thread and with the
default pool; peak memory at 1M and 4M rows; and, on the same data, what a
user would otherwise run: pandas `ewm` for the ew_cov statistics, and where
installed numbagg's moving functions and river's per-row linear regression.

Every measurement runs in a child process of its own, so that its thread
count and its peak memory are its own. Run from the repository root:

    PYTHONPATH=build/python .venv/bin/python bench/bench_bank.py [--rows N]
"""
import argparse
import json
import os
import subprocess
import sys
import textwrap
import time

FEATURES = [f"x{i}" for i in range(8)]
HALFLIVES = [50, 200, 1000]

CHILD_SETUP = textwrap.dedent(
    """
    import json, resource, sys, time
    import numpy as np
    import polars as pl

    BETA = np.random.default_rng(1).standard_normal(8)

    def frame(n, groups=100, start=0):
        # Rows [start, start + n) of one endless stream: each chunk is made
        # when it is fed, so memory holds one chunk of input at a time.
        rng = np.random.default_rng(start + 7)
        cols = {f"x{i}": rng.standard_normal(n) for i in range(8)}
        y = sum(BETA[i] * cols[f"x{i}"] for i in range(8)) + 0.5 * rng.standard_normal(n)
        g = (np.arange(start, start + n) % groups).astype(np.int64)
        return pl.DataFrame({"g": g, **cols, "y": y})

    def peak_mib():
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    """
)


def specs_json():
    return json.dumps([
        {"name": "ridge", "model": {"type": "ew_ridge"}, "targets": ["y"], "features": FEATURES,
         "halflife": HALFLIVES, "group": "g", "max_error_inflation": "inf"},
        {"name": "cov", "model": {"type": "ew_cov", "stats": ["mean", "var", "corr"]}, "features": FEATURES,
         "halflife": 200, "group": "g"},
    ])


def child(code, env=None, timeout=3600):
    e = dict(os.environ)
    e.update(env or {})
    out = subprocess.run([sys.executable, "-c", CHILD_SETUP + textwrap.dedent(code)], env=e,
                         capture_output=True, text=True, timeout=timeout)
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


def bank_run(rows, chunks, threads, specs):
    code = f"""
    from vantrel import _vantrel as v
    bank = v.ModelBank({specs!r})
    step = -(-{rows} // {chunks})
    parts = [(start, min(step, {rows} - start)) for start in range(0, {rows}, step)]
    # Chunks are made ahead of the clock only when the whole input fits
    # anyway (one chunk); otherwise each is made and dropped in turn.
    pre = {{0: frame(parts[0][1])}} if len(parts) == 1 else {{}}
    dt = 0.0
    for start, m in parts:
        df = pre.pop(start) if start in pre else frame(m, start=start)
        t0 = time.perf_counter()
        bank.fit_predict(df, row_base=start)
        dt += time.perf_counter() - t0
        del df
    print(json.dumps({{"seconds": dt, "peak_mib": peak_mib(), "threads": v.thread_pool_size()}}))
    """
    env = {} if threads is None else {"VANTREL_MAX_THREADS": str(threads)}
    return child(code, env)


def pandas_ewcov(rows):
    code = f"""
    import pandas as pd
    f = frame({rows})
    df = pd.DataFrame({{c: f[c].to_numpy() for c in f.columns}})
    feats = [f"x{{i}}" for i in range(8)]
    t0 = time.perf_counter()
    ew = df.groupby("g")[feats].ewm(halflife=200, adjust=True)
    mean, var, corr = ew.mean(), ew.var(bias=True), ew.corr()
    dt = time.perf_counter() - t0
    print(json.dumps({{"seconds": dt}}))
    """
    return child(code)


def numbagg_ewcov(rows):
    code = f"""
    try:
        import numbagg
    except ImportError:
        print(json.dumps(None)); sys.exit(0)
    df = frame({rows})
    x = np.stack([df[f"x{{i}}"].to_numpy() for i in range(8)])
    g = df["g"].to_numpy()
    alpha = 1 - 0.5 ** (1 / 200)
    t0 = time.perf_counter()
    for k in range(100):
        part = x[:, g == k]
        numbagg.move_exp_nanmean(part, alpha=alpha, axis=-1)
        numbagg.move_exp_nanvar(part, alpha=alpha, axis=-1)
        numbagg.move_exp_nancorrmatrix(part, alpha=alpha, axis=-1) if hasattr(numbagg, "move_exp_nancorrmatrix") else None
    dt = time.perf_counter() - t0
    print(json.dumps({{"seconds": dt}}))
    """
    return child(code)


def river_ridge(rows):
    code = f"""
    try:
        from river import linear_model
    except ImportError:
        print(json.dumps(None)); sys.exit(0)
    df = frame({rows})
    feats = [f"x{{i}}" for i in range(8)]
    models = {{}}
    t0 = time.perf_counter()
    for row in df.iter_rows(named=True):
        m = models.setdefault(row["g"], linear_model.LinearRegression())
        x = {{f: row[f] for f in feats}}
        m.predict_one(x)
        m.learn_one(x, row["y"])
    dt = time.perf_counter() - t0
    print(json.dumps({{"seconds": dt}}))
    """
    return child(code)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--river-rows", type=int, default=50_000, help="rows for river (it runs in Python per row)")
    args = ap.parse_args()
    n = args.rows
    specs = specs_json()
    ridge_only = json.dumps([json.loads(specs)[0]])
    cov_only = json.dumps([json.loads(specs)[1]])

    print(f"bank of ew_ridge (half-lives {HALFLIVES}) + ew_cov (mean, var, corr); {n:,} rows, 100 groups, 8 features")
    print(f"{'threads':>8} {'chunks':>7} {'seconds':>9} {'rows/s':>12} {'peak MiB':>9}")
    results = {}
    for threads in (1, None):
        for chunks in (1, 10, 100):
            r = bank_run(n, chunks, threads, specs)
            results[(threads, chunks)] = r
            print(f"{r['threads']:>8} {chunks:>7} {r['seconds']:>9.2f} {n / r['seconds']:>12,.0f} {r['peak_mib']:>9.0f}")
    t1 = results[(1, 1)]["seconds"]
    tn = results[(None, 1)]
    eff = t1 / (tn["seconds"] * tn["threads"])
    print(f"parallel efficiency at {tn['threads']} threads: {eff:.2f} (target >= 0.7)")

    m1 = bank_run(n, 10, None, specs)["peak_mib"]
    m4 = bank_run(4 * n, 40, None, specs)["peak_mib"]
    print(f"peak memory: {m1:.0f} MiB at {n:,} rows, {m4:.0f} MiB at {4 * n:,} rows "
          f"({m4 / m1:.2f}x; target <= 1.1x)")

    cov = bank_run(n, 1, None, cov_only)["seconds"]
    pd_cov = pandas_ewcov(n)["seconds"]
    print(f"ew_cov alone: {cov:.2f} s; pandas groupby ewm mean/var/corr: {pd_cov:.2f} s "
          f"({pd_cov / cov:.1f}x; target >= 5x)")
    nb = numbagg_ewcov(n)
    if nb:
        print(f"numbagg moving mean/var: {nb['seconds']:.2f} s ({nb['seconds'] / cov:.1f}x; target >= 1x)")
    else:
        print("numbagg: not installed")
    rv = river_ridge(args.river_rows)
    ridge = bank_run(n, 1, None, ridge_only)["seconds"]
    if rv:
        per_river = rv["seconds"] / args.river_rows
        per_ridge = ridge / n
        print(f"ew_ridge alone: {per_ridge * 1e9:.0f} ns/row; river LinearRegression: {per_river * 1e9:.0f} ns/row "
              f"({per_river / per_ridge:.0f}x; target >= 100x)")
    else:
        print(f"ew_ridge alone: {ridge / n * 1e9:.0f} ns/row; river: not installed")


if __name__ == "__main__":
    main()
