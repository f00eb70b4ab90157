"""A saved file cannot change what its spec runs, for every setting a spec
decides, found without a list of them. For every kind, the options a spec can
hold are read back from the module (the filled spec, and the fields its
unknown-field refusal lists), each is given every value it accepts out of a
pool (numbers of several sizes, booleans, texts, lists, and the words its own
refusal of an unknown word lists), and for every two values that make
different runs, a bank saved under one is loaded with its file's specs
replaced by those of a bank built under the other, with the specs given and
without. It must be refused, or go on otherwise than the first value does.
An option that no two values reach fails the test unless a small table says
why it takes one value or changes no run, so a new option is checked the day
it is added. Beside the search, the settings found taken unchecked so far
each get a row: a real save mutated through Python's msgpack is refused in
the exact words, naming the setting by its spec option."""
import functools
import json
import math
import re

import msgpack
import polars as pl
import pytest

import vantrel
from bank_data import CLOCKED, CLOSING, COMMON, KINDS, TRACED, bank_specs, make_frame, plain_spec, refusal, \
    unpack, unreadable_setting, with_options

ModelBank = vantrel.ModelBank
WHY = "a saved file cannot change what its spec runs"


FRAME = make_frame()
# A short first chunk leaves every stream short of its warm-up, so what
# decides readiness still shows in the second; the second ends past every
# warm-up, so what a warm-up builds shows in the third.
CUTS = (0, 8, 48, FRAME.height)


# Fields of a spec that are not settings of a run by nature: what it is
# called, what it is, and what it reads (its targets, features, group and the
# columns it names).
NOT_SETTINGS = {"name", "model", "type", "targets", "features", "group", "clock", "session", "weight"}

PROBE = "zz_probe"
NUMBERS = [1, 0, 0.5, 1.5, 3, 0.1, 20, 0.9, 2, 100, 0.01, 5, 1000, 0.3, -1]
TEXTS = ["x1", "x2", "w", "inf", "auto", "p", "q", "r", "@h5", "@h20"]
LISTS = [[0.5], [2.0], [0.1, 0.9], [1, 2], [1, 3], [0.0, 1.0], [1.0, -1.0], [0.2, 0.5, 0.8],
         [0.9, 0.1, 0.1, 0.9], [1.0, 0.0, 0.0, 1.0], [-1.0, -1.0, 1.0, 1.0], [2.0, 0.0, 0.0, 2.0, 1.0, 0.0, 0.0, 1.0],
         [[-1.0, 0.0, 1.0], [-1.0, 0.0, 1.0]], [[2.0, -2.0, -2.0, 2.0], [0.0, 0.5, 0.5, 0.0]], [[0.0, 1.0, -0.5]],
         [0.25], [0.2, 0.8], [1], [2], ["x1"], ["x1", "x2"], ["a", "b", "c"], ["b", "a"],
         [["one", ["x1"]], ["both", ["x1", "x2"]]], [["all", ["x1", "x2"]]]]
POOL = [True, False] + NUMBERS + TEXTS + LISTS
MAX_VALUES = 10  # values run per option and base, the base's own first
MAX_PAIRS = 2  # pairs that make different runs checked per option, each both ways

# Options a kind takes one value of, in its own words: every other value of
# the option is refused with one of these texts, or needs an option that is
# (conformal_rate needs conformal, drift_delta needs emit_drift, ...).
ONE_VALUE = [
    # A kind that predicts nothing has no residuals to track.
    r"does not apply to \w+ \(it has no predictions, so no residuals\)",
    r"coef_every does not apply to \w+ \(it reports no coefficients\)",
    # The error-inflation gate reads the ridge system only ew_ridge keeps.
    r"needs a model with a ridge system to (gate on|read the leverage from) \(ew_ridge\)",
    # What forgets in these kinds is not a decay.
    r"halflife/lam do not apply to \w+",
    # A kind that closes its groups (rcov) cannot hold rows back for their
    # labels.
    r"group_close does not work with label_delay",
]
# Options that take two values but change no run of some kinds: the kinds,
# and why.
NO_DECAY = ("seqtest", "marginal", "rcov", "bocpd")
NO_EFFECT = {
    # Only the regressors fit an intercept; the other kinds accept the field.
    "add_intercept": (("ew_cov", "holt", "kmeans", "micro", "ew_class", "seqtest", "marginal", "deco", "rcov", "hmm",
                       "corrchange", "bocpd"), "fits no intercept"),
    # These kinds hold nothing that decays over the clock or settles.
    "max_dclock": (("seqtest", "bocpd"), "decays nothing over the clock"),
    "min_settled_frac": (NO_DECAY, "withholds nothing by how settled it is"),
    "min_periods": (("rcov",), "a realised covariance is given whenever its block closes"),
    # The one word of the option, and the default written out.
    "kernel": (("rcov",), '"parzen" is its only kernel'),
    # Bounds of memory and work that change no result they let through.
    "bin_budget": (("marginal",), "a bound on memory"),
    "shards": (("marginal",), "the same results in any number of shards"),
}


