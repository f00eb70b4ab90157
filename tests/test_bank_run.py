"""ModelBank's run methods from Python: the shape of what comes back, the
Arrow form, scoring without change, and the refusals with their exact texts,
each leaving the bank as it was."""
import gc
import json

import numpy as np
import polars as pl
import pytest

import vantrel
from vantrel import _vantrel
from bank_data import KIND_LIST, despite_failing_allocations, fields_of, spec, specs_text

RIDGE = spec("ridge", {"type": "ew_ridge", "ridge": [0.1, 1.0]}, targets=["y"], features=["x1", "x2"], clock="t",
             max_dclock=10, halflife=30, group="sym")
COV = spec("cov", {"type": "ew_cov", "stats": ["mean", "var", "corr"]}, features=["x1", "x2"], halflife=25,
           group="sym")
POOLED = spec("pooled", {"type": "ew_ridge"}, targets=["y"], features=["x1"], halflife=50)
SPECS = specs_text(RIDGE, COV, POOLED)
STOPPED = ("this bank cannot go on: a chunk was refused after some of its rows had been learned, so its state holds "
           "rows whose output was never returned; rebuild it from its last save. The refusal was: ")
EXPORTED = ("this ArrowStruct has already been exported: the Arrow PyCapsule interface hands its buffers to the "
            "consumer, so it can be read once")


PRICES = dict(rows=1200, seed=21)


def fed(chunks, specs=SPECS):
    bank = vantrel.ModelBank(specs)
    for c in chunks:
        bank.fit_predict(c)
    return bank


def all_equal(a, b):
    return len(a) == len(b) and all(x.equals(y) and x.name == y.name and x.dtype == y.dtype for x, y in zip(a, b))


def test_one_struct_series_per_spec_named_after_it(frame):
    bank = vantrel.ModelBank(SPECS)
    out = bank.fit_predict(frame)
    assert isinstance(out, list)
    assert [type(s) for s in out] == [pl.Series] * 3
    assert [s.name for s in out] == ["ridge", "cov", "pooled"]
    assert [s.len() for s in out] == [frame.height] * 3
    assert [list(s.struct.fields) for s in out] == bank.output_fields()
    assert bank.output_fields() == [vantrel.spec_output_fields(json.dumps(s)) for s in (RIDGE, COV, POOLED)]
    reasons = out[0].struct.field("withheld_reason").dtype
    assert reasons == pl.Enum(["below_min_settled_frac", "below_min_periods", "above_max_error_inflation"])
    assert bank.rows_seen() == frame.height


def test_an_empty_chunk_keeps_every_field(frame):
    bank = vantrel.ModelBank(SPECS)
    out = bank.fit_predict(frame.clear())
    assert [s.len() for s in out] == [0, 0, 0]
    assert [list(s.struct.fields) for s in out] == bank.output_fields()
    assert bank.rows_seen() == 0


def test_an_untrained_bank_predicts_all_null_structs(frame):
    bank = vantrel.ModelBank(SPECS)
    out = bank.predict(frame)
    assert [s.len() for s in out] == [frame.height] * 3
    for s in out:
        assert all(c.null_count() == frame.height for c in fields_of(s).iter_columns()), s.name
    assert bank.rows_seen() == 0
    # Nothing was learned: the first learning chunk gives what a fresh bank gives.
    assert all_equal(bank.fit_predict(frame), vantrel.ModelBank(SPECS).fit_predict(frame))


def test_predict_twice_gives_the_same_and_changes_nothing(frame):
    first, second = frame.slice(0, 700), frame.slice(700)
    bank = fed([first])
    once = bank.predict(second, row_base=700)
    twice = bank.predict(second)
    assert all_equal(once, twice)
    assert bank.rows_seen() == 700
    assert bank.take_notices() == fed([first]).take_notices()
    # Held groups are scored; values are there.
    assert fields_of(once[0])["pred_y__r0.1"].null_count() < 50
    # Learning afterwards gives what it gives without the scoring calls.
    assert all_equal(bank.fit_predict(second), fed([first]).fit_predict(second))


