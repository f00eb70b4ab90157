"""The bank against its goals, measured side by side in one run.

Each job runs the bank, or a peer doing the same work, in a child process of
its own at a stated thread count, its input built before the clock starts and
each peer warmed up first; a job's figure is the minimum over --repeat runs.
The run prints the peers that are missing, the headline bank (an ew_ridge
spec of three half-lives and an ew_cov spec of mean, var and corr) at one and
at the default thread count in 1, 10 and 100 chunks, a table of vantrel
against its peers in µs per row, and each goal as one figure next to its bound,
one group's cost per row after 2,000 half-lives against after 10 among them.
Peers that are not installed (scripts/setup --bench installs them) or whose
API fails are reported on a line of their own; the rest of the run goes on.

Run from the repository root:

    PYTHONPATH=build/python .venv/bin/python bench/bench_bank.py [--rows N] [--repeat N] [--quick]
"""
import argparse
import importlib.util
import json
import os
import subprocess
import sys
import textwrap

import numpy as np

FEATURES = [f"x{i}" for i in range(8)]
HALFLIVES = [50, 200, 1000]
GROUPS = 100
PEERS = ["numbagg", "pandas", "river", "hmmlearn"]
# Every library a 1-thread job could spread over more threads.
ONE_THREAD = {name: "1" for name in ("VANTREL_MAX_THREADS", "OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS",
                                     "MKL_NUM_THREADS", "NUMBA_NUM_THREADS", "POLARS_MAX_THREADS")}
PARALLEL_THREADS = 8

CHILD_SETUP = textwrap.dedent(
    """
    import json, sys, time
    import numpy as np
    import polars as pl

    FEATURES = [f"x{i}" for i in range(8)]
    BETA = np.random.default_rng(1).standard_normal(8)

    def frame(n, groups):
        # Row i belongs to group i % groups, so any run of `groups` rows holds
        # one row of every group; n is a multiple of groups.
        rng = np.random.default_rng(7)
        cols = {f: rng.standard_normal(n) for f in FEATURES}
        y = sum(BETA[i] * cols[f] for i, f in enumerate(FEATURES)) + 0.5 * rng.standard_normal(n)
        return pl.DataFrame({"g": (np.arange(n) % groups).astype(np.int64), **cols, "y": y})

    def by_group(df, groups, columns):
        # (groups, rows per group, len(columns)): each group's rows in order.
        x = df.select(columns).to_numpy()
        return np.ascontiguousarray(x.reshape(-1, groups, len(columns)).transpose(1, 0, 2))

    def rss_kib(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field):
                    return int(line.split()[1])

    def reset_peak():
        # The peak RSS restarts from the current RSS, which is returned.
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return rss_kib("VmRSS:")

    def bank_outputs(spec, df, column):
        from vantrel import _vantrel as v
        return v.ModelBank(spec).fit_predict(df)[0].struct.field(column).to_numpy()

    def worst_gap(bank, peer):
        # Largest relative difference where both gave a value; the NaN
        # patterns must match.
        if not np.array_equal(np.isnan(bank), np.isnan(peer)):
            return float("inf")
        both = ~np.isnan(bank)
        return float(np.max(np.abs(bank[both] - peer[both]) / (1 + np.abs(peer[both]))))

    def emit(**result):
        print(json.dumps(result))

    def timed(work, *args):
        t0 = time.perf_counter()
        work(*args)
        return time.perf_counter() - t0
    """
)

BANK = """
from vantrel import _vantrel as v
bank = v.ModelBank({spec!r})
df = frame({rows}, {groups})
parts = [(start, df.slice(start, {chunk})) for start in range(0, {rows}, {chunk})]
base = reset_peak()
t0 = time.perf_counter()
for start, part in parts:
    bank.fit_predict(part, row_base=start)
seconds = time.perf_counter() - t0
peak = rss_kib("VmHWM:")
emit(seconds=seconds, peak_mib=peak / 1024, growth_mib=(peak - base) / 1024, threads=v.thread_pool_size())
"""

