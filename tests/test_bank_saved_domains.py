"""Every number a saved bank file holds may have been edited by a hostile
user. For one or two specs of every kind, a bank of two groups is saved, and
each number in group "a"'s saved stream is replaced in turn by NaN, +inf,
-inf, -1, 0, 1e300 and 2**64-1 through Python's msgpack. Each edited file is
either refused by the load with a ValueError that says something, or it
loads, learns further rows beside a twin loaded from the unedited file, and
then:
  - its own save loads back and saves again to the same bytes (right after
    the load and after the rows): a bank always takes its own saves;
  - for a value no data makes (NaN, an infinity, a negative number; a
    weight or count of the rows learned, a sum of clock steps under
    max_dclock, or a posterior's log joint, past what the rows seen carry; a
    normalised co-moment past what values within the rows' bound make; a
    test's log wealth past what its trials make), no output of group "a" is
    null or NaN at its last row, nor in any of its closed rows (each the
    last of a stream), where the twin's is finite, nor does a continuous
    output hold one value over every row since the load where the twin's
    moves over its last TAIL rows: such an edit, where a field's domain
    takes it, may shift what the bank learns, not stop it learning. Any
    other value (0, a huge number rows can make) is a state the code may
    hold, and is held to the other rules alone;
  - every other group's outputs, and every other spec's, are exactly the
    twin's.
The edits run in a child process, so that one that crashes the process or
hangs is named rather than taking the test run down; the child is started
again after it. `make test` runs a fixed sample of the edits, spread over
the fields of each kind's streams; VANTREL_DOMAIN_SWEEP=1 runs them all.
Every breach of a kind is reported together, each with its spec, the path of
the edited number in the stream, the edit and what broke."""
import faulthandler
import functools
import json
import math
import operator
import os
import random
import signal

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
# The edits to values no data makes, after which outputs must go on.
FOREIGN = {"nan", "inf", "-inf", "-1"}
# The numbers that weigh or count the rows a stream has learned, by the last
# keys of their path (a model's by its kind's name): each row adds at most
# its weight (1 without a weight column) or 1, so that none passes the rows
# seen times their weight. After SPLIT rows, 1e300 is past that in every
# spec, and 2**64-1 in one without weights.
ROW_SUMS = [("conformal", "cov_w"), ("autocorr", "w"), ("metrics", "hit_w"), ("resid_w",), ("drift", "n"),
            ("resid_q", "np"), ("SeqTest", "n_pos"), ("SeqTest", "n_neg"), ("SeqTest", "w_sum"),
            ("Bocpd", "runs", "n"), ("Bocpd", "n_eff"), ("CorrChange", "n_eff"), ("Deco", "rho_w"),
            ("EwClass", "n_eff"), ("acc", "wj"), ("acc", "cross", "w"), ("slow", "wj"), ("slow", "cross", "w"),
            ("Kalman", "wj"), ("Huber", "wj"), ("Quantile", "wj"), ("sel_w",)]
# A co-moment accumulator, known by its fields wherever it is held (a
# tracker's, a model's, a class's, a Gram block's, an hmm state's): its
# weight and its rows' squared weights are such sums too (an hmm state's
# weight adds 1 for the moments its spec gives).
CO_MOMENTS = {"w_sum", "prior_scale", "m", "c"}
ROW_SUMS_OF_CO_MOMENTS = ("w_sum", "q_sum")
# Its co-moments normalised by that weight lie within 2^676 where rows alone
# made them: 1e300 is past that everywhere but in an hmm state (by its kind's
# name in the path), which starts from the co-moments its spec gives.
GIVEN_MOMENTS = "Hmm"
# A posterior's log joints, which start at 0 and which a row moves by at most
# what its density can be (a bound that grows with the rows' weight): past
# 1e300 in every spec, past 2**64-1 in one without weights.
LOG_JOINTS = [("Bocpd", "logjoint")]
# The sums of the clock steps handed to a model, each at most the spec's
# max_dclock: past the rows seen times it, where a spec caps the step.
CLOCK_SUMS = [("win", "clock"), ("decay_time",)]
# A test's log wealth, which each of its trials (at most the rows seen) moves
# by at most 37.
WEALTH = [("SeqTest", "log_e_pos"), ("SeqTest", "log_e_neg")]
# The co-moments normalised by their weight (variances, covariances) of
# values whose means lie within the rows' bound: none passes 2^676, so 1e300
# is past what rows make.
MOMENTS = [("autocorr", "var"), ("autocorr", "cross"), ("diag", "c"), ("stats", "c"), ("scaler", "c"), ("cross", "c")]
# A continuous output moves where its values spread by more than this share
# of their size: rounding alone does not.
MOVES = 1e-9
INTS = {"-1": -1, "0": 0, "2**64-1": 2**64 - 1}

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


def held_by(path, fields):
    """Whether the path is one of the fields, by the last keys of its path (a
    model's anywhere in it, the stream's own at its top)."""
    keys = tuple(k for k in path if isinstance(k, str))
    return any(keys[-len(p):] == p and (keys[0] == "models" or len(keys) == len(p)) for p in fields)


def owner_of(stream, path):
    """The innermost record on the path to a number: the one whose field it is."""
    node = owner = stream
    for key in path[:-1]:
        node = node[key]
        if isinstance(node, dict):
            owner = node
    return owner