def test_rows_of_groups_the_bank_does_not_hold_score_null(frame):
    old = frame.filter(pl.col("sym") != "DDD")
    bank = fed([old.slice(0, 600)])
    later = frame.slice(800)
    pred = fields_of(bank.predict(later)[0])["pred_y__r0.1"]
    new_rows = (later["sym"] == "DDD").to_numpy()
    assert pred.filter(new_rows).null_count() == new_rows.sum()
    assert pred.filter(~new_rows).null_count() == 0


def test_the_arrow_form_reads_the_same_values(frame):
    series = vantrel.ModelBank(SPECS).fit_predict(frame)
    bank = vantrel.ModelBank(SPECS)
    structs = bank.fit_predict_arrow(frame)
    assert [type(s) for s in structs] == [_vantrel.ArrowStruct] * 3
    assert [s.name for s in structs] == ["ridge", "cov", "pooled"]
    assert all_equal([pl.Series(s) for s in structs], series)
    assert bank.rows_seen() == frame.height
    # Scoring through either form agrees too.
    assert all_equal([pl.Series(s) for s in bank.predict_arrow(frame)], bank.predict(frame))


def test_an_arrow_struct_exports_once(frame):
    struct = vantrel.ModelBank(SPECS).fit_predict_arrow(frame)[1]
    capsules = struct.__arrow_c_array__()
    assert isinstance(capsules, tuple) and len(capsules) == 2
    assert [repr(c).split('"')[1] for c in capsules] == ["arrow_schema", "arrow_array"]
    for call in (struct.__arrow_c_array__, lambda: struct.__arrow_c_array__(None),
                 lambda: struct.__arrow_c_array__(requested_schema=capsules[0])):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == EXPORTED
    assert struct.name == "cov"
    del capsules
    gc.collect()  # capsules dropped unread release their structures


@pytest.mark.parametrize("requested", [(), (None,), ("anything",)])
def test_a_requested_schema_is_accepted_and_ignored(frame, requested):
    want = vantrel.ModelBank(SPECS).fit_predict(frame)[0]
    struct = vantrel.ModelBank(SPECS).fit_predict_arrow(frame)[0]

    class Reader:  # hands the request over as a consumer would
        def __arrow_c_array__(self, requested_schema=None):
            return struct.__arrow_c_array__(*requested)

    assert pl.Series(Reader()).equals(want)


def test_arrow_struct_is_made_only_by_the_bank(frame):
    with pytest.raises(TypeError) as e:
        _vantrel.ArrowStruct()
    assert str(e.value) == "cannot create 'vantrel._vantrel.ArrowStruct' instances"
    struct = vantrel.ModelBank(SPECS).fit_predict_arrow(frame.slice(0, 5))[2]
    with pytest.raises(AttributeError):
        struct.name = "other"
    with pytest.raises(TypeError) as e:
        struct.__arrow_c_array__(None, None)
    assert str(e.value) == "ArrowStruct.__arrow_c_array__() takes from 0 to 1 positional arguments but 2 were given"
    assert _vantrel.ArrowStruct.__arrow_c_array__.__text_signature__ == "($self, requested_schema=None)"
    assert _vantrel.ArrowStruct.__text_signature__ is None


class Capsules:
    """A producer of the Arrow PyCapsule interface over two ready capsules."""

    def __init__(self, capsules):
        self.capsules = capsules

    def __arrow_c_array__(self, requested_schema=None):
        return self.capsules


def test_an_arrow_struct_whose_capsules_cannot_be_made_keeps_its_output(frame):
    pytest.importorskip("_testcapi")
    want = vantrel.ModelBank(SPECS).fit_predict(frame)[0]
    struct = vantrel.ModelBank(SPECS).fit_predict_arrow(frame)[0]
    # Allocations fail from later and later on: the first capsule's, then the
    # second's.
    capsules, failed = despite_failing_allocations(struct.__arrow_c_array__, 100)
    assert failed >= 2
    assert pl.Series(Capsules(capsules)).equals(want)


ROW_BASE_FROM = (": the chunk's first row is at position 0 or later in the whole input; negative positions are not "
                 "taken")
