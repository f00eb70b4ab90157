"""A search for the saves a bank cannot load back, from the side of what makes
files: random valid specs of every kind, each option at one of its extremes,
fed extreme data in chunks. After every chunk the bank's save must load, save
back to the same bytes, export to JSON, and go on as the bank that was never
saved does: the same outputs and the same saves, chunk after chunk.

`make test` runs a fixed sample (tests/test_bank_saved_search.py). The whole
search runs from the command line, as long as it is told, over every kind on
as many processes, banks run in child processes that name the bank they run,
so that a crash or a hang (a bank past its time) is named by the bank that
made it:

    PYTHONPATH=build/python .venv/bin/python tests/save_search.py --seconds 3600 --jobs 8

and one bank again, as a finding names it:

    PYTHONPATH=build/python .venv/bin/python tests/save_search.py --kind hmm --seed 17 --show

(the tests' sample feeds each bank 2000 rows: add `--rows 2000`).
"""
import json
import os
import random
import re
import sys

import numpy as np
import polars as pl

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import search_runner  # noqa: E402
import vantrel  # noqa: E402
from bank_data import (KINDS, bank_specs, first_unequal, outputs_equal, plain_spec, refusal, unpack,  # noqa: E402
                       with_options)

ModelBank = vantrel.ModelBank

MAX_DOUBLE = 1.7976931348623157e308
MIN_NORMAL = 2.2250738585072014e-308
# Numbers at the edges of what a double holds: the least subnormal and
# normal, numbers whose squares underflow (1e-170) or overflow (1e155, 1e170),
# the largest double, and a few ordinary ones between.
TINY = [5e-324, 1e-310, MIN_NORMAL, 1e-300, 1e-170, 1e-155, 1e-30]
HUGE = [1e30, 1e100, 1e155, 1e170, 1e300, MAX_DOUBLE]
PLAIN = [0, 1e-6, 0.01, 0.5, 0.9, 0.999999, 1, 1.5, 2, 3, 10, 1000]
NUMBERS = TINY + HUGE + PLAIN + ["inf", -1]
COUNTS = [0, 1, 2, 3, 5, 7, 64, 1000]
# Durations a spec may give where it reads a temporal clock: the least, a
# few ordinary ones and the longest a clock holds (a year has no fixed
# length, so durations count days at the most).
DURATIONS = ["1ns", "1s", "1h", "106751d23h47m16s854ms775us807ns"]
WORD_PROBE = "zz_probe"

# Top-level options with their values; model options are found from the
# filled spec.
TOP = {
    "halflife": NUMBERS + [[1e-300, 1e300], [5e-324, "inf"], [1, 1e155]] + DURATIONS,
    "lam": [0.0, 5e-324, 1e-300, 0.5, 0.999999999, 1.0],
    "max_dclock": NUMBERS,
    "min_periods": NUMBERS,
    "min_settled_frac": [0, 1e-300, 0.5, 1],
    "session_gap": NUMBERS,
    "conformal": [1e-300, 0.5, 0.9, 0.999999],
    "conformal_rate": NUMBERS,
    "resid_quantiles": [[5e-324], [1e-300, 0.999999], [0.5], [0.1, 0.9]],
    "average_eta": NUMBERS,
    "drift_delta": NUMBERS,
    "drift_threshold": NUMBERS,
    "resid_autocorr_lag": COUNTS,
    "label_delay": NUMBERS + COUNTS,
    "max_error_inflation": NUMBERS,
    "coef_every": COUNTS,
}
FLAGS = ["emit_sigma", "emit_resid_z", "emit_metrics", "emit_error_inflation", "emit_autocorr", "emit_drift",
         "emit_averaged", "emit_selected", "add_intercept"]
WORDS = {"drift_action": ["flag", "reset"]}
# What a step back of the clock does: refuse the chunk, or start the model
# over past a least jump (which "reset_state" needs, and only it takes).
RESETS = [{"on_clock_reset": "error"}] + [{"on_clock_reset": "reset_state", "min_backwards_jump": v}
                                          for v in NUMBERS + DURATIONS]
# Groups that close: by session, or as their key moves on.
CLOSING = [{"group_close": "session", "session": "d"}, {"group": "dd", "group_close": "monotone"}]

# Data: the values of a segment of rows, the weights and the clock steps.
VALUE_MODES = ["normal", "scaled", "huge", "magnitudes", "subnormal", "constant", "collinear", "spikes", "gaps"]
WEIGHT_MODES = ["normal", "zero", "least", "1e50", "1e100", "null", "mixed"]
STEP_MODES = ["normal", "repeat", "least", "tiny", "huge", "mixed", "back"]
GROUP_MODES = ["two", "one", "many"]