# The resident memory a run leaves once its outputs are dropped, over a
# baseline that holds the bank's streams (a first row of every group) and the
# input.
KEPT = """
from vantrel import _vantrel as v
bank = v.ModelBank({spec!r})
df = frame({rows}, {groups})
bank.fit_predict(frame({groups}, {groups}))
base = rss_kib("VmRSS:")
bank.fit_predict(df)
emit(kept_mib=(rss_kib("VmRSS:") - base) / 1024, threads=v.thread_pool_size())
"""

# One group's rows from two states: after 10 half-lives of the spec's shortest
# half-life and after 2,000 of its longest, long past the point where a
# product of decay factors would be subnormal. Each state is fed once and
# saved; every timing of the same stretch loads it afresh, the two states in
# turn so that a change in the machine's load falls on both.
AGED = """
from vantrel import _vantrel as v
chunk = frame(100_000, 1)

def saved_after(rows):
    bank = v.ModelBank({spec!r})
    for start in range(0, rows, 100_000):
        bank.fit_predict(chunk.head(min(100_000, rows - start)), row_base=start)
    return bank.save_bytes()

stretch = frame({stretch}, 1)
states = {{"young": saved_after({young}), "old": saved_after({old})}}
runs = [{{age: timed(v.ModelBank.load_bytes(saved).fit_predict, stretch) for age, saved in states.items()}}
        for _ in range(9)]
emit(**{{age: min(r[age] for r in runs) for age in states}})
"""

# Each peer's code ends in emit(seconds=...), or in emit(missing=...) when the
# peer is not installed; an exception becomes a line of the report.
NUMBAGG = """
try:
    import numbagg
except ImportError:
    emit(missing="numbagg"); sys.exit(0)
alpha = 1 - 0.5 ** (1 / {halflife})
x = by_group(frame({rows}, {groups}), {groups}, FEATURES)
per_group = [np.ascontiguousarray(g.T) for g in x]  # (vars, obs) for axis=-1
per_group_obs = [g for g in x]                      # (obs, vars) for the matrix

def run(groups, obs):
    for part, part_obs in zip(groups, obs):
        numbagg.move_exp_nanmean(part, alpha=alpha, axis=-1)
        numbagg.move_exp_nanvar(part, alpha=alpha, axis=-1)
        if {corr}:
            # One shared core dimension only: no axis, the (obs, vars) array.
            numbagg.move_exp_nancorrmatrix(part_obs, alpha=alpha)

run(per_group[:1], [g[:50] for g in per_group_obs[:1]])  # numba compiles here
emit(seconds=timed(run, per_group, per_group_obs))
"""

PANDAS = """
import pandas as pd
f = frame({rows}, {groups})
df = pd.DataFrame({{c: f[c].to_numpy() for c in ["g", *FEATURES]}})

def run(df):
    ew = df.groupby("g")[FEATURES].ewm(halflife={halflife}, adjust=True)
    ew.mean(), ew.var(bias=True), ew.corr()

run(df.head(2000))
emit(seconds=timed(run, df))
"""

RIVER = """
try:
    from river import linear_model
except ImportError:
    emit(missing="river"); sys.exit(0)
f = frame({rows}, {groups})
rows = [(r["g"], {{c: r[c] for c in FEATURES}}, r["y"]) for r in f.iter_rows(named=True)]

def run(rows):
    models = {{}}
    for g, x, y in rows:
        m = models.get(g)
        if m is None:
            m = models[g] = linear_model.LinearRegression()
        m.predict_one(x)
        m.learn_one(x, y)

run(rows[:200])
emit(seconds=timed(run, rows))
"""

