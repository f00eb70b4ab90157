"""Scaling out: the groups of one frame split over four processes.

Groups never share state, so a frame can be partitioned by group key and each
partition run by its own bank, in its own process (or machine). The
partition of a key must be stable across processes and runs: Python's hash()
of a str is salted per process, so a checksum of the key's bytes is used.
Each worker saves its bank's state, so the partition can be continued later
by loading it. Every field of the joined outputs equals one bank's outputs,
except `coef`/`support_coef`, which are reported on each chunk's last row and
every `coef_every` rows, and so depend on how the rows were chunked; the
coefficients each bank holds at the end are compared instead.

Processes are started with multiprocessing's "spawn" method: a fresh
interpreter per worker, no fork of a process that runs threads.
"""
import json
import multiprocessing
import pathlib
import zlib

import numpy as np
import polars as pl

import vantrel
from _output import output_dir

WORKERS = 4
SPECS = json.dumps([
    {"name": "beta", "model": {"type": "ew_ridge"}, "targets": ["ret"], "features": ["mkt"], "halflife": 100,
     "group": "symbol"},
    {"name": "risk", "model": {"type": "ew_cov", "stats": ["std", "corr"]}, "features": ["ret", "mkt"],
     "halflife": 100, "group": "symbol"},
])


def partition_of(key):
    """The worker of a group key: the same in every process and every run."""
    return zlib.crc32(key.encode()) % WORKERS


def run_partition(part, frame_ipc, folder):
    """One worker: its bank over its rows, in order, in chunks; saves the
    state and returns the outputs as Arrow IPC bytes."""
    frame = pl.read_ipc(frame_ipc)
    bank = vantrel.ModelBank(SPECS)
    outputs = [pl.DataFrame(bank.fit_predict(frame.slice(first, 500), row_base=first))
               for first in range(0, frame.height, 500)]
    bank.save(str(pathlib.Path(folder) / f"part{part}.state"))
    return pl.concat(outputs).with_columns(frame["row"]).write_ipc(None).getvalue()


def main():
    rng = np.random.default_rng(31)
    rows = 20000
    symbols = [f"S{i:03d}" for i in range(40)]
    symbol = rng.choice(symbols, size=rows)
    market = rng.normal(size=rows)
    beta = {s: b for s, b in zip(symbols, rng.uniform(0.5, 1.5, size=len(symbols)))}
    frame = pl.DataFrame({
        "row": np.arange(rows), "symbol": symbol, "mkt": market,
        "ret": np.array([beta[s] for s in symbol]) * market + rng.normal(scale=0.5, size=rows),
    })
    folder = output_dir()

    # Each partition keeps its rows in their order.
    parts = frame.with_columns(part=pl.col("symbol").map_elements(partition_of, return_dtype=pl.Int64))
    jobs = [(p, parts.filter(pl.col("part") == p).drop("part").write_ipc(None).getvalue(), str(folder))
            for p in range(WORKERS)]
    with multiprocessing.get_context("spawn").Pool(WORKERS) as pool:
        results = pool.starmap(run_partition, jobs)
    joined = pl.concat([pl.read_ipc(r) for r in results]).sort("row")

    # One bank over the whole frame, for comparison.
    one = vantrel.ModelBank(SPECS)
    whole = pl.DataFrame(one.fit_predict(frame))
    chunked = [pl.col(s).struct.field(f).alias(f"{s}.{f}") for s in ("beta", "risk")
               for f in one.output_fields()[0 if s == "beta" else 1] if f not in ("coef", "support_coef")]
    assert joined.select(chunked).equals(whole.select(chunked))
    print(f"{WORKERS} processes, {frame['symbol'].n_unique()} groups: outputs equal one bank's, row for row")

    # The saved partitions hold, between them, every group's coefficients.
    saved = {}
    for p in range(WORKERS):
        bank = vantrel.ModelBank.load_bytes((folder / f"part{p}.state").read_bytes(), SPECS)
        saved.update({group: coef for group, _, _, coef in bank.coef(0)})
    assert saved == {group: coef for group, _, _, coef in one.coef(0)}
    print("the saved partitions' coefficients equal one bank's, group for group")


if __name__ == "__main__":  # spawned workers import this file; only the parent runs main
    main()
