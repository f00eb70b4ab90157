"""RefreshTime, the refresh-time sampler: its grid points against a
refresh-time computation written here row by row, for any chunking, grouped
or not, over all series or per pair, on numeric and temporal clocks; the
output frame's columns and dtypes; its state file against Python's msgpack
packing the same document; resuming a saved sampler; and every refusal with
its exact text, a refused chunk leaving the state as it was."""
import datetime
import itertools

import msgpack
import numpy as np
import polars as pl
import pytest

import vantrel
from child_python import address_cap, run_python

RefreshTime = vantrel.RefreshTime
NAMES = ["a", "b", "c"]


# ---- an independent refresh-time computation ----

def reference_points(rows, names, pairs, grouped):
    """The grid points of `rows` (series, clock, value, group tuples, value
    None for a missing one): a grid's point falls on the first row at which
    every series of the grid has been observed since its previous point, and
    holds each series' latest value and its observation count since then."""
    grids = [tuple(p) for p in itertools.combinations(range(len(names)), 2)] if pairs else [tuple(range(len(names)))]
    index = {n: i for i, n in enumerate(names)}
    latest, counts, points = {}, {}, []
    for row, (series, clock, value, group) in enumerate(rows):
        if value is None:
            continue
        key = group if grouped else ""
        s = index[series]
        for g, members in enumerate(grids):
            if s not in members:
                continue
            last = latest.setdefault((key, g), {m: 0.0 for m in members})
            count = counts.setdefault((key, g), {m: 0 for m in members})
            last[s] = value
            count[s] += 1
            if all(count[m] > 0 for m in members):
                points.append({"group": group, "grid": g, "row": row, "clock": clock,
                               "values": [last[m] for m in members], "n_obs": [count[m] for m in members]})
                counts[(key, g)] = {m: 0 for m in members}
    return points, grids


def expected_frame(rows, names, pairs, grouped, clock_numbers, group_name="sym", group_dtype=pl.String):
    """The frame the sampler should return for all of `rows` at once."""
    points, grids = reference_points(rows, names, pairs, grouped)
    width = 2 if pairs else len(names)
    vnames = ["a_value", "b_value"] if pairs else [f"{n}_value" for n in names]
    cnames = ["n_obs_a", "n_obs_b"] if pairs else [f"n_obs_{n}" for n in names]
    cols = {}
    if grouped:
        cols[group_name] = pl.Series(group_name, [p["group"] for p in points], dtype=group_dtype)
    if pairs:
        cols["pair"] = pl.Series("pair", [f"{names[grids[p['grid']][0]]}|{names[grids[p['grid']][1]]}"
                                          for p in points], dtype=pl.String)
    cols["time_ref"] = pl.Series("time_ref", [clock_numbers[p["row"]] for p in points], dtype=pl.Float64)
    for j in range(width):
        cols[vnames[j]] = pl.Series(vnames[j], [p["values"][j] for p in points], dtype=pl.Float64)
    for j in range(width):
        cols[cnames[j]] = pl.Series(cnames[j], [p["n_obs"][j] for p in points], dtype=pl.Int64)
    cols["retained_fraction"] = pl.Series("retained_fraction", [width / sum(p["n_obs"]) for p in points],
                                          dtype=pl.Float64)
    return pl.DataFrame(list(cols.values()))


def long_input(n, seed, temporal=False, grouped=True, names=NAMES):
    """Long rows over `names` and four groups (one of them null), clocks not
    decreasing within a group (ties included; across all rows when not
    `grouped`), some values missing or NaN."""
    rng = np.random.default_rng(seed)
    groups = ["x", "y", None, ""]
    clock = {g: 0 for g in groups}
    rows = []
    for _ in range(n):
        g = groups[rng.integers(len(groups))]
        clock[g if grouped else "x"] += int(rng.integers(0, 3))
        u = rng.random()
        value = None if u < 0.1 else (float("nan") if u < 0.15 else float(np.round(rng.normal(), 3)))
        rows.append((names[rng.integers(len(names))], clock[g if grouped else "x"], value, g))
    series, clocks, values, group = zip(*rows)
    if temporal:
        base = datetime.datetime(2024, 1, 2, 9, 30)
        clock_col = pl.Series("t", [base + datetime.timedelta(microseconds=c * 250) for c in clocks],
                              dtype=pl.Datetime("us"))
        clock_numbers = clock_col.cast(pl.Int64).cast(pl.Float64).to_list()
    else:
        clock_col = pl.Series("t", [c * 0.5 for c in clocks], dtype=pl.Float64)
        clock_numbers = clock_col.to_list()
    df = pl.DataFrame([pl.Series("s", series), clock_col, pl.Series("v", values, dtype=pl.Float64),
                       pl.Series("sym", group, dtype=pl.String)])
    return df, rows, clock_numbers


