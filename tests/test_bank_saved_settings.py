"""A saved file cannot change what its specs run: a group whose saved model
holds another setting than the one its spec builds is refused, naming the
spec, the group, the instance and the setting with both values, whether the
specs are given to the load or read from the file; and a spec without `group`
holds one stream, under the empty key. Each file is a real save mutated
through Python's msgpack; the untouched file still loads and goes on as the
bank that never stopped."""
import copy
import datetime
import json
import math

import msgpack
import numpy as np
import polars as pl
import pytest

import vantrel
from bank_data import same_outputs, unpack, unreadable_setting as unreadable

ModelBank = vantrel.ModelBank

SPECS = [
    {"name": "beta", "model": {"type": "ew_ridge"}, "targets": ["y"], "features": ["x1", "x2"], "clock": "ts",
     "max_dclock": "1d", "halflife": ["2h", "8h"], "group": "g"},
    {"name": "cc", "model": {"type": "corrchange", "span_rows": 8}, "targets": ["y"], "features": ["x1", "x2"],
     "group": "g"},
    {"name": "deco", "model": {"type": "deco", "dynamics": "linear", "alpha": 0.05, "beta": 0.9}, "targets": ["y"],
     "features": ["x1", "x2"], "halflife": 10, "group": "g"},
    {"name": "rc", "model": {"type": "rcov", "block_rows": 6}, "features": ["x1", "x2"], "targets": [], "group": "g",
     "group_close": "session", "session": "d"},
    {"name": "solo", "model": {"type": "ew_ridge"}, "targets": ["y"], "features": ["x1"], "halflife": 10},
]
TEXT = json.dumps(SPECS)
SPLIT = 40
WHY = "a saved file cannot change what its spec runs"


