"""Duration text through the module functions, against a reference written here."""
import random

import pytest

from vantrel import _vantrel

pytestmark = pytest.mark.skipif(
    not all(hasattr(_vantrel, f) for f in ("parse_duration", "format_duration")),
    reason="the module does not expose parse_duration and format_duration",
)

I64_MAX = 2**63 - 1
I64_MIN = -(2**63)
UNITS_NS = {"w": 604800 * 10**9, "d": 86400 * 10**9, "h": 3600 * 10**9, "m": 60 * 10**9,
            "s": 10**9, "ms": 10**6, "us": 10**3, "ns": 1}


def ref_format(x):
    """Days, then h, m, s, ms, us, ns; zero counts left out."""
    if x == 0:
        return "0s"
    sign, rest = ("-", -x) if x < 0 else ("", x)
    out = sign
    for name in ("d", "h", "m", "s", "ms", "us", "ns"):
        n, rest = divmod(rest, UNITS_NS[name])
        if n:
            out += f"{n}{name}"
    return out


def random_counts(seed, n):
    rng = random.Random(seed)
    values = [0, 1, -1, I64_MAX, -I64_MAX, 60 * 10**9, 86400 * 10**9]
    for _ in range(n):
        v = rng.randint(I64_MIN + 1, I64_MAX)
        values.append(v >> rng.randrange(64) if rng.random() < 0.5 else v)
    return values


def test_format_matches_reference_and_round_trips():
    for x in random_counts(7, 20000):
        text = _vantrel.format_duration(x)
        assert text == ref_format(x)
        assert _vantrel.parse_duration(text) == x


def test_minimum_is_written_but_does_not_read_back():
    text = _vantrel.format_duration(I64_MIN)
    assert text == "-106751d23h47m16s854ms775us808ns" == ref_format(I64_MIN)
    with pytest.raises(ValueError) as err:
        _vantrel.parse_duration(text)
    assert str(err.value) == (
        '"-106751d23h47m16s854ms775us808ns" is not a duration: '
        "it is longer than 292 years, the most a clock can hold")


def test_parts_in_any_order_add_up():
    rng = random.Random(11)
    names = list(UNITS_NS) + ["\u00b5s", "\u03bcs"]
    for _ in range(2000):
        parts = [(rng.randrange(0, 2000), rng.choice(names)) for _ in range(rng.randrange(1, 6))]
        total = sum(n * UNITS_NS.get(u, 1000) for n, u in parts)
        sign = rng.choice(["", "+", "-"])
        text = " " + sign + "".join(f"{n}{u}" for n, u in parts) + "\t"
        assert _vantrel.parse_duration(text) == (-total if sign == "-" else total)


@pytest.mark.parametrize("text, reason", [
    ("", 'it is empty; write a number and a unit, as in "10m"'),
    ("1h 30m", 'it has a space in it; write it as one word, as in "1h30m"'),
    ("1.5h", 'use whole numbers of a smaller unit, as in "1h30m" for an hour and a half'),
    ("0", '0 has no unit; write one, as in "0s" or "0m"'),
    ("3mo", 'a month has no fixed length; write days, as in "30d"'),
    ("5sec", 'unknown unit "sec"; use ns, us, ms, s, m, h, d or w'),
    ("e\u0301", 'expected a whole number at "e\\u{301}"; write a number and a unit, as in "10m"'),
])
def test_refusals_are_value_errors_with_the_exact_text(text, reason):
    with pytest.raises(ValueError) as err:
        _vantrel.parse_duration(text)
    quoted = '"' + text.replace("\u0301", "\\u{301}") + '"'
    assert str(err.value) == f"{quoted} is not a duration: {reason}"


@pytest.mark.parametrize("value", [2**63, -(2**63) - 1])
def test_format_refuses_counts_outside_64_bits(value):
    with pytest.raises(OverflowError):
        _vantrel.format_duration(value)
