"""The README as a reader meets it: every Python block runs, in order, as pasted;
its sections come in a user's order, every example is indexed, and the frames
it says a bank takes are taken."""
import json
import os
import pathlib
import pickle
import re

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

import vantrel
from child_python import run_python

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"

# Runs each block in one namespace, compiled under the README's name and its
# own line numbers, so that a failure points at the README's line.
_RUN_BLOCKS = r"""
import json, sys
namespace = {"__name__": "__main__"}
for line, code in json.load(open(sys.argv[1])):
    exec(compile("\n" * (line - 1) + code, "README.md", "exec"), namespace)
    print("ran the block of line", line, flush=True)
"""


def python_blocks(text):
    """The ```python blocks of a Markdown text, in order: (first line of code, code)."""
    return [(text.count("\n", 0, m.start(1)) + 1, m.group(1))
            for m in re.finditer(r"^```python\n(.*?)^```$", text, flags=re.S | re.M)]


def test_python_blocks_are_found_as_a_reader_sees_them():
    text = "intro\n\n```python\na = 1\n```\n\n    indented, not a block\n\n```\nplain = 1\n```\n```python\nb = a\n```\n"
    assert python_blocks(text) == [(4, "a = 1\n"), (13, "b = a\n")]


def test_readme_python_blocks_run_in_order(tmp_path):
    blocks = python_blocks(README.read_text())
    assert len(blocks) >= 5
    (tmp_path / "blocks.json").write_text(json.dumps(blocks))
    # A fresh interpreter in an empty folder: what the blocks write stays there,
    # and the package is found as this test found it.
    package_root = pathlib.Path(vantrel.__file__).resolve().parent.parent
    env = {"PYTHONPATH": os.pathsep.join([str(package_root), os.environ.get("PYTHONPATH", "")]),
           "VANTREL_MAX_THREADS": "2"}
    out = run_python("-c", _RUN_BLOCKS, str(tmp_path / "blocks.json"), env=env, cwd=tmp_path).splitlines()
    assert [line for line in out if line.startswith("ran the block of line ")] == \
        [f"ran the block of line {line}" for line, _ in blocks]
    # What a block prints is what the comment beside its print says.
    said = [m.group(1) for _, code in blocks for m in re.finditer(r"^\s*print\(.*\)\s+# (.*)$", code, flags=re.M)]
    assert said
    assert [line for line in out if not line.startswith("ran the block of line ")] == said


def sections(text):
    """The README's sections by their level-2 heading, in order: {title: body}."""
    parts = re.split(r"^## (.+)$", text, flags=re.M)
    return dict(zip(parts[1::2], parts[2::2]))


def test_sections_come_in_a_users_order():
    # What it is and how to use it first; the developers' material last.
    assert list(sections(README.read_text())) == [
        "Two commands", "Usage", "Installing the package", "Guides", "Examples", "For developers"]


def test_every_example_is_indexed_by_the_job_it_shows():
    examples = README.parent / "examples"
    scripts = sorted(p.name for p in examples.glob("*.py") if not p.name.startswith("_"))
    assert len(scripts) >= 9
    index = re.findall(r"^- `examples/([^`]+)`[^:]*: \S", sections(README.read_text())["Examples"], flags=re.M)
    assert sorted(index) == scripts


# --- frames of other producers, as the Usage section says -------------------

def test_pandas_and_pyarrow_frames_give_the_outputs_of_a_polars_frame():
    rng = np.random.default_rng(6)
    columns = {"g": list("ab") * 15, "x": rng.normal(size=30)}
    columns["y"] = 2 * columns["x"] + rng.normal(size=30)
    spec = json.dumps([{"name": "r", "model": {"type": "ew_ridge"}, "targets": ["y"], "features": ["x"],
                        "halflife": 10, "group": "g"}])
    [want] = vantrel.ModelBank(spec).fit_predict(pl.DataFrame(columns))
    table = pa.table(columns)
    producers = {
        "pandas DataFrame": pd.DataFrame(columns),
        "pyarrow Table": table,
        "pyarrow RecordBatch": table.to_batches()[0],
        "pyarrow RecordBatchReader": pa.RecordBatchReader.from_batches(table.schema, table.to_batches(max_chunksize=7)),
    }
    for name, frame in producers.items():
        [got] = vantrel.ModelBank(spec).fit_predict(frame)
        assert got.equals(want), name
    assert "A pandas DataFrame, a pyarrow Table, RecordBatch or\nRecordBatchReader is taken" in README.read_text()