def with_option(spec, option, value):
    """The spec with the option set (a None value removes it), at the top or
    in its model, wherever the option is the kind's."""
    return with_options(spec, {option: value}, TOP_LEVEL)


def listed_fields(message):
    """The fields an unknown-field refusal of PROBE lists."""
    return re.findall(r"`([^`]+)`", message.split(f"`{PROBE}`", 1)[1])


TOP_LEVEL = set(json.loads(ModelBank(json.dumps([{**COMMON, "model": {"type": "ew_ridge"}}])).specs_json())[0])
TOP_LEVEL |= set(listed_fields(refusal(vantrel.validate_spec, json.dumps({**COMMON, "model": {"type": "ew_ridge"},
                                                                         PROBE: 1}))))


@functools.cache
def options_of(kind):
    """The kind's options: the filled spec's fields and its model's, and the
    fields the unknown-field refusals list (which name the options a filled
    spec leaves out)."""
    spec = plain_spec(kind)
    filled = json.loads(ModelBank(bank_specs(kind, spec)).specs_json())[-1]
    model = list(filled["model"]) + listed_fields(refusal(vantrel.validate_spec, json.dumps(
        {**spec, "model": {**spec["model"], PROBE: 1}})))
    return [o for o in dict.fromkeys(list(filled) + sorted(TOP_LEVEL) + model) if o not in NOT_SETTINGS]


def accepts(kind, spec):
    text = bank_specs(kind, spec)
    return refusal(vantrel.validate_spec, json.dumps(spec)) is None and refusal(ModelBank, text) is None


def words_of(spec, option):
    """The words the option's refusals of an unknown word list (quoted, or
    bare after "expected"), each in the form its probe took: a word, a list
    of one, or a map of one to a small and a large number."""
    forms = []
    for shape, form in ((PROBE, lambda w: [w]), ([PROBE], lambda w: [[w]]),
                        ({PROBE: 1}, lambda w: [{w: 0.0001}, {w: 256}])):
        message = refusal(vantrel.validate_spec, json.dumps(with_option(spec, option, shape))) or ""
        words = re.findall(r'[`"]([A-Za-z_][A-Za-z0-9_]*)[`"]', message)
        words += re.findall(r"[A-Za-z_][A-Za-z0-9_]*", message.rpartition("expected")[2])
        forms += [f for w in dict.fromkeys(words) if w != PROBE for f in form(w)]
    return forms


def form(value):
    """A value's form: its type, a list's length and its items' forms, a
    map's words."""
    if isinstance(value, list):
        return ("list", tuple(form(v) for v in value))
    if isinstance(value, dict):
        return ("map", tuple(value))
    return type(value).__name__


def nameless(x):
    """A series or frame with its names, and its fields' names, by place."""
    if isinstance(x, pl.DataFrame):
        return x.rename({c: str(i) for i, c in enumerate(x.columns)})
    if x.dtype == pl.Struct:
        x = x.struct.rename_fields([str(i) for i in range(len(x.struct.fields))])
    return x.rename("")