def feed_in_chunks(sampler, df, size):
    parts = [sampler.feed(df.slice(first, size)) for first in range(0, df.height, size)]
    return pl.concat(parts)


@pytest.mark.parametrize("temporal", [False, True], ids=["numeric", "datetime"])
@pytest.mark.parametrize("pairs", [False, True], ids=["all", "pairs"])
@pytest.mark.parametrize("grouped", [False, True], ids=["ungrouped", "grouped"])
def test_points_match_refresh_time_reference_for_any_chunking(grouped, pairs, temporal):
    df, rows, clock_numbers = long_input(700, seed=11, temporal=temporal, grouped=grouped)
    want = expected_frame(rows, NAMES, pairs, grouped, clock_numbers)
    assert want.height > 30
    group = "sym" if grouped else None
    for size in [df.height, 1, 7, 129]:
        got = feed_in_chunks(RefreshTime(NAMES, "s", "t", "v", group=group, pairs=pairs), df, size)
        assert got.columns == want.columns
        assert got.dtypes == want.dtypes
        assert got.equals(want), size


def test_point_of_the_completing_chunk_and_its_counts():
    rt = RefreshTime(["bid", "ask"], "s", "t", "v")
    first = rt.feed(pl.DataFrame({"s": ["bid", "bid", "bid"], "t": [1.0, 2.0, 3.0], "v": [1.0, 2.0, 3.0]}))
    assert first.height == 0
    assert first.columns == ["time_ref", "bid_value", "ask_value", "n_obs_bid", "n_obs_ask", "retained_fraction"]
    second = rt.feed(pl.DataFrame({"s": ["ask"], "t": [3.0], "v": [9.0]}))
    assert second.rows() == [(3.0, 3.0, 9.0, 3, 1, 0.5)]


def test_pairs_frame_columns_with_a_group():
    rt = RefreshTime(["bid", "ask", "mid"], "s", "t", "v", group="sym", pairs=True)
    out = rt.feed(pl.DataFrame({"sym": ["q", "q"], "s": ["bid", "mid"], "t": [1, 2], "v": [1.0, 2.0]}))
    assert out.columns == ["sym", "pair", "time_ref", "a_value", "b_value", "n_obs_a", "n_obs_b",
                           "retained_fraction"]
    assert out.rows() == [("q", "bid|mid", 2.0, 1.0, 2.0, 1, 1, 1.0)]


def test_empty_chunk_has_every_column_with_its_dtype():
    rt = RefreshTime(NAMES, "s", "t", "v", group="g", keep=["tag", "n"])
    empty = pl.DataFrame({"s": [], "t": [], "v": [], "g": [], "tag": [], "n": []},
                         schema={"s": pl.String, "t": pl.Float64, "v": pl.Float64, "g": pl.Int32,
                                 "tag": pl.Enum(["p", "q"]), "n": pl.UInt8})
    out = rt.feed(empty)
    assert out.height == 0
    assert out.schema == pl.Schema({"g": pl.Int32, "time_ref": pl.Float64, "a_value": pl.Float64,
                                    "b_value": pl.Float64, "c_value": pl.Float64, "n_obs_a": pl.Int64,
                                    "n_obs_b": pl.Int64, "n_obs_c": pl.Int64, "retained_fraction": pl.Float64,
                                    "tag": pl.Enum(["p", "q"]), "n": pl.UInt8})