def accepted(kind, spec):
    return (refusal(vantrel.validate_spec, json.dumps(spec)) is None
            and refusal(ModelBank, bank_specs(kind, spec)) is None)


_FILLED = {}


def model_options(kind):
    """The kind's model options and their values in its plain filled spec."""
    if kind not in _FILLED:
        filled = json.loads(ModelBank(bank_specs(kind, plain_spec(kind))).specs_json())[-1]
        _FILLED[kind] = {k: v for k, v in filled["model"].items() if k != "type"}
    return _FILLED[kind]


def words_of(spec, option):
    """The words an option's refusal of an unknown word lists."""
    message = refusal(vantrel.validate_spec, json.dumps(with_options(spec, {option: WORD_PROBE}, ()))) or ""
    words = re.findall(r'[`"]([A-Za-z_][A-Za-z0-9_]*)[`"]', message)
    words += re.findall(r"[A-Za-z_][A-Za-z0-9_]*", message.rpartition("expected")[2])
    return [w for w in dict.fromkeys(words) if w not in (WORD_PROBE, option)]


def number_list(rng, like):
    """A list shaped as `like` (numbers, or lists of numbers) of extreme numbers."""
    out = []
    for v in like:
        if isinstance(v, list):
            out.append(number_list(rng, v))
        else:
            out.append(rng.choice(TINY + HUGE + PLAIN + [-1, -1e100]))
    return out


def candidates(rng, spec, option, current):
    """A few values to try for a model option, drawn by the form it holds."""
    if isinstance(current, bool):
        return [not current]
    if isinstance(current, list) and current and all(isinstance(v, str) for v in current):
        return []  # names of classes or stats: kept as the plain spec has them
    if isinstance(current, list):
        return [number_list(rng, current) for _ in range(3)] + [sorted(rng.sample(PLAIN[1:-2], 2))]
    if isinstance(current, str):
        return words_of(spec, option)
    words = words_of(spec, option)
    pool = rng.sample(NUMBERS, 5) + rng.sample(COUNTS, 2) + words
    pool += [[rng.choice(NUMBERS)], [rng.choice(PLAIN), rng.choice(TINY + HUGE)], rng.choice([True, False])]
    rng.shuffle(pool)
    return pool


def draw_spec(kind, rng):
    """A random valid spec of the kind: its plain spec, perhaps one of its
    bases, the columns it may read, and options set at their extremes, each
    kept where the spec stays valid."""
    spec = plain_spec(kind)
    bases = KINDS.get(kind, {}).get("bases", [])
    if bases and rng.random() < 0.5:
        t = with_options(spec, rng.choice(bases), set(TOP) | set(FLAGS) | {"group", "group_close", "session",
                                                                         "session_gap", "targets", "weight"})
        if accepted(kind, t):
            spec = t

    def tried(option, values, top_level):
        nonlocal spec
        for v in values:
            t = with_options(spec, {option: v}, {option} if top_level else ())
            if accepted(kind, t):
                spec = t
                return

    for column, p in (("weight", 0.5), ("session", 0.2)):
        if rng.random() < p:
            tried(column, [{"weight": "w", "session": "d"}[column]], True)
    if rng.random() < 0.6:
        # A clock caps the step a row hands on. A temporal clock reads its
        # spans as durations.
        temporal = rng.random() < 0.3
        for cap in rng.sample(DURATIONS, 3) if temporal else rng.sample(NUMBERS, 4) + [1]:
            options = {"clock": "t", "max_dclock": cap}
            if temporal and "halflife" in spec:
                options["halflife"] = rng.choice(DURATIONS + [[DURATIONS[0], DURATIONS[-1]]])
            t = with_options(spec, options, set(options))
            if accepted(kind, t):
                spec = t
                break
    if rng.random() < 0.15:
        tried("features", [["x1", "x2", "x3"], ["x1"]], True)
    for option, values in TOP.items():
        if rng.random() < 0.2:
            tried(option, rng.sample(values, min(4, len(values))), True)
    for flag in FLAGS:
        if rng.random() < 0.2:
            tried(flag, [True], True)
    for option, words in WORDS.items():
        if rng.random() < 0.15:
            tried(option, [rng.choice(words)], True)
    if "clock" in spec and rng.random() < 0.15:
        reset = rng.choice(RESETS)
        t = with_options(spec, reset, set(reset))
        if accepted(kind, t):
            spec = t
    if rng.random() < 0.15:
        closing = rng.choice(CLOSING)
        t = with_options(spec, closing, set(closing))
        if accepted(kind, t):
            spec = t
    for option, current in model_options(kind).items():
        place = spec["model"].get(option, current)
        if rng.random() < 0.45:
            tried(option, candidates(rng, spec, option, place), False)
    return spec