def same(x, y, names=True):
    """Whether two things a bank gave are equal: frames and series exactly
    as polars compares them (NaN equal to NaN, nulls in place, types too, and
    names unless `names` is false), floats by value with NaN equal to NaN."""
    if type(x) is not type(y):
        return False
    if isinstance(x, (pl.Series, pl.DataFrame)) and not names:
        x, y = nameless(x), nameless(y)
    if isinstance(x, pl.Series):
        return x.equals(y, check_dtypes=True, check_names=True)
    if isinstance(x, pl.DataFrame):
        return x.schema == y.schema and x.equals(y)
    if isinstance(x, (list, tuple)):
        try:
            if x == y:  # no NaN and nothing polars compares by item
                return True
        except (TypeError, pl.exceptions.PolarsError):
            pass
        return len(x) == len(y) and all(same(a, b, names) for a, b in zip(x, y))
    if isinstance(x, float):
        return x == y or (math.isnan(x) and math.isnan(y))
    return x == y


def chunk(k):
    return FRAME.slice(CUTS[k], CUTS[k + 1] - CUTS[k])


def observe(bank, k):
    """What a bank gives for chunk k: its outputs, then what its queries of
    the last spec read (closed groups, coefficients, marginal pairs) and its
    notices; or the chunk's refusal."""
    try:
        outs = bank.fit_predict(chunk(k), row_base=CUTS[k])
    except ValueError as e:
        return ("chunk refused", str(e))
    spec = len(outs) - 1
    seen = list(outs)
    for query in (bank.closed_groups, bank.coef, bank.marginal):
        try:
            seen.append(query(spec))
        except ValueError as e:
            seen.append(str(e))
    seen.append(tuple(bank.take_notices()))
    return ("ran", seen)


class Run:
    """A bank built under one spec fed the chunks in turn, saved before each
    but the first."""

    def __init__(self, kind, spec):
        self.spec, self.text = spec, bank_specs(kind, spec)
        self.why = refusal(vantrel.validate_spec, json.dumps(spec)) or refusal(ModelBank, self.text)
        self.fits = False
        if self.why:
            return
        bank = ModelBank(self.text)
        self.filled = bank.specs_json()
        self.seen, self.saves = [observe(bank, 0)], [None]
        for k in range(1, len(CUTS) - 1):
            going = self.seen[-1][0] == "ran"  # a refused chunk stops a bank
            self.saves.append(bank.save_bytes() if going else None)
            self.seen.append(observe(bank, k) if going else ("stopped",))
        self.fits = self.seen[0][0] == "ran"
        if not self.fits:
            self.why = self.seen[0][1]

    @functools.cached_property
    def specs(self):
        """The specs as the bank's file holds them."""
        return unpack(ModelBank(self.text).save_bytes())["specs"]

    @functools.cached_property
    def reloaded(self):
        """What each save gives for the next chunk, loaded back."""
        return [None] + [observe(ModelBank.load_bytes(self.saves[k]), k) if self.saves[k] else None
                         for k in range(1, len(CUTS) - 1)]


def crossed(a, b, k):
    """A's save before chunk k with B's specs in the file, loaded without
    specs and with B's: each refused (its text), or run on chunk k."""
    doc = unpack(a.saves[k])
    doc["specs"] = b.specs
    data = msgpack.packb(doc)
    got = {}
    for given in (None, b.text):
        how = "with the specs" if given else "without specs"
        try:
            bank = ModelBank.load_bytes(data, given)
        except ValueError as e:
            got[how] = ("refused", str(e))
            continue
        seen = observe(bank, k)
        # The first value's numbers under the second's names (a quantile's
        # column named after the spec's level) ran it too, where the two
        # values' own numbers differ.
        got[how] = (("ran as the first value" if same(seen, a.reloaded[k]) else
                     "ran the first value's numbers" if same(seen, a.reloaded[k], names=False) and
                     not same(a.reloaded[k], b.seen[k], names=False) else
                     "ran as the second value" if same(seen, b.seen[k]) else "ran otherwise"), "")
    return got


def show(value):
    return json.dumps(value)


