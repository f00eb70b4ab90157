"""Frames a hostile or careless caller hands the bank and the sampler: Arrow
data that breaks the format, columns that share a name, and frames of other
producers than polars. Each refusal is a ValueError with its exact text and
leaves the bank or the sampler as it was."""
import ctypes

import numpy as np
import polars as pl
import pyarrow as pa
import pytest

import vantrel
from bank_data import prices, same_outputs, spec, specs_text

SPECS = specs_text(
    spec("ridge", {"type": "ew_ridge", "ridge": [0.1, 1.0]}, targets=["y"], features=["x1", "x2"], clock="t",
         max_dclock=10, halflife=30, group="sym"),
    spec("cov", {"type": "ew_cov", "stats": ["mean", "var"]}, features=["x1", "x2"], halflife=25))


def malformed(column, what):
    return f'malformed Arrow data in column "{column}": {what}'


def duplicate(column):
    return f"duplicate: column with name '{column}' has more than one occurrence"


# --- hand-made Arrow C structures -------------------------------------------

class CSchema(ctypes.Structure):
    pass


class CArray(ctypes.Structure):
    pass


CSchema._fields_ = [("format", ctypes.c_void_p), ("name", ctypes.c_char_p), ("metadata", ctypes.c_void_p),
                    ("flags", ctypes.c_int64), ("n_children", ctypes.c_int64),
                    ("children", ctypes.POINTER(ctypes.POINTER(CSchema))), ("dictionary", ctypes.c_void_p),
                    ("release", ctypes.c_void_p), ("private_data", ctypes.c_void_p)]
CArray._fields_ = [("length", ctypes.c_int64), ("null_count", ctypes.c_int64), ("offset", ctypes.c_int64),
                   ("n_buffers", ctypes.c_int64), ("n_children", ctypes.c_int64),
                   ("buffers", ctypes.POINTER(ctypes.c_void_p)), ("children", ctypes.POINTER(ctypes.POINTER(CArray))),
                   ("dictionary", ctypes.c_void_p), ("release", ctypes.c_void_p), ("private_data", ctypes.c_void_p)]


class CStream(ctypes.Structure):
    pass


GET_SCHEMA = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(CStream), ctypes.POINTER(CSchema))
GET_NEXT = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(CStream), ctypes.POINTER(CArray))
LAST_ERROR = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.POINTER(CStream))
RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(CStream))
CStream._fields_ = [("get_schema", GET_SCHEMA), ("get_next", GET_NEXT), ("get_last_error", LAST_ERROR),
                    ("release", RELEASE), ("private_data", ctypes.c_void_p)]

capsule_new = ctypes.pythonapi.PyCapsule_New
capsule_new.restype = ctypes.py_object
capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]


class Tampered:
    """A frame whose Arrow stream is a pyarrow table's one batch, exported
    afresh on each read and then changed in place by `tamper(schema, array,
    keep)`, given the field's schema and array of the named column (`keep`
    holds whatever the change must keep alive). The release callbacks stay
    pyarrow's."""

    def __init__(self, table, column, tamper):
        self.batch = table.combine_chunks().to_batches()[0]
        self.index = table.column_names.index(column)
        self.tamper = tamper
        self.alive = []

    def __arrow_c_stream__(self, requested_schema=None):
        schema, array = CSchema(), CArray()
        self.batch._export_to_c(ctypes.addressof(array), ctypes.addressof(schema))
        self.tamper(schema.children[self.index].contents, array.children[self.index].contents, self.alive)
        given = []

        def get_schema(_, out):
            ctypes.memmove(out, ctypes.addressof(schema), ctypes.sizeof(CSchema))
            return 0

        def get_next(_, out):
            ctypes.memset(out, 0, ctypes.sizeof(CArray))
            if not given:
                ctypes.memmove(out, ctypes.addressof(array), ctypes.sizeof(CArray))
                given.append(True)
            return 0

        def release(s):
            s.contents.release = RELEASE()

        stream = CStream(GET_SCHEMA(get_schema), GET_NEXT(get_next), LAST_ERROR(lambda _: None), RELEASE(release))
        self.alive += [schema, array, stream, get_schema, get_next, release]
        return capsule_new(ctypes.addressof(stream), b"arrow_array_stream", None)


