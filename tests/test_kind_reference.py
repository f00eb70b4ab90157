"""The kind reference in docs/kinds/: for every kind, its page exists, the
minimal spec it shows is accepted and runs through a bank on a small frame
whose columns are the ones the spec names, and every output field and every
coefficient name of that spec has its entry in the page's Outputs table."""
import json
import pathlib
import re

import numpy as np
import polars as pl
import pytest

import vantrel

DOCS = pathlib.Path(__file__).resolve().parent.parent / "docs" / "kinds"

# Kinds whose page the reference does not have yet.
UNWRITTEN = set()


def section(page, heading):
    """The text under a "## " heading, up to the next one."""
    match = re.search(rf"^## {re.escape(heading)}\n(.*?)(?=^## |\Z)", page, re.S | re.M)
    assert match, f"no section {heading!r}"
    return match.group(1)


def minimal_spec(page):
    blocks = re.findall(r"```json\n(.*?)```", section(page, "Minimal spec"), re.S)
    assert len(blocks) == 1, "the Minimal spec section holds one json block"
    return json.loads(blocks[0])


def table_names(text):
    """Every backticked name in the rows of the tables of a section."""
    return {name for line in text.splitlines() if line.startswith("|") for name in re.findall(r"`([^`]+)`", line)}


def frame_for(spec, rows=240, seed=5):
    """Rows for every column the spec names: an increasing clock, two groups,
    sessions of 60 rows, class labels for a classifier's targets, and
    standard normal numbers for the rest."""
    rng = np.random.default_rng(seed)
    model = spec["model"]
    columns = {}
    for name in [*spec.get("features", []), *spec.get("targets", [])]:
        columns[name] = pl.Series(name, rng.normal(size=rows))
    if model["type"] == "ew_class":
        for name in spec["targets"]:
            columns[name] = pl.Series(name, rng.choice(model["classes"], size=rows), dtype=pl.String)
    for key in ("hazard_col", "exog_tvtp"):
        if key in model:
            columns[model[key]] = pl.Series(model[key], rng.uniform(20.0, 60.0, size=rows))
    if spec.get("weight"):
        columns[spec["weight"]] = pl.Series(spec["weight"], rng.uniform(0.5, 1.5, size=rows))
    if spec.get("clock"):
        columns[spec["clock"]] = pl.Series(spec["clock"], np.cumsum(rng.integers(1, 4, size=rows)).astype(float))
    if spec.get("session"):
        columns[spec["session"]] = pl.Series(spec["session"], np.arange(rows) // 60)
    if spec.get("group"):
        columns[spec["group"]] = pl.Series(spec["group"], rng.choice(["A", "B"], size=rows))
    return pl.DataFrame(list(columns.values()))


def page_of(kind):
    path = DOCS / f"{kind}.md"
    assert path.is_file(), f"no page {path}"
    return path.read_text()


KINDS = [pytest.param(kind, marks=pytest.mark.xfail(strict=True, reason="page not written yet"))
         if kind in UNWRITTEN else kind for kind in vantrel.model_kinds()]


@pytest.mark.parametrize("kind", KINDS)
def test_minimal_spec_runs_and_every_output_has_an_entry(kind):
    page = page_of(kind)
    spec = minimal_spec(page)
    assert spec["model"]["type"] == kind
    text = json.dumps(spec)
    vantrel.validate_spec(text)
    frame = frame_for(spec)
    [out] = vantrel.ModelBank(json.dumps([spec])).fit_predict(frame)
    fields = vantrel.spec_output_fields(text)
    assert len(out) == frame.height
    coef_names = [c["name"] for c in json.loads(vantrel.spec_coef_fields(text))]
    documented = table_names(section(page, "Outputs"))
    missing = [name for name in [*fields, *coef_names] if name not in documented]
    assert not missing, f"{kind}: no Outputs entry for {missing}"


@pytest.mark.parametrize("kind", KINDS)
def test_page_keeps_the_layout(kind):
    page = page_of(kind)
    headings = re.findall(r"^## (.+)$", page, re.M)
    assert headings == ["Computes", "Minimal spec", "Options", "Outputs", "Notes"]
    assert page.startswith(f"# `{kind}`")
    assert "| option | meaning | unit | default | range |" in section(page, "Options")
    assert "| field | meaning |" in section(page, "Outputs")


def test_index_lists_every_kind_once():
    index = (DOCS / "README.md").read_text()
    linked = re.findall(r"^\| \[`([a-z_0-9]+)`\]\(([a-z_0-9]+)\.md\) \|", index, re.M)
    assert [k for k, _ in linked] == vantrel.model_kinds()
    assert all(k == page for k, page in linked)
