"""Saving and loading a bank: a saved and reloaded bank goes on exactly as the
bank that never stopped, by bytes, file, pickle and copy; the bytes are the
state file's, read with Python's msgpack as an independent reader; every bad
file is refused with its exact text; and a save is whole or not at all."""
import copy
import os
import pathlib
import pickle
import resource
import signal

import msgpack
import numpy as np
import polars as pl
import pytest

import vantrel
from bank_data import prices, same_outputs, spec, specs_text, unpack

ModelBank = vantrel.ModelBank

# Every option of the two built kinds that changes what a stream keeps:
# feature sets over a ridge grid and two decays, two targets with gaps, a
# weight column, a window, every residual tracker and delayed labels; a slow
# twin with sessions and pending blocks; groups closed monotonically and by
# session; covariance statistics with Mahalanobis quantiles, components,
# lags and a precision prior, and a windowed covariance.
SPECS = [
    spec("grid", {"type": "ew_ridge", "ridge": [0.1, 1.0], "feature_sets": [["one", ["x1"]], ["both", ["x1", "x2"]]],
                  "window": 200, "window_every": 5},
         targets=["y", "y2"], features=["x1", "x2"], clock="t", max_dclock=10, halflife=[30, 60], group="sym",
         weight="w", emit_sigma=True, emit_resid_z=True, emit_metrics=True, conformal=0.9,
         resid_quantiles=[0.1, 0.9], emit_autocorr=True, emit_drift=True, label_delay=3),
    spec("twin", {"type": "ew_ridge", "session_shrink": 0.3, "long_halflife": 400, "gram_block_rows": 8,
                  "standardize": True},
         targets=["y"], features=["x1", "x2"], halflife=50, session="sess", session_gap=5, group="sym"),
    spec("closing", {"type": "ew_ridge"}, targets=["y"], features=["x1"], halflife=40, group="sess",
         group_close="monotone"),
    spec("cov", {"type": "ew_cov", "stats": ["mean", "var", "std", "cov", "corr", "partial_corr", "mahal", "lagcorr"],
                 "mahal_quantiles": [0.5, 0.9], "pca": 2, "lags": [1, 2], "precision_prior": 0.01},
         features=["x1", "x2", "y"], halflife=25, group="sym"),
    spec("covwin", {"type": "ew_cov", "stats": ["mean", "corr"], "window": 300, "window_every": 4},
         features=["x1", "x2"], halflife=25, group="sym"),
    spec("covsess", {"type": "ew_cov", "pca": 1}, features=["x1", "x2"], halflife=25, session="sess", group="sym",
         group_close="session"),
]
TEXT = specs_text(*SPECS)
SPLIT = 900  # where the saved bank is cut
STOPPED = ("this bank cannot go on: a chunk was refused after some of its rows had been learned, so its state holds "
           "rows whose output was never returned; rebuild it from its last save. The refusal was: ")
NOT_BANK = "not a vantrel bank state file"