def test_kept_columns_group_dtypes_and_nulls():
    rt = RefreshTime(["1", "2"], "s", "t", "v", group="g", keep=["when", "note"])
    df = pl.DataFrame({
        "s": pl.Series([1, 2, 2, 1], dtype=pl.Int64),            # integers read as their decimal text
        "t": [1, 1, 2, 3],
        "v": ["1.5", "2.5", "x", "4"],                              # text values through the non-strict cast
        "g": pl.Series([7, 7, None, None], dtype=pl.Int16),
        "when": [datetime.date(2024, 1, d) for d in (1, 2, 3, 4)],
        "note": ["p", None, "r", None],
    })
    out = rt.feed(df)
    # Row 2's value is no number: the row is skipped, and group null's point waits for row 3.
    assert out.schema == pl.Schema({"g": pl.Int16, "time_ref": pl.Float64, "1_value": pl.Float64,
                                    "2_value": pl.Float64, "n_obs_1": pl.Int64, "n_obs_2": pl.Int64,
                                    "retained_fraction": pl.Float64, "when": pl.Date, "note": pl.String})
    assert out.rows() == [(7, 1.0, 1.5, 2.5, 1, 1, 1.0, datetime.date(2024, 1, 2), None)]
    more = rt.feed(pl.DataFrame({"s": ["2"], "t": [5], "v": [6.0], "g": pl.Series([None], dtype=pl.Int16),
                                 "when": [datetime.date(2024, 2, 1)], "note": ["z"]}))
    assert more.rows() == [(None, 5.0, 4.0, 6.0, 1, 1, 1.0, datetime.date(2024, 2, 1), "z")]


@pytest.mark.parametrize("dtype, stored", [(pl.Date, [19723.0, 19724.0]),
                                           (pl.Datetime("us"), [1704067200e6, 1704153600e6]),
                                           (pl.Datetime("ms", "Asia/Tokyo"), [1704067200e3, 1704153600e3]),
                                           (pl.Duration("ns"), [5.0, 6.0])])
def test_time_ref_is_the_stored_count_of_a_temporal_clock(dtype, stored):
    if dtype == pl.Date:
        t = pl.Series("t", [datetime.date(2024, 1, 1), datetime.date(2024, 1, 2)])
    elif dtype == pl.Duration("ns"):
        t = pl.Series("t", [5, 6], dtype=pl.Int64).cast(dtype)
    else:
        t = pl.Series("t", [datetime.datetime(2024, 1, 1), datetime.datetime(2024, 1, 2)]).cast(dtype)
    rt = RefreshTime(["a", "b"], "s", "t", "v")
    out = rt.feed(pl.DataFrame([pl.Series("s", ["a", "b", "a", "b"]), pl.concat([t, t]).sort(),
                                pl.Series("v", [1.0, 2.0, 3.0, 4.0])]))
    assert out["time_ref"].to_list() == [stored[0], stored[1]]
    assert out["time_ref"].to_list() == t.cast(pl.Float64).to_list()


def test_nan_values_are_observed():
    rt = RefreshTime(["a", "b"], "s", "t", "v")
    out = rt.feed(pl.DataFrame({"s": ["a", "b"], "t": [1.0, 2.0], "v": [float("nan"), float("inf")]}))
    assert np.isnan(out["a_value"][0]) and out["b_value"][0] == float("inf")
    assert out["a_value"].null_count() == 0


# ---- the state file ----

def saved_bytes(sampler, tmp_path, name="r.state"):
    path = tmp_path / name
    sampler.save(str(path))
    return path.read_bytes()


def document(names, pairs=False, grouped=False, kind=None, states=(), last_time=()):
    """The state document, packed by Python's msgpack from an ordered map."""
    return msgpack.packb({"magic": "vantrel refresh_time", "version": 1, "names": list(names), "pairs": pairs,
                          "grouped": grouped, "kind": kind, "states": list(states), "last_time": list(last_time)})


def grid(*series, pending):
    return {"series": [{"last": float(last), "seen": seen, "ticks": ticks} for last, seen, ticks in series],
            "pending": pending}


def test_never_fed_sampler_bytes(tmp_path):
    data = saved_bytes(RefreshTime(["a", "b"], "s", "t", "v"), tmp_path)
    assert len(data) == 89
    assert data == document(["a", "b"])
    # A grouped sampler knows it is grouped before its first feed.
    assert saved_bytes(RefreshTime(["a", "b"], "s", "t", "v", group="g"), tmp_path) == \
        document(["a", "b"], grouped=True)


