"""Every method or attribute of the package that a message, a docstring or a
signature names in the sources exists: a message that tells the user to call
ModelBank.something must point at something they can call."""
import ast
import pathlib
import re

import pytest

import vantrel

ROOT = pathlib.Path(__file__).resolve().parents[1]
SOURCES = [ROOT / "tamsel-core" / "src", ROOT / "tamsel-grelt" / "src", ROOT / "python"]

CLASSES = {name: getattr(vantrel, name) for name in vantrel.__all__ if isinstance(getattr(vantrel, name), type)}
NAMED = re.compile(r"\b(vantrel|" + "|".join(CLASSES) + r")\.([A-Za-z_]\w*)")

# A raw literal's opening, R"delim(, with an optional encoding prefix.
RAW_OPEN = re.compile(r'(?:u8|[uUL])?R"([^()\\\s]{0,16})\(')
ESCAPE = re.compile(r"\\(.)", re.S)


def cpp_literals(text):
    """The string literals of C++ source, adjacent ones joined as the compiler
    joins them, so that a name split across two lines is seen whole."""
    out, pieces, i, n = [], [], 0, len(text)

    def flush():
        if pieces:
            out.append("".join(pieces))
            pieces.clear()

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            i = n if end < 0 else end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            i = n if end < 0 else end + 2
        elif (raw := RAW_OPEN.match(text, i)) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            close = ")" + raw.group(1) + '"'
            end = text.find(close, raw.end())
            pieces.append(text[raw.end():end])
            i = end + len(close)
        elif c == '"':
            j = i + 1
            while text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            pieces.append(ESCAPE.sub(lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), text[i + 1:j]))
            i = j + 1
        elif c == "'" and not (i > 0 and text[i - 1].isalnum()):  # a character, not a digit separator
            j = i + 1
            while text[j] != "'":
                j += 2 if text[j] == "\\" else 1
            flush()
            i = j + 1
        else:
            if not c.isspace():
                flush()
            i += 1
    flush()
    return out


def python_literals(text):
    return [node.value for node in ast.walk(ast.parse(text)) if isinstance(node, ast.Constant)
            and isinstance(node.value, str)]


def names_in(texts):
    return {(m.group(1), m.group(2)) for text in texts for m in NAMED.finditer(text)}


def source_names():
    """(owner, attribute) pairs named in the sources' literals, each with the
    files that name it."""
    found = {}
    for folder in SOURCES:
        for path in sorted(folder.rglob("*")):
            if path.suffix in (".cpp", ".hpp", ".h", ".cc"):
                texts = cpp_literals(path.read_text())
            elif path.suffix in (".py", ".pyi"):
                texts = python_literals(path.read_text())
            else:
                continue
            for pair in names_in(texts):
                found.setdefault(pair, []).append(str(path.relative_to(ROOT)))
    return found


def missing(pairs):
    return sorted(p for p in pairs if not hasattr(vantrel if p[0] == "vantrel" else CLASSES[p[0]], p[1]))


def test_every_name_a_source_text_gives_exists():
    found = source_names()
    # The scan reads what it should: a message's hint, a note split over two
    # literals, a signature's name, a Python stub's docstring.
    assert {("ModelBank", "last_clocks"), ("ModelBank", "load_bytes"), ("RefreshTime", "feed"),
            ("ArrowStruct", "__arrow_c_array__"), ("vantrel", "_vantrel")} <= set(found)
    assert {p: found[p] for p in missing(found)} == {}


@pytest.mark.parametrize("source, names", [
    # The clock refusal once sent the user to a method that was never there.
    ('"that overlaps it, "\n        "feed ModelBank.skip_learned(frame); or, if a step back"',
     {("ModelBank", "skip_learned")}),
    ('"vantrel: ModelBank.{} was"  // ModelBank.in_comment\n "interrupted. Load (ModelBank."\n  "load_bytes)"',
     {("ModelBank", "load_bytes")}),
    ("R\"x(see RefreshTime.feed_all)x\" 'a' 1'000 \"\\\"ArrowStruct.nme\\\"\"",
     {("RefreshTime", "feed_all"), ("ArrowStruct", "nme")}),
    ('/* vantrel.nothing */ "vantrel.warn_notices, vantrel.no_such"', {("vantrel", "warn_notices"),
                                                                       ("vantrel", "no_such")}),
])
def test_the_scan_reads_cpp_literals_as_the_compiler_joins_them(source, names):
    assert names_in(cpp_literals(source)) == names


def test_a_name_that_is_not_there_is_found_missing():
    assert missing({("ModelBank", "skip_learned"), ("ModelBank", "last_clocks"), ("vantrel", "no_such"),
                    ("vantrel", "warn_notices")}) == [("ModelBank", "skip_learned"), ("vantrel", "no_such")]