@pytest.fixture(scope="module")
def frame():
    rows = 1600
    df = prices(rows=rows, seed=3)
    rng = np.random.default_rng(3)
    y2 = df["y"].to_numpy() * 0.5 + rng.normal(size=rows)
    y2[rng.random(rows) < 0.2] = np.nan
    return df.with_columns(pl.Series("y2", y2), pl.Series("w", rng.uniform(0.5, 2.0, size=rows)),
                           pl.Series("sess", (np.arange(rows) // 200).astype(str)))


def test_the_saved_bank_holds_every_kind_of_record(saved):
    doc = unpack(saved)
    assert list(doc) == ["magic", "format_version", "schema_version", "package_version", "specs", "states",
                         "rows_fed", "closed", "high_water", "pca_prev_by_group", "key_integer"]
    assert (doc["magic"], doc["format_version"], doc["schema_version"], doc["package_version"]) == (
        "vantrel-bank", 2, 19, "0.12.0")
    assert doc["rows_fed"] == 900
    assert [s["name"] for s in doc["specs"]] == [s["name"] for s in SPECS]
    grid = doc["states"][0][0][1]
    assert list(grid) == ["clock", "models", "rows_seen", "resid_var", "resid_w", "drift", "resid_q", "autocorr",
                          "metrics", "conformal", "last_row", "summary", "decay_time", "pending_clock", "notified",
                          "pending", "score_pred", "resid_win"]
    assert [list(m["model"]) for m in grid["models"]] == [["EwRidge"], ["EwRidge"]]
    assert all(m["schema_version"] == 19 for m in grid["models"])
    ridge = grid["models"][0]["model"]["EwRidge"]
    assert list(ridge) == ["cfg", "acc", "wsig", "sig2", "beta", "slow", "clock_since_solve", "rows_since_solve",
                           "solve_failures", "ready", "keep_factor", "win"]
    assert ridge["cfg"]["feature_sets"] == [["one", [0]], ["both", [0, 1]]]
    assert list(ridge["cfg"]["decay"]) == ["Halflife"]
    twin = doc["states"][1][0][1]["models"][0]["model"]["EwRidge"]
    assert twin["slow"] is not None and "win" not in twin
    cov = doc["states"][3][0][1]["models"][0]["model"]["EwCovModel"]
    assert list(cov) == ["cfg", "cov", "mahal_q", "pca", "since_pca", "lag"]
    assert cov["lag"]["lags"] == [1, 2]
    assert "win" in doc["states"][4][0][1]["models"][0]["model"]["EwCovModel"]
    assert doc["high_water"] == [[2, "4"]] and doc["key_integer"] == [[2, False]]
    assert {row["spec"] for row in doc["closed"]} == {2, 5}
    assert [(e[0], e[1]) for e in doc["pca_prev_by_group"]] == [(5, s) for s in ("AAA", "BBB", "CCC", "DDD")]
    # The groups of each spec in key order.
    assert [e[0] for e in doc["states"][0]] == ["AAA", "BBB", "CCC", "DDD"]


def test_msgpack_writes_the_same_bytes_back(saved):
    assert msgpack.packb(unpack(saved)) == saved


def test_a_fresh_bank_saves_its_frame():
    bank = ModelBank(specs_text(SPECS[1]))
    doc = unpack(bank.save_bytes())
    assert doc["states"] == [[]] and doc["rows_fed"] == 0
    assert list(doc) == ["magic", "format_version", "schema_version", "package_version", "specs", "states",
                         "rows_fed"]
    assert bank.save_bytes()[0] == 0x87


STATE_FIELDS = ["clock", "models", "rows_seen", "resid_var", "resid_w", "drift", "resid_q", "autocorr", "metrics",
                "conformal", "last_row", "summary", "decay_time", "pending_clock", "notified", "pending",
                "score_pred", "resid_win", "last_session"]
FILE_FIELDS = ["magic", "format_version", "schema_version", "package_version", "specs", "states", "rows_fed",
               "closed", "high_water", "pca_prev", "pca_prev_by_group", "key_integer"]
CLOCK_FIELDS = ["prev_clock", "prev_session", "pending", "started"]
DEFAULTS = {"closed": [], "high_water": [], "pca_prev": [], "pca_prev_by_group": [], "key_integer": [],
            "pending_clock": [], "pending": [], "score_pred": [], "resid_win": [], "last_session": None}


def each_state(doc, change):
    doc["states"] = [[[key, change(state)] for key, state in entries] for entries in doc["states"]]
    return doc


def reverse_keys(value):
    """Every map with its keys in reverse order, all the way down."""
    if isinstance(value, dict):
        return {k: reverse_keys(value[k]) for k in reversed(list(value))}
    if isinstance(value, list):
        return [reverse_keys(v) for v in value]
    return value


def by_index(record, names):
    return {names.index(k): v for k, v in record.items()}


def as_array(record, names):
    return [record.get(n, DEFAULTS.get(n)) for n in names]


@pytest.mark.parametrize("form", ["keys reversed", "integer keys", "records as arrays"])
def test_other_forms_of_the_document_load_to_the_same_state(saved, form):
    doc = unpack(saved)
    if form == "keys reversed":
        doc = reverse_keys(doc)
    elif form == "integer keys":
        doc = each_state(doc, lambda s: {**by_index(s, STATE_FIELDS), 0: by_index(s["clock"], CLOCK_FIELDS)})
        doc = by_index(doc, FILE_FIELDS)
    else:
        # The document itself stays a map: its header is read alone, and
        # three positions cannot hold a whole bank file.
        doc = each_state(doc, lambda s: as_array({**s, "clock": as_array(s["clock"], CLOCK_FIELDS)}, STATE_FIELDS))
    data = msgpack.packb(doc)
    assert data != saved
    assert ModelBank.load_bytes(data).save_bytes() == saved


def refusal(data, specs=None):
    with pytest.raises(ValueError) as e:
        ModelBank.load_bytes(data, specs)
    return str(e.value)


def test_refusals_carry_their_exact_texts(saved):
    doc = unpack(saved)

    def changed(**fields):
        return msgpack.packb({**doc, **fields})

    def without(key):
        return msgpack.packb({k: v for k, v in doc.items() if k != key})

    schema = ("state schema version {} not supported (this build loads 19..=19); a bank saved before schema 19 names "
              "clock settings that no longer exist, so refit it from its input")
    wrong_list = copy.deepcopy(doc)
    wrong_list["states"][0][0][1]["resid_var"] = [1.5]
    nested = {**doc, "extra": [[]]}
    deep = nested["extra"]
    for _ in range(1021):
        deep[0] = [[]]
        deep = deep[0]
    cases = [
        (b"", NOT_BANK + " (IO error while reading marker: failed to fill whole buffer)"),
        (changed(magic="vantrel-bonk"), NOT_BANK),
        (changed(magic="vantrel-bonk", format_version=9), NOT_BANK),
        (msgpack.packb({"magic": "vantrel refresh_time", "version": 1}),
         NOT_BANK + " (missing field `schema_version`)"),
        (changed(format_version=4), "bank state file format version 4 is newer than this build supports (3)"),
        (changed(schema_version=18), schema.format(18)),
        (changed(schema_version=20), schema.format(20)),
        (without("states"), NOT_BANK + " (missing field `states`)"),
        (changed(specs=[], states=[]), "at least one spec is required"),
        (msgpack.packb(wrong_list), NOT_BANK + " (invalid type: floating point `1.5`, expected a sequence)"),
        (msgpack.packb(nested), NOT_BANK + " (depth limit exceeded)"),
        (msgpack.packb(as_array(doc, FILE_FIELDS)), NOT_BANK + " (array had incorrect length, expected 3)"),
    ]
    for data, message in cases:
        assert refusal(data) == message
    # A list header announcing four billion specs, and nothing after it.
    huge = bytearray(msgpack.packb({k: doc[k] for k in ("magic", "schema_version", "package_version", "states")}))
    huge[0] += 1
    huge += msgpack.packb("specs") + b"\xdd\xff\xff\xff\xff"
    assert refusal(bytes(huge)) == NOT_BANK + " (IO error while reading marker: failed to fill whole buffer)"


def test_a_file_is_its_one_document(saved):
    assert refusal(saved + b"anything") == NOT_BANK + " (8 bytes follow the end of the document)"
    assert refusal(saved + b"\x00") == NOT_BANK + " (1 byte follows the end of the document)"
    assert refusal(saved + saved) == NOT_BANK + f" ({len(saved)} bytes follow the end of the document)"
    # The header's checks come first.
    assert refusal(msgpack.packb({**unpack(saved), "magic": "vantrel-bonk"}) + b"x") == NOT_BANK


def test_two_streams_of_one_group_are_refused(saved):
    doc = unpack(saved)
    doc["states"][0].append(copy.deepcopy(doc["states"][0][1]))
    assert refusal(msgpack.packb(doc)) == 'saved streams of spec "grid" hold group "BBB" twice'
    # Under another spec the same key is another stream.
    doc = unpack(saved)
    assert [e[0] for e in doc["states"][1]] == ["AAA", "BBB", "CCC", "DDD"]
    assert ModelBank.load_bytes(msgpack.packb(doc)).save_bytes() == saved


LIMIT = 2**63 - 1  # the most rows a bank counts


def seen_by_spec(doc):
    """The rows each spec's saved groups have seen between them."""
    return [sum(state["rows_seen"] for _, state in groups) for groups in doc["states"]]


def test_the_rows_fed_hold_the_rows_every_spec_saw(saved, frame):
    """Each chunk row goes to one group of every spec, and closed groups take
    theirs away: the saved count is at least what any spec's groups have
    seen, and within a signed 64-bit count, so that no chunk carries it past
    the 64 bits it is kept in (2**64 - 1 used to load, and wrap to 99 after
    100 more rows)."""
    doc = unpack(saved)
    # The closing specs' groups went with their rows.
    assert seen_by_spec(doc) == [900, 900, 100, 900, 900, 100] and doc["rows_fed"] == 900

    def with_rows(rows):
        return msgpack.packb({**doc, "rows_fed": rows})

    above = "saved rows_fed {} is more rows than a bank counts (at most 9223372036854775807)"
    assert refusal(with_rows(2**64 - 1)) == above.format(2**64 - 1)
    assert refusal(with_rows(LIMIT + 1)) == above.format(LIMIT + 1)
    assert refusal(with_rows(899)) == ('saved rows_fed 899 is below the 900 rows the groups of spec "grid" have '
                                       "seen, all of which were fed to the bank")
    # Each bound loads, and the count grows by the next chunk's rows.
    assert ModelBank.load_bytes(with_rows(LIMIT)).rows_seen() == LIMIT
    for rows in (900, LIMIT - 100):
        bank = ModelBank.load_bytes(with_rows(rows))
        bank.fit_predict(frame.slice(SPLIT, 100))
        assert bank.rows_seen() == rows + 100


def past_the_bound(rows, fed):
    return (f"a chunk of {rows} row{'' if rows == 1 else 's'} would carry the rows this bank was fed from {fed} past "
            f"the most a bank counts ({LIMIT}); the chunk was not learned and the bank is as it was")


def test_a_chunk_past_the_most_rows_a_bank_counts_is_refused_before_it_learns(saved, frame):
    """A bank 8 rows short of the bound takes 5 rows, refuses 5 more as it
    is, takes the 3 that reach the bound exactly, and then refuses every
    row; learning as the unedited bank does, and saving a file that loads."""
    doc = unpack(saved)
    bank = ModelBank.load_bytes(msgpack.packb({**doc, "rows_fed": LIMIT - 8}))
    reference = ModelBank.load_bytes(saved)

    def unchanged_but_the_count():
        assert bank.save_bytes() == msgpack.packb({**unpack(reference.save_bytes()), "rows_fed": bank.rows_seen()})

    same_outputs(bank.fit_predict(frame.slice(SPLIT, 5)), reference.fit_predict(frame.slice(SPLIT, 5)))
    assert bank.rows_seen() == LIMIT - 3
    unchanged_but_the_count()
    # Refused whole, also a chunk with a group the bank has not seen.
    unseen = frame.slice(SPLIT + 5, 5).with_columns(pl.lit("NEW").alias("sym"))
    for call, chunk, rows in [(bank.fit_predict, frame.slice(SPLIT + 5, 5), 5),
                              (bank.fit_predict_arrow, frame.slice(SPLIT + 5, 4), 4),
                              (bank.fit_predict, unseen, 5)]:
        with pytest.raises(ValueError) as e:
            call(chunk)
        assert str(e.value) == past_the_bound(rows, LIMIT - 3)
        assert bank.rows_seen() == LIMIT - 3
        unchanged_but_the_count()
    same_outputs(bank.fit_predict(frame.slice(SPLIT + 5, 3)), reference.fit_predict(frame.slice(SPLIT + 5, 3)))
    assert bank.rows_seen() == LIMIT
    at_bound = bank.save_bytes()
    unchanged_but_the_count()
    # At the bound a chunk without rows still fits, one row does not, and a
    # prediction, which learns nothing, is not refused.
    assert [s.len() for s in bank.fit_predict(frame.slice(0, 0))] == [0] * len(SPECS)
    with pytest.raises(ValueError) as e:
        bank.fit_predict(frame.slice(SPLIT + 8, 1))
    assert str(e.value) == past_the_bound(1, LIMIT)
    same_outputs(bank.predict(frame.slice(SPLIT + 8, 50)), reference.predict(frame.slice(SPLIT + 8, 50)))
    assert bank.save_bytes() == at_bound
    loaded = ModelBank.load_bytes(at_bound)
    assert loaded.rows_seen() == LIMIT and loaded.save_bytes() == at_bound


def test_a_file_without_the_rows_fed_takes_the_most_a_spec_saw(saved):
    doc = unpack(saved)
    without = {k: v for k, v in doc.items() if k != "rows_fed"}
    assert ModelBank.load_bytes(msgpack.packb(without)).rows_seen() == 900
    # Not only the first spec's: its groups dropped, the others still count
    # the rows, and the bank saves a file it loads again.
    first_gone = {**doc, "rows_fed": 0, "states": [[]] + doc["states"][1:]}
    bank = ModelBank.load_bytes(msgpack.packb(first_gone))
    assert bank.rows_seen() == 900
    assert ModelBank.load_bytes(bank.save_bytes()).rows_seen() == 900
    # Groups that saw more rows than a bank counts.
    state = doc["states"][1][0][1]
    state["rows_seen"] = state["summary"]["rows_fed"] = LIMIT
    for column in state["summary"]["columns"]:
        column["count"] = LIMIT - column["nulls"]
    assert refusal(msgpack.packb({**doc, "rows_fed": 0})) == (
        f'the saved groups of spec "twin" have seen {LIMIT + 900 - 228} rows, more than a bank counts (at most '
        f"{LIMIT})")


def grown(key, entry=lambda s, key: s[key][0]):
    """The list `key` of the first stream with one entry more."""
    return lambda s: s[key].append(copy.deepcopy(entry(s, key)))


# Each per-instance list of the first stream of "grid" (two instances of
# eight slots, delayed labels, every tracker, a window), of a length that is
# neither its instance count nor empty: each refused, where loading would
# otherwise drop or invent an instance's entry.
LIST_LENGTHS = [
    ("decay_time", grown("decay_time"), "decay times"),
    ("notified", lambda s: s["notified"].pop(), "notice flags"),
    ("resid_var and resid_w", lambda s: [s[k].pop() for k in ("resid_var", "resid_w")], "residual variances"),
    ("drift", grown("drift"), "drift detectors"),
    ("resid_q", lambda s: s["resid_q"].pop(), "residual quantiles"),
    ("autocorr", grown("autocorr"), "autocorrelations"),
    ("metrics", lambda s: s["metrics"].pop(), "metrics"),
    ("conformal", grown("conformal"), "conformal intervals"),
    ("pending_clock", lambda s: s["pending_clock"].pop(), "pending clock times"),
    ("score_pred", lambda s: s["score_pred"].pop(), "arrival predictions"),
    ("resid_win", grown("resid_win"), "residual windows"),
]


@pytest.mark.parametrize("key, change, what", LIST_LENGTHS, ids=[c[0] for c in LIST_LENGTHS])
def test_a_per_instance_list_of_another_length_is_refused(saved, key, change, what):
    doc = unpack(saved)
    state = doc["states"][0][0][1]
    assert all(len(state[k]) == 2 for k in key.split(" and "))
    change(state)
    assert refusal(msgpack.packb(doc)) == f"saved state's {what} do not fit this spec"


def test_an_empty_per_instance_list_keeps_the_fresh_entries(saved, frame):
    """A list the writer leaves out when it holds nothing (or a reader gets
    empty) loads, each instance taking the fresh stream's entries."""
    doc = unpack(saved)
    for key in ("decay_time", "notified", "resid_var", "resid_w", "drift", "resid_q", "autocorr", "metrics",
                "conformal", "pending_clock", "score_pred", "resid_win"):
        doc["states"][0][0][1][key] = []
    bank = ModelBank.load_bytes(msgpack.packb(doc))
    state = unpack(bank.save_bytes())["states"][0][0][1]
    assert state["decay_time"] == [0.0] * 2
    assert state["resid_var"] == [[0.0] * 8] * 2
    # A tracker list for a spec that keeps none is refused: "twin" keeps no
    # drift detectors.
    doc = unpack(saved)
    twin = doc["states"][1][0][1]
    assert twin["drift"] == []
    twin["drift"] = [[]] * len(twin["decay_time"])
    assert refusal(msgpack.packb(doc)) == "saved state's drift detectors do not fit this spec"


def test_one_level_less_deep_loads(saved):
    doc = unpack(saved)
    nested = {**doc, "extra": [[]]}
    deep = nested["extra"]
    for _ in range(1020):
        deep[0] = [[]]
        deep = deep[0]
    assert ModelBank.load_bytes(msgpack.packb(nested)).save_bytes() == saved


def test_every_truncation_of_a_small_file_is_refused(frame):
    bank = ModelBank(specs_text(SPECS[1], SPECS[2]))
    bank.fit_predict(frame.slice(0, 20))
    data = bank.save_bytes()
    for n in range(len(data)):
        assert refusal(data[:n]).startswith(NOT_BANK + " (IO error while reading "), n
    assert refusal(data + b"\xc1 trailing") == NOT_BANK + " (10 bytes follow the end of the document)"


def edited(at, **fields):
    """SPECS with spec `at` given other fields."""
    return specs_text(*SPECS[:at], {**SPECS[at], **fields}, *SPECS[at + 1:])


def with_model(at, **options):
    return edited(at, model={**SPECS[at]["model"], **options})


# Given specs that differ from the saved ones, and where the refusal says
# they first part: the spec, the setting as the spec writes it, both values.
GIVEN_SPECS = [
    ("another order", specs_text(*SPECS[1:], SPECS[0]), 'spec 0 ("grid") has name = "grid" in the file and "twin"'),
    ("renamed", TEXT.replace('"twin"', '"twins"'), 'spec 1 ("twin") has name = "twin" in the file and "twins"'),
    ("one fewer", specs_text(*SPECS[:-1]), "the file holds 6 specs and 5 were given"),
    ("one more", specs_text(*SPECS, {**SPECS[0], "name": "more"}), "the file holds 6 specs and 7 were given"),
    ("a setting", edited(1, halflife=60), 'spec 1 ("twin") has halflife = 50.0 in the file and 60.0'),
    ("a setting given", edited(2, emit_sigma=True), 'spec 2 ("closing") has emit_sigma = false in the file and true'),
    ("a model option", with_model(1, session_shrink=0.4),
     'spec 1 ("twin") has model.session_shrink = 0.3 in the file and 0.4'),
    ("a window option", with_model(0, window_every=6), 'spec 0 ("grid") has model.window_every = 5 in the file and 6'),
    ("a model option given", with_model(3, pca=None),
     'spec 3 ("cov") has model.pca = 2 in the file and null'),
    ("another kind", edited(2, model={"type": "sgd"}),
     'spec 2 ("closing") has model.type = "ew_ridge" in the file and "sgd"'),
]


@pytest.mark.parametrize("given, where", [c[1:] for c in GIVEN_SPECS], ids=[c[0] for c in GIVEN_SPECS])
def test_given_specs_that_differ_are_refused_with_where(saved, given, where):
    suffix = "" if where.startswith("the file holds") else " in the specs given"
    assert refusal(saved, given) == (
        f"saved specs do not match the bank's specs; refusing to load: {where}{suffix}")


def test_given_specs_must_be_the_saved_ones(saved):
    assert ModelBank.load_bytes(saved, None).save_bytes() == saved
    # Defaults the spec check fills do not count: an ew_cov spec saved with
    # its first feature as target, given without targets.
    assert "targets" not in SPECS[3]
    assert ModelBank.load_bytes(saved, TEXT).save_bytes() == saved
    with pytest.raises(ValueError) as e:
        ModelBank.load_bytes(saved, "[")
    assert str(e.value).startswith("invalid spec: ")


STATE_HINT = "the state is a saved file's bytes, as pathlib.Path(path).read_bytes() reads them"


def test_a_state_file_given_by_its_path_is_refused_with_the_way_to_its_bytes(tmp_path):
    # A newcomer passes the saved file's path where its bytes are taken.
    path = tmp_path / "bank.state"
    ModelBank(specs_text(SPECS[1])).save(str(path))
    for bad, type_name in ((str(path), "str"), (path, "PosixPath"), (bytearray(path.read_bytes()), "bytearray")):
        with pytest.raises(TypeError) as e:
            ModelBank.load_bytes(bad)
        assert str(e.value) == f"'{type_name}' object is not an instance of 'bytes': {STATE_HINT}"
        assert e.value.__notes__ == ["while processing 'bytes'"]
    assert ModelBank.load_bytes(pathlib.Path(path).read_bytes()).save_bytes() == path.read_bytes()


def test_argument_types():
    data = ModelBank(specs_text(SPECS[1])).save_bytes()
    for bad in (bytearray(data), memoryview(data), "text"):
        with pytest.raises(TypeError):
            ModelBank.load_bytes(bad)
    with pytest.raises(TypeError):
        ModelBank.load_bytes(data, 5)

    class Subclass(bytes):
        pass

    assert ModelBank.load_bytes(Subclass(data)).save_bytes() == data
    with pytest.raises(TypeError):
        ModelBank(specs_text(SPECS[1])).save(b"path")


def test_reduce_is_the_load_method_and_the_state():
    bank = ModelBank(specs_text(SPECS[1]))
    load, args = bank.__reduce__()
    assert load == ModelBank.load_bytes
    assert isinstance(args, tuple) and len(args) == 1 and type(args[0]) is bytes
    assert args[0] == bank.save_bytes()


def test_save_to_a_missing_directory_is_file_not_found(tmp_path):
    target = str(tmp_path / "missing" / "bank.state")
    with pytest.raises(FileNotFoundError) as e:
        ModelBank(specs_text(SPECS[1])).save(target)
    assert str(e.value) == target + ": No such file or directory (os error 2)"
    assert os.listdir(tmp_path) == []


def test_a_failed_save_keeps_the_old_file_and_leaves_no_temporary(frame, tmp_path):
    target = tmp_path / "bank.state"
    bank = ModelBank(TEXT)
    bank.save(str(target))
    old = target.read_bytes()
    bank.fit_predict(frame.slice(0, 300))
    limit = resource.getrlimit(resource.RLIMIT_FSIZE)
    handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (len(old) + 10, limit[1]))
    try:
        with pytest.raises(OSError) as e:
            bank.save(str(target))
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, limit)
        signal.signal(signal.SIGXFSZ, handler)
    assert str(e.value) == str(target) + ": File too large (os error 27)"
    assert target.read_bytes() == old
    assert os.listdir(tmp_path) == ["bank.state"]


def test_a_stopped_bank_is_not_saved(frame, tmp_path):
    starved = spec("win", {"type": "ew_cov", "window": 50, "window_budget": {"refuse": 0.0001}},
                   features=["x1", "x2"], halflife=20, group="sym")
    bank = ModelBank(specs_text(SPECS[1], starved))
    target = tmp_path / "bank.state"
    bank.save(str(target))
    old = target.read_bytes()
    with pytest.raises(ValueError) as e:
        bank.fit_predict(frame)
    stopped = STOPPED + str(e.value)
    for call in (bank.save_bytes, lambda: pickle.dumps(bank), lambda: copy.deepcopy(bank)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == stopped
    with pytest.raises(OSError) as e:
        bank.save(str(target))
    assert type(e.value) is OSError
    assert str(e.value) == str(target) + ": " + stopped
    assert target.read_bytes() == old
    # Its last save is how it is replaced.
    assert ModelBank.load_bytes(old).save_bytes() == old
