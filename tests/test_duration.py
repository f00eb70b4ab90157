"""Duration text through the module functions, against a reference written here."""
import random
import re
import unicodedata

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


# --- independent references for the text forms the messages use ---------------

# White_Space: what Python calls space, less the four information separators
# U+001C..U+001F, which Unicode does not count as white space.
WHITE_SPACE = {c for c in range(0x110000) if chr(c).isspace()} - set(range(0x1C, 0x20))
NOT_PRINTABLE = {"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs"}
# Grapheme_Extend is Mn, Me and Other_Grapheme_Extend; these are the members of
# the latter that are neither marks of those kinds nor already unprintable (Cf).
OTHER_GRAPHEME_EXTEND = {
    0x09BE, 0x09D7, 0x0B3E, 0x0B57, 0x0BBE, 0x0BD7, 0x0CC2, 0x0CD5, 0x0CD6, 0x0D3E, 0x0D57, 0x0DCF,
    0x0DDF, 0x1B35, 0x302E, 0x302F, 0xFF9E, 0xFF9F, 0x1133E, 0x11357, 0x114B0, 0x114BD, 0x115AF,
    0x11930, 0x1D165, 0x1D16E, 0x1D16F, 0x1D170, 0x1D171, 0x1D172,
}
ESCAPES = {"\0": "\\0", "\t": "\\t", "\r": "\\r", "\n": "\\n", '"': '\\"', "\\": "\\\\"}
# The native tables come from this Unicode version; an older Python sees fewer
# assigned characters, and the checks below leave those out.
TABLES_UCD = (15, 0, 0)
PY_UCD = tuple(int(x) for x in unicodedata.unidata_version.split("."))
needs_ucd = pytest.mark.skipif(PY_UCD > TABLES_UCD, reason="Python's Unicode data is newer than the tables")


def ref_quoted(text):
    out = []
    for ch in text:
        cat = unicodedata.category(ch)
        if ch in ESCAPES:
            out.append(ESCAPES[ch])
        elif cat in ("Mn", "Me") or ord(ch) in OTHER_GRAPHEME_EXTEND or (cat in NOT_PRINTABLE and ch != " "):
            out.append(f"\\u{{{ord(ch):x}}}")
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def refusal(text):
    try:
        return _vantrel.parse_duration(text)
    except ValueError as e:
        return str(e)


def assigned(c):
    """Assigned in Python's Unicode data (and so in the tables'), surrogates excepted."""
    return unicodedata.category(chr(c)) not in ("Cn", "Cs")


@needs_ucd
def test_quoted_input_matches_the_unicode_reference_for_every_assigned_code_point():
    points = [c for c in range(0x110000) if assigned(c)]
    # Never assigned: noncharacters and an unassigned Greek slot.
    points += [0x0378, 0xFDD0, 0xFFFE, 0xFFFF, 0x1FFFF, 0x10FFFF]
    for start in range(0, len(points), 4096):
        # A leading letter makes every text a refusal that quotes it whole.
        text = "x" + "".join(chr(c) for c in points[start:start + 4096])
        message = refusal(text)
        expected = ref_quoted(text) + " is not a duration: "
        if not message.startswith(expected):
            shown = message.split(" is not a duration: ")[0]
            mine, theirs = ref_quoted(text)[1:-1], shown[1:-1]
            at = next((i for i, (a, b) in enumerate(zip(mine, theirs)) if a != b), min(len(mine), len(theirs)))
            pytest.fail(f"quoted forms differ near {mine[at - 20:at + 20]!r} / {theirs[at - 20:at + 20]!r}")


@needs_ucd
def test_a_unit_is_a_run_of_alphabetic_characters():
    no_unit = refusal("1")
    whole = refusal("1.5h").split(": ", 1)[1]
    letters = {"Lu", "Ll", "Lt", "Lm", "Lo", "Nl"}
    # Other_Alphabetic adds some marks and circled letters, never other classes.
    maybe = {"Mn", "Mc", "So"}
    # Beyond U+1FFFF nearly all are ideographs: every 16th of them is enough.
    for c in list(range(0x20000)) + list(range(0x20000, 0x110000, 16)):
        if not assigned(c) or chr(c).isdigit() and c < 0x80:
            continue
        text = "1" + chr(c)
        message = str(refusal(text))
        alphabetic = not (message == no_unit.replace('"1"', ref_quoted(text), 1) or message.endswith(whole))
        cat = unicodedata.category(chr(c))
        if cat in letters:
            assert alphabetic, hex(c)
        elif cat not in maybe:
            assert not alphabetic, hex(c)
    for ch, alphabetic in [("\u0345", True), ("\u05b0", True), ("\u0903", True), ("\u24b6", True),
                           ("\U0001f130", True), ("\u0301", False), ("\u2600", False), ("\u0300", False)]:
        assert ("has no unit" not in str(refusal("1" + ch))) == alphabetic, hex(ord(ch))