def test_bytes_after_one_row(tmp_path):
    rt = RefreshTime(["a", "b"], "s", "t", "v")
    rt.feed(pl.DataFrame({"s": ["a"], "t": [10.0], "v": [1.5]}))
    data = saved_bytes(rt, tmp_path)
    assert len(data) == 192
    assert data == document(["a", "b"], kind="Numeric",
                            states=[["", [grid((1.5, True, 1), (0.0, False, 0), pending=1)]]],
                            last_time=[["", {"Number": 10.0}]])
    # Saving twice without a feed gives the same bytes.
    assert saved_bytes(rt, tmp_path, "again.state") == data


def test_bytes_of_groups_pairs_and_nanoseconds(tmp_path):
    rt = RefreshTime(["a", "b", "c"], "s", "t", "v", group="g", pairs=True)
    before_epoch = datetime.datetime(1969, 12, 31, 23, 59, 59, 999999)
    rt.feed(pl.DataFrame({"s": ["c", "a", "b", "a"], "g": ["b", None, "B", "ab"],
                          "t": pl.Series([before_epoch] * 4).cast(pl.Datetime("ns")),
                          "v": [1.0, 2.0, None, 200.0]}))
    fresh = [grid((0, False, 0), (0, False, 0), pending=2)] * 3
    nanos = {"Nanos": -1000}
    want = document(["a", "b", "c"], pairs=True, grouped=True, kind="Temporal",
                    states=[[None, [grid((2, True, 1), (0, False, 0), pending=1),
                                    grid((2, True, 1), (0, False, 0), pending=1), fresh[2]]],
                            ["ab", [grid((200, True, 1), (0, False, 0), pending=1),
                                    grid((200, True, 1), (0, False, 0), pending=1), fresh[2]]],
                            ["b", [fresh[0], grid((0, False, 0), (1, True, 1), pending=1),
                                   grid((0, False, 0), (1, True, 1), pending=1)]]],
                    last_time=[[None, nanos], ["B", nanos], ["ab", nanos], ["b", nanos]])
    assert saved_bytes(rt, tmp_path) == want


def test_resumed_sampler_goes_on_as_the_one_that_never_stopped(tmp_path):
    df, rows, clock_numbers = long_input(500, seed=5)
    whole = RefreshTime(NAMES, "s", "t", "v", group="sym", pairs=True).feed(df)
    first = RefreshTime(NAMES, "s", "t", "v", group="sym", pairs=True)
    head = first.feed(df.slice(0, 230))
    data = saved_bytes(first, tmp_path)
    second = RefreshTime.load_bytes(data, NAMES, "s", "t", "v", group="sym", pairs=True)
    assert saved_bytes(second, tmp_path, "again.state") == data
    # Row numbers start again from the resumed feed; the refused chunk changes nothing.
    with pytest.raises(ValueError) as e:
        second.feed(pl.DataFrame({"s": ["a", None], "t": [1e9, 1e9], "v": [1.0, 1.0], "sym": ["x", "x"]}))
    assert str(e.value) == 'refresh_time: row 1 has a null "s"'
    tail = second.feed(df.slice(230))
    assert pl.concat([head, tail]).equals(whole)


def test_grouped_never_fed_state_resumes_with_its_group(tmp_path):
    data = saved_bytes(RefreshTime(["a", "b"], "s", "t", "v", group="g"), tmp_path)
    back = RefreshTime.load_bytes(data, ["a", "b"], "s", "t", "v", group="g")
    out = back.feed(pl.DataFrame({"g": ["k", "k"], "s": ["a", "b"], "t": [1, 2], "v": [1.0, 2.0]}))
    assert out.rows() == [("k", 2.0, 1.0, 2.0, 1, 1, 1.0)]