class Survey:
    """Every option of one kind, searched."""

    def __init__(self, kind):
        self.kind = kind
        self.options = options_of(kind)
        plain = plain_spec(kind)
        self.bases = {"plain": plain}
        if "halflife" in plain:
            self.bases["no halflife"] = {k: v for k, v in plain.items() if k != "halflife"}
        self.bases["traced"] = self.grown(plain, TRACED)
        self.bases["clocked"] = self.grown(plain, CLOCKED)
        # CLOCKED's window reaches every kind that keeps one.
        assert ("window" in self.bases["clocked"]["model"]) == ("window" in self.options), kind
        self.bases["closing"] = self.grown(plain, CLOSING)
        for i, extra in enumerate(KINDS.get(kind, {}).get("bases", [])):
            spec = plain
            for option, value in extra.items():
                spec = with_option(spec, option, value)
            assert self.run(spec).fits, (kind, extra)
            self.bases[f"{kind} {i}"] = spec
        self.unread = set()
        # option -> ("checked", [(base, a, b, k, {how: outcome})]) or
        # ("one value", refusals) or ("no effect", [(base, values)])
        self.found = {option: self.search(option) for option in options_of(kind)}

    @functools.cache
    def run_of(self, text):
        return Run(self.kind, json.loads(text))

    def run(self, spec):
        return self.run_of(json.dumps(spec, sort_keys=True))

    def grown(self, spec, extras):
        """The spec with every group of extras the kind accepts and can run,
        added until no more can be."""
        left = [e for e in extras if all(o in TOP_LEVEL or o in options_of(self.kind) for o in e)]
        while True:
            for extra in left:
                t = spec
                for option, value in extra.items():
                    t = with_option(t, option, value)
                if accepts(self.kind, t) and self.run(t).fits:
                    spec = t
                    left.remove(extra)
                    break
            else:
                return spec

    def values(self, base, option, refusals):
        """The values the option takes on the base, its own first, each once
        as the filled spec reads it: (what, value, run). A value refused for
        another option of the base (one that needs it, or that it rules out)
        is tried without that option too. The refusals of the others are
        kept."""
        place = base if option in TOP_LEVEL else base["model"]
        seen = []
        for v in [place.get(option), None] + words_of(base, option) + POOL:
            if (option, show(v)) in self.unread:
                continue
            spec = with_option(base, option, v)
            tries = [(show(v), spec)]
            why = self.run(spec).why
            if why and why.startswith("invalid spec: "):
                # Not read as a value of the option, whatever the base.
                self.unread.add((option, show(v)))
                refusals.add(why)
                continue
            if why:
                named = set(re.findall(r"\w+", why))
                named = [o for o in self.options if o != option and o in named and (o in spec or o in spec["model"])]
                tries += [(f"{show(v)} without {o}", with_option(spec, o, None)) for o in named]
                if len(named) > 1:
                    tries.append((f"{show(v)} without {', '.join(named)}", functools.reduce(
                        lambda t, o: with_option(t, o, None), named, spec)))
            for what, spec in tries:
                run = self.run(spec)
                if not run.fits:
                    refusals.add(run.why)
                elif run.filled not in seen:
                    seen.append(run.filled)
                    yield what, v, run
                    if len(seen) == MAX_VALUES:
                        return
                    break

    def search(self, option):
        """The pairs of values that make different runs, crossed both ways:
        pairs of two values of one form first (a list as long, a map of the
        same word: a setting can hide where only a shape is checked), then
        one of two forms and one of a value and its absence, the first such
        on the first bases that have them, looking no further than the
        first base with a pair of one form."""
        refusals, tried = set(), []
        pairs = {"same form": [], "two forms": [], "absent": []}
        for name, base in self.bases.items():
            found = []
            for what, v, run in self.values(base, option, refusals):
                for other, w, earlier in found:
                    ks = [k for k in range(1, len(CUTS) - 1) if not same(earlier.seen[k], run.seen[k])]
                    sort = ("absent" if v is None or w is None else
                            "same form" if form(v) == form(w) else "two forms")
                    if ks and len(pairs[sort]) < (MAX_PAIRS if sort == "same form" else 1):
                        pairs[sort].append((name, (other, earlier), (what, run), ks))
                found.append((what, v, run))
                if len(pairs["same form"]) == MAX_PAIRS:
                    break
            if len(found) > 1:
                tried.append((name, [w for w, _, _ in found]))
            if pairs["same form"]:
                break
        if not any(pairs.values()):
            return ("no effect", tried) if tried else ("one value", sorted(refusals))
        checked = []
        for name, one, two, ks in [p for sort in pairs.values() for p in sort]:
            for k in ks:
                for (x, a), (y, b) in ((one, two), (two, one)):
                    if a.saves[k] is not None:
                        checked.append((name, x, y, k, crossed(a, b, k)))
        return ("checked", checked)