# Per step t, every group's (9, 9) decayed Gram matrix of [1, x] and its
# (9,) moments against y are solved at once; the penalty is the ridge times
# the held weight on every coefficient but the intercept, which is the bank's
# centred fit written on raw sums. Row t is predicted from the rows before it.
RIDGE_NUMPY = """
spec = {spec!r}
model = json.loads(spec)[0]
ridge, halflife, p = 1e-6, model["halflife"], len(FEATURES) + 1

def batched_ridge(z, y):
    g_count, steps, _ = z.shape
    decay = 0.5 ** (1 / halflife)
    gram, moment = np.zeros((g_count, p, p)), np.zeros((g_count, p))
    penalty = np.eye(p)
    penalty[0, 0] = 0.0
    pred = np.full((g_count, steps), np.nan)
    for t in range(steps):
        held = gram[:, 0, 0]
        ready = held >= p
        if ready.all():
            beta = np.linalg.solve(gram + (ridge * held)[:, None, None] * penalty, moment[..., None])[..., 0]
            pred[:, t] = np.einsum("gi,gi->g", z[:, t], beta)
        elif ready.any():  # the first rows of a group: its Gram matrix may be singular
            a = gram[ready] + (ridge * held[ready])[:, None, None] * penalty
            beta = np.linalg.solve(a, moment[ready][..., None])[..., 0]
            pred[ready, t] = np.einsum("gi,gi->g", z[ready, t], beta)
        gram *= decay
        moment *= decay
        gram += z[:, t, :, None] * z[:, t, None, :]
        moment += z[:, t] * y[:, t, None]
    return pred

def inputs(df, groups):
    x = by_group(df, groups, [*FEATURES, "y"])
    return np.concatenate([np.ones(x.shape[:2] + (1,)), x[..., :-1]], axis=2), np.ascontiguousarray(x[..., -1])

small = frame(60 * {groups}, {groups})
gap = worst_gap(bank_outputs(spec, small, "pred_y"), batched_ridge(*inputs(small, {groups})).T.reshape(-1))
z, y = inputs(frame({rows}, {groups}), {groups})
emit(seconds=timed(batched_ridge, z, y), gap=gap)
"""

HMMLEARN = """
try:
    from hmmlearn.hmm import GaussianHMM
except ImportError:
    emit(missing="hmmlearn"); sys.exit(0)
m = json.loads({spec!r})[0]["model"]
k, d = m["k"], len(FEATURES)
hmm = GaussianHMM(n_components=k, covariance_type="full", init_params="", params="")
hmm.startprob_ = np.full(k, 1.0 / k)
hmm.transmat_ = np.array(m["transition"]).reshape(k, k)
hmm.means_ = np.array(m["means"]).reshape(k, d)
hmm.covars_ = np.array(m["covs"]).reshape(k, d, d) + m["precision_prior"] * np.eye(d)
x = by_group(frame({rows}, {groups}), {groups}, FEATURES)

def run(x):
    # score() is the forward pass alone. hmmlearn starts from startprob_
    # where the bank first steps it through the transition: the same work.
    for part in x:
        hmm.score(part)

run(x[:1, :50])
emit(seconds=timed(run, x))
"""

# The forward filter over every group at once: the rows' log densities in one
# vectorised pass, then the recursion one step at a time across the groups.
HMM_NUMPY = """
spec = {spec!r}
m = json.loads(spec)[0]["model"]
k, d = m["k"], len(FEATURES)
trans = np.array(m["transition"]).reshape(k, k)
means = np.array(m["means"]).reshape(k, d)
chol = np.linalg.cholesky(np.array(m["covs"]).reshape(k, d, d) + m["precision_prior"] * np.eye(d))
log_norm = 2 * np.log(np.diagonal(chol, axis1=1, axis2=2)).sum(axis=1) + d * np.log(2 * np.pi)

def forward(x):
    g_count, steps, _ = x.shape
    diff = x[:, :, None, :] - means
    white = np.linalg.solve(chol, diff[..., None])[..., 0]
    log_dens = -0.5 * ((white ** 2).sum(axis=-1) + log_norm)
    top = log_dens.max(axis=2, keepdims=True)
    dens = np.exp(log_dens - top)
    p = np.full((g_count, k), 1.0 / k)
    loglik = np.empty((g_count, steps))
    for t in range(steps):
        joint = (p @ trans) * dens[:, t]
        total = joint.sum(axis=1)
        loglik[:, t] = np.log(total)
        p = joint / total[:, None]
    return loglik + top[..., 0]

small = frame(60 * {groups}, {groups})
gap = worst_gap(bank_outputs(spec, small, "loglik"), forward(by_group(small, {groups}, FEATURES)).T.reshape(-1))
x = by_group(frame({rows}, {groups}), {groups}, FEATURES)
emit(seconds=timed(forward, x), gap=gap)
"""