LOAD_REFUSALS = [
    ("empty", b"", dict(), "not a refresh_time state (IO error while reading marker: failed to fill whole buffer)"),
    ("bytes after the document", document(["a", "b"]) + b"anything", dict(),
     "not a refresh_time state (8 bytes follow the end of the document)"),
    ("a byte after the document", document(["a", "b"]) + b"\xc0", dict(),
     "not a refresh_time state (1 byte follows the end of the document)"),
    ("magic alone", msgpack.packb({"magic": "vantrel refresh_time"}), dict(),
     "not a refresh_time state (missing field `version`)"),
    ("bank tag", document(["a", "b"]).replace(b"\xb4vantrel refresh_time", b"\xacvantrel-bank"), dict(),
     "not a refresh_time state"),
    ("version 2", msgpack.packb({"magic": "vantrel refresh_time", "version": 2, "names": ["x"], "pairs": False,
                                 "grouped": False, "states": [], "last_time": []}), dict(),
     "refresh_time state version 2 not supported (this build reads 1)"),
    ("names order", document(["b", "a"]), dict(),
     'refresh_time: the state was saved with names = ["b", "a"] and pairs = false, not ["a", "b"] and false; a state '
     "resumes only the grid it holds"),
    ("pairs", document(["a", "b"], pairs=True), dict(),
     'refresh_time: the state was saved with names = ["a", "b"] and pairs = true, not ["a", "b"] and false; a state '
     "resumes only the grid it holds"),
    ("group given", document(["a", "b"]), dict(group="g"),
     "refresh_time: the state was saved without a group column and is resumed with one; a grouped state holds a "
     "grid per key, an ungrouped one a single grid"),
    ("group missing", document(["a", "b"], grouped=True), dict(),
     "refresh_time: the state was saved with a group column and is resumed without one; a grouped state holds a "
     "grid per key, an ungrouped one a single grid"),
    ("grid shape", document(["a", "b"], kind="Numeric", states=[["", [grid((1, True, 1), pending=0)]]],
                            last_time=[["", {"Number": 1.0}]]), dict(),
     'refresh_time: the state\'s grid 0 of group "" holds 1 series, where its names and pairs keep 2; a state '
     "resumes only the grid it holds"),
]


@pytest.mark.parametrize("what, data, extra, message", LOAD_REFUSALS, ids=[c[0] for c in LOAD_REFUSALS])
def test_load_refusals(what, data, extra, message):
    with pytest.raises(ValueError) as e:
        RefreshTime.load_bytes(data, ["a", "b"], "s", "t", "v", **extra)
    assert str(e.value) == message


# ---- refusals of a feed ----

BASE = pl.DataFrame({"s": ["a", "b", "a"], "t": [1.0, 2.0, 10.0], "v": [1.0, 2.0, 3.0], "k": [1, 2, 3]})


def base_sampler(tmp_path, **kw):
    """A sampler that has absorbed BASE. One with kept columns resumes the
    state of one without, its row numbers then counting from 0."""
    rt = RefreshTime(["a", "b"], "s", "t", "v")
    rt.feed(BASE)
    if not kw:
        return rt
    return RefreshTime.load_bytes(saved_bytes(rt, tmp_path, "base.state"), ["a", "b"], "s", "t", "v", **kw)


def chunk(**cols):
    base = {"s": ["a", "b"], "t": [20.0, 21.0], "v": [1.0, 2.0], "k": [4, 5]}
    base.update(cols)
    return pl.DataFrame({k: v for k, v in base.items() if v is not None})


DAY = datetime.date(1970, 1, 3)
FEED_REFUSALS = [
    ("series missing", dict(), chunk(s=None), 'not found: "s" not found'),
    ("clock missing", dict(), chunk(t=None), 'not found: "t" not found'),
    ("value missing", dict(), chunk(v=None), 'not found: "v" not found'),
    ("kept missing", dict(keep=["zz"]), chunk(), 'not found: "zz" not found'),
    ("null series", dict(), chunk(s=["a", None]), 'refresh_time: row 1 has a null "s"'),
    ("unknown series", dict(), chunk(s=["b", "A"]),
     'refresh_time: row 1 names series "A", which is not in `names` (["a", "b"]); a row for an unknown series is a '
     "misspelling, not something to drop"),
    ("unknown series with a null value", dict(), chunk(s=["b", "A"], v=[1.0, None]),
     'refresh_time: row 1 names series "A", which is not in `names` (["a", "b"]); a row for an unknown series is a '
     "misspelling, not something to drop"),
    ("null clock", dict(), chunk(t=[20.0, None], v=[1.0, None]), 'refresh_time: row 1 has a null or non-finite "t"'),
    ("nan clock", dict(), chunk(t=[float("nan"), 20.0]), 'refresh_time: row 0 has a null or non-finite "t"'),
    ("text clock", dict(), chunk(t=["30", "soon"]), 'refresh_time: row 1 has a null or non-finite "t"'),
    ("clock back", dict(), chunk(t=[9.5, 30.0]),
     'refresh_time: row 0 has "t" = 9.5, below the previous row\'s 10 in the same group; the input must be in clock '
     "order"),
    ("temporal after numeric", dict(), chunk(t=[DAY, DAY]),
     'refresh_time: clock column "t" is temporal, and the state it resumes is numeric; resume a state on the kind '
     "of clock that wrote it"),
    ("time clock", dict(), chunk(t=[datetime.time(1), datetime.time(2)]), "a time column cannot be read as a clock"),
    ("list values", dict(), chunk(v=[[1.0], [2.0]]), "cannot cast List type (inner: 'Float64', to: 'Float64')"),
    ("kept like an output", dict(keep=["time_ref"]), chunk(time_ref=[1, 2]),
     "duplicate: column with name 'time_ref' has more than one occurrence"),
    ("kept twice", dict(keep=["k", "k"]), chunk(), "duplicate: column with name 'k' has more than one occurrence"),
]


