"""The type stubs match the built module: every class, method and function,
with its parameters, as the module parses them, and each field of a gram row
read by name with its type."""
import os
import pathlib
import subprocess
import sys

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


# Each part of a gram row by name, with the type the stubs give it.
GRAM_FIELDS = {
    "head": {"group": "str | None", "instance": "str", "k": "int", "n_eff": "float", "n_kish": "float | None",
             "means": "list[float]", "comoments": "list[float]", "cross_moments": "list[list[float]]",
             "target_weights": "list[float]", "target_means": "list[float] | None",
             "target_vars": "list[float] | None", "target_n_kish": "list[float | None] | None"},
    "lags": {"lags": "list[int]", "lag_comoments": "list[float]"},
    "by_target": {"targets": "list[int]", "means_by_target": "list[list[float]]",
                  "cross_centred": "list[list[float]]"},
}


def test_the_stubs_give_each_gram_field_its_type(tmp_path):
    pytest.importorskip("mypy", reason="mypy is not installed; scripts/setup installs it")
    # Each field read by name takes its type and refuses another (bytes, which
    # no field is): an `Any` field would leave the ignore unused, an error.
    lines = ["import vantrel", "head, lags, by_target = vantrel.ModelBank('[]').gram(0)[0]", "assert lags is not None"]
    for part, fields in GRAM_FIELDS.items():
        for field, kind in fields.items():
            lines.append(f"ok_{part}_{field}: {kind} = {part}.{field}")
            lines.append(f"no_{part}_{field}: bytes = {part}.{field}  # type: ignore[assignment]")
    # Still tuples: by position and unpacked, with the same types.
    lines += ["by_position: float = head[3]", "group, instance, *rest = head", "unpacked: str = instance",
              "lag_list, lag_comoments = lags", "as_ints: list[int] = lag_list"]
    reads = tmp_path / "reads.py"
    reads.write_text("\n".join(lines) + "\n")
    config = tmp_path / "mypy.ini"
    config.write_text(f"[mypy]\ncache_dir = {tmp_path / 'cache'}\nwarn_unused_ignores = True\nstrict = True\n"
                      "[mypy-polars.*]\nfollow_imports = skip\n")
    run = subprocess.run([sys.executable, "-m", "mypy", "--config-file", str(config), str(reads)], capture_output=True,
                         text=True, timeout=300, env={**os.environ, "PYTHONPATH": str(PACKAGE.parent)})
    assert run.stdout.strip() == "Success: no issues found in 1 source file", run.stdout + run.stderr
