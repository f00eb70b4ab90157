"""bench/bench_bank.py runs only by hand, so its child programs are checked
here: each compiles once its fields are filled in, and the two numpy peers
written for it do the bank's own job, agreeing with its outputs."""
import importlib.util
import pathlib
import textwrap

import pytest

PATH = pathlib.Path(__file__).resolve().parent.parent / "bench" / "bench_bank.py"
_spec = importlib.util.spec_from_file_location("bench_bank", PATH)
bench = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(bench)

FIELDS = dict(spec=bench.specs_json(), rows=1000, groups=100, chunk=100, halflife=200, corr=True, stretch=100,
              young=500, old=2000)
TEMPLATES = ["BANK", "KEPT", "NUMBAGG", "PANDAS", "RIVER", "RIDGE_NUMPY", "HMMLEARN", "HMM_NUMPY", "AGED"]


@pytest.mark.parametrize("name", TEMPLATES)
def test_each_child_program_compiles(name):
    source = bench.CHILD_SETUP + textwrap.dedent(getattr(bench, name).format(**FIELDS))
    compile(source, name, "exec")


@pytest.mark.parametrize("name, spec", [
    ("RIDGE_NUMPY", bench.specs(bench.ridge_entry(50))),
    ("HMM_NUMPY", bench.hmm_spec()),
])
def test_the_numpy_peers_give_the_banks_outputs(name, spec):
    result = bench.child(getattr(bench, name).format(spec=spec, rows=2000, groups=100), bench.ONE_THREAD)
    assert result["gap"] <= 1e-8
    assert result["seconds"] > 0