RUN_SIGNATURES = {"fit_predict": "($self, df, row_base=0)", "predict": "($self, df, row_base=0)",
                  "fit_predict_arrow": "($self, df)", "predict_arrow": "($self, df)"}


def test_arguments(frame):
    bank = vantrel.ModelBank(SPECS)
    for name, sig in RUN_SIGNATURES.items():
        assert getattr(_vantrel.ModelBank, name).__text_signature__ == sig
    assert _vantrel.ModelBank.__text_signature__ == "(specs_json)"
    cases = [
        # A row_base below 0 is refused in the words of one past 64 bits,
        # with which positions are taken.
        (lambda: bank.fit_predict(frame, row_base=-1), ValueError, f"row_base -1 out of range{ROW_BASE_FROM}",
         ["while processing 'row_base'"]),
        (lambda: bank.predict(frame, np.int8(-7)), ValueError, f"row_base -7 out of range{ROW_BASE_FROM}",
         ["while processing 'row_base'"]),
        (lambda: bank.fit_predict(frame, row_base=2**64), ValueError, "row_base 18446744073709551616 out of range",
         ["while processing 'row_base'"]),
        (lambda: bank.predict(frame, 1.5), TypeError, "'float' object is not an instance of 'int'",
         ["while processing 'row_base'"]),
        (lambda: bank.fit_predict(frame, 1, row_base=1), TypeError,
         "ModelBank.fit_predict() got multiple values for argument 'row_base'", None),
        (lambda: bank.fit_predict(frame, rows=1), TypeError,
         "ModelBank.fit_predict() got an unexpected keyword argument 'rows'", None),
        (lambda: bank.fit_predict_arrow(frame, 0), TypeError,
         "ModelBank.fit_predict_arrow() takes 1 positional argument but 2 were given", None),
        (lambda: bank.predict(), TypeError, "ModelBank.predict() missing 1 required positional argument: 'df'", None),
        (lambda: bank.fit_predict(3), TypeError, f"expected a data frame, got int: {NO_STREAM}; {MAKE_FRAME}",
         ["while processing 'df'"]),
        (lambda: bank.predict_arrow({"x1": [1.0]}), TypeError,
         f"expected a data frame, got dict: {NO_STREAM}; {MAKE_FRAME}", ["while processing 'df'"]),
    ]
    for call, kind, text, notes in cases:
        with pytest.raises(kind) as e:
            call()
        assert str(e.value) == text
        assert getattr(e.value, "__notes__", None) == notes
    assert bank.rows_seen() == 0
    # A numpy integer is an index like an int.
    assert bank.predict(frame, row_base=np.uint64(3))[0].len() == frame.height


NO_STREAM = "it has no __arrow_c_stream__ method"
MAKE_FRAME = "pass a polars DataFrame (polars.DataFrame(df) makes one from a dict of columns or a list of rows)"


class StreamFails:
    def __arrow_c_stream__(self, requested_schema=None):
        raise RuntimeError("the source is closed")


class StreamOfGarbage:
    def __arrow_c_stream__(self, requested_schema=None):
        return [1, 2]


class RaisingLookup:
    @property
    def __arrow_c_stream__(self):
        raise KeyError("looked up")


