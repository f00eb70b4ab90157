"""The documents the library's messages send users to exist and hold the
sections they name, and the links between the documents lead somewhere: a
renamed heading or a moved page fails here rather than in a user's hands."""
import json
import pathlib
import re

import numpy as np
import polars as pl
import pytest

import vantrel

ROOT = pathlib.Path(__file__).resolve().parents[1]
SOURCES = [ROOT / "tamsel-core" / "src", ROOT / "tamsel-grelt" / "src", ROOT / "python"]
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".py", ".pyi"}

# "docs/NAME.md", optionally followed by a section such as "§2.2".
CITATION = re.compile(r"docs/([A-Za-z0-9_./-]+?\.md)(?:\s*§\s*(\d+(?:\.\d+)*))?")
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
FENCE = re.compile(r"^(```|~~~).*?^\1", re.M | re.S)
INLINE_CODE = re.compile(r"`[^`\n]*`")


def citations_in(text):
    """(document, section or None) for every citation in a text."""
    return {(m.group(1), m.group(2)) for m in CITATION.finditer(text)}


def has_section(markdown, section):
    """Whether a heading of the document starts with the section's number,
    as in "## 2.2 Coefficient support" ("2.20" and "2.2.1" are other
    sections)."""
    pattern = rf"^#{{1,6}}[ \t]+§?{re.escape(section)}(?!\.?\d)"
    return re.search(pattern, markdown, re.M) is not None


def citation_fault(document, section, docs=ROOT / "docs"):
    """What is wrong with a citation, or None."""
    path = docs / document
    if not path.is_file():
        return f"docs/{document} does not exist"
    if section is not None and not has_section(path.read_text(encoding="utf-8"), section):
        return f"docs/{document} has no heading for §{section}"
    return None


def broken_links(path):
    """The relative link targets of a Markdown file that name no existing
    file or folder; code is not read, and web links and anchors are left
    alone."""
    text = INLINE_CODE.sub("", FENCE.sub("", path.read_text(encoding="utf-8")))
    broken = []
    for target in LINK.findall(text):
        if re.match(r"[a-z][a-z0-9+.-]*:", target) or target.startswith("#"):
            continue
        file_part = target.split("#", 1)[0]
        if not (path.parent / file_part).exists():
            broken.append(target)
    return broken


def source_citations():
    found = set()
    for base in SOURCES:
        for path in sorted(base.rglob("*")):
            if path.suffix in SOURCE_SUFFIXES and path.is_file():
                found |= citations_in(path.read_text(encoding="utf-8", errors="replace"))
    return sorted(found, key=lambda c: (c[0], c[1] or ""))


CITED = source_citations()


def test_the_sources_cite_documents():
    # The scan itself works: the readiness notices cite their guide.
    assert ("WARMUP-AND-CONVERGENCE.md", "2.2") in CITED
    assert ("WARMUP-AND-CONVERGENCE.md", None) in CITED


@pytest.mark.parametrize("document,section", CITED, ids=lambda v: str(v))
def test_every_cited_document_and_section_exists(document, section):
    assert citation_fault(document, section) is None


def _notices(spec, frame):
    bank = vantrel.ModelBank(json.dumps([spec]))
    bank.fit_predict(frame)
    return bank.take_notices()


def test_the_notices_a_bank_sends_cite_what_exists():
    rng = np.random.default_rng(4)
    n = 400
    x = rng.normal(size=n)
    twin = pl.DataFrame({"x": x, "x2": x, "y": x + rng.normal(size=n)})
    support = _notices({"name": "r", "model": {"type": "ew_ridge"}, "targets": ["y"],
                        "features": ["x", "x2"], "halflife": 50}, twin)
    wide = pl.DataFrame({f"x{i}": rng.normal(size=n) for i in range(4)}).with_columns(
        y=pl.Series(rng.normal(size=n)))
    unreachable = _notices({"name": "r", "model": {"type": "ew_ridge"}, "targets": ["y"],
                            "features": [f"x{i}" for i in range(4)], "halflife": 6,
                            "max_error_inflation": 1.05}, wide)
    assert len(support) == 1 and "support_coef < 0.5" in support[0]
    assert len(unreachable) == 1 and "cannot be met" in unreachable[0]
    cited = [citations_in(text) for text in support + unreachable]
    assert cited == [{("WARMUP-AND-CONVERGENCE.md", "2.2")}, {("WARMUP-AND-CONVERGENCE.md", None)}]
    for found in cited:
        for document, section in found:
            assert citation_fault(document, section) is None


MARKDOWN = sorted([ROOT / "README.md", *(ROOT / "docs").rglob("*.md")])


@pytest.mark.parametrize("path", MARKDOWN, ids=lambda p: str(p.relative_to(ROOT)))
def test_relative_links_lead_to_files(path):
    assert broken_links(path) == []


# The checks themselves, on small documents that are right or wrong in one way.
@pytest.mark.parametrize("heading,section,found", [
    ("## 2.2 Coefficient support", "2.2", True),
    ("### 2.2 Coefficient support", "2.2", True),
    ("## §2.2 Coefficient support", "2.2", True),
    ("# 2 Convergence", "2", True),
    ("## 2.20 Something else", "2.2", False),
    ("## 2.2.1 A subsection", "2.2", False),
    ("## 12.2 Another", "2.2", False),
    ("Coefficient support, 2.2", "2.2", False),
    ("    ## 2.2 indented code", "2.2", False),
])
def test_a_section_is_a_heading_with_its_number(heading, section, found):
    assert has_section(f"# Guide\n\ntext\n{heading}\nmore\n", section) is found


@pytest.mark.parametrize("text,expected", [
    ('"... (docs/WARMUP-AND-CONVERGENCE.md §2.2)."', {("WARMUP-AND-CONVERGENCE.md", "2.2")}),
    ('"... (docs/WARMUP-AND-CONVERGENCE.md)."', {("WARMUP-AND-CONVERGENCE.md", None)}),
    ("see docs/kinds/ew_ridge.md §1 and docs/a.md", {("kinds/ew_ridge.md", "1"), ("a.md", None)}),
    ("docs/architecture is not a document", set()),
])
def test_citations_are_read_with_their_section(text, expected):
    assert citations_in(text) == expected


def test_a_citation_fault_names_the_missing_page_or_section(tmp_path):
    (tmp_path / "guide.md").write_text("# Guide\n## 1 Warm-up\n### 1.1 Settled\n", encoding="utf-8")
    assert citation_fault("guide.md", None, tmp_path) is None
    assert citation_fault("guide.md", "1.1", tmp_path) is None
    assert citation_fault("guide.md", "2.2", tmp_path) == "docs/guide.md has no heading for §2.2"
    assert citation_fault("other.md", None, tmp_path) == "docs/other.md does not exist"


def test_broken_links_are_found_and_the_rest_left_alone(tmp_path):
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "there.md").write_text("# There\n", encoding="utf-8")
    page = tmp_path / "page.md"
    page.write_text(
        "[ok](sub/there.md) [anchor](sub/there.md#there) [self](#top) [web](https://example.org/x.md)\n"
        "[gone](sub/missing.md) [gone too](../nowhere.md#a)\n"
        "`[code](not/a/link.md)`\n"
        "```\n[fenced](not/a/link.md)\n```\n",
        encoding="utf-8")
    assert broken_links(page) == ["sub/missing.md", "../nowhere.md#a"]