def no_data_makes(path, owner, edit, spec):
    """Whether no rows make the edited value, at `path` in the record
    `owner`, in a spec whose `weighted` and `capped` tell whether it has a
    weight column and caps clock steps: then the edited group's outputs must
    go on."""
    if edit in FOREIGN:
        return True
    huge = edit in ("1e300", "2**64-1")
    field = [k for k in path if isinstance(k, str)][-1]
    co_moments = CO_MOMENTS <= owner.keys()
    if co_moments and field == "c" and GIVEN_MOMENTS not in path:
        return edit == "1e300"
    if (co_moments and field in ROW_SUMS_OF_CO_MOMENTS) or held_by(path, ROW_SUMS + LOG_JOINTS):
        return edit == "1e300" or (huge and not spec["weighted"])
    if held_by(path, CLOCK_SUMS):
        return huge and spec["capped"]
    if held_by(path, WEALTH):
        return huge
    return held_by(path, MOMENTS) and edit == "1e300"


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


def try_edit(doc, twin, spec_names, path, edit, spec, step):
    """The edited file's verdict: whether it loaded, and what it broke.
    `step` is told each step before it starts, so that a crash is placed."""
    stream = stream_of(doc)
    place = functools.reduce(operator.getitem, path[:-1], stream)
    place[path[-1]] = edited_value(edit, place[path[-1]])
    owner = owner_of(stream, path)
    data = msgpack.packb(doc)
    step("loading it")
    try:
        bank = ModelBank.load_bytes(data)
    except ValueError as e:
        return False, [] if str(e) else ["the load refused it with an empty message"]
    except Exception as e:
        return False, [f"the load raised {type(e).__name__}, not ValueError: {e}"]
    step("saving it right after the load")
    found = own_save(bank, "right after the load")
    step(f"learning {FURTHER} more rows")
    try:
        seen = observe(bank)
    except Exception as e:
        return True, found + [f"learning {FURTHER} more rows raised {type(e).__name__}: {e}"]
    found += breaches(seen, twin, spec_names, outputs_go_on=no_data_makes(path, owner, edit, spec))
    step(f"saving it after {FURTHER} more rows")
    found += own_save(bank, f"after {FURTHER} more rows")
    return True, found


def serve(request_path, results_path):
    """The child: runs the request's edits from `start` on, writing a line
    before each step of each and a line with each verdict."""
    faulthandler.enable()  # a crash leaves its traceback as the child's last words
    with open(request_path) as f:
        request = json.load(f)
    files, twins, names = {}, {}, {}
    with open(results_path, "a") as out:
        def write(**line):
            out.write(json.dumps(line) + "\n")
            out.flush()

        for i in range(request["start"], len(request["edits"])):
            spec, path, edit = request["edits"][i]
            if spec not in files:
                files[spec] = bytes.fromhex(request["files"][spec])
                twin = ModelBank.load_bytes(files[spec])
                names[spec] = twin.spec_names()
                twins[spec] = observe(twin)
            faulthandler.dump_traceback_later(EDIT_SECONDS, exit=True)
            verdict = try_edit(unpack(files[spec]), twins[spec], names[spec], path, edit, request["facts"][spec],
                               lambda step: write(at=i, step=step))
            faulthandler.cancel_dump_traceback_later()
            write(done=i, loaded=verdict[0], broke=verdict[1])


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


def run_edits(edits, files, facts, folder):
    """Each edit's verdict, (loaded, what broke), in a child that is started
    again after an edit that kills it."""
    request, results = folder / "request.json", folder / "results.jsonl"
    verdicts, start = {}, 0
    env = {"VANTREL_MAX_THREADS": "1", "POLARS_MAX_THREADS": "1"}
    while start < len(edits):
        request.write_text(json.dumps({"edits": edits, "files": {k: v.hex() for k, v in files.items()},
                                       "facts": facts, "start": start}))
        proc = start_python("-c", address_cap(CHILD_BYTES) + CHILD, TESTS, str(request), str(results), env=env)
        _, stderr = proc.communicate()
        steps = {}
        for line in results.read_text().splitlines():
            got = json.loads(line)
            if "done" in got:
                verdicts[got["done"]] = (got["loaded"], got["broke"])
            else:
                steps[got["at"]] = got["step"]
        left = [i for i in range(start, len(edits)) if i not in verdicts]
        if not left:
            break
        if left[0] not in steps:
            raise AssertionError(f"the child failed outside any edit: {death(proc.returncode, stderr)}")
        verdicts[left[0]] = (None, [f"while {steps[left[0]]}, {death(proc.returncode, stderr)}"])
        start = left[0] + 1
    return [verdicts[i] for i in range(len(edits))]


def report(kind, edits, verdicts):
    """Every breach, one line an edit, by spec and path; None when none."""
    texts = specs_of(kind)
    streams = {spec: stream_of(unpack(saved(text))) for spec, text in texts.items()}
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
    files = {spec: saved(text) for spec, text in specs_of(kind).items()}
    tested = {spec: json.loads(text)[-1] for spec, text in specs_of(kind).items()}
    facts = {spec: {"weighted": "weight" in s, "capped": "max_dclock" in s} for spec, s in tested.items()}
    verdicts = run_edits(edits, files, facts, tmp_path)
    text = report(kind, edits, verdicts)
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