def test_what_is_not_a_frame_is_refused_by_every_call_that_takes_one(frame):
    # A value that is no frame at all is a TypeError that says what to pass
    # instead; a frame-like object whose Arrow stream fails keeps its own error.
    cases = [
        (frame.lazy(), TypeError,
         f"expected a data frame, got LazyFrame: {NO_STREAM}; a LazyFrame is a query, not its rows: pass df.collect()"),
        (frame.to_dict(), TypeError, f"expected a data frame, got dict: {NO_STREAM}; {MAKE_FRAME}"),
        (frame.rows(), TypeError, f"expected a data frame, got list: {NO_STREAM}; {MAKE_FRAME}"),
        (None, TypeError, f"expected a data frame, got NoneType: {NO_STREAM}; {MAKE_FRAME}"),
        (frame.to_numpy(), TypeError, f"expected a data frame, got numpy.ndarray: {NO_STREAM}; {MAKE_FRAME}"),
        (StreamFails(), RuntimeError, "the source is closed"),
        (RaisingLookup(), KeyError, "'looked up'"),
        (StreamOfGarbage(), ValueError, '__arrow_c_stream__ did not return an "arrow_array_stream" capsule'),
    ]
    bank = vantrel.ModelBank(SPECS)
    sampler = vantrel.RefreshTime(["a", "b"], "sym", "t", "x1")
    for df, kind, text in cases:
        for call in (bank.fit_predict, bank.predict, bank.fit_predict_arrow, bank.predict_arrow, sampler.feed):
            with pytest.raises(kind) as e:
                call(df)
            assert str(e.value) == text, call
            assert e.value.__notes__ == ["while processing 'df'"]
    assert bank.rows_seen() == 0
    # What the message says to do is taken.
    want = vantrel.ModelBank(SPECS).fit_predict(frame)
    assert all_equal(bank.fit_predict(frame.lazy().collect()), want)
    assert all_equal(vantrel.ModelBank(SPECS).fit_predict(pl.DataFrame(frame.to_dict())), want)


class SpentStream:
    """A frame stand-in whose __arrow_c_stream__ hands out one capsule that a
    first read already consumed."""

    def __init__(self, frame):
        self.capsule = frame.__arrow_c_stream__()
        vantrel.ModelBank(SPECS).predict(self)

    def __arrow_c_stream__(self, requested_schema=None):
        return self.capsule


def test_a_stream_that_holds_no_table_is_a_bad_argument(frame):
    # A caller's object whose Arrow stream is not a table is refused as an
    # argument, never as a fault of the module's own.
    not_a_table = "the Arrow stream does not hold a table: "
    cases = [
        (frame["x1"], f"Series cannot be read as a data frame: {not_a_table}its schema is not a struct"),
        (SpentStream(frame),
         f"SpentStream cannot be read as a data frame: {not_a_table}the stream was already released"),
    ]
    bank = vantrel.ModelBank(SPECS)
    sampler = vantrel.RefreshTime(["a", "b"], "sym", "t", "x1")
    for df, text in cases:
        for call in (bank.fit_predict, bank.predict, bank.fit_predict_arrow, bank.predict_arrow, sampler.feed):
            with pytest.raises(TypeError) as e:
                call(df)
            assert str(e.value) == text
            assert e.value.__notes__ == ["while processing 'df'"]
    assert bank.rows_seen() == 0
    assert bank.fit_predict(frame)[0].len() == frame.height


def missing(role, column, columns):
    return f'not found: spec "ridge": {role} column "{column}" not found; the input has columns {json.dumps(columns)}'


def numeric(role, column, dtype):
    return (f'spec "ridge": {role} column "{column}" has dtype {dtype}; it must be numeric (cast it, e.g. '
            f'pl.col("{column}").cast(pl.Float64))')


def backwards(by, row):
    return (f'spec "ridge": clock column "t" goes backwards by {by} at row {row} (on_clock_reset = "error", the '
            'default); the bank was not updated. Sort each group by the clock; to resume a saved state on input '
            "that overlaps it, drop the rows at or before each group's clock in ModelBank.last_clocks() from the "
            'frame; or, if a step back starts the stream over, set on_clock_reset = "reset_state" with a '
            'min_backwards_jump.')


CLASH = ('duplicate: spec "cov" has the same name as an input column; the output struct would replace it. Rename the '
         'spec.')
COLUMNS = ["t", "sym", "x1", "x2", "y"]