@functools.cache
def survey(kind):
    return Survey(kind)


KIND_LIST = vantrel.model_kinds()


def one_valued(found, option):
    """Whether the refusals of an option's values say, in the kind's words,
    that it takes one value here, itself or through the option it needs."""
    _, refusals = found[option]
    for why in refusals:
        if any(re.search(p, why) for p in ONE_VALUE):
            return True
        needed = re.search(rf'spec "s": {option}\b[^;]*? needs (\w+)', why)
        if needed and needed.group(1) in found and found[needed.group(1)][0] == "one value" and \
                one_valued(found, needed.group(1)):
            return True
    return False


@pytest.mark.parametrize("kind", KIND_LIST)
def test_every_option_reaches_two_values_that_run_differently(kind):
    found = survey(kind).found
    unreached = []
    for option, (status, detail) in found.items():
        if status == "checked" or (status == "no effect" and kind in NO_EFFECT.get(option, ((),))[0]):
            continue
        if status == "one value" and one_valued(found, option):
            continue
        if status == "one value":
            detail = [why for why in detail if "invalid type" not in why]
        unreached.append(f"{option}: {status}: {detail}")
    assert not unreached, "\n".join(unreached)


@pytest.mark.parametrize("kind", KIND_LIST)
def test_a_file_saved_under_one_value_never_runs_it_under_the_specs_of_another(kind):
    bad = {}
    for option, (status, detail) in survey(kind).found.items():
        if status != "checked":
            continue
        # A crossing that ran exactly as the second value shows that value is
        # the one read; the same crossing after a longer history that runs as
        # the first found it idle there (a drift action with no alarm to act
        # on), not the file's value at work.
        read = {(base, a, b, how) for base, a, b, _, got in detail for how, (outcome, _) in got.items()
                if outcome == "ran as the second value"}
        for base, a, b, k, got in detail:
            for how, (outcome, why) in got.items():
                if outcome in ("ran as the first value", "ran the first value's numbers") and \
                        (base, a, b, how) not in read:
                    bad.setdefault(option, []).append(f"{a} -> {b} before chunk {k} ({base}, {how})")
                elif outcome == "refused" and WHY not in why and not why.startswith("saved "):
                    bad.setdefault(option, []).append(f"{a} -> {b} ({base}, {how}) refused as {why!r}")
    assert not bad, "\n".join(f"{option}: the file's value ran in {len(cases)}: {'; '.join(cases)}"
                               for option, cases in bad.items())


