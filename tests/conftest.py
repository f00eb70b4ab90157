"""Fixtures the bank tests share. A module names its data and its bank by
module constants; a module whose frame needs more than prices defines its own
`frame`.

`make test` runs the tests side by side over its cores (pytest-xdist), then
the tests marked `serial` alone: those whose verdict rests on the machine
being quiet, such as how soon a call answers. Where a test bounds the time
some work takes, it reads processor time, which a busy machine does not
stretch as it stretches the wall clock. A module fixture is made once in each
worker that runs a test using it: the tests that share a fixture costing
seconds carry one xdist_group mark, which sends them to one worker."""
import pytest

import vantrel
from bank_data import prices


def pytest_configure(config):
    config.addinivalue_line("markers", "serial: the verdict rests on a quiet machine; run alone, after the rest")


@pytest.fixture(scope="module")
def frame(request):
    """The module's price frame, `prices(**PRICES)`."""
    return prices(**request.module.PRICES)


@pytest.fixture(scope="module")
def saved(request, frame):
    """The bytes of the module's bank (specs TEXT) fed the first SPLIT rows of
    its frame."""
    bank = vantrel.ModelBank(request.module.TEXT)
    bank.fit_predict(frame.slice(0, request.module.SPLIT))
    return bank.save_bytes()