class Data:
    """The rows a bank is fed: segments of a few modes each, cut into chunks,
    two groups "a" and "b" (some segments one of them alone, some hundreds of
    groups of a row or two each), a clock `t` in clock units or nanoseconds
    of a temporal clock that steps back now and then, sessions `d`, weights
    `w` and the other columns the kinds read."""

    def __init__(self, rng, rows, temporal):
        self.rng = rng
        self.np = np.random.default_rng(rng.getrandbits(32))
        self.temporal = temporal
        self.t = rng.choice([0, 1, 10**18]) if self.temporal else rng.choice([0.0, 1e-300, 5e-324, 1.0, 1e9])
        self.row = 0
        self.rows = rows

    def steps(self, mode):
        """A step of the clock in the segment's mode, in its unit."""
        rng = self.rng
        if self.temporal:
            return {"normal": lambda: rng.randint(1, 3) * 10**9, "repeat": lambda: 0, "least": lambda: 1,
                    "tiny": lambda: 1, "huge": lambda: 10**17, "back": lambda: rng.randint(1, 3) * 10**9,
                    "mixed": lambda: rng.choice([0, 1, 10**9, 10**17])}[mode]
        return {"normal": lambda: float(rng.randint(1, 3)), "repeat": lambda: 0.0, "least": lambda: 5e-324,
                "tiny": lambda: 1e-300, "huge": lambda: 1e300, "back": lambda: float(rng.randint(1, 3)),
                "mixed": lambda: rng.choice([0.0, 5e-324, 1.0, 1e100, 1e300])}[mode]

    def clock(self, n, mode):
        step, top = self.steps(mode), (8 * 10**18 if self.temporal else 1e307)
        if mode == "back":
            self.t -= self.rng.choice([1, 10**3, 10**12]) if self.temporal else self.rng.choice([1.0, 1e3, 1e300])
        t = []
        for _ in range(n):
            s = step()
            if self.t + s > top:
                s = 0
            self.t += s
            t.append(self.t)
        return pl.Series("t", t, dtype=pl.Int64).cast(pl.Datetime("ns")) if self.temporal else pl.Series("t", t)

    def segment(self):
        rng, g = self.rng, self.np
        values, weights, steps = rng.choice(VALUE_MODES), rng.choice(WEIGHT_MODES), rng.choice(STEP_MODES)
        # A run of one value lasts long: a stuck sensor, a closed market.
        n = rng.choice([1, 5, 40, 300, 1500, 3000] + ([6000, 6000] if values == "constant" else []))
        x = g.normal(size=(n, 3))
        if values == "scaled":
            x *= 10.0 ** rng.choice([-300, -170, -155, -30, 30, 100])
        elif values == "huge":
            x = np.sign(x) * 1e100
        elif values == "magnitudes":
            x = np.sign(x) * 10.0 ** g.uniform(-300, 100, size=x.shape)
        elif values == "subnormal":
            x = g.integers(-3, 4, size=x.shape) * 5e-324
        elif values == "constant":
            x = np.full(x.shape, rng.choice([0.0, 5.0, 1e100, -1e100, 1e-300]))
        elif values == "collinear":
            x[:, 1] = x[:, 0]
            x[:, 2] = 2.0 * x[:, 0]
        elif values == "spikes":
            x[g.random(size=x.shape) < 0.05] = 1e100
        y = x[:, 0] - 0.5 * x[:, 1] + (g.normal(size=n) * 0.1 if values in ("normal", "spikes") else 0.0)
        if values == "constant":
            y = x[:, 0].copy()
        y = np.clip(y, -1e100, 1e100)
        y2 = [None if i % 5 == 2 else float(v) for i, v in enumerate(x[:, 2])]
        if values == "gaps":
            x[g.random(size=x.shape) < 0.3] = np.nan
            y = np.where(g.random(size=n) < 0.3, np.nan, y)
        w = {"normal": lambda: g.uniform(0.5, 2.0, size=n).tolist(),
             "zero": lambda: [0.0] * n,
             "least": lambda: [5e-324] * n,
             "1e50": lambda: [1e50] * n,
             "1e100": lambda: [1e100] * n,
             "null": lambda: [None] * n,
             "mixed": lambda: [rng.choice([0.0, 5e-324, 1.0, 1e50, 1e100, None]) for _ in range(n)]}[weights]()
        t = self.clock(n, steps)
        grouping = rng.choice(GROUP_MODES)
        groups = {"one": lambda: ["a"] * n, "two": lambda: [("a", "b")[(self.row + i) % 2] for i in range(n)],
                  "many": lambda: [f"g{(self.row + i) % 500}" for i in range(n)]}[grouping]()
        rows = range(self.row, self.row + n)
        frame = pl.DataFrame({
            "t": t, "g": groups,
            "x1": x[:, 0], "x2": x[:, 1], "x3": x[:, 2], "y": y, "y2": pl.Series(y2, dtype=pl.Float64),
            "yb": (g.random(size=n) < 0.5).astype(float),
            "hz": g.uniform(2.0, 50.0, size=n) if rng.random() < 0.8 else np.full(n, rng.choice([1.0, 1e300])),
            "lab": g.choice(["a", "b"], size=n).tolist(),
            "d": [i // 16 for i in rows], "dd": [i // 32 for i in rows],
            "w": pl.Series(w, dtype=pl.Float64),
        })
        self.row += n
        return frame, f"{values} values, {weights} weights, {steps} steps, {grouping} groups"

    def chunks(self):
        """(chunk, what it holds), until the rows are fed."""
        while self.row < self.rows:
            frame, what = self.segment()
            start = 0
            while start < frame.height:
                size = self.rng.choice([1, 7, 100, 500, 2000])
                yield frame.slice(start, size), what
                start += size


def run_bank(kind, seed, rows=None):
    """The findings of one bank, drawn from (kind, seed): each a line that
    says after which chunk what broke. Stops at the first."""
    rng = random.Random(f"{kind}/{seed}")
    spec = draw_spec(kind, rng)
    text = bank_specs(kind, spec)
    # Durations in the spec need a temporal clock; a spec that reads a clock
    # takes one now and then, where nothing in it is a plain number of clock
    # units.
    temporal = "clock" in spec and (any(f'"{d}"' in text for d in DURATIONS) or rng.random() < 0.25)
    if temporal and not any(f'"{d}"' in text for d in DURATIONS):
        probe = Data(random.Random(0), 2, True).segment()[0]
        temporal = "temporal clock" not in (refusal(ModelBank(text).fit_predict, probe) or "")
    drawn = rng.choice([800, 3000, 6000])
    data = Data(rng, rows or drawn, temporal)
    bank, twin = ModelBank(text), ModelBank(text)
    for n, (chunk, what) in enumerate(data.chunks()):
        where = f"chunk {n} ({chunk.height} rows of {what})"
        try:
            got = bank.fit_predict(chunk)
        except ValueError as e:
            got = e
        try:
            again = twin.fit_predict(chunk)
        except ValueError as e:
            again = e
        if isinstance(got, Exception) or isinstance(again, Exception):
            if str(got) != str(again):
                return [f"{where}: the bank gave {got!r}, its loaded twin {again!r}"]
            if isinstance(got, ValueError) and "cannot go on" in str(got):
                return []  # a refused chunk stopped both alike; nothing more to save
        elif not all(outputs_equal(a, b) for a, b in zip(got, again)):
            return [f"{where}: the loaded twin's outputs differ from the bank's"]
        try:
            saved = bank.save_bytes()
        except ValueError as e:
            if "cannot go on" in str(e):
                return []
            return [f"{where}: its save raised {e}"]
        twin_saved = twin.save_bytes()
        if twin_saved != saved:
            return [f"{where}: the loaded twin saves other bytes, first at "
                    f"{first_unequal(unpack(saved), unpack(twin_saved))}"]
        try:
            twin = ModelBank.load_bytes(saved)
        except Exception as e:
            return [f"{where}: its own save is refused: {type(e).__name__}: {e}"]
        if (back := twin.save_bytes()) != saved:
            return [f"{where}: its own save loaded and saved again gives other bytes, first at "
                    f"{first_unequal(unpack(saved), unpack(back))}"]
        try:
            bank.save_json_string(pretty=False)
        except Exception as e:
            return [f"{where}: its JSON export is refused: {type(e).__name__}: {e}"]
    return []


def describe(kind, seed):
    rng = random.Random(f"{kind}/{seed}")
    return bank_specs(kind, draw_spec(kind, rng))


# ---- the whole search, from the command line ----

# Banks to a child process (most take well under a second, against half a
# second to start a child), and the longest one bank may take before it is
# named as hung.
BANKS_PER_CHILD = 20
BANK_SECONDS = 300


def main():
    args = search_runner.arguments(__doc__, [(("--rows",), dict(
        type=int, help="with --seed: the rows to feed (the tests' sample feeds 2000)"))])
    kinds = args.kind or vantrel.model_kinds()
    search_runner.main("save_search", args, kinds, lambda kind, seed: run_bank(kind, seed, args.rows),
                       BANKS_PER_CHILD, BANK_SECONDS)


if __name__ == "__main__":
    main()
