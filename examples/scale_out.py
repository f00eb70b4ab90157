"""Scaling out on Dask: the groups of one stream split over a cluster's workers.

Groups never share state, so each chunk of a stream can be split by group key
and each part learned by the bank of its partition. Here Dask's distributed
scheduler runs the banks: one actor per partition, placed on a worker by the
scheduler, holds its bank in memory from chunk to chunk. The cluster is a
`LocalCluster` of two worker processes; on a real cluster the same code runs
with `Client("tcp://scheduler-host:8786")` instead.

- A group's partition must be the same in every process and every run:
  Python's hash() of a str is salted per process, so a checksum of the key's
  bytes is used.
- A partition's chunks must be learned in order: each chunk's calls finish
  before the next chunk's are sent.
- An actor lives as long as its worker. Each partition saves its bank as a
  checkpoint (on a real cluster, to storage every worker reaches); midway the
  actors are let go, as a lost worker loses them, and new actors load the
  checkpoints and go on from there.

Every output row, the coefficient lists included, equals the row one bank
gives when fed the same chunks of the whole stream: a group's rows of a chunk
all go to one partition, in their order.
"""
import json
import pathlib
import zlib

import numpy as np
import polars as pl
from dask.distributed import Client, LocalCluster

import vantrel
from _output import output_dir

PARTITIONS = 4   # more partitions than workers: the scheduler spreads them
CHUNK_ROWS = 2000
SPECS = json.dumps([
    {"name": "beta", "model": {"type": "ew_ridge"}, "targets": ["ret"], "features": ["mkt"], "halflife": 100,
     "group": "symbol"},
    {"name": "risk", "model": {"type": "ew_cov", "stats": ["std", "corr"]}, "features": ["ret", "mkt"],
     "halflife": 100, "group": "symbol"},
])


def partition_of(key):
    """The partition of a group key (None for the null group): the same in every process and every run."""
    return zlib.crc32(b"" if key is None else key.encode()) % PARTITIONS


class PartitionBank:
    """A Dask actor: one partition's bank, new or loaded from its checkpoint."""

    def __init__(self, specs, checkpoint=None):
        if checkpoint is None:
            self.bank = vantrel.ModelBank(specs)
        else:  # refused unless the file holds a bank of these specs
            self.bank = vantrel.ModelBank.load_bytes(pathlib.Path(checkpoint).read_bytes(), specs)

    def fit_predict(self, part):
        """Learns the partition's rows of one chunk; returns their outputs beside their row numbers."""
        # A message about a row names its place in the partition's stream.
        outputs = self.bank.fit_predict(part, row_base=self.bank.rows_seen())
        return pl.DataFrame(outputs).with_columns(part["row"])

    def save(self, path):
        self.bank.save(path)


def make_stream(rows=20000, groups=40, seed=31):
    rng = np.random.default_rng(seed)
    symbols = [f"S{i:03d}" for i in range(groups)]
    symbol = rng.choice(symbols, size=rows)
    market = rng.normal(size=rows)
    beta = dict(zip(symbols, rng.uniform(0.5, 1.5, size=groups)))
    return pl.DataFrame({
        "row": np.arange(rows), "symbol": symbol, "mkt": market,
        "ret": np.array([beta[s] for s in symbol]) * market + rng.normal(scale=0.5, size=rows),
    })


def learn(actors, frame, firsts):
    """Feeds the chunks that start at `firsts`, each split over the partitions; returns the outputs."""
    outputs = []
    for first in firsts:
        chunk = frame.slice(first, CHUNK_ROWS)
        part = chunk["symbol"].map_elements(partition_of, return_dtype=pl.Int64, skip_nulls=False)
        calls = [actors[p].fit_predict(chunk.filter(part == p)) for p in range(PARTITIONS)]
        outputs += [call.result() for call in calls]
    return outputs


def start_actors(client, checkpoints=None):
    """One actor per partition, new or loaded from the partition's checkpoint."""
    # pure=False: calls with the same arguments are distinct actors, not one.
    futures = [client.submit(PartitionBank, SPECS, None if checkpoints is None else str(checkpoints[p]),
                             actor=True, pure=False)
               for p in range(PARTITIONS)]
    return [f.result() for f in futures]


def main():
    frame = make_stream()
    folder = output_dir()
    checkpoints = [folder / f"part{p}.state" for p in range(PARTITIONS)]
    firsts = list(range(0, frame.height, CHUNK_ROWS))
    half = len(firsts) // 2

    # One task thread per worker: a bank learns on its own thread pool, the
    # interpreter lock released.
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        actors = start_actors(client)
        outputs = learn(actors, frame, firsts[:half])
        for p, actor in enumerate(actors):
            actor.save(str(checkpoints[p])).result()
        del actors   # the scheduler drops the actors and their banks
        actors = start_actors(client, checkpoints)
        outputs += learn(actors, frame, firsts[half:])
        for p, actor in enumerate(actors):
            actor.save(str(checkpoints[p])).result()
        workers = len(client.scheduler_info()["workers"])
        del actors
    joined = pl.concat(outputs).sort("row")

    # One bank fed the same chunks of the whole stream.
    one = vantrel.ModelBank(SPECS)
    whole = pl.concat([pl.DataFrame(one.fit_predict(frame.slice(first, CHUNK_ROWS), row_base=first))
                       for first in firsts])
    assert joined.drop("row").equals(whole)
    assert joined["row"].equals(frame["row"])
    print(f"{PARTITIONS} partitions on {workers} Dask workers, {frame['symbol'].n_unique()} groups, "
          f"resumed from checkpoints after {half} of {len(firsts)} chunks: outputs equal one bank's, row for row")

    # The final checkpoints hold, between them, every group's state.
    saved = [vantrel.ModelBank.load_bytes(path.read_bytes(), SPECS) for path in checkpoints]
    assert sorted(g for bank in saved for g in bank.groups()[1]) == one.groups()[1]
    assert sorted(c for bank in saved for c in bank.coef(0)) == one.coef(0)
    print("the saved partitions hold every group's state, as one bank does")


if __name__ == "__main__":  # the workers' processes import this file; only the parent runs main
    main()