def broken_chunks(frame):
    """(label, chunk, row_base, message, scoring refuses it too) for chunks
    the bank refuses. Scoring needs no target and never refuses a step back."""
    nxt = frame.slice(600, 200)
    back = nxt.with_columns(pl.when(pl.int_range(pl.len()) == 5).then(pl.col("t") - 500).otherwise(pl.col("t")))
    sym = back["sym"][5]
    by = frame.slice(0, 605).filter(pl.col("sym") == sym)["t"][-1] - back["t"][5]
    return [
        ("missing feature", nxt.drop("x2"), 0, missing("feature", "x2", [c for c in COLUMNS if c != "x2"]), True),
        ("missing target", nxt.drop("y"), 0, missing("target", "y", [c for c in COLUMNS if c != "y"]), False),
        ("text feature", nxt.with_columns(pl.col("x1").cast(pl.String)), 0, numeric("feature", "x1", "str"), True),
        ("text clock", nxt.with_columns(pl.col("t").cast(pl.String)), 0, numeric("clock", "t", "str"), True),
        ("clock backwards", back, 600, backwards(f"{by:g}", 605), False),
        ("spec named like a column", nxt.with_columns(pl.lit(1.0).alias("cov")), 0, CLASH, True),
    ]


@pytest.mark.parametrize("case", range(6))
def test_a_refused_chunk_leaves_the_bank_as_it_was(frame, case):
    label, chunk, row_base, message, scoring_refuses = broken_chunks(frame)[case]
    first = frame.slice(0, 600)
    bank = fed([first])
    before = bank.predict(frame.slice(600))
    calls = [lambda: bank.fit_predict(chunk, row_base=row_base)]
    if row_base == 0:
        calls.append(lambda: bank.fit_predict_arrow(chunk))
    if scoring_refuses:
        calls += [lambda: bank.predict(chunk, row_base), lambda: bank.predict_arrow(chunk)]
    else:
        assert bank.predict(chunk)[0].len() == chunk.height
    for call in calls:
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == message, label
    assert bank.rows_seen() == 600
    assert all_equal(bank.predict(frame.slice(600)), before)
    # The next good chunk is learned as if the refused one had never come.
    assert all_equal(bank.fit_predict(frame.slice(600)), fed([first]).fit_predict(frame.slice(600)))


def test_a_row_base_names_rows_of_the_whole_input(frame):
    bank = fed([frame.slice(0, 600)])
    chunk = frame.slice(600, 10).with_columns(pl.lit(-1.0).alias("t"))
    for base, row in [(0, 0), (600, 600), (2**64 - 1, 2**64 - 1)]:
        with pytest.raises(ValueError) as e:
            bank.fit_predict(chunk, row_base=base)
        assert f" at row {row} " in str(e.value)


CONSTRUCTION = [
    ("[]", ValueError, "at least one spec is required"),
    ("nope", ValueError, "invalid spec: expected ident"),
    ("{}", ValueError, "invalid spec: invalid type: map, expected a sequence"),
    (specs_text(POOLED, POOLED), ValueError, 'duplicate spec name "pooled"'),
    (specs_text({**POOLED, "halflife": -1}), ValueError, 'spec "pooled": halflife must be > 0 ("inf" for no decay)'),
    (specs_text({**POOLED, "model": {"type": "ew_ridge", "ridge": []}}), ValueError,
     "ridge grid must have at least one value"),
    (specs_text(spec("c", {"type": "ew_cov", "stats": ["cov"]}, features=["a_b", "c", "a", "b_c"], halflife=5)),
     ValueError, 'spec "c": two outputs render to the same field name "cov_a_b_c"; rename a target or grid label to '
                 'disambiguate'),
    # Arrow carries field names as C strings: a NUL would rename the output.
    (specs_text({**POOLED, "name": "pooled\0x"}), ValueError,
     'spec "pooled\\0x": the name holds a NUL character, which an Arrow field name cannot carry'),
    (specs_text(spec("c", {"type": "ew_class", "classes": ["lo", "h\0i"], "precision_prior": 0.1}, targets=["lab"],
                     features=["x1"], halflife=5)),
     ValueError, 'spec "c": output field "p_h\\0i" holds a NUL character, which an Arrow field name cannot carry'),
    (specs_text({**POOLED, "model": {"type": "ew_rige"}}), ValueError,
     "invalid spec: [0].model.type: unknown variant `ew_rige`, expected " + KIND_LIST),
]


