"""Every number a saved bank file holds may have been edited by a hostile
user. For one or two specs of every kind, a bank of two groups is saved, and
each number in group "a"'s saved stream is replaced in turn by NaN, +inf,
-inf, -1, 0, 1e300 and 2**64-1 through Python's msgpack.

What an edited value is held to comes from the load's own words for its
field (a path with its list places left open), not from lists kept here.
Each field is probed at its first number: with NaN, which every domain
refuses but those that take any number or NaN, then with each of +inf, -inf
and the largest double of either sign that the words heard so far do not
already put outside, so that a bound a second domain of the field keeps (a
co-moment within 2^676 by its holder's rule, behind its own "finite") is
heard too. Each refusal is read through WORDS, a table of the load's words
and what they take; words it cannot read fail the test, naming the field
and its words. Words that bound a number by what its own entry holds (its
run's count, its target's trials, its tracker's count of values, its
model's typical distance) are heard again at each edited number of the
field. A refusal that is no domain of the field (a restore's or a data
summary's own rule, or words on another field that reads this one) tells
only that the value probed is refused. An edited value is then:
  - outside its field's domain where any words heard leave it out: past
    the bound they give (`in [0, 64], what the 64 rows seen weigh`, `within
    X of 0`, `in [-2^676, 2^676]`), -1 where they start at 0, any value but
    the one the spec builds for a setting, a float in a whole number's
    place. The load must refuse it: one that loads is a breach outright
    (the field's rule is missing or wrong);
  - else NaN or an infinity, or -1 where not every domain heard takes it: a
    value no data makes;
  - else a value data can make (within every bound heard; or 0, 1e300,
    2**64-1 where no words decide).

Each edited file is either refused by the load with a ValueError that says
something, or it loads, learns further rows beside a twin loaded from the
unedited file, and then:
  - its own save loads back and saves again to the same bytes (right after
    the load and after the rows): a bank always takes its own saves;
  - for a value no data makes, no output of group "a" is null or NaN at its
    last row, nor in any of its closed rows (each the last of a stream),
    where the twin's is finite, nor does a continuous output hold one value
    over every row since the load where the twin's moves over its last TAIL
    rows: such an edit, where a field's domain takes it, may shift what the
    bank learns, not stop it learning;
  - every other group's outputs, and every other spec's, are exactly the
    twin's.
The probes and the edits run in a child process, so that one that crashes
the process or hangs is named rather than taking the test run down; the
child is started again after it. `make test` runs a fixed sample of the
edits, spread over the fields of each kind's streams, and probes the fields
they reach; VANTREL_DOMAIN_SWEEP=1 runs them all. Every breach of a kind is
reported together, each with its spec, the path of the edited number in the
stream, the edit and what broke."""
import faulthandler
import functools
import json
import math
import operator
import os
import random
import re
import signal
import sys
from typing import Callable, NamedTuple, Optional

import msgpack
import polars as pl
import pytest

import vantrel
from bank_data import CLOCKED, KINDS, TRACED, bank_specs, first_unequal, make_frame, plain_spec, same_value, \
    show_path, unpack, with_options
from child_python import address_cap, start_python

ModelBank = vantrel.ModelBank
TESTS = os.path.dirname(os.path.abspath(__file__))

SPLIT = 64  # rows learned before the save: past every kind's warm-up in KINDS
FURTHER = 400  # rows both banks learn after the load, 200 a group
CHUNK = 100  # rows a call; the last row of each carries the sparse outputs (coefficients)
TAIL = 50  # a group's last rows, over which an output that moves must move
FRAME = make_frame(SPLIT + FURTHER)

# The edits, by name; each is written in the form of the number it replaces
# where msgpack has one (an int stays an int, a float a float), and NaN, the
# infinities and 1e300 are floats wherever they go: an int field that meets
# one may simply refuse it.
EDITS = ["nan", "inf", "-inf", "-1", "0", "1e300", "2**64-1"]
# The edits no data makes wherever a field's words take them.
NOT_FINITE = {"nan", "inf", "-inf"}
# A continuous output moves where its values spread by more than this share
# of their size: rounding alone does not.
MOVES = 1e-9
INTS = {"-1": -1, "0": 0, "2**64-1": 2**64 - 1}
# The values a field is probed with, in turn, each written as a float.
PROBES = {"nan": math.nan, "inf": math.inf, "-inf": -math.inf, "the largest double": sys.float_info.max,
          "the least double": -sys.float_info.max}

SWEEP = os.environ.get("VANTREL_DOMAIN_SWEEP") == "1"
SAMPLE = 140  # edits a kind in the sample: about a minute over all kinds, one after another
EDIT_SECONDS = 60  # an edit's load, rows and saves; past it the child is stopped as hung
CHILD_BYTES = 2 << 30  # the child's address space: an edit that asks for more memory gets a MemoryError