@pytest.mark.parametrize("what, kw, df, message", FEED_REFUSALS, ids=[c[0] for c in FEED_REFUSALS])
def test_feed_refusals_change_nothing(tmp_path, what, kw, df, message):
    rt = base_sampler(tmp_path, **kw)
    before = saved_bytes(rt, tmp_path)
    with pytest.raises(ValueError) as e:
        rt.feed(df)
    assert str(e.value) == message
    assert saved_bytes(rt, tmp_path, "after.state") == before
    if kw:
        return
    # The rows before the failing one were not absorbed: a corrected chunk
    # gives what it gives a sampler that never saw the refused one.
    fixed = chunk()
    assert rt.feed(fixed).equals(base_sampler(tmp_path).feed(fixed))


def test_duplicate_output_names_as_polars_reports_them():
    rt = RefreshTime(["x_value", "n_obs_x"], "s", "t", "v")
    with pytest.raises(ValueError) as e:
        rt.feed(pl.DataFrame({"s": ["x_value"], "t": [1.0], "v": [1.0]}))
    assert str(e.value) == "duplicate: column with name 'n_obs_x_value' has more than one occurrence"
    # polars itself refuses the same list of columns naming the same column.
    with pytest.raises(pl.exceptions.DuplicateError) as p:
        pl.DataFrame([pl.Series(n, []) for n in ["time_ref", "x_value_value", "n_obs_x_value", "n_obs_x_value",
                                                   "n_obs_n_obs_x", "retained_fraction"]])
    assert str(p.value).endswith(str(e.value).removeprefix("duplicate: "))
    grouped = RefreshTime(["x", "y"], "s", "t", "v", group="pair", pairs=True)
    with pytest.raises(ValueError, match="^duplicate: column with name 'pair' has more than one occurrence$"):
        grouped.feed(pl.DataFrame({"pair": ["p"], "s": ["x"], "t": [1.0], "v": [1.0]}))


@pytest.mark.parametrize("dtype, earlier, later, shown", [
    (pl.Date, datetime.date(1970, 1, 3), datetime.date(1970, 1, 2), "1970-01-02, below the previous row's 1970-01-03"),
    (pl.Datetime("us"), datetime.datetime(2024, 1, 1, 0, 0, 1), datetime.datetime(2024, 1, 1),
     "2024-01-01 00:00:00.000000000, below the previous row's 2024-01-01 00:00:01.000000000"),
    (pl.Duration("ms"), datetime.timedelta(hours=1, minutes=30), datetime.timedelta(minutes=1),
     "1m, below the previous row's 1h30m"),
])
def test_temporal_clock_order_shows_clock_text(dtype, earlier, later, shown):
    rt = RefreshTime(["a", "b"], "s", "t", "v")
    df = pl.DataFrame([pl.Series("s", ["a", "b"]), pl.Series("t", [earlier, later]).cast(dtype),
                       pl.Series("v", [1.0, 2.0])])
    with pytest.raises(ValueError) as e:
        rt.feed(df)
    assert str(e.value) == f'refresh_time: row 1 has "t" = {shown} in the same group; the input must be in clock order'


