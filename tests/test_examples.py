"""The examples run as a user runs them, and print what they promise."""
import os
import pathlib
import re

import pytest

import vantrel
from child_python import run_python

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
# Every example a user would run; the files named _*.py are what they share.
SCRIPTS = sorted(p for p in EXAMPLES.glob("*.py") if not p.name.startswith("_"))
# Lines an example prints only once its assertions of them have held.
CLAIMS = {
    "scale_out.py": [
        "4 partitions on 2 Dask workers, 40 groups, resumed from checkpoints after 5 of 10 chunks: "
        "outputs equal one bank's, row for row",
        "the saved partitions hold every group's state, as one bank does",
    ],
}


def test_the_examples_folder_is_found():
    assert "quickstart.py" in [p.name for p in SCRIPTS] and len(SCRIPTS) >= 9


@pytest.mark.parametrize("script", SCRIPTS, ids=lambda p: p.name)
def test_example_runs_and_holds_its_claims(script, tmp_path):
    # Each example asserts its own claims, so a clean exit is the test. Its
    # files go to tmp_path, given on its command line; the package is found as
    # this test found it, whatever the working directory.
    package_root = pathlib.Path(vantrel.__file__).resolve().parent.parent
    env = {"PYTHONPATH": os.pathsep.join([str(package_root), os.environ.get("PYTHONPATH", "")]),
           "VANTREL_MAX_THREADS": "2", "MPLBACKEND": "Agg"}
    out = run_python(str(script), str(tmp_path), env=env, cwd=tmp_path)
    lines = out.splitlines()
    assert [claim for claim in CLAIMS.get(script.name, []) if claim not in lines] == []
    # A plot is drawn exactly when matplotlib is there to draw it.
    pngs = sorted(tmp_path.glob("*.png"))
    if "matplotlib is not installed; skipping the plot" in out:
        assert pngs == []
    else:
        assert [line for line in out.splitlines() if line.startswith("plot written to ")] == \
            [f"plot written to {p}" for p in pngs]


def test_quickstart_runs_and_prints_its_answers():
    lines = run_python(str(EXAMPLES / "quickstart.py"), env={"VANTREL_MAX_THREADS": "2"}).splitlines()
    assert lines[0] == "vantrel 0.12.0 - state schema 19"
    assert lines[2] == "valid spec: True"
    assert lines[3].startswith("refused: invalid spec: model.type: unknown variant `ew_rige`, expected one of "
                               "`ew_ridge`, `lasso`,")
    assert lines[4] == "1h30m is 5400000000000 ns; written back: 1h30m"
    assert lines[5] == 'refused: "3mo" is not a duration: a month has no fixed length; write days, as in "30d"'
    assert lines[-6:] == [
        "parameters per clock unit: {'*': ['lam'], 'kalman': ['q']}",
        "prices.parquet -> parquet",
        "ticks.FEATHER -> ipc",
        "out/rows.jsonl -> ndjson",
        "rows per chunk by default: 100000",
        "threads that run the chunks: 2",
    ]
    # The bank learned every chunk and found each symbol's beta.
    assert "outputs of beta: pred_ret, resid_ret, n_eff, settled_frac, withheld_reason, coef, support_coef" in lines
    assert "outputs of risk: std_ret, std_mkt, corr_ret_mkt, n_eff, settled_frac, withheld_reason" in lines
    assert "learned 4000 rows in 4 chunks" in lines
    betas = [re.fullmatch(r"(\w+): beta (-?\d+\.\d\d) \(true ([\d.]+)\)", line) for line in lines]
    betas = [m for m in betas if m]
    assert [m.group(1) for m in betas] == ["AAPL", "MSFT", "NVDA", "XOM"]
    assert all(abs(float(m.group(2)) - float(m.group(3))) < 0.1 for m in betas)