# The settings the second spec of every kind takes where it accepts them, each
# group whole: a clock with a bounded step on which rows wait for their label,
# then CLOCKED but for its clock (which steps back and resets the state, so the
# edit would be gone before it could show), then a budget under which a window
# thins its snapshots within SPLIT rows.
STREAMED = ([{"clock": "t", "max_dclock": 4, "label_delay": 3}] + [c for c in CLOCKED if "clock" not in c] +
            [{"window_budget": {"thin": 0.001}}])
TOP_LEVEL = set(json.loads(ModelBank(json.dumps([plain_spec("ew_ridge")])).specs_json())[0])


def placed(spec, options):
    return with_options(spec, options, TOP_LEVEL)


def runs(kind, spec):
    try:
        vantrel.validate_spec(json.dumps(spec))
        ModelBank(bank_specs(kind, spec)).fit_predict(FRAME.slice(0, SPLIT))
    except ValueError:
        return False
    return True


def grown(kind, spec, groups):
    for group in groups:
        if runs(kind, placed(spec, group)):
            spec = placed(spec, group)
    return spec


@functools.cache
def specs_of(kind):
    """The kind's specs by name, as the text of the bank that holds each (its
    rivals first, where it has some): "traced" on the kind's first base with
    the TRACED settings it takes, "clocked" on its second base (or none) with
    the STREAMED ones. A base keyed by another group column is left out: the
    rule is read on the groups "a" and "b"."""
    bases = [b for b in KINDS.get(kind, {}).get("bases", []) if "group" not in b]
    plain = plain_spec(kind)
    specs = {"traced": grown(kind, placed(plain, bases[0]) if bases else plain, TRACED),
             "clocked": grown(kind, placed(plain, bases[1]) if len(bases) > 1 else plain, STREAMED)}
    return {name: bank_specs(kind, {**spec, "name": name}) for name, spec in specs.items()}


def test_the_clocked_spec_of_every_windowed_kind_keeps_a_window():
    # marginal's second base keeps bins, which rule a window out.
    held = {kind for kind in vantrel.model_kinds() if "window" in json.loads(specs_of(kind)["clocked"])[-1]["model"]}
    assert held == {"ew_ridge", "lasso", "ew_cov", "ew_class"}


def saved(text):
    bank = ModelBank(text)
    bank.fit_predict(FRAME.slice(0, SPLIT))
    return bank.save_bytes()


def stream_of(doc):
    """Group "a"'s saved stream of the bank's last spec (the one under test)."""
    return dict(doc["states"][-1])["a"]


def numeric_leaves(x, path=()):
    """The paths of every int and float (not bool) in x."""
    if isinstance(x, dict):
        for k, v in x.items():
            yield from numeric_leaves(v, path + (k,))
    elif isinstance(x, list):
        for i, v in enumerate(x):
            yield from numeric_leaves(v, path + (i,))
    elif isinstance(x, (int, float)) and not isinstance(x, bool):
        yield path


def edited_value(edit, old):
    if edit in INTS:
        return INTS[edit] if isinstance(old, int) else float(INTS[edit])
    return float(edit)


def place_order(path):
    """A sort key of paths: list places by number, map keys by text."""
    return tuple((0, p, "") if isinstance(p, int) else (1, 0, str(p)) for p in path)


def field_of(path):
    """A path with its list places left open: the field it is one number of."""
    return "".join("[]" if isinstance(p, int) else f".{p}" for p in path).lstrip(".")


def all_edits(kind):
    """Every (spec, path, edit) of the kind's streams that changes the number."""
    out = []
    for name, text in specs_of(kind).items():
        stream = stream_of(unpack(saved(text)))
        for path in numeric_leaves(stream):
            old = functools.reduce(operator.getitem, path, stream)
            out += [(name, list(path), e) for e in EDITS if not same_value(edited_value(e, old), old)]
    return out


def sampled(kind, edits, budget):
    """A fixed sample of the edits, spread over the fields: one of each field
    in turn, fields and edits in an order drawn from a seed of the kind."""
    rng = random.Random(f"saved domains {kind}")
    fields = {}
    for e in edits:
        fields.setdefault((e[0], field_of(e[1])), []).append(e)
    queues = list(fields.values())
    for q in queues:
        rng.shuffle(q)
    rng.shuffle(queues)
    chosen = []
    while len(chosen) < budget and any(queues):
        for q in queues:
            if q and len(chosen) < budget:
                chosen.append(q.pop())
    return chosen


# ---- a field's domain, in the load's words ----

