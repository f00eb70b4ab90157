"""A saved file cannot hold a value the code could not have made. Some saved
values are not settings but are made by the code from a setting and the data
within a known range: the decay factors of rows a Gram block or the learned
bins hold back, a running product of factors, a queued row's wait under
label_delay and the step it arrived with, the times a clock or a window has
summed, the k-means far cut (the typical radius times the far factor). A
value outside its range changes what the stream does from then on, so a file
holding one is refused, with the spec and without, in one message shape;
values at the edges of each range still load."""
import functools
import json
import math
import re

import msgpack
import numpy as np
import polars as pl
import pytest

import vantrel
from bank_data import unpack, unreadable_setting

ModelBank = vantrel.ModelBank
WHY = "a saved file cannot change what its spec runs"
NAN = float("nan")
INF = float("inf")


def make_frame(rows=96, seed=5):
    """Two groups a and b, a clock `t` that rises by 1 to 3, sessions `d` of
    16 rows, two features and a target."""
    rng = np.random.default_rng(seed)
    x1 = rng.normal(size=rows)
    x2 = 0.5 * x1 + rng.normal(size=rows)
    return pl.DataFrame({
        "t": np.cumsum(rng.integers(1, 4, size=rows)).astype(float),
        "g": ["a", "b"] * (rows // 2),
        "x1": x1, "x2": x2, "y": 0.3 + x1 - 0.5 * x2 + rng.normal(scale=0.5, size=rows),
        "d": [str(i // 16) for i in range(rows)],
    })


COMMON = {"targets": ["y"], "features": ["x1", "x2"], "halflife": 10, "group": "g"}
SPECS = [
    # Gram blocks that hold rows back, in the model's accumulator and in the
    # slow twin a session blend keeps.
    {"name": "blk", **COMMON, "session": "d", "session_gap": 5,
     "model": {"type": "ew_ridge", "gram_block_rows": 50, "solve_every": 1000, "max_rows_between_solves": 1000,
               "session_shrink": 0.3, "long_halflife": 40}},
    {"name": "ld", **COMMON, "model": {"type": "ew_ridge"}, "label_delay": 3, "clock": "t", "max_dclock": 5,
     "emit_metrics": True},
    {"name": "km", **COMMON, "targets": [],
     "model": {"type": "kmeans", "k": 2, "warm_rows": 6, "split_merge": 1, "update_every": 2}},
    # Rows held while the bins' edges are learned, and bins learned.
    {"name": "held", **COMMON, "model": {"type": "marginal", "bins": 4, "bin_rule": "quantile", "bin_warm_rows": 1000}},
    {"name": "bins", **COMMON, "model": {"type": "marginal", "bins": 4, "bin_rule": "quantile", "bin_warm_rows": 10}},
    {"name": "win", **COMMON, "model": {"type": "ew_ridge", "window": 20}, "conformal": 0.9},
    {"name": "holt", **COMMON, "features": [], "model": {"type": "holt"}},
    {"name": "mc", **COMMON, "targets": [], "model": {"type": "micro", "eps": 0.5}},
    {"name": "cov", **COMMON, "targets": [], "model": {"type": "ew_cov", "stats": ["mean", "mahal"],
                                                        "precision_prior": 0.01, "mahal_quantiles": [0.5]}},
    {"name": "kal", **COMMON, "model": {"type": "kalman", "coef_halflife": 100}},
    {"name": "rob", **COMMON, "model": {"type": "huber"}},
]
TEXT = json.dumps(SPECS)
RIDGE = ("models", 0, "model", "EwRidge")
ACC_BLOCK = RIDGE + ("acc", "grams", "grams", 0)
SLOW_BLOCK = RIDGE + ("slow", "grams", "grams", 0)
KMEANS = ("models", 0, "model", "KMeans")
BINS = ("models", 0, "model", "Marginal", "bins")


@pytest.fixture(scope="module")
def saved():
    bank = ModelBank(TEXT)
    bank.fit_predict(make_frame().slice(0, 48))
    return bank.save_bytes()


def edited(data, spec, edits):
    """The save with fields of group a's stream of `spec` set: each edit is a
    path into the stream and a value."""
    doc = unpack(data)
    key, stream = doc["states"][[s["name"] for s in SPECS].index(spec)][0]
    assert key == "a"
    for path, value in edits:
        place = functools.reduce(lambda x, p: x[p], path[:-1], stream)
        assert path[-1] in place if isinstance(place, dict) else path[-1] < len(place)
        place[path[-1]] = value
    return msgpack.packb(doc)


def value_at(data, spec, path):
    stream = unpack(data)["states"][[s["name"] for s in SPECS].index(spec)][0][1]
    return functools.reduce(lambda x, p: x[p], path, stream)


def test_the_fixture_holds_what_the_rows_edit(saved):
    # Each row below edits a value the untouched save holds as the code made it.
    assert 0 < len(value_at(saved, "blk", ACC_BLOCK + ("pending", "lam"))) < 50
    assert 0 < len(value_at(saved, "blk", SLOW_BLOCK + ("pending", "lam"))) < 50
    assert value_at(saved, "ld", ("pending", 0, "remaining")) == 3.0
    assert value_at(saved, "km", KMEANS + ("far_cut",)) == 5.0 * value_at(saved, "km", KMEANS + ("r2_typical",)) > 0
    assert value_at(saved, "held", BINS + ("hist",)) is None and value_at(saved, "held", BINS + ("held",))
    assert 1e-150 <= value_at(saved, "bins", BINS + ("hist", "scale")) < 1
    assert value_at(saved, "win", RIDGE + ("win", "snaps", "ring", 0, 0)) <= value_at(saved, "win", RIDGE + ("win", "clock"))


# What the spec makes of the co-moments of an accumulator that rows alone fill.
CO_MOMENTS = "co-moments"
ROWS_MAKE = "in [-2^676, 2^676], what usable rows make"
# (what, spec, path, value, the name and the value as the message shows
# them, what the spec makes; an instance of "" where the value is one's). A
# name may be a pair, the name of what was read and of what the spec makes,
# where a range names the one number it found of the value it holds.
REFUSED = [
    ("a held-back row's factor below 0", "blk", ACC_BLOCK + ("pending", "lam", 0), -1.0, "lam", "-1.0", "in [0, 1]"),
    ("a held-back row's factor above 1", "blk", ACC_BLOCK + ("pending", "lam", 0), 5.0, "lam", "5.0", "in [0, 1]"),
    ("a held-back row's factor of 1e300", "blk", ACC_BLOCK + ("pending", "lam", 0), 1e300, "lam", "1e+300",
     "in [0, 1]"),
    ("a held-back row's NaN factor", "blk", ACC_BLOCK + ("pending", "lam", 0), NAN, "lam", '"nan"', "in [0, 1]"),
    ("a held-back row's infinite factor", "blk", ACC_BLOCK + ("pending", "lam", 0), INF, "lam", '"inf"',
     "in [0, 1]"),
    ("a factor the slow twin holds back", "blk", SLOW_BLOCK + ("pending", "lam", 3), -0.5, "lam", "-0.5",
     "in [0, 1]"),
    ("a block's product of factors", "blk", ACC_BLOCK + ("prior_scale",), 2.0, "prior_scale", "2.0", "in [0, 1]"),
    ("a queued row's NaN wait", "ld", ("pending", 0, "remaining"), NAN, "remaining", '"nan"', "in (0, 3]"),
    ("a queued row's wait past the delay", "ld", ("pending", 0, "remaining"), 1e9, "remaining", "1000000000.0",
     "in (0, 3]"),
    ("a queued row already due", "ld", ("pending", 0, "remaining"), 0.0, "remaining", "0.0", "in (0, 3]"),
    ("a queued row's step past max_dclock", "ld", ("pending", 0, "d_clock"), 6.0, "d_clock", "6.0", "in [0, 5]"),
    ("a queued row's step back", "ld", ("pending", 0, "d_clock"), -1.0, "d_clock", "-1.0", "in [0, 5]"),
    ("a queued row's NaN feature", "ld", ("pending", 0, "xs", 1), NAN, "xs", '"nan"', "in [-1e100, 1e100]"),
    ("a queued row's weight past 1, in a spec without weights", "ld", ("pending", 0, "w"), 2.0, "w", "2.0", "in [0, 1]"),
    ("a clock time learned across below 0", "ld", ("decay_time", 0), -1.0, "decay_time", "-1.0",
     "in [0, 120], the 24 rows seen each stepping at most 5"),
    ("a clock time learned across past the rows' steps", "ld", ("decay_time", 0), 121.0, "decay_time", "121.0",
     "in [0, 120], the 24 rows seen each stepping at most 5"),
    ("a far cut of 0", "km", KMEANS + ("far_cut",), 0.0, "far_cut", "0.0",
     "= far_factor * r2_typical = 6.534213650232884, or inf while r2_typical is 0"),
    ("a far cut of -1", "km", KMEANS + ("far_cut",), -1.0, "far_cut", "-1.0",
     "= far_factor * r2_typical = 6.534213650232884, or inf while r2_typical is 0"),
    ("an infinite far cut beside a typical radius", "km", KMEANS + ("far_cut",), INF, "far_cut", '"inf"',
     "= far_factor * r2_typical = 6.534213650232884, or inf while r2_typical is 0"),
    ("a typical radius below 0", "km", KMEANS + ("r2_typical",), -1.0, "r2_typical", "-1.0", "in [0, inf)"),
    ("a factor of a row held for the bins", "held", BINS + ("held", 0, "lam"), 5.0, "lam", "5.0", "in [0, 1]"),
    ("the factor of the rows not held", "held", BINS + ("pending_lam",), NAN, "pending_lam", '"nan"', "in [0, 1]"),
    ("a bins' scale of 0", "bins", BINS + ("hist", "scale"), 0.0, "scale", "0.0", "in [1e-150, 1]"),
    ("a bins' scale above 1", "bins", BINS + ("hist", "scale"), 2.0, "scale", "2.0", "in [1e-150, 1]"),
    ("a window's clock below 0", "win", RIDGE + ("win", "clock"), -1.0, "clock", "-1.0", "in [0, inf)"),
    ("a window's snapshot after its clock", "win", RIDGE + ("win", "snaps", "ring", 0, 0), 100.0, "clock", "23.0",
     "at or after every snapshot's time (snapshot 0 is at 100)"),
    ("a window's snapshot times that fall", "win", RIDGE + ("win", "snaps", "ring", 1, 0), -2.0, "clock", "23.0",
     "at or after snapshot times that rise from 0; they fall from 3 to -2 at snapshot 1"),
    ("a target's time since it was learned summed to inf", "holt", ("models", 0, "model", "Holt", "since", 0), INF,
     "since", '"inf"', "in [0, inf)"),
    ("a residual window's NaN clock", "win", ("resid_win", 0, "clock"), NAN, "clock", '"nan"', "in [0, inf)"),
    ("a target's time since it was learned", "holt", ("models", 0, "model", "Holt", "since", 0), -1.0, "since",
     "-1.0", "in [0, inf)"),
    ("a micro-cluster's NaN age", "mc", ("models", 0, "model", "Micro", "mc", 0, "age"), NAN, "age", '"nan"',
     "in [0, inf)"),
    ("a precision scale below 0", "cov", ("models", 0, "model", "EwCovModel", "cov", "precision_scale"), -1.0,
     "precision_scale", "-1.0", "in [0, 1]"),
    ("the clock's time not yet handed on", "ld", ("clock", "pending"), -1.0, "pending", "-1.0", "in [0, inf)"),
    ("the metrics' product of factors", "ld", ("metrics", 0, 0, "joint", "prior_scale"), 1.5, "prior_scale", "1.5",
     "in [0, 1]"),
    # Learned numbers, each held to the domain the code keeps it in.
    ("a data summary's weight below 0", "rob", ("summary", "weight_sum"), -1e-300, "weight_sum", "-1e-300",
     "in [0, 24], what the 24 rows seen weigh (each at most 1)"),
    ("a data summary's NaN weight", "rob", ("summary", "weight_sum"), NAN, "weight_sum", '"nan"',
     "in [0, 24], what the 24 rows seen weigh (each at most 1)"),
    ("a data summary's weight past what the rows seen weigh", "rob", ("summary", "weight_sum"), 25.0, "weight_sum",
     "25.0", "in [0, 24], what the 24 rows seen weigh (each at most 1)"),
    ("a weight sum below 0", "cov", ("models", 0, "model", "EwCovModel", "cov", "w_sum"), -1.0, "w_sum", "-1.0",
     "in [0, 25], what the 24 rows seen weigh (each at most 1) and 1 for moments a spec gives"),
    ("a weight sum past what the rows seen weigh", "cov", ("models", 0, "model", "EwCovModel", "cov", "w_sum"), 26.0,
     "w_sum", "26.0", "in [0, 25], what the 24 rows seen weigh (each at most 1) and 1 for moments a spec gives"),
    ("a NaN mean", "cov", ("models", 0, "model", "EwCovModel", "cov", "m", 1), NAN, "m", '"nan"',
     "in [-2^336, 2^336]"),
    ("a mean past any the rows make", "cov", ("models", 0, "model", "EwCovModel", "cov", "m", 0), 1e300, "m", "1e+300",
     "in [-2^336, 2^336]"),
    ("a variance below 0", "cov", ("models", 0, "model", "EwCovModel", "cov", "c", 3), -1.0, "c",
     "[0.7415813675681002,0.3821298126723313,0.3821298126723313,-1.0]",
     "with each variance, its diagonal, at least 0 (not entry 3)"),
    ("an infinite co-moment", "cov", ("models", 0, "model", "EwCovModel", "cov", "c", 1), -INF, "c", '"-inf"',
     "finite"),
    ("a target's weight past what the rows seen weigh", "blk", RIDGE + ("acc", "wj", 0), 25.0, "wj", "25.0",
     "in [0, 24], what the 24 rows seen weigh (each at most 1)"),
    ("all rows' weight past what the rows seen weigh", "blk", RIDGE + ("slow", "cross", "w"), 24.5, "w", "24.5",
     "in [0, 24], what the 24 rows seen weigh (each at most 1)"),
    ("a residual weight of -inf", "win", ("resid_w", 0, 0), -INF, "resid_w", '"-inf"',
     "in [0, 24], what the 24 rows seen weigh (each at most 1)"),
    ("a residual weight past what the rows seen weigh", "win", ("resid_w", 0, 0), 25.0, "resid_w", "25.0",
     "in [0, 24], what the 24 rows seen weigh (each at most 1)"),
    ("a model's weight past what the rows seen weigh", "holt", ("models", 0, "model", "Holt", "w_sum"), 25.0, "w_sum",
     "25.0", "in [0, 24], what the 24 rows seen weigh (each at most 1)"),
    ("a level's weight past what the rows seen weigh", "holt", ("models", 0, "model", "Holt", "w_level", 0), 1e300,
     "w_level", "1e+300", "in [0, 24], what the 24 rows seen weigh (each at most 1)"),
    ("a micro-cluster's weight past what the rows seen weigh", "mc", ("models", 0, "model", "Micro", "mc", 0, "s", "n"),
     1e300, "n", "1e+300", "in [0, 24], what the 24 rows seen weigh (each at most 1)"),
    ("a target's observation weight past what the rows seen weigh", "rob", ("models", 0, "model", "Robust", "wobs", 0),
     24.5, "wobs", "24.5", "in [0, 24], what the 24 rows seen weigh (each at most 1)"),
    ("a filter's weight behind its variance past what the rows seen weigh", "kal",
     ("models", 0, "model", "Kalman", "wsig", 0), 1e300, "wsig", "1e+300",
     "in [0, 24], what the 24 rows seen weigh (each at most 1)"),
    ("a quantile marker's position past the count of values", "cov",
     ("models", 0, "model", "EwCovModel", "mahal_q", 0, "n", 4), 1e300, "n", "[1.0,6.0,11.0,15.0,1e+300]",
     "rising to at most the count of values, 20 (5 before five are in)"),
    # Co-moments past what usable rows make, in an accumulator of rows: named
    # by the field that holds it, its place where the field holds a list of
    # them, and the co-moment's place.
    ("a model's variance past what rows make", "cov", ("models", 0, "model", "EwCovModel", "cov", "c", 0), 1e300,
     ("cov.c[0]", CO_MOMENTS), "1e+300", ROWS_MAKE),
    ("a Gram block's covariance past what rows make", "blk", ACC_BLOCK + ("c", 1), -1e300,
     ("grams[0].c[1]", CO_MOMENTS), "-1e+300", ROWS_MAKE),
    ("the slow twin's Gram block", "blk", SLOW_BLOCK + ("c", 2), 2.5e250, ("grams[0].c[2]", CO_MOMENTS), "2.5e+250",
     ROWS_MAKE),
    ("the metrics' joint co-moments", "ld", ("metrics", 0, 0, "joint", "c", 1), 1e300, ("joint.c[1]", CO_MOMENTS),
     "1e+300", ROWS_MAKE),
]


@pytest.mark.parametrize("spec, path, value, name, shown, made", [r[1:] for r in REFUSED],
                         ids=[r[0] for r in REFUSED])
def test_a_value_the_code_could_not_have_made_is_refused(saved, spec, path, value, name, shown, made):
    data = edited(saved, spec, [(path, value)])
    # The queued rows, the clock and the data summary are the stream's own,
    # not an instance's.
    whose = "" if path[0] in ("pending", "clock", "summary") else ': model instance ""'
    read_name, made_name = (name, name) if isinstance(name, str) else name
    message = f'saved group "a" of spec "{spec}"{whose} holds {read_name} = {shown}, where the spec makes ' \
              f"{made_name} {made}; {WHY}"
    for specs in (None, TEXT):
        with pytest.raises(ValueError) as e:
            ModelBank.load_bytes(data, specs)
        assert str(e.value) == message


# The edges of each range are what the code makes too, and load: a factor of
# 0 (a decay that underflowed) or 1 (no time passed), a wait of the whole
# delay, a step of the whole cap, a far cut of inf before any radius is
# typical, the smallest scale the bins keep.
LOADED = [
    ("factors of 0 and 1", "blk", [(ACC_BLOCK + ("pending", "lam", 0), 0.0), (ACC_BLOCK + ("pending", "lam", 1), 1.0)]),
    ("a wait of the whole delay", "ld", [(("pending", 0, "remaining"), 3.0)]),
    ("a wait of the least", "ld", [(("pending", 0, "remaining"), 5e-324)]),
    ("a step of the whole cap", "ld", [(("pending", 0, "d_clock"), 5.0)]),
    ("no typical radius yet", "km", [(KMEANS + ("r2_typical",), 0.0), (KMEANS + ("far_cut",), INF)]),
    ("a radius too small to cut", "km", [(KMEANS + ("r2_typical",), 0.0), (KMEANS + ("far_cut",), 0.0)]),
    ("the smallest scale", "bins", [(BINS + ("hist", "scale"), 1e-150)]),
    ("a clock time summed to the largest double", "holt",
     [(("models", 0, "model", "Holt", "since", 0), 1.7976931348623157e308)]),
    ("a negative zero clock", "win", [(("clock", "pending"), -0.0)]),
]


@pytest.mark.parametrize("spec, edits", [r[1:] for r in LOADED], ids=[r[0] for r in LOADED])
def test_the_edges_of_each_range_load(saved, spec, edits):
    data = edited(saved, spec, edits)
    for specs in (None, TEXT):
        bank = ModelBank.load_bytes(data, specs)
        for path, value in edits:
            got = value_at(bank.save_bytes(), spec, path)
            assert got == value or (math.isnan(got) and math.isnan(value))
            assert math.copysign(1.0, got) == math.copysign(1.0, value)
    bank.fit_predict(make_frame().slice(48, 48))


# A shared record's setting that no option of the kind sets is named as a
# fixed value of that part: ew_ridge has no precision_prior option, and the
# metrics' joint moments take none whatever the spec.
@pytest.mark.parametrize("spec, path", [
    ("blk", ACC_BLOCK + ("precision_prior",)),
    ("ld", ("metrics", 0, 0, "joint", "precision_prior")),
], ids=["a Gram block", "the metrics"])
def test_a_fixed_setting_of_a_shared_record_is_named_as_fixed(saved, spec, path):
    data = edited(saved, spec, [(path, 1.0)])
    for specs in (None, TEXT):
        with pytest.raises(ValueError) as e:
            ModelBank.load_bytes(data, specs)
        assert str(e.value) == (f'saved group "a" of spec "{spec}": model instance "" holds precision_prior (fixed) '
                                f"= 1.0, where the spec builds precision_prior (fixed) = 0.0; {WHY}")


# A shared record's fixed setting that cannot be read is named so too.
def test_an_unreadable_fixed_setting_is_named_as_fixed(saved):
    data = edited(saved, "blk", [(ACC_BLOCK + ("precision_prior",), "x")])
    with pytest.raises(ValueError) as e:
        ModelBank.load_bytes(data)
    assert str(e.value) == unreadable_setting("blk", "a", "", "precision_prior (fixed)",
                                              "wrong msgpack marker FixStr(1)")


# Clock steps within max_dclock whose sum passes the largest double: the time
# a Holt target has gone unobserved is held there, so the target forecasts
# again once it is observed, and the bank takes its own saves on the way.
def test_clock_steps_summed_past_the_largest_double_keep_the_stream_learning():
    text = json.dumps([{"name": "h", "targets": ["y"], "features": [], "halflife": 10, "group": "g", "clock": "t",
                        "max_dclock": 1e308, "model": {"type": "holt"}}])
    rng = np.random.default_rng(3)

    def rows(times, ys):
        return pl.DataFrame({"t": times, "g": ["a"] * len(times), "y": ys}, schema_overrides={"y": pl.Float64})

    bank = ModelBank(text)
    bank.fit_predict(rows([-1.7e308] * 50, list(5.0 + rng.normal(size=50))))
    # Three steps of 1e308 with the target missing: 3e308 unobserved.
    bank.fit_predict(rows([-0.7e308, 0.3e308, 1.3e308], [None] * 3))
    since = value_of(bank.save_bytes(), ("models", 0, "model", "Holt", "since", 0))
    assert since == 1.7976931348623157e308
    assert ModelBank.load_bytes(bank.save_bytes()).save_bytes() == bank.save_bytes()
    out = bank.fit_predict(rows([1.3e308] * 2000, list(5.0 + rng.normal(size=2000))))[0]
    pred = out.struct.field("pred_y")
    assert pred.tail(50).is_not_null().all() and np.isfinite(pred.tail(50).to_numpy()).all()
    assert ModelBank.load_bytes(bank.save_bytes()).save_bytes() == bank.save_bytes()


def value_of(data, path):
    stream = unpack(data)["states"][0][0][1]
    return functools.reduce(lambda x, p: x[p], path, stream)


# An hmm state starts from the co-moments its spec gives, which may be past
# what rows make, and takes them.
def test_an_hmm_state_takes_the_co_moments_its_spec_gives():
    text = json.dumps([{"name": "h", "targets": [], "features": ["x1", "x2"], "halflife": 10, "group": "g",
                        "model": {"type": "hmm", "k": 2, "precision_prior": 0.1, "means": [0.0, 0.0, 1.0, 1.0],
                                  "covs": [1e300, 0.0, 0.0, 1e300, 1.0, 0.0, 0.0, 1.0]}}])
    bank = ModelBank(text)
    bank.fit_predict(make_frame().slice(0, 48))
    assert value_of(bank.save_bytes(), ("models", 0, "model", "Hmm", "states", 0, "c", 0)) > 2.0**676
    assert ModelBank.load_bytes(bank.save_bytes()).save_bytes() == bank.save_bytes()


# A change-point posterior's log joints start at 0 and each row moves them by
# at most what its density can be: one far past what the rows seen can move
# it is refused, naming the rows.
def test_a_log_joint_past_what_the_rows_seen_move_it_is_refused():
    text = json.dumps([{"name": "b", "targets": [], "features": ["x1", "x2"], "group": "g",
                        "model": {"type": "bocpd", "hazard": 50}}])
    bank = ModelBank(text)
    bank.fit_predict(make_frame().slice(0, 48))
    doc = unpack(bank.save_bytes())
    doc["states"][0][0][1]["models"][0]["model"]["Bocpd"]["logjoint"][0] = 1e300
    with pytest.raises(ValueError) as e:
        ModelBank.load_bytes(msgpack.packb(doc))
    assert re.fullmatch(r'saved group "a" of spec "b": model instance "" holds logjoint = \[1e\+300,.*\], where the '
                        r"spec makes logjoint finite or -inf, some of them finite, the finite ones within [0-9.e+]+ "
                        r"of 0, where the 24 rows seen can move them; " + re.escape(WHY), str(e.value))


# Fields that hold each other in check, bit for bit, as every step keeps
# them: a filter's covariance matrix is symmetric, and a robust target's
# weight is the weight its accumulator holds. One entry edited breaks it.
def test_fields_that_hold_each_other_in_check_are_refused_apart(saved):
    p = value_at(saved, "kal", ("models", 0, "model", "Kalman", "p", 0))
    n = int(round(len(p) ** 0.5))
    assert n == 3 and all(p[i * n + j] == p[j * n + i] for i in range(n) for j in range(n))
    p[1] = p[1] - 1.0
    wj = value_at(saved, "rob", ("models", 0, "model", "Robust", "wj"))
    w_sum = value_at(saved, "rob", ("models", 0, "model", "Robust", "cov", 0, "w_sum"))
    assert wj == [w_sum] and 1.0 < w_sum
    cases = [
        ("kal", ("models", 0, "model", "Kalman", "p", 0), p, "p", json.dumps(p, separators=(",", ":")),
         "symmetric, each p[i][j] equal to p[j][i] (not p[0][1])"),
        ("rob", ("models", 0, "model", "Robust", "wj", 0), 1.0, "wj", "[1.0]",
         "with each target's weight the weight its accumulator cov holds (w_sum)"),
    ]
    for spec, path, value, name, shown, made in cases:
        data = edited(saved, spec, [(path, value)])
        with pytest.raises(ValueError) as e:
            ModelBank.load_bytes(data)
        assert str(e.value) == (f'saved group "a" of spec "{spec}": model instance "" holds {name} = {shown}, where '
                                f"the spec makes {name} {made}; {WHY}")


# A Gram block holds the weight of the rows it learned, bit for bit: each
# target's own (wj) where targets keep their own rows, every row's (cross.w)
# under pairwise gaps; the rows decay and add to both alike, so a block
# weight edited apart would stay apart, under a window for good (its live
# view then holds no rows, and the spread turns NaN). It is refused.
def test_a_gram_block_weight_apart_from_its_rows_is_refused(saved):
    path = RIDGE + ("acc", "grams", "grams", 0, "w_sum")
    wj = value_at(saved, "win", RIDGE + ("acc", "wj"))
    assert value_at(saved, "win", path) == wj[0] > 1
    with pytest.raises(ValueError) as e:
        ModelBank.load_bytes(edited(saved, "win", [(path, 0.0)]))
    assert str(e.value) == (f'saved group "a" of spec "win": model instance "" holds acc.grams.grams[0].w_sum = 0.0, '
                            f"where the spec makes w_sum equal to the weight of target 0's rows (wj[0] = {wj[0]!r}), "
                            f"bit for bit; {WHY}")

    lasso = {"name": "k1", **COMMON, "clock": "t", "max_dclock": 5, "emit_sigma": True,
             "model": {"type": "lasso", "lasso_path": [1.0, 0.1], "window": 30, "target_gaps": "pairwise"}}
    frame = make_frame(360, seed=7).with_columns(pl.Series("g", ["a", "b", "c"] * 120))
    bank = ModelBank(json.dumps([lasso]))
    bank.fit_predict(frame)
    doc = unpack(bank.save_bytes())
    key, stream = doc["states"][0][0]
    assert key == "a"
    acc = stream["models"][0]["model"]["Lasso"]["acc"]
    w = acc["cross"]["w"]
    assert acc["grams"]["grams"][0]["w_sum"] == w > 1
    acc["grams"]["grams"][0]["w_sum"] = 0.0
    with pytest.raises(ValueError) as e:
        ModelBank.load_bytes(msgpack.packb(doc))
    assert str(e.value) == (f'saved group "a" of spec "k1": model instance "" holds acc.grams.grams[0].w_sum = 0.0, '
                            f"where the spec makes w_sum equal to the weight of every row (cross.w = {w!r}), "
                            f"bit for bit; {WHY}")


# Every queued row was counted among the rows seen when it came: a queue
# longer than the rows seen would have the models learn rows that no bound on
# their sums counts.
def test_a_queue_longer_than_the_rows_seen_is_refused(saved):
    doc = unpack(saved)
    key, stream = doc["states"][[s["name"] for s in SPECS].index("ld")][0]
    rows = stream["rows_seen"]
    stream["pending"] = [stream["pending"][0]] * (rows + 1)
    with pytest.raises(ValueError) as e:
        ModelBank.load_bytes(msgpack.packb(doc))
    assert str(e.value) == (f'saved group "a" of spec "ld" holds pending.length = {rows + 1}.0, where the spec makes '
                            f"a queue of at most the {rows} rows seen; {WHY}")
    stream["pending"] = [stream["pending"][0]] * rows
    ModelBank.load_bytes(msgpack.packb(doc))