@needs_ucd
def test_white_space_is_trimmed_at_the_ends_and_refused_inside():
    # White_Space has nothing outside the Basic Multilingual Plane.
    space_reason = 'it has a space in it; write it as one word, as in "1h30m"'
    for c in range(0x10000):
        if not assigned(c):
            continue
        ch = chr(c)
        is_ws = c in WHITE_SPACE
        assert (_vantrel.parse_duration(ch + "5m" + ch) == 300 * 10**9 if is_ws
                else isinstance(refusal(ch + "5m" + ch), str)), hex(c)
        assert str(refusal("1h" + ch + "1m")).endswith(space_reason) == is_ws, hex(c)


# --- parse_duration against a reference parser --------------------------------

UNITS_READ = dict(UNITS_NS, **{"\u00b5s": 1000, "\u03bcs": 1000})
REFUSED_UNITS = {
    "i": '"i" counts rows, not time; use a number of rows',
    "y": 'a year has no fixed length; write days, as in "365d"',
    "q": 'a quarter has no fixed length; write days, as in "91d"',
    "mo": 'a month has no fixed length; write days, as in "30d"',
}
# Alphabetic characters that Python's isalpha() leaves out (a mark, a number letter).
ALSO_ALPHABETIC = {"\u0345", "\u2160"}


class Refused(Exception):
    pass


def ref_parse(text):
    def fail(reason):
        raise Refused(f"{ref_quoted(text)} is not a duration: {reason}")

    def is_ws(ch):
        return ord(ch) in WHITE_SPACE

    lo, hi = 0, len(text)
    while lo < hi and is_ws(text[lo]):
        lo += 1
    while hi > lo and is_ws(text[hi - 1]):
        hi -= 1
    body = text[lo:hi]
    negative = body[:1] == "-"
    if body[:1] in ("+", "-"):
        body = body[1:]
    if not body:
        fail('it is empty; write a number and a unit, as in "10m"')
    if any(map(is_ws, body)):
        fail('it has a space in it; write it as one word, as in "1h30m"')
    total, pos = 0, 0
    while pos < len(body):
        digits = re.match(r"[0-9]*", body[pos:]).group()
        if not digits:
            fail(f'expected a whole number at {ref_quoted(body[pos:])}; write a number and a unit, as in "10m"')
        pos += len(digits)
        if body[pos:pos + 1] == ".":
            fail('use whole numbers of a smaller unit, as in "1h30m" for an hour and a half')
        if int(digits) > 2**127 - 1:
            fail(f"{digits} is too large")
        end = pos
        while end < len(body) and (body[end].isalpha() or body[end] in ALSO_ALPHABETIC):
            end += 1
        unit, pos = body[pos:end], end
        if not unit:
            fail(f'{digits} has no unit; write one, as in "{digits}s" or "{digits}m"')
        if unit in REFUSED_UNITS:
            fail(REFUSED_UNITS[unit])
        if unit not in UNITS_READ:
            fail(f"unknown unit {ref_quoted(unit)}; use ns, us, ms, s, m, h, d or w")
        total += int(digits) * UNITS_READ[unit]
        if total > I64_MAX:
            fail("it is longer than 292 years, the most a clock can hold")
    return -total if negative else total


PIECES = [
    "0", "1", "7", "00", "30", "123", "106751", "106752", "9223372036854775807", "9223372036854775808",
    "170141183460469231731687303715884105727", "170141183460469231731687303715884105728", "9" * 40,
    "w", "d", "h", "m", "s", "ms", "us", "ns", "\u00b5s", "\u03bcs", "mo", "i", "y", "q", "M", "H", "sec",
    "x", "\u00e9", "\u65e5", "\u0301", "\u0345", "\u2160", "\u0660", "\uff15",
    ".", "+", "-", "_", '"', "\\", " ", "\t", "\n", "\0", "\u3000", "\u00a0", "\u200b", "\u001f", "\u0085",
]


def random_texts(seed, n):
    rng = random.Random(seed)
    numbers, units = PIECES[:13], PIECES[13:31]
    for _ in range(n):
        if rng.random() < 0.5:
            # Mostly well-formed: a sign, then number-unit parts, one piece perhaps swapped.
            parts = [rng.choice(["", "", "+", "-", " ", "\u3000-"])]
            for _ in range(rng.randrange(1, 5)):
                parts += [rng.choice(numbers[:8]), rng.choice(units)]
            if rng.random() < 0.5:
                parts[rng.randrange(len(parts))] = rng.choice(PIECES)
            parts.append(rng.choice(["", "", " ", "\n"]))
        else:
            parts = [rng.choice(PIECES) for _ in range(rng.randrange(0, 7))]
        yield "".join(parts)


def test_parse_matches_the_reference_parser_on_random_texts():
    accepted = refused = 0
    for text in random_texts(2026, 20000):
        try:
            expected = ref_parse(text)
        except Refused as e:
            expected = str(e)
            refused += 1
        else:
            accepted += 1
        assert refusal(text) == expected, repr(text)
    # Both outcomes are well represented.
    assert accepted > 1000 and refused > 1000