# A number as the load writes a bound: a decimal, a power of two, inf.
NUM = r"-?(?:inf|2\^-?\d+|\d+(?:\.\d+)?(?:e[+-]?\d+)?)"


def number(text):
    body, sign = text.lstrip("-"), -1.0 if text.startswith("-") else 1.0
    if body == "inf":
        return sign * math.inf
    if body.startswith("2^"):
        return sign * 2.0 ** int(body[2:])
    return sign * float(body)


def interval(m, v):
    lo, hi = number(m["lo"]), number(m["hi"])
    return (lo < v if m["open"] == "(" else lo <= v) and (v < hi if m["close"] == ")" else v <= hi)


def beside_others(m, v):
    """A rule that holds the number beside others of its record (a
    compensation term within a share of the sum it completes, markers that
    rise): it takes finite values alone, and which of them the others
    decide."""
    return None if math.isfinite(v) else False


def log_joints(m, v):
    return v == -math.inf or (math.isfinite(v) and (m["hi"] is None or abs(v) <= number(m["hi"])))


INTERVAL = rf"(?P<open>[\[(])(?P<lo>{NUM}), (?P<hi>{NUM})(?P<close>[\])])"
# Where a bound of rows' sums comes from, after the interval: what the rows
# seen weigh (a weight, a count of rows), what they step (a clock sum), what
# usable rows make (co-moments).
WHENCE = (r"(?:, what the \d+ rows seen weigh(?: squared)? \(each at most {n}\)(?: and {n} for moments a spec gives)?"
          r"|, the \d+ rows seen each stepping at most {n}|, what usable rows make)?").format(n=NUM)

# The words of a domain, after "where the spec makes {field} ": whether
# they take a value v (None: the words do not decide), and whether the bound
# they give is read from the number's own entry (its run's count, its
# target's trials, its tracker's count of values, its model's typical
# distance), so that they are heard again at each number of the field edited.
WORDS = [
    (rf"in {INTERVAL}{WHENCE}", interval, False),
    (rf"(?P<nan>nan or )?in {INTERVAL}(?(nan)| or nan)", lambda m, v: math.isnan(v) or interval(m, v), False),
    (rf"1, or the weight its Gram block held at the solve: in {INTERVAL}{WHENCE}",
     lambda m, v: v == 1.0 or interval(m, v), False),
    (r"finite", lambda m, v: math.isfinite(v), False),
    (r"finite or (?P<also>nan|inf|-inf)", lambda m, v: math.isfinite(v) or same_number(v, float(m["also"])), False),
    (rf"finite and at most (?P<hi>{NUM})", lambda m, v: math.isfinite(v) and v <= number(m["hi"]), False),
    (rf"finite or -inf, some of them finite(?:, the finite ones within (?P<hi>{NUM}) of 0, where the \d+ rows seen "
     r"can move them)?", log_joints, False),
    (rf"within \[(?P<lo>{NUM}), (?P<hi>{NUM})\] times its target's trials n_pos \+ n_neg \((?P<t>{NUM})\), not "
     r"entry \d+", lambda m, v: number(m["lo"]) * number(m["t"]) <= v <= number(m["hi"]) * number(m["t"]), True),
    (rf"at most (?P<hi>{NUM}), the count of values \d+ plus \d+", lambda m, v: v <= number(m["hi"]), True),
    (rf"variances in \[0, inf\) and co-moments finite, none past n × (?P<x>{NUM}) in magnitude \(n = (?P<n>{NUM})\)",
     lambda m, v: abs(v) <= number(m["n"]) * number(m["x"]), True),
    (rf"= far_factor \* r2_typical = (?P<x>{NUM}), or inf while r2_typical is 0",
     lambda m, v: v == number(m["x"]) or (v == math.inf and number(m["x"]) == 0), True),
    # A co-moment list's diagonal, its variances, at least 0: the words hold
    # the diagonal entries alone, so a negative value may lie off it.
    (r"with each variance, its diagonal, at least 0 \(not entry \d+\)",
     lambda m, v: (True if v >= 0 else None) if math.isfinite(v) else False, False),
    (r"finite and strictly (?:rising|increasing)", beside_others, False),
    (r"each at most 2\^-50 of its high part in magnitude", beside_others, False),
    (rf"with each bin's weight, w × scale, in \[{NUM}, {NUM}\]{WHENCE}", beside_others, False),
    # Words on another field, which reads this one.
    (r"rising under heights q that do not fall once five values are in; q falls from \S+ to \S+ at marker \d+",
     beside_others, False),
    (rf"at or after snapshot times that rise from {NUM}; they fall from \S+ to \S+ at snapshot \d+", beside_others,
     False),
    (rf"at or after every snapshot's time \(snapshot \d+ is at {NUM}\)", beside_others, False),
]
# A refusal of a field's domain, or of a setting the spec builds; of a
# number of the wrong type; of a data summary's or a restore's own rule.
REFUSED = re.compile(r" holds (?P<name>.+?) = (?P<shown>.+?), where the spec (?:makes (?P<made>\S+) (?P<words>.+)"
                     r"|builds .+); a saved file cannot change what its spec runs$")