def specs(*entries):
    return json.dumps(list(entries))


def ridge_entry(halflife):
    return {"name": "ridge", "model": {"type": "ew_ridge"}, "targets": ["y"], "features": FEATURES,
            "halflife": halflife, "group": "g", "max_error_inflation": "inf"}


def cov_entry(stats):
    return {"name": "cov", "model": {"type": "ew_cov", "stats": stats}, "features": FEATURES,
            "halflife": 200, "group": "g"}


def specs_json():
    """The headline bank."""
    return specs(ridge_entry(HALFLIVES), cov_entry(["mean", "var", "corr"]))


def hmm_spec():
    # Three fixed states of full covariance: no learning, the filter alone.
    rng = np.random.default_rng(5)
    k, d = 3, len(FEATURES)
    a = rng.standard_normal((k, d, d)) * 0.3
    covs = a @ a.transpose(0, 2, 1) + np.eye(d)
    trans = [[0.9, 0.05, 0.05], [0.1, 0.8, 0.1], [0.05, 0.15, 0.8]]
    model = {"type": "hmm", "k": k, "covariance": "full", "precision_prior": 0.05, "learn": False,
             "means": (0.5 * rng.standard_normal((k, d))).ravel().tolist(), "covs": covs.ravel().tolist(),
             "transition": np.ravel(trans).tolist()}
    return specs({"name": "hmm", "model": model, "features": FEATURES, "halflife": 50, "group": "g"})


def child(code, env):
    e = dict(os.environ)
    e.update(env)
    out = subprocess.run([sys.executable, "-c", CHILD_SETUP + textwrap.dedent(code)], env=e,
                         capture_output=True, text=True, timeout=3600)
    if out.returncode != 0:
        last = (out.stderr.strip().splitlines() or ["exit code %d" % out.returncode])[-1]
        raise RuntimeError(last)
    return json.loads(out.stdout.strip().splitlines()[-1])


class Runner:
    """Runs each job --repeat times, each run a child of its own, and keeps
    the minimum of each figure; a failed or missing peer yields None after
    one line that says why."""

    def __init__(self, repeat):
        self.repeat = repeat

    def __call__(self, label, template, env, **fields):
        runs = []
        for _ in range(self.repeat):
            try:
                r = child(template.format(**fields), env)
            except Exception as e:  # a peer's API change ends its job, not the run
                print(f"{label}: failed: {e}")
                return None
            if "missing" in r:
                print(f"{r['missing']}: not installed (scripts/setup --bench installs it)")
                return None
            runs.append(r)
        return {key: min(r[key] for r in runs) for key in runs[0]}

    def bank(self, spec, rows, chunk, threads=1, groups=GROUPS):
        env = ONE_THREAD if threads == 1 else {} if threads is None else {"VANTREL_MAX_THREADS": str(threads)}
        return self("vantrel", BANK, env, spec=spec, rows=rows, chunk=chunk, groups=groups)

    def peer(self, label, template, rows, **fields):
        return self(label, template, ONE_THREAD, rows=rows, groups=GROUPS, **fields)