def buffer_of(alive, data):
    """A pointer to bytes that live as long as the frame."""
    b = ctypes.create_string_buffer(bytes(data), len(data))
    alive.append(b)
    return ctypes.cast(b, ctypes.c_void_p).value


def set_offsets(offsets):
    def tamper(_, a, alive):
        a.buffers[1] = buffer_of(alive, np.array(offsets, dtype=np.int32).tobytes())
    return tamper


def set_fields(**fields):
    def tamper(_, a, alive):
        for k, v in fields.items():
            setattr(a, k, v)
    return tamper


def set_format(text):
    def tamper(s, _, alive):
        s.format = buffer_of(alive, text + b"\0")
    return tamper


def drop_dictionary(_, a, alive):
    a.dictionary = None


# --- malformed input --------------------------------------------------------

def arrow_prices(rows, seed):
    """Prices as pyarrow makes them: `sym` with 32-bit offsets."""
    t = prices(rows=rows, seed=seed).to_arrow()
    return replaced(t, "sym", t["sym"].cast(pa.string()))


def replaced(table, name, array):
    return table.set_column(table.column_names.index(name), name, array)


def with_keys(table, keys):
    """`sym` as a dictionary over two symbols with these raw keys."""
    raw = pa.py_buffer(np.array(keys, dtype=np.int8).tobytes())
    sym = pa.DictionaryArray.from_buffers(pa.dictionary(pa.int8(), pa.string()), len(keys), [None, raw],
                                          pa.array(["AAA", "BBB"]))
    return replaced(table, "sym", sym)


def with_sym_offsets(table, offsets):
    """`sym` as a string array with these raw offsets over "AAABBB..."."""
    data = pa.py_buffer(b"AAABBBCCCDDD" * len(offsets))
    raw = pa.py_buffer(np.array(offsets, dtype=np.int32).tobytes())
    return replaced(table, "sym", pa.Array.from_buffers(pa.string(), len(offsets) - 1, [None, raw, data]))


def bank_cases():
    t = arrow_prices(6, 3)
    n = t.num_rows
    offsets = [3 * i for i in range(n + 1)]
    return [
        ("dictionary key past its values", with_keys(t, [0, 1, 5, 0, 1, 0]),
         malformed("sym", "the dictionary key 5 at row 2 is outside the dictionary's 2 values")),
        ("negative dictionary key", with_keys(t, [0, -1, 1, 0, 1, 0]),
         malformed("sym", "the dictionary key -1 at row 1 is outside the dictionary's 2 values")),
        ("decreasing string offsets", with_sym_offsets(t, offsets[:3] + [3] + offsets[4:]),
         malformed("sym", "the string offsets decrease at row 2")),
        ("negative string offset", Tampered(t, "sym", set_offsets([-3] + offsets[1:])),
         malformed("sym", "a string offset is negative")),
        ("nulls without a bitmap", Tampered(t, "x1", set_fields(null_count=2)),
         malformed("x1", "the array counts nulls but has no validity bitmap")),
        ("too few buffers", Tampered(t, "x2", set_fields(n_buffers=1)), malformed("x2", "an array of type f64 has 1 buffers")),
        ("more nulls than rows", Tampered(t, "y", set_fields(null_count=n + 1)),
         malformed("y", "the array's null count exceeds its length")),
        ("shorter than its batch", Tampered(t, "y", set_fields(length=n - 1)),
         malformed("y", f"the array has {n - 1} rows, fewer than its table's 0 + {n}")),
        ("negative offset", Tampered(t, "t", set_fields(offset=-1)),
         malformed("t", "the array has a negative length, offset, null count or buffer count")),
        ("format without a size", Tampered(t, "x1", set_format(b"w:")), malformed("x1", 'the format "w:" has no size')),
        ("decimal without a scale", Tampered(t, "y", set_format(b"d:10")),
         malformed("y", 'the decimal format "d:10" has no scale')),
        ("dictionary array missing", Tampered(with_keys(t, [0, 1, 1, 0, 1, 0]), "sym", drop_dictionary),
         malformed("sym", "the dictionary array is missing")),
    ]