WHOLE = re.compile(r"invalid type: floating point `[^`]*`, expected (?P<sign>[ui])(?P<bits>8|16|32|64|size)\)$")
RULE = re.compile(r"^(?:saved data summary of spec .+ is not its spec's \(.+\)|invalid state: [\w ]+: .+)$")


def same_number(a, b):
    return (isinstance(a, float) and math.isnan(a) and math.isnan(b)) or a == b


def shown_numbers(text):
    """The numbers a refusal shows, NaN and the infinities written as words."""
    def numbers(value):
        if isinstance(value, (list, dict)):
            return [x for v in (value.values() if isinstance(value, dict) else value) for x in numbers(v)]
        if value in ("nan", "inf", "-inf"):
            return [float(value)]
        return [value] if isinstance(value, (int, float)) else []

    try:
        return numbers(json.loads(text))
    except ValueError:
        return []


class Domain(NamedTuple):
    """What one refusal of a probe says the field takes: whether a value
    lies inside (None where the words do not decide), and whether that is
    read from the probed number's own entry."""
    words: str
    takes: Callable[[float], Optional[bool]]
    own_entry: bool = False


def domain_of(message, probe):
    """The domain a refusal of the probe names; None where the words are in
    no table here."""
    def refuses_the_probe(v):
        return False if same_number(v, probe) else None

    if m := REFUSED.search(message):
        about_it = any(same_number(x, probe) for x in shown_numbers(m["shown"]))
        if m["made"] is None:  # a setting: nothing but what the spec builds
            return Domain(message, (lambda v: False) if about_it else refuses_the_probe)
        for pattern, takes, own_entry in WORDS:
            if w := re.fullmatch(pattern, m["words"]):
                # Words on another field, which reads this one, say only that the probe is refused.
                return Domain(message, functools.partial(takes, w), own_entry) if about_it else \
                    Domain(message, refuses_the_probe)
        return None
    if m := WHOLE.search(message):
        bits = 64 if m["bits"] == "size" else int(m["bits"])
        lo, hi = (0, 2**bits - 1) if m["sign"] == "u" else (-2**(bits - 1), 2**(bits - 1) - 1)
        return Domain(message, lambda v: isinstance(v, int) and lo <= v <= hi)
    if RULE.match(message):
        return Domain(message, refuses_the_probe)
    return None


def domains_heard(said):
    """The domains a number's probes were refused in, and the refusals no
    table reads."""
    heard = [(m, domain_of(m, PROBES[p])) for p, m in said if m is not None]
    return [d for _, d in heard if d], [m for m, d in heard if d is None]


def held_to(domains, edit, value):
    """What an edited value must do: be refused (with the words that leave
    it out), let outputs go on (no data makes it), or hold to the other rules
    alone (data can make it)."""
    takes = [d.takes(value) for d in domains]
    if False in takes:
        return {"refused": domains[takes.index(False)].words}
    if edit in NOT_FINITE or (edit == "-1" and not (takes and all(takes))):
        return {"goes on": True}
    return {}


def probed(data, path, step):
    """The load's words on each probe of the number at `path` in group "a"'s
    stream, [probe, refusal or None where it loads], and what broke: a load
    that raised other than ValueError. A probe the words heard so far leave
    out is not tried."""
    said, broke, domains = [], [], []
    for name, value in PROBES.items():
        if any(d.takes(value) is False for d in domains):
            continue
        doc = unpack(data)
        place = functools.reduce(operator.getitem, path[:-1], stream_of(doc))
        place[path[-1]] = value
        step(f"probing {show_path(path)} with {name}")
        try:
            ModelBank.load_bytes(msgpack.packb(doc))
            said.append([name, None])
        except ValueError as e:
            said.append([name, str(e)])
            if heard := domain_of(str(e), value):
                domains.append(heard)
        except Exception as e:
            broke.append(f"probed at {show_path(path)} with {name}, the load raised {type(e).__name__}, not "
                          f"ValueError: {e}")
    return said, broke


def probe(data, path, others, step):
    """A field's probes at its first number, `path`; where the words heard
    bound it by its own entry, again at each of `others`, the field's edited
    numbers: {"said": ..., "at": [[place, said]...], "broke": [...]}."""
    said, broke = probed(data, path, step)
    at = []
    if any(d.own_entry for d in domains_heard(said)[0]):
        for place in others:
            if place != path:
                there, broke_there = probed(data, place, step)
                at.append([place, there])
                broke += broke_there
    return {"said": said, "at": at, "broke": broke}


