"""The type stubs match the built module: every class, method and function,
with its parameters, as the module parses them."""
import pathlib

import pytest

import vantrel
from child_python import run_python_output

PACKAGE = pathlib.Path(vantrel.__file__).resolve().parent


def test_stubs_and_marker_are_next_to_the_module():
    for name in ("py.typed", "_vantrel.pyi", "__init__.pyi"):
        assert (PACKAGE / name).is_file(), name


def test_stubtest_finds_the_stubs_true_to_the_module(tmp_path):
    pytest.importorskip("mypy.stubtest", reason="mypy is not installed; scripts/setup installs it")
    # The package that this test imported, by its absolute folder (a relative
    # one would show mypy the stubs twice); mypy's cache in a folder of ours,
    # not the working directory.
    config = tmp_path / "mypy.ini"
    config.write_text(f"[mypy]\ncache_dir = {tmp_path / 'cache'}\n")
    out, _ = run_python_output("-m", "mypy.stubtest", "--mypy-config-file", str(config), "vantrel",
                               env={"PYTHONPATH": str(PACKAGE.parent)}, timeout=300)
    assert out.strip() == "Success: no issues found in 2 modules"