def per_row_us(result, rows):
    return None if result is None else 1e6 * result["seconds"] / rows


def goal(label, value, bound, at_least, unit="x"):
    op = ">=" if at_least else "<="
    if value is None:
        print(f"{label}: n/a (goal {op} {bound:g}{unit})")
        return
    met = value >= bound if at_least else value <= bound
    print(f"{label}: {value:.2f}{unit} (goal {op} {bound:g}{unit}) {'met' if met else 'MISSED'}")


def fmt(value, spec):
    return "—" if value is None else format(value, spec)


def ratio(a, b):
    return None if a is None or b is None else a / b


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rows", type=int, default=1_000_000, help="rows of the 1M-row jobs (others scale with it)")
    ap.add_argument("--repeat", type=int, default=3, help="runs per job; the minimum is kept")
    ap.add_argument("--river-rows", type=int, default=50_000, help="rows for river (it learns in Python per row)")
    ap.add_argument("--quick", action="store_true", help="a smoke run: 100,000 rows, one repeat")
    args = ap.parse_args()
    if args.quick:
        args.rows, args.repeat, args.river_rows = 100_000, 1, 5_000
    n = max(GROUPS, args.rows // GROUPS * GROUPS)
    scale = n / 1_000_000
    run = Runner(args.repeat)

    missing = [p for p in PEERS if importlib.util.find_spec(p) is None]
    print("peers missing: " + (", ".join(missing) + " (scripts/setup --bench installs them)" if missing else "none"))
    print(f"{n:,} rows, {GROUPS} groups, {len(FEATURES)} features; minimum of {args.repeat} run(s), "
          "each in a child process")
    print("1-thread jobs set " + " ".join(f"{k}=1" for k in ONE_THREAD) + "; the default pool sets none")

    headline = specs_json()
    print(f"\nheadline bank: ew_ridge (half-lives {HALFLIVES}) + ew_cov (mean, var, corr)")
    print(f"{'threads':>8} {'chunks':>7} {'seconds':>9} {'rows/s':>12} {'peak MiB':>9}")
    for threads in (1, None):
        for chunks in (1, 10, 100):
            r = run.bank(headline, n, n // chunks, threads)
            if r:
                print(f"{r['threads']:>8} {chunks:>7} {r['seconds']:>9.2f} {n / r['seconds']:>12,.0f} "
                      f"{r['peak_mib']:>9.0f}")

    # Goals 1 and 2: each job at one thread, the bank against its peers.
    mean_var = specs(cov_entry(["mean", "var"]))
    mean_var_corr = specs(cov_entry(["mean", "var", "corr"]))
    ridge50 = specs(ridge_entry(50))
    hmm = hmm_spec()
    bank = {name: per_row_us(run.bank(spec, n, n), n)
            for name, spec in (("mv", mean_var), ("mvc", mean_var_corr), ("ridge", ridge50), ("hmm", hmm))}
    peer = {
        "nb_mv": per_row_us(run.peer("numbagg", NUMBAGG, n, halflife=200, corr=False), n),
        "nb_mvc": per_row_us(run.peer("numbagg", NUMBAGG, n, halflife=200, corr=True), n),
        "pandas": per_row_us(run.peer("pandas", PANDAS, n, halflife=200), n),
        "hmmlearn": per_row_us(run.peer("hmmlearn", HMMLEARN, n, spec=hmm), n),
        "river": per_row_us(run.peer("river", RIVER, args.river_rows), args.river_rows),
    }
    ridge_np = run.peer("numpy batched ridge", RIDGE_NUMPY, n, spec=ridge50)
    hmm_np = run.peer("numpy forward filter", HMM_NUMPY, n, spec=hmm)
    peer["ridge_np"], peer["hmm_np"] = per_row_us(ridge_np, n), per_row_us(hmm_np, n)
    for name, r in (("numpy batched ridge", ridge_np), ("numpy forward filter", hmm_np)):
        if r:
            print(f"{name}: largest relative gap to the bank's outputs {r['gap']:.1e} (same job within 1e-8: "
                  f"{'yes' if r['gap'] <= 1e-8 else 'NO'})")

    rows_table = [
        ("ew_cov mean+var", "mv", [("numbagg", "nb_mv")]),
        ("ew_cov mean+var+corr", "mvc", [("numbagg", "nb_mvc"), ("pandas groupby().ewm()", "pandas")]),
        ("ew_ridge h50, solve every row", "ridge", [("numpy batched over groups", "ridge_np"),
                                                   (f"river LinearRegression ({args.river_rows:,} rows)", "river")]),
        ("hmm k=3 full, parameters given", "hmm", [("hmmlearn forward", "hmmlearn"),
                                                  ("numpy forward filter (stand-in)", "hmm_np")]),
    ]
    print(f"\n{'job (1 thread)':<32} {'vantrel µs/row':>14}  {'peer':<38} {'peer µs/row':>11} {'peer/vantrel':>12}")
    for job, mine, peers in rows_table:
        for i, (label, key) in enumerate(peers):
            ours = bank[mine]
            print(f"{job if i == 0 else '':<32} {fmt(ours, '.3f') if i == 0 else '':>14}  {label:<38} "
                  f"{fmt(peer[key], '.3f'):>11} {fmt(ratio(peer[key], ours), '.2f'):>12}")

    # Goal 3: the headline bank, 500k rows in 5 chunks, at 1 and 8 threads.
    half = n // 2 // GROUPS * GROUPS
    one = run.bank(headline, half, half // 5, 1)
    many = run.bank(headline, half, half // 5, PARALLEL_THREADS)
    efficiency = None if not (one and many) else one["seconds"] / (many["threads"] * many["seconds"])

    # Goal 4: many small groups against few long ones, each chunk of the
    # former holding one row of every group; then small chunks against large.
    wide_groups = max(GROUPS, int(20_000 * scale) // GROUPS * GROUPS)
    wide = run.bank(headline, 10 * wide_groups, wide_groups, 1, groups=wide_groups)
    narrow = run.bank(headline, 10 * wide_groups, wide_groups, 1)
    small_rows = max(n // 5, 100_000)
    small = run.bank(headline, small_rows, 1_000, 1)
    large = run.bank(headline, small_rows, 100_000, 1)

    # Goals 6 and 7: many groups, each chunk holding one row of every group,
    # against 100 groups fed chunks of the same size; the live chunks of the
    # headline bank are the 4. jobs above (200 rows of each of 100 groups).
    one_column = specs(dict(cov_entry(["mean", "var"]), features=FEATURES[:1]))
    many_groups = max(GROUPS, int(100_000 * scale) // GROUPS * GROUPS)
    wide_jobs = {name: run.bank(spec, n, many_groups, 1, groups=many_groups) for name, spec in
                 (("headline", headline), ("one column", one_column))}
    few_jobs = {name: run.bank(spec, n, many_groups, 1) for name, spec in
                (("headline", headline), ("one column", one_column))}

    # Goal 5: peak RSS growth over the bank and its input, one chunk against ten;
    # and what stays resident after one 1M-row chunk once its outputs are
    # dropped, whatever --rows says: a chunk that size is far above what the
    # process keeps for the next one, which a smaller chunk may be within.
    whole = run.bank(headline, n, n, None)
    tenths = run.bank(headline, n, n // 10, None)
    kept = run("vantrel", KEPT, {}, spec=headline, rows=1_000_000, groups=GROUPS)

    # A group long past the subnormal point against a young one, one thread.
    aged_column = specs({**cov_entry(["mean", "var"]), "features": FEATURES[:1], "halflife": 100})
    aged = [(label, run("vantrel", AGED, ONE_THREAD, spec=spec, stretch=40_000, young=10 * min(hl),
                        old=2000 * max(hl)))
            for label, spec, hl in (("ew_cov mean+var, 1 column, half-life 100", aged_column, [100]),
                                    ("ew_cov mean+var+corr", mean_var_corr, [200]),
                                    ("headline bank", headline, HALFLIVES))]

    print("\ngoals (one run; peer/vantrel is how many times faster the bank is)")
    goal("1. ew_cov mean+var vs numbagg", ratio(peer["nb_mv"], bank["mv"]), 1, True)
    goal("1. ew_cov mean+var+corr vs numbagg", ratio(peer["nb_mvc"], bank["mvc"]), 2, True)
    goal("1. ew_cov mean+var+corr vs pandas groupby().ewm()", ratio(peer["pandas"], bank["mvc"]), 5, True)
    goal("2. ew_ridge h50 every row vs numpy batched over groups", ratio(peer["ridge_np"], bank["ridge"]), 1.5, True)
    goal("2. hmm k=3 full vs hmmlearn forward", ratio(peer["hmmlearn"], bank["hmm"]), 1, True)
    goal("   hmm k=3 full vs numpy forward filter (stand-in, not the goal)", ratio(peer["hmm_np"], bank["hmm"]), 1,
         True)
    threads = many["threads"] if many else PARALLEL_THREADS
    goal(f"3. parallel efficiency, {half:,} rows in 5 chunks, 1 vs {threads} threads", efficiency, 0.8, True,
         unit="")
    goal(f"4. {wide_groups:,} groups x 10 rows vs {GROUPS} groups x {wide_groups // 10:,} rows, per row",
         ratio(wide and wide["seconds"], narrow and narrow["seconds"]), 3, False)
    goal(f"4. memory per group over {wide_groups:,} groups (peak RSS growth / groups)",
         None if wide is None else wide["growth_mib"] * 1024 * 1024 / wide_groups / 1000, 8, False, unit=" KB")
    goal(f"4. {small_rows:,} rows in chunks of 1,000 vs 100,000, per row",
         ratio(small and small["seconds"], large and large["seconds"]), 1.5, False)
    goal(f"5. peak RSS growth, {n:,} rows as one chunk vs ten (default threads: "
         f"{whole['threads'] if whole else '?'})",
         ratio(whole and whole["growth_mib"], tenths and tenths["growth_mib"]), 2.5, False)
    if whole and tenths:
        print(f"   growth {whole['growth_mib']:.0f} MiB vs {tenths['growth_mib']:.0f} MiB")
    goal("5. resident memory kept after one 1,000,000-row chunk, outputs dropped (default threads)",
         kept and kept["kept_mib"], 64, False, unit=" MiB")
    for name, bound in (("headline", 2), ("one column", 3)):
        label = "headline bank" if name == "headline" else "ew_cov mean+var of one column"
        goal(f"6. {label}: {many_groups:,} groups vs {GROUPS}, {n:,} rows in chunks of {many_groups:,}, per row",
             ratio(wide_jobs[name] and wide_jobs[name]["seconds"], few_jobs[name] and few_jobs[name]["seconds"]),
             bound, False)
    goal(f"7. live chunks, headline bank: one row of each of {wide_groups:,} groups vs {wide_groups // GROUPS:,} "
         f"rows of each of {GROUPS}, per row", ratio(wide and wide["seconds"], narrow and narrow["seconds"]), 1.5, False)
    goal(f"7. live chunks, ew_cov mean+var of one column: one row of each of {many_groups:,} groups vs "
         f"{many_groups // GROUPS:,} rows of each of {GROUPS}, per row",
         ratio(wide_jobs["one column"] and wide_jobs["one column"]["seconds"],
               few_jobs["one column"] and few_jobs["one column"]["seconds"]), 3, False)
    for label, r in aged:
        goal(f"8. {label}: one group after 2,000 half-lives vs 10, per row", ratio(r and r["old"], r and r["young"]),
             1.05, False)


if __name__ == "__main__":
    main()
