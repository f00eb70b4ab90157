"""Every Python block of the README runs, in order, as a reader would paste them."""
import json
import os
import pathlib
import re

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