# ---- what a bank gives over the further rows ----

def observe(bank):
    """Per spec, a frame of its outputs over the further rows with the group
    of each row in column `@g`; and the closed groups queued by then."""
    outs = []
    for start in range(SPLIT, SPLIT + FURTHER, CHUNK):
        outs.append(bank.fit_predict(FRAME.slice(start, CHUNK), row_base=start))
    keys = FRAME.slice(SPLIT, FURTHER)["g"].alias("@g")
    frames = [pl.concat(list(spec_outs)).struct.unnest().with_columns(keys) for spec_outs in zip(*outs)]
    return frames, bank.closed_groups()


def canonical(v):
    if isinstance(v, float) and math.isnan(v):
        return "nan"
    if isinstance(v, list):
        return tuple(canonical(x) for x in v)
    return v


def finite(v):
    """A finite number (a flag counts): texts are words such as a withheld
    reason, whose null says nothing went missing."""
    return isinstance(v, (int, float)) and math.isfinite(v)


def lost(twin, edited):
    """Whether the edited value is null or NaN where the twin's is finite, a
    list's items in place."""
    if isinstance(twin, list):
        if edited is None:
            return any(finite(t) for t in twin)
        return any(finite(t) and (e is None or (isinstance(e, float) and math.isnan(e)))
                   for t, e in zip(twin, edited))
    return finite(twin) and (edited is None or (isinstance(edited, float) and math.isnan(edited)))


def short(v):
    if isinstance(v, float):
        return f"{v:.6g}"
    if isinstance(v, list):
        return "[" + ", ".join(short(x) for x in v) + "]"
    return repr(v)


def spread(values):
    """How the values a field takes vary: their range, or how many there are."""
    numbers = [v for v in values if isinstance(v, (int, float)) and not isinstance(v, bool)]
    if len(numbers) == len(values):
        low, high = short(min(numbers)), short(max(numbers))
        return f"{low} to {high}" if low != high else f"{min(numbers)!r} to {max(numbers)!r}"
    return f"{len({canonical(v) for v in values})} values"


def stalled(edited, twin, what, ends=False):
    """The fields of group "a"'s rows (frames of the same columns) that went
    null or NaN at the group's last row where the twin's is finite, or, the
    continuous ones, hold one value over every row since the load where the
    twin's moves over its last TAIL rows, told in one line.
    A field some rows leave null (the coefficients) is read at the last row
    where the twin's is not null. With `ends`, every row is the last of a
    stream (a closed group's), and each is read so."""
    gone, stuck = [], []
    for name in twin.columns:
        t, e = twin[name].to_list(), edited[name].to_list()
        read = [i for i, v in enumerate(t) if v is not None][slice(None) if ends else slice(-1, None)]
        lose = [i for i in read if lost(t[i], e[i])]
        if lose:
            gone.append(f"{name} (row {lose[0]}: {short(e[lose[0]])}; unedited {short(t[lose[0]])})")
            continue
        if twin.schema[name] not in (pl.Float64, pl.Float32):
            continue  # a flag, a count, a label: events, not a level that learns
        # Frozen for good: one value over every row since the load (a
        # tracker that moves rarely, as a low quantile does, still moves).
        moves = [v for v in t[-TAIL:] if v is not None and math.isfinite(v)]
        held = {canonical(v) for v in e if v is not None}
        if moves and max(moves) - min(moves) > MOVES * max(map(abs, moves)) and len(held) <= 1:
            stuck.append(f"{name} (at {short(e[-1])}; unedited {spread(moves)})")
    found = []
    if gone:
        where = "in a closed row" if ends else "at the last row"
        found.append(f"{what} of group \"a\" null or NaN {where} where the unedited file's are finite: "
                     f"{', '.join(gone)}")
    if stuck:
        found.append(f"{what} of group \"a\" held at one value since the load where the unedited "
                     f"file's move: {', '.join(stuck)}")
    return found


def first_difference(edited, twin):
    if edited.schema != twin.schema:
        return f"columns {edited.schema} where the unedited file's are {twin.schema}"
    if edited.height != twin.height:
        return f"{edited.height} rows where the unedited file's has {twin.height}"
    for name in twin.columns:
        for i, (e, t) in enumerate(zip(edited[name].to_list(), twin[name].to_list())):
            if not same_value(e, t):
                return f"{name} at its row {i} is {short(e)} where the unedited file's is {short(t)}"
    return "the same values, and yet frames unequal"