def test_a_pandas_index_is_a_column_named_after_it_but_a_range_index_is_not():
    x = np.arange(8.0)
    frame = pd.DataFrame({"x": x, "y": 2 * x + np.sin(x)})
    reader = {"name": "r", "model": {"type": "ew_ridge"}, "targets": ["y"]}
    # Clock steps of 1 and 2: pandas keeps evenly spaced integers as a RangeIndex.
    steps = np.cumsum([1, 2] * 4)
    numeric, temporal = {"halflife": 10, "max_dclock": 100}, {"halflife": "10s", "max_dclock": "1h"}
    for index, column, clock in [(pd.Index(steps, name="when"), "when", numeric),
                                 (pd.Index(steps), "__index_level_0__", numeric),
                                 (pd.date_range("2024-03-01", periods=8, freq="s", name="time"), "time", temporal)]:
        # The index is a column the bank reads: the clock here.
        spec = json.dumps([{**reader, **clock, "features": ["x"], "clock": column}])
        bank = vantrel.ModelBank(spec)
        bank.fit_predict(frame.set_index(index))
        [[(_, rows, last)]] = bank.groups()
        assert rows == 8 and last == (steps[-1] if clock is numeric else index[-1].timestamp()), column
    # A RangeIndex, the default, is no column.
    with pytest.raises(ValueError) as refused:
        vantrel.ModelBank(json.dumps([{**reader, **numeric, "features": ["index"]}])).fit_predict(frame)
    assert str(refused.value).endswith('the input has columns ["x", "y"]')
    said = README.read_text()
    assert "(`__index_level_0__` when it has no name), but leaves a `RangeIndex` (the\ndefault index) out." in said


# --- what the Usage section says of the module and the queries ---------------

ROOT = README.parent


def makefile_command(target):
    """The command line of a Makefile target's last recipe line, its variables
    written out."""
    text = (ROOT / "Makefile").read_text()
    variables = dict(re.findall(r"^(\w+)\s*:?=\s*(\S+)\s*$", text, flags=re.M))
    recipe = re.search(rf"^{target}:.*\n((?:\t.*\n)+)", text, flags=re.M).group(1).splitlines()[-1].strip()
    return re.sub(r"\$\((\w+)\)", lambda m: variables[m.group(1)], recipe)


def test_usage_says_how_to_import_the_module_make_demo_built():
    demo = makefile_command("demo")
    assert demo == "PYTHONPATH=build/python .venv/bin/python examples/quickstart.py"
    usage = sections(README.read_text())["Usage"]
    said = usage[:usage.index("A bank is built")]
    run = demo.removesuffix(" examples/quickstart.py")
    assert f"`{run}`" in said.replace("\n", " ") and "`.venv/bin/pip install -v .`" in said.replace("\n", " ")
    assert "pip install -v ." in sections(README.read_text())["Installing the package"]
    # From the source folder, that interpreter imports the module it built.
    built = ROOT / "build" / "python"
    if not (built / "vantrel").is_dir():
        pytest.skip("make has not built build/python")
    where = run_python("-c", "import vantrel; print(vantrel.__file__)", env={"PYTHONPATH": "build/python"}, cwd=ROOT)
    assert pathlib.Path(where.strip()).resolve().is_relative_to(built.resolve())