BANK_CASES = bank_cases()


def two_chunks(rows, seed):
    """A first chunk and one that goes on after it."""
    first = prices(rows=rows, seed=seed)
    later = prices(rows=rows, seed=seed + 1)
    return first, later.with_columns(pl.col("t") + first["t"].max())


def refused_by_every_run_and_the_bank_goes_on(first, later, bad, message):
    """Each run method refuses `bad` with `message`, and a bank fed `first`
    then the refusals goes on with `later` as one that never saw them."""
    bank, clean = vantrel.ModelBank(SPECS), vantrel.ModelBank(SPECS)
    bank.fit_predict(first)
    clean.fit_predict(first)
    for call in (bank.fit_predict, bank.predict, bank.fit_predict_arrow, bank.predict_arrow):
        with pytest.raises(ValueError) as e:
            call(bad)
        # An ordinary error: a handler for Exception catches it.
        assert isinstance(e.value, Exception)
        assert str(e.value) == message
    assert bank.rows_seen() == clean.rows_seen()
    same_outputs(bank.fit_predict(later), clean.fit_predict(later))


@pytest.mark.parametrize("what, bad, message", BANK_CASES, ids=[c[0] for c in BANK_CASES])
def test_malformed_arrow_input_is_a_value_error_and_the_bank_goes_on(what, bad, message):
    first, later = two_chunks(200, 5)
    refused_by_every_run_and_the_bank_goes_on(first, later, bad, message)


def sampler_input():
    """Long rows over a and b, grouped by sym, as a pyarrow table."""
    return pa.table({"s": ["a", "b", "a", "b", "a", "b"], "t": [1.0, 1.0, 2.0, 3.0, 3.0, 4.0],
                     "v": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0], "sym": ["p", "p", "q", "q", "p", "q"],
                     "k": [10, 11, 12, 13, 14, 15]})


def sampler_cases():
    t = sampler_input()
    keys = pa.DictionaryArray.from_buffers(pa.dictionary(pa.int8(), pa.string()), 6,
                                           [None, pa.py_buffer(np.array([0, 1, 0, 2, 0, 1], np.int8).tobytes())],
                                           pa.array(["a", "b"]))
    texts = pa.Array.from_buffers(pa.string(), 6, [None, pa.py_buffer(np.array([0, 1, 2, 1, 3, 4, 5], np.int32)),
                                                   pa.py_buffer(b"ppqqpq")])
    return [
        ("series key past its values", {}, replaced(t, "s", keys),
         malformed("s", "the dictionary key 2 at row 3 is outside the dictionary's 2 values")),
        ("group offsets decrease", {}, replaced(t, "sym", texts), malformed("sym", "the string offsets decrease at row 2")),
        ("clock nulls without a bitmap", {}, Tampered(t, "t", set_fields(null_count=1)),
         malformed("t", "the array counts nulls but has no validity bitmap")),
        ("value format without a size", {}, Tampered(t, "v", set_format(b"w:")),
         malformed("v", 'the format "w:" has no size')),
        ("kept column malformed", {"keep": ["k"]}, Tampered(t, "k", set_fields(n_buffers=3)),
         malformed("k", "an array of type i64 has 3 buffers")),
        ("kept column with a null bitmap count", {"keep": ["k"]}, Tampered(t, "k", set_fields(null_count=7)),
         malformed("k", "the array's null count exceeds its length")),
    ]


SAMPLER_CASES = sampler_cases()