def breaches(seen, twin, spec_names, outputs_go_on=True):
    """What the edited bank's outputs break, against the twin's; with
    `outputs_go_on`, group "a"'s own outputs are read too."""
    (frames, closed), (twin_frames, twin_closed) = seen, twin
    found = []
    for name, e, t in zip(spec_names, frames, twin_frames):
        if name != spec_names[-1]:
            if not e.equals(t):
                found.append(f"spec {name!r} (not edited) gives other outputs: {first_difference(e, t)}")
            continue
        if e.schema != t.schema:
            found.append(f"its outputs have other columns: {first_difference(e, t)}")
            continue
        others, twin_others = e.filter(pl.col("@g") != "a"), t.filter(pl.col("@g") != "a")
        if not others.equals(twin_others):
            found.append(f"group \"b\"'s outputs differ: {first_difference(others, twin_others)}")
        mine, twin_mine = (x.filter(pl.col("@g") == "a").drop("@g") for x in (e, t))
        if outputs_go_on:
            found += stalled(mine, twin_mine, "outputs")
    if closed.schema != twin_closed.schema:
        return found + [f"its closed groups have other columns: {first_difference(closed, twin_closed)}"]
    edited_a = (pl.col("spec") == spec_names[-1]) & (pl.col("group") == "a")
    others, twin_others = closed.filter(~edited_a), twin_closed.filter(~edited_a)
    if not others.equals(twin_others):
        found.append(f"the other groups' closed rows differ: {first_difference(others, twin_others)}")
    mine, twin_mine = closed.filter(edited_a), twin_closed.filter(edited_a)
    if mine.height == twin_mine.height and mine.height and outputs_go_on:
        # Each closed row is the last a stream gives: a group closed right
        # after the load gives the edited stream's end there.
        found += stalled(mine.drop("spec", "group", "instance", "session"),
                         twin_mine.drop("spec", "group", "instance", "session"), "closed rows", ends=True)
    elif mine.height != twin_mine.height:
        found.append(f'group "a" closed {mine.height} times where the unedited file\'s closed {twin_mine.height}')
    return found


def own_save(bank, when):
    """What breaks when the bank's save is loaded and saved again."""
    try:
        first = bank.save_bytes()
    except Exception as e:
        return [f"{when}, its save raised {type(e).__name__}: {e}"]
    try:
        again = ModelBank.load_bytes(first).save_bytes()
    except Exception as e:
        return [f"{when}, its own save is refused: {type(e).__name__}: {e}"]
    if again != first:
        return [f"{when}, its own save loaded and saved again gives other bytes, first at "
                f"{first_unequal(unpack(first), unpack(again))}"]
    return []


def try_edit(doc, twin, spec_names, path, edit, held, step):
    """The edited file's verdict: whether it loaded, and what it broke.
    `held` says what the edited value must do (held_to); `step` is told each
    step before it starts, so that a crash is placed."""
    stream = stream_of(doc)
    place = functools.reduce(operator.getitem, path[:-1], stream)
    place[path[-1]] = edited_value(edit, place[path[-1]])
    data = msgpack.packb(doc)
    step("loading it")
    try:
        bank = ModelBank.load_bytes(data)
    except ValueError as e:
        return False, [] if str(e) else ["the load refused it with an empty message"]
    except Exception as e:
        return False, [f"the load raised {type(e).__name__}, not ValueError: {e}"]
    if "refused" in held:
        return True, [f"the load took it, where the words a probe of its field drew leave it out: {held['refused']}"]
    step("saving it right after the load")
    found = own_save(bank, "right after the load")
    step(f"learning {FURTHER} more rows")
    try:
        seen = observe(bank)
    except Exception as e:
        return True, found + [f"learning {FURTHER} more rows raised {type(e).__name__}: {e}"]
    found += breaches(seen, twin, spec_names, outputs_go_on="goes on" in held)
    step(f"saving it after {FURTHER} more rows")
    found += own_save(bank, f"after {FURTHER} more rows")
    return True, found