# The settings found taken unchecked, each a row: a real save with one field
# outside the models' configurations edited through msgpack. Measured before
# the check, loading each edited file and running the 352 rows that follow
# (make_frame(400)) gave: alpha 0.1 -> 0.5, coverage 0.354 instead of 0.975
# in group a; conformal_rate 0.05 -> 0.5, coverage 0.894; drift_threshold
# 10 -> 0.01, 23 drift alarms instead of 0; drift_delta 0.5 -> 0, 1 alarm;
# window 20 -> 1e9, n_eff 183 instead of 21 in group a; micro's eps2 0.5 ->
# 50, 42 outlier rows instead of 105; kmeans' far_factor, other clusters;
# ew_cov's Gram precision_prior, the quantile steps and the residual window,
# other outputs of their spec.
FIELD_SPECS = [
    {"name": "ci", "model": {"type": "ew_ridge"}, "targets": ["y"], "features": ["x1", "x2"], "halflife": 10,
     "group": "g", "conformal": 0.9, "resid_quantiles": [0.1, 0.9], "emit_drift": True, "drift_threshold": 10},
    # A window with a residual tracker keeps a residual window beside the model's.
    {"name": "win", "model": {"type": "ew_ridge", "window": 20}, "targets": ["y"], "features": ["x1", "x2"],
     "halflife": 1000, "group": "g", "conformal": 0.9},
    {"name": "cov", "model": {"type": "ew_cov", "stats": ["mean", "mahal"], "mahal_quantiles": [0.9],
                              "precision_prior": 0.01}, "targets": [], "features": ["x1", "x2"], "halflife": 10,
     "group": "g"},
    {"name": "mc", "model": {"type": "micro", "eps": 0.5}, "targets": [], "features": ["x1", "x2"], "halflife": 10,
     "group": "g"},
    {"name": "km", "model": {"type": "kmeans", "k": 2, "warm_rows": 6}, "targets": [], "features": ["x1", "x2"],
     "halflife": 10, "group": "g"},
    # A budget small enough that the model's window thins within 48 rows.
    {"name": "thin", "model": {"type": "ew_ridge", "window": 20, "window_budget": {"thin": 0.001}}, "targets": ["y"],
     "features": ["x1", "x2"], "halflife": 1000, "group": "g", "conformal": 0.9},
    {"name": "mcl", "model": {"type": "micro", "eps": 0.5, "macro_link": 2}, "targets": [], "features": ["x1", "x2"],
     "halflife": 10, "group": "g"},
    {"name": "mb", "model": {"type": "marginal", "bin_edges": [[-1, 0, 1], [-1, 0, 1]]}, "targets": ["y"],
     "features": ["x1", "x2"], "halflife": 10, "group": "g"},
    {"name": "hm", "model": {"type": "hmm", "k": 2, "precision_prior": 1.0, "means": [-1.0, 0.0, 1.0, 0.0],
                              "covs": [1.0, 0.0, 0.0, 1.0, 1.0, 0.0, 0.0, 1.0]},
     "targets": ["y"], "features": ["x1", "x2"], "halflife": 10, "group": "g"},
    {"name": "ld", "model": {"type": "ew_ridge"}, "targets": ["y"], "features": ["x1", "x2"], "halflife": 10,
     "group": "g", "label_delay": 3},
]
FIELD_TEXT = json.dumps(FIELD_SPECS)
STEPS = [0.0, 0.05, 0.1, 0.15, 1.0]
# (what, spec, the field's path in the stream of group "a", the value
# written, the setting's name, the value read and the value built as the
# message writes them)
FIELDS = [
    ("conformal alpha", "ci", ("conformal", 0, 0, "alpha"), 0.5, "alpha (from conformal)", "0.5",
     "0.09999999999999998"),
    ("conformal rate", "ci", ("conformal", 0, 0, "rate"), 0.5, "conformal_rate", "0.5", "0.05"),
    ("drift threshold", "ci", ("drift", 0, 0, "threshold"), 0.01, "drift_threshold", "0.01", "10.0"),
    ("drift delta", "ci", ("drift", 0, 0, "delta"), 0.0, "drift_delta", "0.0", "0.5"),
    ("residual quantile steps", "ci", ("resid_q", 0, 0, 1, "dn"), STEPS, "dn (from resid_quantiles)",
     "[0.0,0.05,0.1,0.15,1.0]", "[0.0,0.45,0.9,0.95,1.0]"),
    ("Mahalanobis quantile steps", "cov", ("models", 0, "model", "EwCovModel", "mahal_q", 0, "dn"), STEPS,
     "dn (from mahal_quantiles)", "[0.0,0.05,0.1,0.15,1.0]", "[0.0,0.45,0.9,0.95,1.0]"),
    ("window length", "win", ("models", 0, "model", "EwRidge", "win", "snaps", "window"), 1e9, "window",
     "1000000000.0", "20.0"),
    ("residual window length", "win", ("resid_win", 0, "snaps", "window"), 1e9, "window", "1000000000.0", "20.0"),
    ("micro eps2", "mc", ("models", 0, "model", "Micro", "eps2"), 50.0, "eps2 (from eps)", "50.0", "0.5"),
    ("kmeans far_factor", "km", ("models", 0, "model", "KMeans", "far_factor"), 1e9, "far_factor (from features)",
     "1000000000.0", "5.0"),
    ("ew_cov Gram precision_prior", "cov", ("models", 0, "model", "EwCovModel", "cov", "precision_prior"), 100.0,
     "precision_prior", "100.0", "0.01"),
    # Under the default budget, which refuses rather than thins, nothing
    # moves a window's snapshot spacing.
    ("window spacing", "win", ("models", 0, "model", "EwRidge", "win", "snaps", "every"), 2, "window_every", "2", "1"),
    ("residual window spacing", "win", ("resid_win", 0, "snaps", "every"), 2, "window_every", "2", "1"),
    ("micro link radius given by macro_link", "mcl", ("models", 0, "model", "Micro", "link2"), 7.0,
     "link2 (from macro_link)", "7.0", "2.0"),
    ("marginal bin edges given", "mb", ("models", 0, "model", "Marginal", "bins", "hist", "edges"),
     [[-2.0, 0.0, 2.0], [-1.0, 0.0, 1.0]], "bin_edges", "[[-2.0,0.0,2.0],[-1.0,0.0,1.0]]",
     "[[-1.0,0.0,1.0],[-1.0,0.0,1.0]]"),
    ("error inflation factors kept", "ci", ("models", 0, "model", "EwRidge", "keep_factor"), True,
     "emit_error_inflation", "true", "false"),
    ("hmm states seeded by given means", "hm", ("models", 0, "model", "Hmm", "seeded"), False,
     "seeded (from means)", "false", "true"),
]