def frame_of(rows):
    rng = np.random.default_rng(4)
    return pl.DataFrame({
        "ts": [datetime.datetime(2024, 1, 1) + datetime.timedelta(minutes=10 * i) for i in range(rows)],
        "g": ["a", "b"] * (rows // 2),
        "x1": rng.normal(size=rows), "x2": rng.normal(size=rows), "y": rng.normal(size=rows),
        "d": [str(i // 10) for i in range(rows)],
    })


@pytest.fixture(scope="module")
def frame():
    return frame_of(80)


@pytest.fixture(scope="module")
def saved(frame):
    bank = ModelBank(TEXT)
    bank.fit_predict(frame.slice(0, SPLIT))
    return bank.save_bytes()


def spec_at(name):
    return next(i for i, s in enumerate(SPECS) if s["name"] == name)


def set_cfg(spec, setting, value, group=0, instance=0):
    """Sets one setting of one saved model's configuration."""
    def change(doc):
        model = doc["states"][spec_at(spec)][group][1]["models"][instance]["model"]
        model[next(iter(model))]["cfg"][setting] = value
    return change


def refusal(data, specs=None):
    with pytest.raises(ValueError) as e:
        ModelBank.load_bytes(data, specs)
    return str(e.value)


def tampered(saved, change):
    doc = unpack(saved)
    change(doc)
    return msgpack.packb(doc)


def said(spec, group, instance, setting, held, built, built_setting=None):
    return (f'saved group "{group}" of spec "{spec}": model instance "{instance}" holds {setting} = {held}, where '
            f"the spec builds {built_setting or setting} = {built}; {WHY}")


NAN = float("nan")
# Each setting the issue found taken unchecked, as it found it: (what, the
# change, the message).
CASES = [
    ("ew_ridge negative halflife", set_cfg("beta", "decay", {"Halflife": -5.0}),
     said("beta", "a", "@h2h", "halflife", "-5.0", "7200.0")),
    ("ew_ridge tiny halflife", set_cfg("beta", "decay", {"Halflife": 0.001}),
     said("beta", "a", "@h2h", "halflife", "0.001", "7200.0")),
    ("ew_ridge negative ridge", set_cfg("beta", "ridge", [-1.0]),
     said("beta", "a", "@h2h", "ridge", "[-1.0]", "[1e-6]")),
    ("ew_ridge min_periods", set_cfg("beta", "min_periods", 1e9),
     said("beta", "a", "@h2h", "min_periods", "1000000000.0", "3.0")),
    ("ew_ridge second group, second instance", set_cfg("beta", "ridge", [0.5], group=1, instance=1),
     said("beta", "b", "@h8h", "ridge", "[0.5]", "[1e-6]")),
    ("corrchange NaN halflife", set_cfg("cc", "decay", {"Halflife": NAN}),
     said("cc", "a", "", "halflife", '"nan"', '"inf"')),
    ("corrchange negative halflife", set_cfg("cc", "decay", {"Halflife": -1}),
     said("cc", "a", "", "halflife", "-1.0", '"inf"')),
    ("corrchange another alpha_adjust", set_cfg("cc", "alpha_adjust", "none"),
     said("cc", "a", "", "alpha_adjust", '"none"', '"bonferroni"')),
    # A word no model knows, or a value of another type, is refused as the
    # file is read, naming whose setting it was to be.
    ("corrchange unknown alpha_adjust", set_cfg("cc", "alpha_adjust", "bonferronix"),
     unreadable("cc", "a", "", "alpha_adjust", "unknown variant `bonferronix`, expected `bonferroni` or `none`")),
    ("ew_ridge halflife as text", set_cfg("beta", "decay", {"Halflife": "abc"}),
     unreadable("beta", "a", "@h2h", "halflife", 'expected a number or "inf"/"-inf"/"nan", got "abc"')),
    ("ew_ridge ridge of another type", set_cfg("beta", "ridge", "x", group=1, instance=1),
     unreadable("beta", "b", "@h8h", "ridge", 'invalid type: string "x", expected a sequence')),
    ("deco alpha 0", set_cfg("deco", "alpha", 0.0), said("deco", "a", "", "alpha", "0.0", "0.05")),
    ("deco beta 0", set_cfg("deco", "beta", 0.0), said("deco", "a", "", "beta", "0.0", "0.9")),
    ("rcov unknown kernel", set_cfg("rc", "kernel", "parzenx"),
     unreadable("rc", "a", "", "kernel", "unknown variant `parzenx`, expected `parzen`")),
    ("rcov jitter 0", set_cfg("rc", "jitter", 0), said("rc", "a", "", "jitter", "0", "2")),
    ("rcov jitter 1", set_cfg("rc", "jitter", 1), said("rc", "a", "", "jitter", "1", "2")),
    ("the ungrouped spec's stream", set_cfg("solo", "decay", {"Lam": 0.5}),
     said("solo", "", "", "lam", "0.5", "10.0", "halflife")),
]


@pytest.mark.parametrize("change, message", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_a_saved_setting_the_spec_does_not_build_is_refused(saved, change, message):
    data = tampered(saved, change)
    assert refusal(data) == message
    assert refusal(data, TEXT) == message


def test_the_untouched_file_loads_and_goes_on_as_the_bank_that_never_stopped(saved, frame):
    # The file as saved, and as Python's msgpack writes it back.
    assert msgpack.packb(unpack(saved)) == saved
    never_stopped = ModelBank(TEXT)
    never_stopped.fit_predict(frame.slice(0, SPLIT))
    after = never_stopped.fit_predict(frame.slice(SPLIT))
    for specs in (None, TEXT):
        loaded = ModelBank.load_bytes(saved, specs)
        assert loaded.save_bytes() == saved
        same_outputs(loaded.fit_predict(frame.slice(SPLIT)), after)
        assert loaded.save_bytes() == never_stopped.save_bytes()


def test_a_setting_the_file_holds_as_the_spec_builds_it_loads(saved):
    # Written back through Python's floats and lists, every value the same.
    doc = unpack(saved)
    cfg = doc["states"][spec_at("cc")][0][1]["models"][0]["model"]["CorrChange"]["cfg"]
    assert cfg["decay"] == {"Halflife": math.inf}
    cfg["decay"] = {"Halflife": float("inf")}
    assert ModelBank.load_bytes(msgpack.packb(doc)).save_bytes() == saved


def ungroup(name):
    def change(doc):
        doc["specs"][spec_at(name)]["group"] = None
    return change


def rekey(name, key):
    def change(doc):
        doc["states"][spec_at(name)][0][0] = key
    return change


def specs_after_states(doc):
    """The document with its specs moved after its states, which a reader
    takes in any order."""
    specs = doc.pop("specs")
    doc["specs"] = specs


def without_last_spec(doc):
    doc["specs"].pop()


def both(*changes):
    def change(doc):
        for c in changes:
            c(doc)
    return change


# An unreadable setting is named by what the read has passed on its way to
# it: the group by its key, the spec and the instance by the specs read
# before the states, else by their positions.
@pytest.mark.parametrize("change, message", [
    (both(rekey("beta", None), set_cfg("beta", "decay", {"Halflife": "abc"})),
     'saved group <null group> of spec "beta": model instance "@h2h" holds a setting halflife that cannot be read: '
     'expected a number or "inf"/"-inf"/"nan", got "abc"'),
    (both(specs_after_states, set_cfg("beta", "ridge", "x", group=1, instance=1)),
     'saved group "b" of spec 0: model instance 1 holds a setting ridge that cannot be read: invalid type: string '
     '"x", expected a sequence'),
    (both(without_last_spec, set_cfg("solo", "decay", {"Lam": "x"})),
     'saved group "" of spec 4: model instance 0 holds a setting lam that cannot be read: expected a number or '
     '"inf"/"-inf"/"nan", got "x"'),
], ids=["the null group", "specs after the states", "a spec the file does not hold"])
def test_an_unreadable_setting_is_named_as_far_as_the_file_has_told(saved, change, message):
    assert refusal(tampered(saved, change)) == f"not a vantrel bank state file ({message})"


ONE_STREAM = "but a spec without `group` holds one stream, under the empty key"


@pytest.mark.parametrize("change, message", [
    (ungroup("beta"), f'saved streams of spec "beta" hold group "a", {ONE_STREAM}'),
    (rekey("solo", "a"), f'saved streams of spec "solo" hold group "a", {ONE_STREAM}'),
    (rekey("solo", None), f'saved streams of spec "solo" hold group <null group>, {ONE_STREAM}'),
], ids=["a grouped spec's group taken away", "the ungrouped stream keyed", "the ungrouped stream's key null"])
def test_a_spec_without_group_holds_one_stream_under_the_empty_key(saved, change, message):
    assert refusal(tampered(saved, change)) == message


def test_an_ungrouped_spec_keeps_its_one_stream(saved):
    loaded = ModelBank.load_bytes(saved)
    assert loaded.groups()[spec_at("solo")] == [("", SPLIT, None)]