def serve(request_path, results_path):
    """The child: runs the request's items from `start` on, writing a line
    before each step of each and a line with each verdict. The probes come
    first: the edits are held to what their words say (held_to), read from
    the verdicts of the probes, those of earlier children's included."""
    faulthandler.enable()  # a crash leaves its traceback as the child's last words
    with open(request_path) as f:
        request = json.load(f)
    items = request["items"]
    files = {spec: bytes.fromhex(text) for spec, text in request["files"].items()}
    done = {int(i): v for i, v in request["done"].items()}
    twins, names, domains = {}, {}, None
    with open(results_path, "a") as out:
        def write(**line):
            out.write(json.dumps(line) + "\n")
            out.flush()

        def step(text):  # the item now running's
            write(at=i, step=text)

        for i in range(request["start"], len(items)):
            task, spec, path, rest = items[i]
            if task == "edit" and spec not in twins:
                twin = ModelBank.load_bytes(files[spec])
                names[spec] = twin.spec_names()
                twins[spec] = observe(twin)
            if task == "edit" and domains is None:
                domains = heard_domains([(items[j], v) for j, v in done.items() if items[j][0] == "probe"])[0]
            faulthandler.dump_traceback_later(EDIT_SECONDS, exit=True)
            if task == "edit":
                doc = unpack(files[spec])
                value = edited_value(rest, functools.reduce(operator.getitem, path, stream_of(doc)))
                held = held_to(domains.get((spec, tuple(path)), domains[spec, field_of(path)]), rest, value)
                done[i] = try_edit(doc, twins[spec], names[spec], path, rest, held, step)
            else:
                done[i] = probe(files[spec], path, rest, step)
            faulthandler.cancel_dump_traceback_later()
            write(done=i, verdict=done[i])


CHILD = """
import sys
sys.path.insert(0, sys.argv[1])
import test_bank_saved_domains
test_bank_saved_domains.serve(sys.argv[2], sys.argv[3])
"""


def death(returncode, stderr):
    tail = " | ".join(stderr.decode(errors="replace").strip().splitlines()[-6:])
    if returncode < 0:
        how = f"the process died of {signal.Signals(-returncode).name}"
    elif "Timeout (" in stderr.decode(errors="replace"):
        how = f"it took more than {EDIT_SECONDS} s and was stopped"
    else:
        how = f"the process exited with status {returncode}"
    return f"{how} (its last words: {tail})"


def run_in_child(items, files, folder):
    """Each item's verdict, in a child that is started again after an item
    that kills it: a field's probes, ["probe", spec, path, others], or an
    edit, ["edit", spec, path, edit]."""
    request, results = folder / "request.json", folder / "results.jsonl"
    verdicts, start = {}, 0
    env = {"VANTREL_MAX_THREADS": "1", "POLARS_MAX_THREADS": "1"}
    while start < len(items):
        request.write_text(json.dumps({"items": items, "files": {k: v.hex() for k, v in files.items()},
                                       "start": start, "done": verdicts}))
        proc = start_python("-c", address_cap(CHILD_BYTES) + CHILD, TESTS, str(request), str(results), env=env)
        _, stderr = proc.communicate()
        steps = {}
        for line in results.read_text().splitlines():
            got = json.loads(line)
            if "done" in got:
                verdicts[got["done"]] = got["verdict"]
            else:
                steps[got["at"]] = got["step"]
        left = [i for i in range(start, len(items)) if i not in verdicts]
        if not left:
            break
        if left[0] not in steps:
            raise AssertionError(f"the child failed outside any item: {death(proc.returncode, stderr)}")
        what = f"while {steps[left[0]]}, {death(proc.returncode, stderr)}"
        verdicts[left[0]] = {"said": [], "at": [], "broke": [what]} if items[left[0]][0] == "probe" else [None, [what]]
        start = left[0] + 1
    return [verdicts[i] for i in range(len(items))]


def first_places(files):
    """The first number of each field of the specs' streams, by spec and
    field: the place its domain is probed."""
    places = {}
    for spec, data in files.items():
        for path in numeric_leaves(stream_of(unpack(data))):
            places.setdefault((spec, field_of(path)), list(path))
    return places


def heard_domains(probes):
    """From the fields' probes, [item, verdict], the domains by spec and
    field, and by spec and place where the words are read from a number's
    own entry; and the refusals no table reads, or the probes that broke the
    load, each named by its spec and field."""
    domains, unread = {}, []
    for (_, spec, path, _), verdict in probes:
        f = field_of(path)
        for key, said in [((spec, f), verdict["said"])] + [((spec, tuple(p)), said) for p, said in verdict["at"]]:
            domains[key], words = domains_heard(said)
            unread += [f"{spec} {f}: {w}" for w in words]
        unread += [f"{spec} {f}: {b}" for b in verdict["broke"]]
    return domains, unread


def report(kind, texts, streams, edits, verdicts):
    """Every breach, one line an edit, by spec and path; None when none."""
    lines = []
    for (spec, path, edit), (_, broke) in sorted(zip(edits, verdicts), key=lambda e: (e[0][0], place_order(e[0][1]))):
        if broke:
            old = functools.reduce(operator.getitem, path, streams[spec])
            lines.append(f"{spec} {show_path(path)} = {old!r} edited to {edit}: {'; '.join(broke)}")
    if not lines:
        return None
    loaded = sum(1 for v in verdicts if v[0])
    head = [f"{kind}: {len(lines)} of {len(edits)} edited files break the rule ({loaded} loaded, "
            f"{sum(1 for v in verdicts if v[0] is False)} refused). The banks:"]
    head += [f"  {spec}: {text}" for spec, text in texts.items()]
    return "\n".join(head + lines)