@pytest.fixture(scope="module")
def field_save():
    bank = ModelBank(FIELD_TEXT)
    bank.fit_predict(make_frame(400).slice(0, 48))
    return bank.save_bytes()


@pytest.mark.parametrize("spec, path, value, setting, read, built", [f[1:] for f in FIELDS],
                         ids=[f[0] for f in FIELDS])
def test_a_saved_setting_outside_the_configuration_is_refused(field_save, spec, path, value, setting, read, built):
    doc = unpack(field_save)
    index = [s["name"] for s in FIELD_SPECS].index(spec)
    key, stream = doc["states"][index][0]
    assert key == "a"
    place = functools.reduce(lambda x, p: x[p], path[:-1], stream)
    assert place[path[-1]] == json.loads(built)  # the untouched file holds what the spec builds
    place[path[-1]] = value
    data = msgpack.packb(doc)
    message = (f'saved group "a" of spec "{spec}": model instance "" holds {setting} = {read}, where the spec builds '
               f"{setting} = {built}; {WHY}")
    for specs in (None, FIELD_TEXT):
        with pytest.raises(ValueError) as e:
            ModelBank.load_bytes(data, specs)
        assert str(e.value) == message


def edited_field_save(field_save, spec, path, value):
    doc = unpack(field_save)
    index = [s["name"] for s in FIELD_SPECS].index(spec)
    key, stream = doc["states"][index][0]
    assert key == "a"
    place = functools.reduce(lambda x, p: x[p], path[:-1], stream)
    place[path[-1]] = value
    return msgpack.packb(doc)


# One of these settings that cannot be read is named by the spec, group and
# instance it lies in, as the file's read passed them.
@pytest.mark.parametrize("spec, path, setting", [
    ("ci", ("drift", 0, 0, "threshold"), "drift_threshold"),
    ("ci", ("conformal", 0, 0, "rate"), "conformal_rate"),
    ("win", ("resid_win", 0, "snaps", "window"), "window"),
], ids=["drift threshold", "conformal rate", "residual window length"])
def test_an_unreadable_setting_outside_the_configuration_is_named(field_save, spec, path, setting):
    data = edited_field_save(field_save, spec, path, "ten")
    for specs in (None, FIELD_TEXT):
        with pytest.raises(ValueError) as e:
            ModelBank.load_bytes(data, specs)
        assert str(e.value) == unreadable_setting(spec, "a", "", setting, "wrong msgpack marker FixStr(3)")


