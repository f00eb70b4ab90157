"""Fixtures the bank tests share. A module names its data and its bank by
module constants; a module whose frame needs more than prices defines its own
`frame`."""
import pytest

import vantrel
from bank_data import prices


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