KIND_LIST = vantrel.model_kinds()


@pytest.mark.parametrize("kind", KIND_LIST)
def test_an_edited_number_is_refused_or_runs_as_a_bank_does(kind, tmp_path):
    edits = all_edits(kind)
    if not SWEEP:
        edits = sampled(kind, edits, SAMPLE)
    texts = specs_of(kind)
    files = {spec: saved(text) for spec, text in texts.items()}
    places, fields = first_places(files), {}
    for spec, path, _ in edits:
        fields.setdefault((spec, field_of(path)), []).append(path)
    probes = [["probe", spec, places[spec, f], paths] for (spec, f), paths in sorted(fields.items())]
    verdicts = run_in_child(probes + [["edit", *e] for e in edits], files, tmp_path)
    unread = heard_domains(zip(probes, verdicts))[1]
    assert not unread, (f"{kind}: the load refused these fields' probes in words no table here reads (teach WORDS "
                        f"what they take), or the probe broke it:\n" + "\n".join(unread))
    streams = {spec: stream_of(unpack(data)) for spec, data in files.items()}
    verdicts = verdicts[len(probes):]
    text = report(kind, texts, streams, edits, verdicts)
    assert text is None, text


# The sweep reaches state only where the saved streams hold it: what the
# specs were built to make, after SPLIT rows.
HELD = [
    ("ew_ridge", "traced", ("models",), "a model per halflife of the grid", lambda v: len(v) == 2),
    ("ew_ridge", "traced", ("conformal", 0), "a conformal tracker", len),
    ("ew_ridge", "traced", ("drift", 0), "a drift detector", len),
    ("ew_ridge", "traced", ("resid_q", 0), "residual quantiles", len),
    ("ew_ridge", "traced", ("metrics", 0), "metrics", len),
    ("ew_ridge", "traced", ("models", 0, "model", "EwRidge", "slow"), "a session's slow twin", bool),
    ("ew_ridge", "clocked", ("models", 0, "model", "EwRidge", "win", "snaps", "every"),
     "a window thinned by its budget", lambda v: v > 1),
    ("ew_ridge", "clocked", ("pending",), "rows waiting for their label", len),
    ("ew_class", "clocked", ("models", 0, "model", "EwClass", "win", "snaps", "ring"), "a window of snapshots",
     lambda v: len(v) > 1),
    ("kmeans", "traced", ("models", 0, "model", "KMeans", "clusters"), "seeded clusters", lambda v: len(v) == 2),
    ("micro", "traced", ("models", 0, "model", "Micro", "mc"), "micro-clusters", lambda v: len(v) > 2),
    ("marginal", "clocked", ("models", 0, "model", "Marginal", "bins"), "fitted bins", bool),
    ("hmm", "traced", ("models", 0, "model", "Hmm", "seeded"), "seeded states", bool),
    ("bocpd", "traced", ("models", 0, "model", "Bocpd", "runs"), "run lengths", lambda v: len(v) > 10),
    ("corrchange", "traced", ("models", 0, "model", "CorrChange", "ring"), "a ring of rows", len),
    ("rcov", "clocked", ("models", 0, "model", "Rcov", "gamma"), "autocovariances", len),
]


@pytest.mark.parametrize("kind, spec, path, what, held", HELD, ids=[f"{h[0]} {h[3]}" for h in HELD])
def test_the_saved_streams_hold_what_the_edits_should_reach(kind, spec, path, what, held):
    stream = stream_of(unpack(saved(specs_of(kind)[spec])))
    assert held(functools.reduce(operator.getitem, path, stream)), (kind, spec, what)


# The harness holds only if msgpack gives back the very bytes of an untouched
# save, and the twin, loaded from them, runs as the bank saved.
@pytest.mark.parametrize("kind", KIND_LIST)
def test_an_untouched_file_repacked_runs_as_the_bank_saved(kind):
    for spec, text in specs_of(kind).items():
        bank = ModelBank(text)
        bank.fit_predict(FRAME.slice(0, SPLIT))
        data = bank.save_bytes()
        assert msgpack.packb(unpack(data)) == data, spec
        twin, ran = observe(ModelBank.load_bytes(msgpack.packb(unpack(data)))), observe(bank)
        assert breaches(twin, ran, bank.spec_names()) == [], spec  # nothing is read into equal runs
        for e, t in zip(twin[0], ran[0]):
            assert e.equals(t), (spec, first_difference(e, t))
        assert twin[1].equals(ran[1]), spec