def test_clock_range_names_the_row_within_the_chunk(tmp_path):
    rt = base_sampler(tmp_path)
    far = pl.Series("t", [datetime.datetime(2024, 1, 1), datetime.datetime(2300, 1, 1)], dtype=pl.Datetime("ms"))
    with pytest.raises(ValueError) as e:
        rt.feed(pl.DataFrame([pl.Series("s", ["a", "b"]), far, pl.Series("v", [1.0, 2.0])]))
    assert str(e.value) == ('clock column "t" has an instant at row 1 that nanoseconds cannot hold (before 1677 or '
                            "after 2262)")


def test_a_refused_row_is_named_by_its_place_in_the_chunk_given(tmp_path):
    # However many rows came before, and whether the sampler was resumed,
    # the row named is the one the caller finds in the chunk it passed.
    n = 600
    rt = RefreshTime(["a", "b"], "s", "t", "v", group="g")
    rt.feed(pl.DataFrame({"s": ["a", "b"] * (n // 2), "t": np.arange(n, dtype=float), "v": np.ones(n),
                          "g": ["x", "y", "y", "x"] * (n // 4)}))
    chunk = pl.DataFrame({"s": ["a", "b", "a", "b", "a"], "t": [700.0, 701.0, 702.0, 650.0, 703.0],
                          "v": np.ones(5), "g": ["x", "y", "x", "x", "y"]})
    resumed = RefreshTime.load_bytes(saved_bytes(rt, tmp_path), ["a", "b"], "s", "t", "v", group="g")
    for sampler in (rt, resumed):
        with pytest.raises(ValueError) as e:
            sampler.feed(chunk)
        assert str(e.value) == ('refresh_time: row 3 has "t" = 650, below the previous row\'s 702 in the same group; '
                                "the input must be in clock order")


# ---- the Python surface ----

def test_constructor_refusals():
    with pytest.raises(ValueError) as e:
        RefreshTime(["a"], "s", "t", "v")
    assert str(e.value) == ("refresh_time: at least two series are needed (got 1); a grid over one series is that "
                            "series' own ticks")
    with pytest.raises(ValueError, match=r'^refresh_time: names lists "a" more than once$'):
        RefreshTime(("a", "b", "a"), "s", "t", "v")
    # Each name is part of two column names, which Arrow would cut at a NUL;
    # a pair's names are values of its pair column and keep theirs.
    with pytest.raises(ValueError) as e:
        RefreshTime(["a\0x", "b"], "s", "t", "v")
    assert str(e.value) == 'refresh_time: name "a\\0x" holds a NUL character, which an Arrow column name cannot carry'
    pair = RefreshTime(["a\0x", "b"], "s", "t", "v", pairs=True).feed(
        pl.DataFrame({"s": ["a\0x", "b"], "t": [1.0, 2.0], "v": [1.0, 2.0]}))
    assert pair["pair"].to_list() == ["a\0x|b"]
    with pytest.raises(TypeError):
        RefreshTime("ab", "s", "t", "v")
    with pytest.raises(TypeError):
        RefreshTime(["a", 1], "s", "t", "v")
    with pytest.raises(TypeError):
        RefreshTime(["a", "b"], "s", "t", "v", pairs=1)
    with pytest.raises(TypeError):
        RefreshTime(["a", "b"], "s", "t", "v", keep="k")
    with pytest.raises(TypeError):
        RefreshTime(["a", "b"], "s", 3, "v")


PAIRED_NAMES = ("refresh_time: names × names must be <= 1048576 (got {0} × {0}); each group's grids, one for every "
                "pair of names, cannot be held in memory past that")

# The child: pairs of 3,000 names, which took 697 MiB for one group, are
# refused at once; 1,024 names take eight groups' grids within the cap.
_PAIRED = r"""
import polars as pl, vantrel
try:
    vantrel.RefreshTime([f"s{i}" for i in range(3000)], "s", "t", "v", group="g", pairs=True)
    print("accepted")
except ValueError as e:
    print(e)
rt = vantrel.RefreshTime([f"s{i}" for i in range(1024)], "s", "t", "v", group="g", pairs=True)
rt.feed(pl.DataFrame({"s": ["s0"] * 8, "t": [1.0] * 8, "v": [1.0] * 8, "g": [f"g{i}" for i in range(8)]}))
print("fed")
"""


def test_pairs_of_more_names_than_a_group_can_hold_are_refused(tmp_path):
    out = run_python("-c", address_cap(2 << 30) + _PAIRED, env={"POLARS_MAX_THREADS": "1"}, timeout=300)
    assert out.splitlines() == [PAIRED_NAMES.format(3000), "fed"]
    with pytest.raises(ValueError) as e:
        RefreshTime([f"s{i}" for i in range(1025)], "s", "t", "v", pairs=True)
    assert str(e.value) == PAIRED_NAMES.format(1025)
    # Without pairs a group holds one grid over all names.
    RefreshTime([f"s{i}" for i in range(100_000)], "s", "t", "v")
    # The count and the repeat come first; a state is held to the bound too.
    with pytest.raises(ValueError, match=r'^refresh_time: names lists "s0" more than once$'):
        RefreshTime(["s0"] * 2000, "s", "t", "v", pairs=True)
    many = [f"s{i}" for i in range(1025)]
    with pytest.raises(ValueError) as e:
        RefreshTime.load_bytes(document(many, pairs=True), many, "s", "t", "v", pairs=True)
    assert str(e.value) == PAIRED_NAMES.format(1025)


def test_keep_omitted_none_or_empty_are_the_same(tmp_path):
    df = pl.DataFrame({"s": ["a", "b"], "t": [1.0, 2.0], "v": [1.0, 2.0]})
    outs = [RefreshTime(["a", "b"], "s", "t", "v", **kw).feed(df) for kw in (dict(), dict(keep=None), dict(keep=[]))]
    assert outs[0].equals(outs[1]) and outs[0].equals(outs[2])


def test_load_bytes_takes_bytes_only(tmp_path):
    data = saved_bytes(RefreshTime(["a", "b"], "s", "t", "v"), tmp_path)
    # The saved file's path, as a newcomer passes it, is refused with the way
    # to its bytes.
    for bad, type_name in ((str(tmp_path / "r.state"), "str"), (bytearray(data), "bytearray")):
        with pytest.raises(TypeError) as e:
            RefreshTime.load_bytes(bad, ["a", "b"], "s", "t", "v")
        assert str(e.value) == (f"'{type_name}' object is not an instance of 'bytes': the state is a saved file's "
                                "bytes, as pathlib.Path(path).read_bytes() reads them")
        assert e.value.__notes__ == ["while processing 'state'"]
    back = RefreshTime.load_bytes(state=data, names=["a", "b"], series="s", clock="t", value="v")
    assert saved_bytes(back, tmp_path, "back.state") == data


def test_save_failures(tmp_path):
    rt = RefreshTime(["a", "b"], "s", "t", "v")
    missing = str(tmp_path / "none" / "r.state")
    with pytest.raises(FileNotFoundError) as e:
        rt.save(missing)
    assert str(e.value).startswith(missing + ": ")
    rt.save(tmp_path / "r.state")  # a path object, as open() takes it
    assert (tmp_path / "r.state").read_bytes() == document(["a", "b"])
    (tmp_path / "r.state").unlink()
    target = tmp_path / "keep.state"
    target.write_bytes(b"old")
    rt.save(str(target))
    assert target.read_bytes() == document(["a", "b"])
    assert sorted(p.name for p in tmp_path.iterdir()) == ["keep.state"]


def test_feed_takes_a_frame():
    rt = RefreshTime(["a", "b"], "s", "t", "v")
    # As ModelBank.fit_predict takes its frame: by its Arrow stream.
    with pytest.raises(TypeError) as e:
        rt.feed({"s": ["a"]})
    assert str(e.value) == ("expected a data frame, got dict: it has no __arrow_c_stream__ method; pass a polars "
                            "DataFrame (polars.DataFrame(df) makes one from a dict of columns or a list of rows)")
    assert e.value.__notes__ == ["while processing 'df'"]


def test_class_surface():
    assert RefreshTime.__text_signature__ == "(names, series, clock, value, group=None, pairs=False, keep=None)"
    assert RefreshTime.feed.__text_signature__ == "($self, df)"
    assert RefreshTime.save.__text_signature__ == "($self, path)"
    assert RefreshTime.save.__doc__ == "The state, written to `path` whole or not at all."
    assert RefreshTime.load_bytes.__text_signature__ == \
        "(state, names, series, clock, value, group=None, pairs=False, keep=None)"
    with pytest.raises(TypeError):
        type("Sub", (RefreshTime,), {})