def state_of(sampler, tmp_path):
    path = tmp_path / "s.state"
    sampler.save(str(path))
    return path.read_bytes()


@pytest.mark.parametrize("what, extra, bad, message", SAMPLER_CASES, ids=[c[0] for c in SAMPLER_CASES])
def test_malformed_arrow_input_to_the_sampler_changes_nothing(tmp_path, what, extra, bad, message):
    first = pl.DataFrame({"s": ["a", "b"], "t": [0.0, 0.5], "v": [0.0, 0.0], "sym": ["p", "q"], "k": [0, 1]})
    make = lambda: vantrel.RefreshTime(["a", "b"], "s", "t", "v", group="sym", **extra)  # noqa: E731
    sampler, clean = make(), make()
    sampler.feed(first)
    clean.feed(first)
    before = state_of(sampler, tmp_path)
    with pytest.raises(ValueError) as e:
        sampler.feed(bad)
    assert isinstance(e.value, Exception)
    assert str(e.value) == message
    assert state_of(sampler, tmp_path) == before
    good = sampler_input()
    assert sampler.feed(good).equals(clean.feed(good))


# --- duplicate column names -------------------------------------------------

def with_duplicate(table, name):
    """The table with a second column named `name` (other values) at the end."""
    return table.append_column(name, pa.array(np.linspace(-1.0, 1.0, table.num_rows)))


@pytest.mark.parametrize("name", ["x1", "sym", "unused"], ids=["feature", "group", "unused"])
def test_a_frame_with_two_columns_of_one_name_is_refused_by_the_bank(name):
    first, later = two_chunks(150, 8)
    table = later.to_arrow()
    if name == "unused":
        table = table.append_column(name, pa.array([0.0] * table.num_rows))
    refused_by_every_run_and_the_bank_goes_on(first, later, with_duplicate(table, name), duplicate(name))


@pytest.mark.parametrize("extra, name", [({}, "v"), ({"group": "sym"}, "sym"), ({"keep": ["k"]}, "k"), ({}, "k")],
                         ids=["value", "group", "kept", "unused"])
def test_a_frame_with_two_columns_of_one_name_is_refused_by_the_sampler(tmp_path, extra, name):
    make = lambda: vantrel.RefreshTime(["a", "b"], "s", "t", "v", **extra)  # noqa: E731
    sampler, clean = make(), make()
    before = state_of(sampler, tmp_path)
    with pytest.raises(ValueError) as e:
        sampler.feed(with_duplicate(sampler_input(), name))
    assert str(e.value) == duplicate(name)
    assert state_of(sampler, tmp_path) == before
    assert sampler.feed(sampler_input()).equals(clean.feed(sampler_input()))


# --- frames of other producers ----------------------------------------------

def producers(table):
    """The same chunk as each producer gives it."""
    return {
        "pyarrow table": table,
        "pyarrow table in two batches": pa.Table.from_batches(table.to_batches(max_chunksize=4)),
        "record batch reader": pa.RecordBatchReader.from_batches(table.schema, table.to_batches(max_chunksize=3)),
    }


@pytest.mark.parametrize("pairs", [False, True], ids=["all", "pairs"])
@pytest.mark.parametrize("producer", list(producers(sampler_input())))
def test_sampler_with_group_and_keep_reads_any_arrow_frame_as_polars(producer, pairs):
    table = sampler_input().append_column("tags", pa.array([[1], [], None, [2, 3], [4], [5]], pa.list_(pa.int64())))
    make = lambda: vantrel.RefreshTime(["a", "b"], "s", "t", "v", group="sym", pairs=pairs,  # noqa: E731
                                       keep=["k", "tags"])
    want = make().feed(pl.from_arrow(table))
    assert want.height > 0
    got = make().feed(producers(table)[producer])
    assert got.equals(want)
    assert got.schema == want.schema