# A part the spec builds, taken away: the spec's fixed bins would be learned
# from the data, the Gram's squared weights would withhold every prediction.
@pytest.mark.parametrize("spec, path, said", [
    ("mb", ("models", 0, "model", "Marginal", "bins", "hist"), 'model instance "" holds hist = none, where the spec '
     "builds hist = held"),
    ("ci", ("models", 0, "model", "EwRidge", "acc", "grams", "grams", 0, "q_sum"),
     'model instance "" holds q_sum = none, where the spec builds q_sum = held'),
], ids=["fixed bins", "squared weights"])
def test_a_part_the_spec_builds_is_not_dropped(field_save, spec, path, said):
    data = edited_field_save(field_save, spec, path, None)
    for specs in (None, FIELD_TEXT):
        with pytest.raises(ValueError) as e:
            ModelBank.load_bytes(data, specs)
        assert str(e.value) == f'saved group "a" of spec "{spec}": {said}; {WHY}'


# A thinning halves a ring that holds more snapshots than the budget does, and
# lets go of at least half of those, so a stream that has seen so many rows
# can have doubled its spacing only so often: here 24 rows, a ring of about
# 300-byte snapshots under a budget of 1048 bytes (3 of them), so at most 11
# times, each letting go of 2 of the 23 snapshots pushed before the last.
def test_a_thinning_budget_may_double_the_spacing_and_only_so(field_save):
    path = ("models", 0, "model", "EwRidge", "win", "snaps", "every")
    doc = unpack(field_save)
    stream = doc["states"][[s["name"] for s in FIELD_SPECS].index("thin")][0][1]
    assert stream["models"][0]["model"]["EwRidge"]["win"]["snaps"]["every"] == 8  # thinned three times from 1
    assert stream["rows_seen"] == 24
    for every in (1, 2, 16, 2**11):
        ModelBank.load_bytes(edited_field_save(field_save, "thin", path, every))
    for every in (0, 3, 12, 2**12, 2**40, 2**64 - 1):
        with pytest.raises(ValueError) as e:
            ModelBank.load_bytes(edited_field_save(field_save, "thin", path, every))
        assert str(e.value) == (f'saved group "a" of spec "thin": model instance "" holds window_every = {every}, '
                                f"where the spec builds window_every = 1; {WHY}")


# Under a budget that holds far more snapshots than the stream has seen rows,
# no thinning can have happened, so the spec's spacing alone loads; a spacing
# of 2**40 ran otherwise (predictions apart by up to 2.45 over 400 rows).
def test_a_budget_that_never_thinned_keeps_the_spec_spacing():
    text = json.dumps([{"name": "wide", "model": {"type": "ew_ridge", "window": 20, "window_budget": {"thin": 256}},
                        "targets": ["y"], "features": ["x1", "x2"], "halflife": 1000, "group": "g"}])
    bank = ModelBank(text)
    bank.fit_predict(make_frame(400))
    doc = unpack(bank.save_bytes())
    stream = doc["states"][0][0][1]
    snaps = stream["models"][0]["model"]["EwRidge"]["win"]["snaps"]
    assert snaps["every"] == 1 and len(snaps["ring"]) == 21 and stream["rows_seen"] == 200
    ModelBank.load_bytes(msgpack.packb(doc), text)
    for every in (2, 2**40):
        snaps["every"] = every
        with pytest.raises(ValueError) as e:
            ModelBank.load_bytes(msgpack.packb(doc))
        assert str(e.value) == (f'saved group "a" of spec "wide": model instance "" holds window_every = {every}, '
                                f"where the spec builds window_every = 1; {WHY}")


# Rows wait for their label only under label_delay, and at most that long.
@pytest.mark.parametrize("spec, path, value, message", [
    ("ci", ("pending_clock",), [1.5], "saved state's pending clock times do not fit this spec"),
    ("ld", ("pending", 0, "remaining"), 1e9, 'saved group "a" of spec "ld" holds remaining = 1000000000.0, where '
     f"the spec makes remaining in (0, 3]; {WHY}"),
], ids=["a clock time without label_delay", "a wait past label_delay"])
def test_a_queued_row_the_spec_would_not_keep_is_refused(field_save, spec, path, value, message):
    data = edited_field_save(field_save, spec, path, value)
    with pytest.raises(ValueError) as e:
        ModelBank.load_bytes(data)
    assert str(e.value) == message
