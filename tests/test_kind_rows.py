"""The kind rows of tamsel-core/src/kinds.def are read two ways: compiled, as
the registry that model_kinds() hands out, and as data, one row a line, by the
build (the include lists of every adapter and option record) and by
scripts/kind_spread.py. The readings agree, so a row the data readers would
miss or misread (wrapped, indented, its word not first) fails here."""
import pathlib
import re
import subprocess
import sys

import pytest

from vantrel import _vantrel as native

ROOT = pathlib.Path(__file__).resolve().parents[1]
# The extension of a build tree sits in <build>/python/vantrel/.
BUILD = pathlib.Path(native.__file__).resolve().parents[2]


def test_the_spread_script_reads_the_registrys_kinds():
    out = subprocess.run([sys.executable, str(ROOT / "scripts" / "kind_spread.py")], capture_output=True, text=True,
                         check=True).stdout.splitlines()
    assert out[-1].split()[0] == "mean"
    assert [line.split()[0] for line in out[:-1]] == native.model_kinds()


@pytest.mark.parametrize("folder, name", [("kinds", "all_adapters"), ("spec/options", "all_options")])
def test_the_builds_include_lists_follow_the_registry(folder, name):
    listed = BUILD / "tamsel-grelt" / "generated" / "grelt" / folder / f"{name}.hpp"
    if not listed.exists():
        pytest.skip("the extension was not built in a build tree of this source")
    words = re.findall(r'^#include "grelt/%s/([a-z0-9_]+)\.hpp"$' % re.escape(folder), listed.read_text(), re.M)
    assert words == native.model_kinds()