def test_sampler_casts_an_integer_series_and_group_of_a_pyarrow_table():
    table = pa.table({"s": [1, 2, 1, 2], "t": pa.array(["1", "2", "3", "x4"]), "v": [1.0, 2.0, 3.0, 4.0],
                      "g": pa.array([7, 7, 8, 8], pa.int16()), "k": ["w", "x", "y", "z"]})
    make = lambda: vantrel.RefreshTime(["1", "2"], "s", "t", "v", group="g", keep=["k"])  # noqa: E731
    want = make()
    with pytest.raises(ValueError) as e:
        want.feed(pl.from_arrow(table))
    sampler = make()
    with pytest.raises(ValueError) as f:
        sampler.feed(table)
    assert str(f.value) == str(e.value) == 'refresh_time: row 3 has a null or non-finite "t"'
    fixed = table.set_column(1, "t", pa.array(["1", "2", "3", "4"]))
    got = sampler.feed(fixed)
    assert got.equals(want.feed(pl.from_arrow(fixed)))
    assert got["g"].dtype == pl.Int16 and got.height == 2


def test_a_sampler_keeps_nothing_of_a_chunk_refused_while_its_columns_are_read(tmp_path):
    # The kept column breaks the format, which is found before any row is
    # absorbed: the retry gives the points as if the first try never was.
    table = sampler_input()
    bad = Tampered(table, "k", set_fields(null_count=1))
    sampler = vantrel.RefreshTime(["a", "b"], "s", "t", "v", group="sym", keep=["k"])
    with pytest.raises(ValueError):
        sampler.feed(bad)
    again = sampler.feed(table)
    assert again.equals(vantrel.RefreshTime(["a", "b"], "s", "t", "v", group="sym", keep=["k"]).feed(table))
    assert again.height > 0


def test_bank_casts_a_float_group_of_any_arrow_frame_as_polars():
    # A float key is read by its text, which polars' own cast makes.
    frame = prices(rows=300, seed=4).with_columns(pl.col("sym").rank("dense").cast(pl.Float64) / 4)
    want = vantrel.ModelBank(SPECS).fit_predict(frame)
    got = vantrel.ModelBank(SPECS).fit_predict(frame.to_arrow())
    same_outputs(got, want)
    reader = pa.RecordBatchReader.from_batches(frame.to_arrow().schema, frame.to_arrow().to_batches(max_chunksize=70))
    same_outputs(vantrel.ModelBank(SPECS).fit_predict(reader), want)


# polars advises its cast over map_elements(str), which it refuses for Object.
@pytest.mark.filterwarnings("ignore::polars.exceptions.PolarsInefficientMapWarning")
def test_a_group_column_of_python_objects_is_named_as_polars_holds_it():
    # polars exports an Object column as 8-byte binary, its values pointers:
    # the refusal names the dtype the caller made, and the way to text.
    frame = prices(rows=300, seed=4)
    objects = frame.with_columns(pl.Series("sym", frame["sym"].to_list(), dtype=pl.Object))
    bank = vantrel.ModelBank(SPECS)
    with pytest.raises(ValueError) as e:
        bank.fit_predict(objects)
    assert str(e.value) == ('spec "ridge": group column "sym" has dtype object, which cannot be used as a key: '
                            "cannot cast 'Object' type; convert it to String first, e.g. "
                            'pl.col("sym").map_elements(str, return_dtype=pl.String)')
    assert bank.rows_seen() == 0
    # The way it gives works, and gives the String column's outputs.
    converted = objects.with_columns(pl.col("sym").map_elements(str, return_dtype=pl.String))
    same_outputs(bank.fit_predict(converted), vantrel.ModelBank(SPECS).fit_predict(frame))
    # Bytes of the same width from another producer are binary, read by
    # their text.
    table = frame.to_arrow()
    table = table.set_column(table.schema.get_field_index("sym"), "sym",
                             pa.array([s.ljust(8).encode() for s in frame["sym"]], pa.binary(8)))
    assert vantrel.ModelBank(SPECS).fit_predict(table)[0].len() == frame.height
