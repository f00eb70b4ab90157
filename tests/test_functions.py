"""The module functions: results and refusals."""

import pytest

from vantrel import _vantrel as m

NS = 1
US = 1000
MS = 1000 * US
S = 1000 * MS
MIN = 60 * S
H = 60 * MIN
D = 24 * H
W = 7 * D
I64_MAX = 2**63 - 1


def test_constants():
    assert m.native_version() == "0.12.0"
    assert m.schema_version() == 19
    assert m.default_chunk_rows() == 100000
    assert type(m.schema_version()) is int and type(m.default_chunk_rows()) is int


def test_model_kinds_in_kind_order():
    kinds = m.model_kinds()
    assert kinds == [
        "ew_ridge", "lasso", "kalman", "huber", "quantile", "ftrl", "ew_cov", "sgd", "pa", "holt", "rls",
        "kmeans", "micro", "ew_class", "seqtest", "marginal", "deco", "rcov", "hmm", "corrchange", "bocpd",
    ]
    kinds.clear()  # each call hands out its own list
    assert len(m.model_kinds()) == 21


def test_spec_clock_fields():
    units, rates = m.spec_clock_fields()
    assert units == [
        ("*", ["halflife", "max_dclock", "min_backwards_jump", "session_gap", "label_delay"]),
        ("ew_ridge", ["long_halflife", "solve_every", "window"]),
        ("lasso", ["select_halflife", "solve_every", "window"]),
        ("kalman", ["coef_halflife", "revert_halflife"]),
        ("huber", ["solve_every"]),
        ("quantile", ["solve_every"]),
        ("ew_cov", ["window"]),
        ("holt", ["level_halflife", "trend_halflife"]),
        ("ew_class", ["window"]),
        ("marginal", ["window"]),
    ]
    assert rates == [("*", ["lam"]), ("kalman", ["q"])]
    assert type(m.spec_clock_fields()) is tuple
    # Every model kind named here is a model kind.
    assert {k for k, _ in units + rates} - {"*"} <= set(m.model_kinds())


@pytest.mark.parametrize(
    "text, ns",
    [
        ("1h30m", H + 30 * MIN),
        ("+1h30m", H + 30 * MIN),
        ("-1h30m", -(H + 30 * MIN)),
        (" 10m\t", 10 * MIN),
        ("\u300010m\u2003", 10 * MIN),  # Unicode white space is trimmed too
        ("0s", 0),
        ("-0s", 0),
        ("1m1h", 61 * MIN),
        ("30s30s", MIN),
        ("2w3d", 17 * D),
        ("1ms2us3ns", MS + 2 * US + 3 * NS),
        ("5us", 5000),
        ("5\u00b5s", 5000),
        ("5\u03bcs", 5000),
        ("007s", 7 * S),
        ("106751d", 106751 * D),
        ("9223372036854775807ns", I64_MAX),
    ],
)
def test_parse_duration(text, ns):
    assert m.parse_duration(text) == ns
    assert m.parse_duration(text=text) == ns


SAMPLE = '"10m"'


@pytest.mark.parametrize(
    "text, quoted, reason",
    [
        ("  ", '"  "', f"it is empty; write a number and a unit, as in {SAMPLE}"),
        ("-", '"-"', f"it is empty; write a number and a unit, as in {SAMPLE}"),
        ("h", '"h"', f'expected a whole number at "h"; write a number and a unit, as in {SAMPLE}'),
        ("1h-5m", '"1h-5m"', f'expected a whole number at "-5m"; write a number and a unit, as in {SAMPLE}'),
        ("--5m", '"--5m"', f'expected a whole number at "-5m"; write a number and a unit, as in {SAMPLE}'),
        ("10-5m", '"10-5m"', '10 has no unit; write one, as in "10s" or "10m"'),
        ("5i", '"5i"', '"i" counts rows, not time; use a number of rows'),
        ("1y", '"1y"', 'a year has no fixed length; write days, as in "365d"'),
        ("2q", '"2q"', 'a quarter has no fixed length; write days, as in "91d"'),
        ("5M", '"5M"', 'unknown unit "M"; use ns, us, ms, s, m, h, d or w'),
        (" 10x ", '" 10x "', 'unknown unit "x"; use ns, us, ms, s, m, h, d or w'),
        ("106752d", '"106752d"', "it is longer than 292 years, the most a clock can hold"),
        ("9223372036854775808ns", '"9223372036854775808ns"', "it is longer than 292 years, the most a clock can hold"),
        ("9" * 40 + "s", '"' + "9" * 40 + 's"', "9" * 40 + " is too large"),
    ],
)
def test_parse_duration_refusals(text, quoted, reason):
    # The other reasons are pinned in test_duration.py.
    with pytest.raises(ValueError) as e:
        m.parse_duration(text)
    assert str(e.value) == f"{quoted} is not a duration: {reason}"


@pytest.mark.parametrize(
    "ns, text",
    [
        (0, "0s"),
        (1, "1ns"),
        (-MIN, "-1m"),
        (H + 30 * MIN, "1h30m"),
        (S + 500 * MS, "1s500ms"),
        (8 * D, "8d"),
        (2 * W, "14d"),
        (D + 1, "1d1ns"),
        (I64_MAX, "106751d23h47m16s854ms775us807ns"),
        (-(2**63), "-106751d23h47m16s854ms775us808ns"),
    ],
)
def test_format_duration(ns, text):
    assert m.format_duration(ns) == text
    assert m.format_duration(ns=ns) == text


@pytest.mark.parametrize(
    "path, fmt",
    [
        ("data.parquet", "parquet"),
        ("data.PQ", "parquet"),
        ("x.Pq", "parquet"),
        ("t.ipc", "ipc"),
        ("t.arrow", "ipc"),
        ("t.feather", "ipc"),
        ("t.FEATHER", "ipc"),
        ("t.csv", "csv"),
        ("t.ndjson", "ndjson"),
        ("out.v2.jsonl", "ndjson"),
        ("dir/t.csv/", "csv"),
        ("dir/t.csv/.", "csv"),
        ("dir//./t.csv", "csv"),
        ("./t.csv", "csv"),
        ("a/../t.csv", "csv"),
        ("/abs/t.csv", "csv"),
        (".hidden.csv", "csv"),
        ("dir.parquet/t.csv", "csv"),
        ("d\u00e9j\u00e0/\u00e9t\u00e9.parquet", "parquet"),
    ],
)
def test_format_of_path(path, fmt):
    assert m.format_of_path(path) == fmt
    assert m.format_of_path(path=path) == fmt


@pytest.mark.parametrize(
    "path",
    [".csv", "dir/.csv", "t.", "t", "csv", "/", "", ".", "./", "dir/..", "t.csv/..", "t.txt", "t.csv.gz",
     "t.c\u015bv", "t.\u00e9t\u00e9", "a\x00b.txt"],
)
def test_format_of_path_refusals(path):
    with pytest.raises(ValueError) as e:
        m.format_of_path(path)
    assert str(e.value) == (
        f"cannot tell the format of `{path}` from its extension (parquet, pq, ipc, arrow, feather, csv, ndjson, "
        "jsonl); name it with input_format / output_format"
    )