# A model instance's label in coef() and gram() rows: "" for one half-life,
# "@h" and the half-life for each member of a list: the suffix of its outputs.
@pytest.mark.parametrize("decay, clock, labels", [
    ({"halflife": 30}, {}, [""]),
    ({"lam": 0.9}, {}, [""]),
    ({"halflife": [10, 30]}, {}, ["@h10", "@h30"]),
    ({"halflife": [2.5, "inf"]}, {}, ["@h2.5", "@hinf"]),
    ({"halflife": ["30s", "1m"]}, {"clock": "t", "max_dclock": "1h"}, ["@h30s", "@h1m"]),
])
def test_the_instance_label_of_coef_and_gram_rows(decay, clock, labels):
    rng = np.random.default_rng(13)
    frame = pl.DataFrame({"g": ["a", "b"] * 20, "x": rng.normal(size=40), "y": rng.normal(size=40),
                          "t": pl.datetime_range(pl.datetime(2024, 3, 1), pl.datetime(2024, 3, 1, 0, 0, 39), "1s",
                                                 eager=True)})
    spec = {"name": "r", "model": {"type": "ew_ridge"}, "targets": ["y"], "features": ["x"], "group": "g", **decay,
            **clock}
    bank = vantrel.ModelBank(json.dumps([spec]))
    bank.fit_predict(frame)
    assert [row[:2] for row in bank.coef(0)] == [(g, label) for g in "ab" for label in labels]
    assert [(head.group, head.instance) for head, _, _ in bank.gram(0)] == [(g, label) for g in "ab" for label in labels]
    [fields] = bank.output_fields()
    assert all(f"n_eff{label}" in fields for label in labels)
    said = ('`instance` names the model instance: `""`\nfor a spec of one half-life (or `lam`), and `"@h"` followed by '
            'the half-life\n(a number, or its duration text as written) for each member of a `halflife`\nlist '
            '(`"@h30"`, `"@h1m"`), the suffix of that instance\'s output fields.')
    assert said in README.read_text()
    assert ('`instance` is `""` for a\nspec of one half-life (or `lam`) and `"@h"` followed by the half-life for\n'
            'each member of a `halflife` list (`"@h30"`, `"@h1m"`)') in (ROOT / "docs" / "conventions.md").read_text()


# A gram row pickled in one process and read in another: plain tuples, whose
# items are no longer read by name there.
_PICKLE_GRAM = r"""
import json, pickle, sys
import polars as pl
import vantrel
bank = vantrel.ModelBank(sys.argv[1])
bank.fit_predict(pl.DataFrame(json.loads(sys.argv[2])))
sys.stdout.write(pickle.dumps(bank.gram(0)).hex())
"""


def test_a_pickled_gram_row_reaches_another_process_as_plain_tuples():
    rng = np.random.default_rng(14)
    data = {"g": ["a", "b"] * 30, "x": rng.normal(size=60).tolist(), "y": rng.normal(size=60).tolist()}
    specs = json.dumps([{"name": "r", "model": {"type": "ew_ridge"}, "targets": ["y"], "features": ["x"],
                         "halflife": [10, 30], "group": "g"}])
    sent = bytes.fromhex(run_python("-c", _PICKLE_GRAM, specs, json.dumps(data)))
    assert b"vantrel" not in sent  # no type a process could look up by name
    rows = pickle.loads(sent)
    bank = vantrel.ModelBank(specs)
    bank.fit_predict(pl.DataFrame(data))
    here = bank.gram(0)
    assert len(rows) == len(here) == 4 and rows == here
    for row, own in zip(rows, here):
        assert type(row) is tuple and all(part is None or type(part) is tuple for part in row)
        assert not hasattr(row[0], "n_eff") and row[0][3] == own[0].n_eff and row[0][1] == own[0].instance
    said = ("Pickled, each part is a plain tuple, so the names do not cross to another\nprocess (a Dask worker's, say): "
            "there a row is read by position\n(`row[0][3]`).")
    assert said in README.read_text()
