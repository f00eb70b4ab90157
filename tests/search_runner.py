"""What the searches of tests/ share (save_search.py, recovery_search.py):
their banks run over many processes, and each finding is named by the kind
and seed of the bank that made it, a crash or a hang included.

A search module gives `run_bank(kind, seed)`, which returns the findings of
one bank as lines of text (none when it found nothing), and `describe(kind,
seed)`, the bank's specs. A child process runs a batch of banks of one kind,
writing a line as each starts and one as it ends; the parent watches the
bank now running, so that a bank which runs past `bank_seconds` is killed and
named as hung, and a child that dies names the bank it was running. The rest
of the batch then goes on in a new child.
"""
import argparse
import importlib
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def child(module, kind, seeds, out):
    """Runs the banks of one kind, writing a line as each starts and one as it
    ends."""
    run_bank = importlib.import_module(module).run_bank
    with open(out, "a") as f:
        for seed in seeds:
            f.write(json.dumps({"start": seed, "at": time.time()}) + "\n")
            f.flush()
            found = run_bank(kind, seed)
            f.write(json.dumps({"done": seed, "found": found}) + "\n")
            f.flush()


class Batch:
    """A child running the banks of one kind: seeds not yet done, the bank it
    runs now and since when."""

    def __init__(self, module, kind, seeds, folder):
        self.kind, self.seeds = kind, list(seeds)
        self.out = os.path.join(folder, f"{kind}-{seeds[0]}-{time.monotonic_ns()}.jsonl")
        code = (f"import sys; sys.path.insert(0, {HERE!r}); import search_runner; "
                f"search_runner.child({module!r}, {kind!r}, {self.seeds!r}, {self.out!r})")
        env = {**os.environ, "VANTREL_MAX_THREADS": "1", "POLARS_MAX_THREADS": "1"}
        self.proc = subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        self.read = 0
        self.running, self.since = None, time.monotonic()

    def lines(self):
        """The lines the child wrote since the last call."""
        if not os.path.exists(self.out):
            return []
        with open(self.out) as f:
            f.seek(self.read)
            text = f.read()
        whole = text[:text.rfind("\n") + 1]
        self.read += len(whole)
        return [json.loads(x) for x in whole.splitlines()]


def search(module, seconds, jobs, kinds, first_seed, per_child, bank_seconds, log):
    """Runs banks of every kind in turn, `per_child` to a child, on `jobs`
    processes, until `seconds` have passed; gives the banks run and the
    findings, each ((kind, seed), lines)."""
    end = time.monotonic() + seconds
    next_seed = {k: first_seed for k in kinds}
    pending, running, findings, banks, turn = [], [], [], 0, 0
    folder = tempfile.mkdtemp(prefix=f"{module}_")
    while time.monotonic() < end or running:
        while time.monotonic() < end and len(running) < jobs:
            if pending:
                kind, seeds = pending.pop(0)
            else:
                kind = kinds[turn % len(kinds)]
                turn += 1
                seeds = list(range(next_seed[kind], next_seed[kind] + per_child))
                next_seed[kind] += per_child
            running.append(Batch(module, kind, seeds, folder))
        time.sleep(0.2)
        for batch in list(running):
            for line in batch.lines():
                if "start" in line:
                    batch.running, batch.since = line["start"], time.monotonic()
                else:
                    banks += 1
                    batch.seeds.remove(line["done"])
                    batch.running = None
                    if line["found"]:
                        findings.append(((batch.kind, line["done"]), line["found"]))
                        log(f"{batch.kind} seed {line['done']}: {line['found'][0]}")
            hung = batch.running is not None and time.monotonic() - batch.since > bank_seconds
            if batch.proc.poll() is None and not hung:
                continue
            if hung:
                batch.proc.kill()
            stderr = batch.proc.communicate()[1].decode(errors="replace")
            for line in batch.lines():  # the last lines written before it ended
                if "done" in line:
                    banks += 1
                    batch.seeds.remove(line["done"])
                    if line["found"]:
                        findings.append(((batch.kind, line["done"]), line["found"]))
                        log(f"{batch.kind} seed {line['done']}: {line['found'][0]}")
                else:
                    batch.running = line["start"]
            running.remove(batch)
            if batch.seeds and (hung or batch.proc.returncode != 0):
                seed = batch.seeds.pop(0)
                how = (f"hung (over {bank_seconds} s)" if hung
                       else f"died ({batch.proc.returncode}): {stderr.strip().splitlines()[-3:]}")
                banks += 1
                findings.append(((batch.kind, seed), [how]))
                log(f"{batch.kind} seed {seed}: {how}")
                if batch.seeds and time.monotonic() < end:
                    pending.append((batch.kind, batch.seeds))
    return banks, findings


def arguments(doc, more=()):
    """The command line every search takes: how long, on how many processes,
    which kinds and seeds; or one bank, shown. `more` are further
    (flags, keywords) pairs."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=60, help="how long the search runs")
    parser.add_argument("--jobs", type=int, default=os.cpu_count(), help="processes running banks at once")
    parser.add_argument("--kind", action="append", help="search this kind only (may be given again)")
    parser.add_argument("--seed", type=int, help="run this one bank (with --kind) and say what it found")
    parser.add_argument("--first-seed", type=int, default=1000, help="the first seed of each kind")
    parser.add_argument("--show", action="store_true", help="with --seed: print the bank's specs")
    for flags, keywords in more:
        parser.add_argument(*flags, **keywords)
    return parser.parse_args()


def main(module, args, kinds, one_bank, per_child, bank_seconds):
    """Runs one bank (`--seed`) through `one_bank(kind, seed)`, which gives its
    findings, or the whole search; exits 1 when something was found."""
    search_module = importlib.import_module(module)
    if args.seed is not None:
        for kind in kinds:
            if args.show:
                print(search_module.describe(kind, args.seed))
            print(kind, args.seed, one_bank(kind, args.seed) or "nothing found")
        return
    started = time.monotonic()
    banks, findings = search(module, args.seconds, args.jobs, list(kinds), args.first_seed, per_child,
                             bank_seconds, lambda s: print(s, flush=True))
    print(f"{banks} banks in {time.monotonic() - started:.0f} s over {args.jobs} processes: "
          f"{len(findings)} findings")
    sys.exit(1 if findings else 0)