@pytest.mark.parametrize("text, kind, message", CONSTRUCTION)
def test_construction_refusals(text, kind, message):
    with pytest.raises(kind) as e:
        vantrel.ModelBank(text)
    assert str(e.value) == message


def test_construction_takes_text():
    # The specs as Python values, as they are before json.dumps, are refused
    # with the way to the text.
    state = fed([]).save_bytes()
    for value in (1, b"[]", None, [RIDGE, COV], RIDGE):
        calls = [lambda: vantrel.ModelBank(value)]
        if value is not None:  # load_bytes takes None for no specs
            calls.append(lambda: vantrel.ModelBank.load_bytes(state, value))
        for call in calls:
            with pytest.raises(TypeError) as e:
                call()
            assert str(e.value) == (f"'{type(value).__name__}' object is not an instance of 'str': the specs are JSON "
                                    "text, as json.dumps(specs) makes them")
            assert e.value.__notes__ == ["while processing 'specs_json'"]
    assert vantrel.ModelBank(json.dumps([RIDGE, COV])).spec_names() == ["ridge", "cov"]
    with pytest.raises(TypeError) as e:
        vantrel.ModelBank()
    assert str(e.value) == "ModelBank() missing 1 required positional argument: 'specs_json'"
    assert vantrel.ModelBank(specs_json=specs_text(POOLED)).spec_names() == ["pooled"]


# A window budget smaller than one snapshot fails a stream after learning began.
STARVED = spec("win", {"type": "ew_cov", "window": 50, "window_budget": {"refuse": 0.0001}}, features=["x1", "x2"],
               halflife=20, group="sym")


def test_a_chunk_that_fails_while_learning_stops_the_bank(frame):
    bank = vantrel.ModelBank(specs_text(POOLED, STARVED))
    with pytest.raises(ValueError) as e:
        bank.fit_predict(frame)
    failure = str(e.value)
    assert failure.startswith('spec "win" group ') and "past window_budget" in failure
    stopped = STOPPED + failure
    for call in (lambda: bank.fit_predict(frame), lambda: bank.predict(frame), lambda: bank.fit_predict_arrow(frame),
                 lambda: bank.predict_arrow(frame)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == stopped
    # A chunk whose columns fail their checks: the Series forms check for a
    # stopped bank first, the Arrow forms read the columns first.
    text = frame.with_columns(pl.col("x1").cast(pl.String))
    for call in (lambda: bank.fit_predict(text), lambda: bank.predict(text)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == stopped
    for call in (lambda: bank.fit_predict_arrow(text), lambda: bank.predict_arrow(text)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == numeric("feature", "x1", "str").replace('"ridge"', '"pooled"')
    # Nothing was counted, and the bank still answers what it is.
    assert bank.rows_seen() == 0
    assert bank.spec_names() == ["pooled", "win"]


def test_outputs_that_cannot_reach_python_stop_the_bank(frame, monkeypatch):
    bank = vantrel.ModelBank(SPECS)
    bank.fit_predict(frame.slice(0, 100))

    def refuse(*args, **kwargs):
        raise RuntimeError("no series today")

    monkeypatch.setattr(pl, "Series", refuse)
    with pytest.raises(RuntimeError) as e:
        bank.fit_predict(frame.slice(100, 100))
    assert str(e.value) == "no series today"
    monkeypatch.undo()
    # The chunk was learned but its outputs never left: the bank says so.
    stopped = STOPPED + "the chunk was learned, but its outputs could not be handed to Python: RuntimeError: no series today"
    for call in (lambda: bank.fit_predict(frame.slice(200)), lambda: bank.predict(frame.slice(200))):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == stopped
    assert bank.rows_seen() == 200


def test_outputs_of_a_scoring_call_that_cannot_reach_python_change_nothing(frame, monkeypatch):
    bank = fed([frame.slice(0, 100)])
    monkeypatch.setattr(pl, "Series", lambda *a, **k: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        bank.predict(frame.slice(100, 100))
    monkeypatch.undo()
    assert all_equal(bank.fit_predict(frame.slice(100)), fed([frame.slice(0, 100)]).fit_predict(frame.slice(100)))
